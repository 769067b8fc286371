// A part of the recommendation module: the user configuration file, saved on request and at the close,
// and Load Config with its checks and its merge over the defaults.
#include "parts.hpp"
#include "../configtree.hpp"
#include "../window.hpp"

#include <initializer_list>
#include <string>

namespace velmora::recommendation {

void mendPaperSize(py::handle tree) {
    if (tree.is_none() || !tree.contains("print") || !py::isinstance<py::dict>(tree["print"])) return;
    py::object print = tree["print"];
    if (!print.contains("paperSize")) return;
    py::object size = print["paperSize"];
    if ((py::isinstance<py::list>(size) || py::isinstance<py::tuple>(size)) &&
        py::list(size).equal(velmora::list({py::int_(612), py::int_(792)})))
        print["paperSize"] = velmora::list({py::int_(850), py::int_(1100)});
}

void saveOnLeaving(const py::module_ &m, py::object self, py::object window) {
    try {
        self.attr("save")(self.attr("config").attr("configFile"), window, "leaving"_a = true);
    } catch (...) {
        tellFailure(m, "Saving the configuration failed", "The configuration could not be saved:");
    }
}

namespace {

py::object addictDict() { return py::module_::import("addict").attr("Dict"); }

void updateMeta(py::object self) {
    py::object meta = addictDict()();
    meta["createdWith"] = velmora::translate("Zeltra Velmora");
    meta["version"] = py::module_::import("version").attr("version");
    py::str now = py::module_::import("datetime").attr("datetime").attr("now")().attr("isoformat")();
    meta["timestamp"] = now[py::slice(0, 19, 1)].attr("replace")("T", " ");
    self.attr("config")["meta"] = meta;
}

// A window manager may give back a maximised window's height and width in separate steps;
// the normal size is the one that holds still for a moment.
void waitForSteadySize(py::object window) {
    py::object time = py::module_::import("time");
    py::object root = window.attr("TKroot");
    double deadline = time.attr("monotonic")().cast<double>() + 1.0;
    py::object lastSize = window.attr("size");
    double changedAt = time.attr("monotonic")().cast<double>();
    for (double now = changedAt; now < deadline; now = time.attr("monotonic")().cast<double>()) {
        root.attr("update")();
        py::object size = window.attr("size");
        if (!size.equal(lastSize)) {
            lastSize = size;
            changedAt = now;
        } else if (now - changedAt > 0.15) {
            return;
        }
        time.attr("sleep")(0.01);
    }
}

// Reads the window's normal geometry into `gui` as far as the window can tell it.
void readGeometry(py::object window, py::object gui) {
    try {
        py::object before = window.attr("size");
        // The window manager's maximised state, which the toolkit's own restore leaves on Linux.
        velmora::normalWindow(window);
        waitForSteadySize(window);
        // Read as the provider manager reads it, in the coordinates in which windows are placed.
        gui["position"] = window.attr("CurrentLocation")("more_accurate"_a = true);
        gui["size"] = window.attr("size");
        gui["maximized"] = py::bool_(!before.equal(py::object(gui["size"])));
    } catch (py::error_already_set &) {
        // A window that can no longer report its geometry keeps what was reached.
    }
}

// Raises the failure being handled as one of `fileName`, as the start names its files: a JSON error
// gives line and column only. The failure stays the cause; one that names the file already (it is
// missing, or too large), a system exit or an interrupt goes on as it is.
[[noreturn]] void failNaming(py::object fileName) {
    py::object cause = velmora::currentException();
    if (!py::isinstance(cause, PyExc_Exception) || py::str(cause).contains(py::str(fileName))) throw;
    py::object error =
        py::reinterpret_borrow<py::object>(PyExc_ValueError)(py::str("{}: {}").format(fileName, cause));
    error.attr("__cause__") = cause;
    velmora::raise(error);
}

// A tree nested deeper than the start reads, or one that holds itself, refused naming the file.
[[noreturn]] void refuseNesting(py::object fileName, py::object refusal) {
    velmora::raise(PyExc_ValueError, py::str("{}: {}").format(fileName, refusal[py::int_(1)]));
}

// A configuration file read as the start reads it, refused in the start's words.
py::object readTree(py::object fileName) {
    velmora::ConfigurationDocument document;
    try {
        document = velmora::readConfigurationDocument(fileName);
    } catch (py::error_already_set &) {
        failNaming(fileName);
    }
    if (!document.refusal.is_none()) refuseNesting(fileName, document.refusal);
    return addictDict()(document.tree);
}

py::object deepCopy(py::handle value) { return py::module_::import("copy").attr("deepcopy")(value); }

// Which settings a load takes, what each may hold and what a save writes are the fields module's rules,
// which the start asks too.
py::object rules() { return py::module_::import("fields"); }

bool sameFile(py::object fileName, py::object other) {
    return velmora::truthy(rules().attr("sameFile")(fileName, other));
}

// The program's defaults, which every start and every load read: no save replaces them, and no load
// makes them the file in use, which the close would write.
bool isDefaultsFile(py::object fileName) { return sameFile(fileName, py::str("default.json")); }

// The settings of the file a save writes that a load would not take: the user tree's for the file in use,
// which holds them as the file held them; the file's own for another configuration file, with the running
// ones where it holds none; none (the running ones) for a new file or one that holds no configuration.
// A file nested deeper than the start reads is judged by what the save would write: a deep setting the
// forms write over goes, one the save keeps is refused before any copy follows it down. One deeper than the
// JSON reader follows holds settings of its own all the same, which no save can keep: it is not written.
// A file there that cannot be read at all (cut short, or not UTF-8), the file in use too, is never written
// over unread: `unread` tells the save to put it aside first.
py::object heldSettings(py::object config, py::object userConfig, py::object fileName, bool &unread) {
    velmora::ConfigurationDocument document;
    try {
        document = velmora::readConfigurationDocument(fileName);
    } catch (py::error_already_set &failure) {
        unread = !failure.matches(PyExc_FileNotFoundError);
    }
    py::object inUse = config.attr("get")("configFile");
    if (!inUse.is_none() && sameFile(fileName, inUse)) return userConfig;
    if (!document.tree && !document.refusal) return py::none();
    py::object nested = document.refusal;
    if (document.tree) nested = velmora::nestingRefusal(rules().attr("unloadedPart")(document.tree));
    if (!nested.is_none()) refuseNesting(fileName, nested);
    return document.tree;
}

// What a new file need not repeat of the running settings; without readable defaults it repeats them all.
py::object runningDefaults() {
    try {
        return readTree(py::str("default.json"));
    } catch (py::error_already_set &) {
        return py::dict();
    }
}

void replaceContents(py::object tree, py::handle contents) {
    tree.attr("clear")();
    tree.attr("update")(contents);
}

// The user configuration: a failed write leaves the old one, with which the program still starts.
void writeReplacing(py::object fileName, py::bytes content) {
    velmora::replaceWhenWritten(fileName, ".json", [&](py::object temporary) {
        velmora::within(velmora::builtins().attr("open")(temporary, "wb"),
                        [&](py::object file) { file.attr("write")(content); });
    });
}

// The file as the start reads it, of at most configurationLimit bytes, and plain ASCII whatever the
// platform's text encoding: every other character is written as its escape, a lone surrogate (which the
// start takes inside a list) too. A tree whose indented form would be larger than the start reads is
// written without the indentation, and one larger still is not written.
py::bytes configurationText(py::object fileName, py::object tree) {
    py::object dumps = py::module_::import("json").attr("dumps");
    py::object compact = py::make_tuple(",", ":");
    for (py::object text : {dumps(tree, "indent"_a = 2), dumps(tree, "separators"_a = compact)}) {
        py::bytes content = text.attr("encode")("ascii");
        if (py::len(content) <= static_cast<size_t>(velmora::configurationLimit)) return content;
    }
    velmora::raise(PyExc_ValueError,
                   velmora::translate("{} would be larger than the {} bytes the program reads of a configuration "
                                      "file; it is kept as it was.")
                       .attr("format")(fileName, velmora::configurationLimit));
}

// The settings a file holds now, as the start reads them; none where it holds none the start could read.
py::object settingsHeldBy(py::object fileName) {
    try {
        py::object tree = velmora::readConfigurationDocument(fileName).tree;
        return tree ? tree : py::none();
    } catch (py::error_already_set &) {
        return py::none();
    }
}

// Answers the settings written, which the user tree holds from then on. Leaving, the user is no longer
// there to mend a pair of settings that the forms took each on its own the wrong way round: the file keeps
// its own values of them, told, and gets every other setting.
py::object save(py::object self, py::object fileName, py::object window, bool leaving) {
    py::object config = self.attr("config");
    // Only where the program may write a configuration: neither the defaults nor another file of the
    // program's own (the price cache, a selection).
    py::object ownFile = rules().attr("writeRefusal")(fileName, "configuration", config);
    if (!ownFile.is_none()) velmora::raise(PyExc_ValueError, ownFile);
    py::object userConfig = self.attr("userConfig");
    // A tree that holds itself, or nests deeper than the start reads, is not followed by any walk of the
    // save, and the file keeps what it held.
    py::object nested = velmora::nestingRefusal(userConfig);
    if (!nested.is_none()) refuseNesting(fileName, nested);
    self.attr("updateMeta")();
    userConfig["meta"] = config["meta"];

    py::object gui = userConfig.attr("get")("gui");
    if (gui.is_none()) gui = addictDict()();
    readGeometry(window, gui);
    py::object node = addictDict()(py::module_::import("copy").attr("deepcopy")(gui));
    userConfig["gui"] = node;
    // Only the geometry goes to the running configuration: a setting that only the defaults
    // hold, such as the language, must stay there.
    for (const char *name : {"position", "size", "maximized"})
        if (node.contains(name)) config["gui"][name] = node[name];
    if (node.contains("maximized") && velmora::truthy(node["maximized"])) {
        try {
            velmora::maximizeWindow(window);
        } catch (py::error_already_set &) {
        }
    }

    py::set texts = py::set(py::module_::import("risk").attr("translations"));
    py::object listed = userConfig.attr("get")("translations");
    if (!listed.is_none() && py::isinstance<py::dict>(listed))
        for (py::handle text : listed) texts.add(text);
    // An axis drawn without a label records the empty text, which wants no translation.
    texts.attr("discard")(py::str(""));
    py::object translations = addictDict()();
    for (py::handle text : velmora::builtins().attr("sorted")(texts)) translations[text] = "";
    userConfig["translations"] = translations;

    bool unread = false;
    py::object held = heldSettings(config, userConfig, fileName, unread);
    // The file in use is written as the user tree holds it; any other gets the running settings it lacks.
    bool inUse = held.is(userConfig);
    py::object defaults = runningDefaults();
    py::object written =
        addictDict()(rules().attr("writtenSettings")(userConfig, held, inUse ? py::none() : config, defaults));
    py::object unsaved =
        leaving ? rules().attr("keepHeldBounds")(written, settingsHeldBy(fileName), defaults) : py::none();
    // A file the next start would refuse is not written: another file keeps its own settings that a load
    // would not take, which no start and no load has checked, and the forms take each setting of a pair
    // of which one bounds the other on its own (a minimum weight above the maximum), which Save Config
    // refuses while the user is there to mend it.
    py::object refused = rules().attr("refusedSetting")(written, defaults, fileName);
    if (!refused.is_none())
        velmora::raise(PyExc_ValueError, py::str("{}: {}").format(fileName, refused[py::int_(1)]));
    py::bytes content = configurationText(fileName, written);
    std::string kept = unread ? velmora::putAside(py::str(fileName)) : "";
    writeReplacing(fileName, content);
    if (!kept.empty()) velmora::tellKeptAside(fileName, kept);
    if (!unsaved.is_none()) velmora::showError(py::str("{}: {}").format(fileName, unsaved));
    return written;
}

void saveConfig(const py::module_ &m, py::object self, py::object window) {
    py::object config = self.attr("config");
    py::object fileName = py::module_::import("provider").attr("GetFileName")(
        velmora::translate("Configuration File"), "json", "default"_a = config.attr("configFile"),
        "save"_a = true);
    if (!velmora::truthy(fileName)) return;
    try {
        py::object written = self.attr("save")(fileName, window);
        config["configFile"] = fileName;
        // The file, now in use, keeps its own settings at the close.
        replaceContents(self.attr("userConfig"), written);
    } catch (py::error_already_set &) {
        tellFailure(m, "Save Config", "Error saving config file");
    }
}

// Answers whether a file was loaded. The new trees are made whole before either running tree
// changes, and the running ones come back when the loaded settings cannot be applied: a failed load
// changes nothing.
bool loadConfig(py::object self) {
    py::object config = self.attr("config");
    py::object userConfig = self.attr("userConfig");
    py::object fileName = py::module_::import("provider").attr("GetFileName")(
        velmora::translate("Configuration File"), "json", "default"_a = config.attr("configFile"));
    if (!velmora::truthy(fileName)) return false;
    py::object loaded = readTree(fileName);
    py::object defaults = readTree(py::str("default.json"));
    // Refused as the start refuses it, by the start's check of the whole file, before anything else reads
    // it: a value that no form would take, or of another kind than the defaults hold, would fail later where
    // it is read: every run, every report, or the window's rebuild. The settings a load does not take stay
    // with the file in use, which the close writes back and the next start reads; the file becomes the
    // configuration in use, which none of them, the file's nor the running ones, may name as a file of
    // another kind. The defaults never become it. A data source is taken only as one the settings tab offers.
    py::object becomesInUse = isDefaultsFile(fileName) ? py::object(py::none()) : fileName;
    py::object refused = rules().attr("refusedLoad")(loaded, defaults, becomesInUse, config);
    if (!refused.is_none())
        velmora::raise(PyExc_ValueError, py::str("{}: {}").format(fileName, refused[py::int_(1)]));
    py::dict taken = rules().attr("loadedPart")(loaded);
    // Another program's file would otherwise put every setting back to its default and become the
    // file the settings are written to at the close.
    if (taken.empty())
        velmora::raise(PyExc_ValueError,
                       velmora::translate("{} holds none of the settings of a configuration file.")
                           .attr("format")(fileName));
    mendPaperSize(taken);
    rules().attr("writeDatesInFull")(taken);
    py::object newConfig = deepCopy(defaults);
    rules().attr("keepUnloaded")(config, newConfig);
    py::module_::import("velmora").attr("merge")(deepCopy(taken), newConfig);
    // A loaded file becomes the file in use and keeps, at the close, its own values of the settings that
    // stay running; the defaults never become it, and the file in use keeps its own.
    bool defaultsLoaded = isDefaultsFile(fileName);
    py::object newUser = deepCopy(taken);
    py::object own = defaultsLoaded ? userConfig : loaded;
    // The file in use keeps its own settings, which a tree made in memory may have made hold themselves.
    py::object nested = defaultsLoaded ? velmora::nestingRefusal(userConfig) : py::none();
    if (!nested.is_none()) refuseNesting(config.attr("configFile"), nested);
    rules().attr("keepUnloaded")(own, newUser);
    newUser = rules().attr("inOrderOf")(newUser, own);
    if (!defaultsLoaded) newConfig["configFile"] = fileName;

    py::object builtinDict = velmora::builtins().attr("dict");
    py::object runningConfig = builtinDict(config), runningUser = builtinDict(userConfig);
    replaceContents(userConfig, addictDict()(newUser));
    replaceContents(config, addictDict()(newConfig));
    // The loaded data settings (key, currency, period) take effect as a changed setting does.
    py::object manager = self.attr("providerManager");
    if (manager.is_none()) return true;
    setLoading(self, true);
    try {
        manager.attr("reconfigure")(config);
    } catch (...) {
        replaceContents(userConfig, runningUser);
        replaceContents(config, runningConfig);
        try {
            manager.attr("reconfigure")(config);
        } catch (py::error_already_set &) {
            // The first failure is the one to tell.
        }
        setLoading(self, false);
        throw;
    }
    setLoading(self, false);
    return true;
}

}  // namespace

void defineUserConfiguration(py::module_ &m, py::object cls) {
    const py::module_ &module = m;
    velmora::method(cls, "updateMeta", &updateMeta);
    velmora::method(cls, "loadConfig", &loadConfig);
    velmora::method(cls, "saveConfig", module, &saveConfig, "window"_a);
    velmora::method(cls, "save", &save, "fileName"_a, "window"_a, "leaving"_a = false);
}

}  // namespace velmora::recommendation
