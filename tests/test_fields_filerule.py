"""Where the program writes: every writer and every file setting agree with one rule."""
import os
from contextlib import contextmanager

import pytest
from addict import Dict
from hypothesis import HealthCheck, given, settings, strategies as st

import fields_support  # noqa: F401  (installs the translation before the modules below are imported)
import fields  # noqa: E402
import provider  # noqa: E402

SHIPPED = ["default.json", "velmora.ico", "zeltralogo.png", "locale/de/LC_MESSAGES/velmora.mo",
           "userguide/en/site/index.html"]
OWN = {"data/config/velmora.json": "configuration", "data/config/current.stocks": "selection",
       "data/cache/prices.cache": "cache", "data/cache/update.json": "update"}
FREE, UNMADE = ["data/mine.stocks", "mine.json", "report.pdf", "locale/de/new.txt", "../elsewhere/mine.json",
                "../elsewhere/new.json"], ["locale", "data", "data/pipe", "nofolder/x.json"]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(target=st.sampled_from(SHIPPED + list(OWN) + FREE + UNMADE),
       spelling=st.sampled_from(["plain", "dot", "up", "absolute", "link", "hard link", "slash"]))
def test_every_writer_writes_where_the_one_rule_allows_and_nowhere_else(tmp_path_factory, monkeypatch, target,
                                                                       spelling):
    import pandas
    import selection
    monkeypatch.setattr(provider, "Popup", lambda *args, **kwargs: None)  # a file put aside is told
    root = tmp_path_factory.mktemp("run") / "program"
    for name in SHIPPED + list(OWN) + ["data/mine.stocks", "mine.json", "../elsewhere/mine.json"]:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(f"held by {name}")
    os.mkfifo(root / "data" / "pipe"), monkeypatch.chdir(root)
    path = str(root / target)
    name = {"plain": target, "dot": "./" + target, "up": "data/../" + target, "absolute": path,
            "slash": target + "/"}.get(spelling, str(root.parent / "link"))
    if spelling == "link" or spelling == "hard link" and os.path.isfile(path) and target not in SHIPPED:
        (os.symlink if spelling == "link" else os.link)(path, name)  # a hard link elsewhere is no shipped file's name
    elif spelling == "hard link":
        name = target
    before = open(path, "rb").read() if os.path.isfile(path) else None

    # The rule as stated: a regular file or a new one in a folder that exists; not shipped; not own of another kind.
    def refused(kind):
        return spelling == "slash" or target in UNMADE + SHIPPED or OWN.get(target, kind) != kind

    configFile, defaults = "data/config/velmora.json", Dict({"data": {"cacheName": "data/cache/prices.cache"}})
    cache = fields.refusedSetting(Dict({"data": {"cacheName": name}}), defaults, configFile)
    logged = fields.refusedSetting(Dict({"logging": {"version": 1, "handlers": {"f": {
        "class": "logging.FileHandler", "filename": name, "delay": True}}}}), defaults, configFile)
    assert (cache is not None, (logged or [""])[0] == "logging.handlers.f.filename") == (
        refused("cache"), refused("log")), (cache, logged)
    shown = Dict(stocks=pandas.DataFrame({"Symbol": ["A.US"], "Security Name": ["A"], "Currency": [""]}))
    shown.config = Dict({"configFile": configFile, "data": defaults.data, "selectionTitle": "t"})
    with pytest.raises(ValueError) if refused("selection") else contextmanager(lambda: (yield))():
        selection.SelectionProvider.save(shown, name)
    assert refused("selection") <= ((open(path, "rb").read() if os.path.isfile(path) else None) == before)
