// A part of the fields module: where the program may write. Every writer of a file (the saves, the exports,
// the price cache, the update files, the close) and every setting that names a file the program writes asks
// this one rule, so that a name is taken or refused alike whichever path reaches the file.
#include "parts.hpp"

#include <string>
#include <vector>

namespace velmora::fields {

bool sameFile(py::handle fileName, py::handle other) {
    py::object path = py::module_::import("os").attr("path");
    try {
        return velmora::truthy(path.attr("samefile")(fileName, other));
    } catch (py::error_already_set &) {
    }
    try {
        return path.attr("realpath")(fileName).equal(path.attr("realpath")(other));
    } catch (py::error_already_set &) {
        return false;  // a name no file can have (a null character in it)
    }
}

py::object textAt(py::handle tree, const char *setting) {
    py::object value = tree.is_none() ? py::object() : valueAt(tree, py::str(setting));
    return value && isWholeText(value) ? value : py::object(py::none());
}

namespace {

py::object osPath() { return py::module_::import("os").attr("path"); }

// A regular file, or a name no file holds yet in a folder that exists, where a write can make it. A folder
// (a name ending in a separator names one), a device or a pipe would be read without end or replaced by the
// write.
bool isWritableName(py::handle name) {
    if (!isWholeText(name) || py::len(name) == 0) return false;
    py::object path = osPath();
    if (velmora::truthy(py::str(name).attr("endswith")(py::make_tuple(path.attr("sep"), "/")))) return false;
    try {
        py::module_::import("os").attr("stat")(name);
    } catch (py::error_already_set &failure) {
        // A link that leads nowhere is made where it leads.
        return failure.matches(PyExc_FileNotFoundError) &&
               velmora::truthy(path.attr("isdir")(path.attr("dirname")(path.attr("realpath")(name))));
    }
    return velmora::truthy(path.attr("isfile")(name));
}

// Whether the real path `inner` lies within the folder `outer`; a path on another drive does not.
bool isWithin(py::handle inner, py::handle outer) {
    try {
        return osPath().attr("commonpath")(py::make_tuple(inner, outer)).equal(outer);
    } catch (py::error_already_set &) {
        return false;
    }
}

// The files the program ships, as the build lists them beside the executable: one name a line, relative to
// the folder the program runs in, which holds the defaults, the catalogues, the user guide and the icon. A
// file the user saved beside them (a report, a configuration of their own) is no file the program ships.
py::set shippedNames(py::object executableFolder) {
    py::set names;
    py::object path = osPath();
    py::object listing = path.attr("join")(executableFolder, "shipped.files");
    if (!velmora::truthy(path.attr("isfile")(listing))) return names;
    velmora::within(py::module_::import("builtins").attr("open")(listing, "encoding"_a = "utf-8"),
                    [&](py::object file) {
                        for (py::handle line : file) names.add(path.attr("normpath")(py::str(line).attr("strip")()));
                        return py::none();
                    });
    return names;
}

// The installation: every file of the executable's folder, and those the build lists in the folder the
// program runs in; never one within the data folder.
bool isShipped(py::handle name) {
    py::object path = osPath();
    if (!velmora::truthy(path.attr("exists")(name))) return false;
    py::object real = path.attr("realpath")(name);
    py::object executable = path.attr("dirname")(py::module_::import("sys").attr("executable"));
    py::object root = path.attr("realpath")(py::module_::import("os").attr("getcwd")());
    if (isWithin(real, path.attr("join")(root, "data"))) return false;
    if (isWithin(real, path.attr("realpath")(executable))) return true;
    return isWithin(real, root) && shippedNames(executable).contains(path.attr("relpath")(real, root));
}

// The files the program writes, each as a file of one kind: the configuration in use, the update
// information with its download, the selection (the one read at start and the one the dialogs propose) and
// the price cache.
// None is written as a file of another kind: a cache written over the configuration would end every later
// start. A file named as two kinds is refused as each: no start and no load takes a tree that so names one.
struct OwnFile {
    const char *kind;
    py::object name;
};

std::vector<OwnFile> ownFiles(py::handle running) {
    std::vector<OwnFile> files;
    auto add = [&](const char *kind, py::handle name) {
        if (!name.is_none() && py::len(name) > 0)
            files.push_back({kind, py::reinterpret_borrow<py::object>(name)});
    };
    add("configuration", textAt(running, "configFile"));
    for (py::handle name : py::module_::import("update").attr("files")) add("update", name);
    add("selection", py::module_::import("current").attr("CurrentProvider").attr("fileName"));
    add("selection", textAt(running, "selectionName"));
    add("cache", textAt(running, "data.cacheName"));
    return files;
}

// What the file of the program's own that `fileName` names holds, where it is one of another kind than
// `kind`; null where it is none.
py::object otherOwnFile(py::handle fileName, const std::string &kind, py::handle running) {
    for (const OwnFile &file : ownFiles(running)) {
        if (kind == file.kind || !sameFile(fileName, file.name)) continue;
        for (auto [other, holds] :
             {std::pair{"configuration", "the configuration in use"}, std::pair{"cache", "the price cache"},
              std::pair{"selection", "a selection"}, std::pair{"update", "the update information"}})
            if (std::string(other) == file.kind) return velmora::translate(holds);
    }
    return py::object();
}

// Why nothing of `kind` is written to `fileName`: the message told by a writer, naming the file ({0}) and
// what it holds ({1}), and the one told of a setting, naming the setting ({0}), the name as written ({1}) and
// what the file holds ({2}).
struct Reason {
    const char *writer, *setting;
    py::object held = py::none();
};

bool isRefused(py::handle fileName, const std::string &kind, py::handle running, Reason &reason) {
    py::object held;
    if (!isWritableName(fileName))
        reason = {"{0} is neither a regular file nor a new one in a folder that exists.",
                  "The setting {0} must be the name of a regular file, or of one not made yet in a folder "
                  "that exists, not {1}."};
    else if (isShipped(fileName))
        reason = {"{0} is a file of the program's installation, which the program never writes.",
                  "The setting {0} names {1}, a file of the program's installation, which the program never "
                  "writes."};
    else if ((held = otherOwnFile(fileName, kind, running)))
        reason = {"{0} holds {1}, which the program never writes as another file.",
                  "The setting {0} names {1}, which holds {2}; the program never writes it as another file.",
                  held};
    else
        return false;
    return true;
}

}  // namespace

// writeRefusal(fileName, kind, config=None) -> message or None
//   Why a file of `kind` ("configuration", "cache", "selection", "update", "log" or "report") must not be
//   written to `fileName`, the program's own files named as the running `config` names them; None where it
//   may.
py::object writeRefusal(py::object fileName, std::string kind, py::object config) {
    Reason reason;
    if (!isRefused(fileName, kind, config, reason)) return py::none();
    return velmora::translate(reason.writer).attr("format")(fileName, reason.held);
}

py::object fileSettingRefusal(py::handle setting, py::handle value, const std::string &kind,
                              py::handle running) {
    Reason reason;
    if (!isRefused(value, kind, running, reason)) return py::none();
    py::object shown = velmora::shownText(py::repr(value));
    py::object message = velmora::translate(reason.setting).attr("format")(setting, shown, reason.held);
    return py::make_tuple(setting, message);
}

py::object inUseRefusal(py::handle configFile, py::handle running) {
    // The close writes the configuration in use: only a file the rule allows as one becomes it.
    return fileSettingRefusal(py::str("configFile"), configFile, "configuration", running);
}

void defineFileRule(py::module_ &m) {
    // Every writer of a file asks it, with the running configuration.
    m.def("writeRefusal", &writeRefusal, "fileName"_a, "kind"_a, "config"_a = py::none());
    m.def("sameFile", [](py::object fileName, py::object other) { return sameFile(fileName, other); },
          "fileName"_a, "other"_a);
}

}  // namespace velmora::fields
