"""Review of the bound on configuration trees: what the text scan, the start, Load Config and Save Config say."""
import json

import pytest
from addict import Dict

from recommendation_support import allocationConfig, dispatch, window  # noqa: F401
from test_recommendation_files import dialogs  # noqa: F401
from test_velmora import lastLine, workspace  # noqa: F401

DEEP = "[" * 5000 + "]" * 5000


@pytest.mark.parametrize("content", ["[[1]]", DEEP], ids=["shallow-list", "deep-list"])
def test_the_start_refuses_a_file_whose_top_level_is_a_list_in_one_wording_however_deep(workspace, content):
    workspace.write()
    (workspace.path / "data" / "config" / "velmora.json").write_text(content)
    run = workspace.run(write=False)
    assert run.returncode == 1
    assert lastLine(run) == "ValueError: data/config/velmora.json: does not hold a JSON object"


def test_load_config_refuses_a_deep_top_level_list_as_a_shallow_one(window, dialogs, tmp_path):
    config = allocationConfig()
    config.configFile = str(tmp_path / "velmora.json")
    manager, win = window(config, Dict({"allocation": {"capital": 20000}}))
    for name, content in {"shallow.json": "[[1]]", "deep.json": DEEP}.items():
        (tmp_path / name).write_text(content)
        dialogs.answers = [str(tmp_path / name)]
        dispatch(manager, win, "LoadConfig")
    assert [error.split(": ", 1)[1] for error in dialogs.errors] == ["does not hold a JSON object"] * 2


def test_the_start_refuses_a_second_object_as_extra_data_not_by_a_setting_of_it(workspace):
    workspace.write()
    (workspace.path / "data" / "config" / "velmora.json").write_text('{"title": "t"}{"x": %s}' % DEEP)
    run = workspace.run(write=False)
    assert run.returncode == 1
    assert lastLine(run).startswith("ValueError: data/config/velmora.json: Extra data")


@pytest.mark.parametrize("value", ["abc", json.loads("[" * 120 + "]" * 120)], ids=["other-kind", "too-deep"])
def test_save_config_replaces_a_refused_setting_it_writes_whether_of_another_kind_or_too_deep(
        window, dialogs, tmp_path, value):
    config = allocationConfig()
    config.configFile = str(tmp_path / "velmora.json")
    config.progress.progressPeriod = 1
    manager, win = window(config, Dict({"allocation": {"capital": 20000}}))
    target = tmp_path / "other.json"
    target.write_text(json.dumps({"allocation": {"capital": value}}))
    dialogs.answers = [str(target)]
    dispatch(manager, win, "SaveConfig")
    # The save writes the form's capital over the file's: what it writes is a file the next start takes.
    assert dialogs.errors == [] and json.loads(target.read_text())["allocation"] == {"capital": 20000}


def test_a_german_start_refuses_a_file_nested_too_deep_in_german_as_load_config_does(workspace):
    import shutil

    from velmora_support import ROOT

    shutil.rmtree(workspace.path / "locale")
    shutil.copytree(ROOT / "locale", workspace.path / "locale")
    workspace.default["gui"]["language"] = "de_DE.UTF-8"
    workspace.write()
    (workspace.path / "data" / "config" / "velmora.json").write_text(
        '{"gui": {"language": "de_DE.UTF-8"}, "translations": %s}' % ("[" * 150 + "]" * 150))
    run = workspace.run(write=False)
    assert run.returncode == 1
    assert lastLine(run) == ("ValueError: data/config/velmora.json: setting translations: Die Einstellung translations "
                             "ist mehr als 100 Ebenen tief verschachtelt.")


@pytest.mark.parametrize("key", ["a\tb", "a\\xb"], ids=["control-character", "bad-escape"])
def test_a_broken_key_of_a_deep_setting_is_told_where_the_file_holds_it(workspace, key):
    text = '{"title": "t",\n "%s": %s}' % (key, "[" * 150 + "]" * 150)
    with pytest.raises(ValueError) as broken:
        json.loads(text)
    workspace.write()
    (workspace.path / "data" / "config" / "velmora.json").write_text(text)
    run = workspace.run(write=False)
    assert run.returncode == 1
    # "line 2 column 4 (char 18)", as the JSON reader tells it of the whole file, not of the key alone.
    assert lastLine(run) == "ValueError: data/config/velmora.json: " + str(broken.value)
