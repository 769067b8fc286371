// The fields module in parts: what the module file and its parts call of one another. The module file,
// source/fields.cpp, makes the field classes; one part binds the checks of loaded values onto them, one holds
// the rule of where the program writes, another the class resolver.
#pragma once

#include "../pyclass.hpp"

#include <string>

namespace velmora::fields {

// The field's bounds, both inclusive; a missing bound does not limit (fields.cpp).
bool withinBounds(py::handle self, py::handle number);

// The value at a dotted path of a configuration tree, as the tree's own item access answers it: the
// fields read and write their settings so, the start loading no path library for it (loaded.cpp).
py::object settingAt(py::handle tree, py::handle path);

// Puts `value` at a dotted path of a configuration tree, with glom, imported at the first assignment.
void assignSetting(py::handle tree, py::handle path, py::handle value);

// A text that can be shown and written, and the value at a dotted path of a tree, null where it holds none
// (loaded.cpp).
bool isWholeText(py::handle value);
py::object valueAt(py::handle tree, py::handle path);

// The checks of values read from a file (loaded.cpp), bound once the field classes exist.
// The settings the start runs (running.cpp), each answering (setting, value, description) or None; the
// logging set-up as the start merges it, its entries shown as the user's `own` section holds them.
py::object loggingRefusal(py::handle section, py::handle own);
py::object providerRefusal(py::handle names);

void defineLoadedValueChecks(py::module_ &m);

// Where the program may write (filerule.cpp). Whether two names are of one file: the same real path, or,
// where both exist, the same file under another name (a hard link); a name no file can have is of none.
bool sameFile(py::handle fileName, py::handle other);
// The text at a dotted path of a tree, None where it holds no text there.
py::object textAt(py::handle tree, const char *setting);
// (setting, message) where the program may not write a file of `kind` where the setting names it, the files
// of its own as `running` names them (configFile, data.cacheName, selectionName); else None.
py::object fileSettingRefusal(py::handle setting, py::handle value, const std::string &kind,
                              py::handle running);
// (setting, message) where `configFile` is a file the program may not write as the configuration, or the cache
// or the selection `running` names; else None.
py::object inUseRefusal(py::handle configFile, py::handle running);
// writeRefusal(fileName, kind, config=None) and sameFile(fileName, other) as functions of the module.
void defineFileRule(py::module_ &m);

// resolve(name, kind=None, setting=None), the class a configuration names, as a function of the module
// (resolve.cpp).
void defineResolver(py::module_ &m);

}  // namespace velmora::fields
