// The configuration files as the start and Load Config read them, and the bound of every walk of a
// configuration tree: the start, Load Config, Save Config and the close share it.
#pragma once

#include "pyclass.hpp"

#include <string>
#include <vector>

namespace velmora {

// The levels of groups and lists a configuration tree holds at most, the file's own object the first.
// No setting of the program comes near; the start would take some 490 (each level a few frames of the
// interpreter's recursion when the tree is copied) and the JSON reader some 1500, but a load or a save
// walks the tree deep in the event loop's calls, and the walks written in C++ would overflow the stack of
// a tree without end (one that holds itself) rather than fail.
constexpr int configurationDepth = 100;

namespace configtree {

// A setting's name as the refusals show it: a name that is no Unicode text by its escapes, which no
// window and no line of the start's failure can show as it stands.
inline std::string nameOf(py::handle key) {
    py::str name(key);
    try {
        return name.cast<std::string>();
    } catch (std::exception &) {
        return builtins().attr("ascii")(key).cast<std::string>();
    }
}

inline py::tuple tooDeep(const std::string &setting) {
    py::object shown = shownText(py::str(setting));
    return py::make_tuple(shown, translate("The setting {} nests more than {} levels deep.")
                                     .attr("format")(shown, configurationDepth));
}

inline bool isContainer(py::handle value) {
    return PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

// `value`, a member at `path` of the containers in `ancestors` (the outermost first), and what it holds;
// `top` is the setting of the file's object it belongs to.
inline py::object walk(py::handle value, const std::string &top, const std::string &path,
                       std::vector<PyObject *> &ancestors) {
    if (!isContainer(value)) return py::none();
    for (PyObject *ancestor : ancestors)
        if (ancestor == value.ptr()) {
            py::object shown = shownText(py::str(path));
            py::object message = translate("The setting {} holds a group of settings that it belongs to.");
            return py::make_tuple(shown, message.attr("format")(shown));
        }
    if (static_cast<int>(ancestors.size()) >= configurationDepth)
        return tooDeep(top);
    ancestors.push_back(value.ptr());
    py::object refused = py::none();
    if (PyDict_Check(value.ptr())) {
        for (auto [key, member] : py::reinterpret_borrow<py::dict>(value)) {
            refused = walk(member, top, path + "." + nameOf(key), ancestors);
            if (!refused.is_none()) break;
        }
    } else {
        size_t index = 0;
        for (py::handle item : value) {
            refused = walk(item, top, path + "." + std::to_string(index++), ancestors);
            if (!refused.is_none()) break;
        }
    }
    ancestors.pop_back();
    return refused;
}

// The key of the member of the file's object that starts at `quote`, as JSON writes it.
inline std::string keyAt(const std::string &text, size_t quote) {
    size_t end = quote + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    return nameOf(py::module_::import("json").attr("loads")(py::str(text.substr(quote, end + 1 - quote))));
}

// The setting of a file's text that nests deeper than configurationDepth, or None where the text's top level
// is an object that closes first. Only of a text the JSON reader gave up on as too deep: the reader reads in
// order and tells the first fault it meets, so every character before the point it gave up at is sound JSON,
// and that point lies past the bound within the first value of the top level: the brackets outside texts
// count the levels, and the key read last at the object's own level names the setting.
inline py::object deepSettingOfText(const std::string &text) {
    int depth = 0;
    bool inText = false, keyNext = false;
    size_t key = std::string::npos;
    for (size_t i = text.find('{'); i < text.size(); ++i) {
        char c = text[i];
        if (inText) {
            if (c == '\\') ++i;
            inText = c != '"';
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"' && depth == 1 && keyNext) key = i;
        inText = c == '"';
        keyNext = depth == 1 && c == ',';
        if (c == '{' || c == '[') {
            keyNext = depth == 0;
            if (++depth <= configurationDepth) continue;
            return key == std::string::npos ? py::object(py::none()) : py::object(tooDeep(keyAt(text, key)));
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return py::none();
        }
    }
    return py::none();
}

// Whether the text's top level is an object, as the reader would find once past the whitespace.
inline bool opensObject(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string::npos && text[first] == '{';
}

// The path of the first value of `value` that is `marker`, empty where it holds none. A tree just read
// from JSON, which the reader followed only so deep and which holds nothing twice.
inline std::string pathOfMarker(py::handle value, py::handle marker, const std::string &path) {
    if (value.is(marker)) return path;
    std::string found;
    if (PyDict_Check(value.ptr())) {
        for (auto [key, member] : py::reinterpret_borrow<py::dict>(value))
            if (!(found = pathOfMarker(member, marker, path.empty() ? nameOf(key) : path + "." + nameOf(key)))
                     .empty())
                break;
    } else if (PyList_Check(value.ptr())) {
        size_t index = 0;
        for (py::handle item : value)
            if (!(found = pathOfMarker(item, marker, path + "." + std::to_string(index++))).empty()) break;
    }
    return found;
}

}  // namespace configtree

// nestingRefusal(tree) -> (setting, message) or None
//   The setting of `tree` that holds groups and lists deeper than configurationDepth, named by the
//   top-level setting it belongs to, or a group or list that holds itself, named by the member that holds
//   it again: neither is followed further. A tree made in memory may hold itself; a file's never does.
inline py::object nestingRefusal(py::handle tree) {
    std::vector<PyObject *> ancestors{tree.ptr()};
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(tree)) {
        std::string name = configtree::nameOf(key);
        py::object refused = configtree::walk(value, name, name, ancestors);
        if (!refused.is_none()) return refused;
    }
    return py::none();
}

// A configuration file read as the start and Load Config read it: a regular file of at most
// configurationLimit bytes holding a JSON object. Answers the plain tree and None, or, where it nests deeper
// than configurationDepth, the refusal (setting, message) and the tree where the JSON reader could follow
// it, none where it nests deeper still or holds a whole number too long to convert; raises what reading
// raises, and TypeError for a top level other than an object, however deep, which would otherwise build a
// tree from whatever pairs a list holds.
// Hidden like pybind11's own namespace, whose objects it holds.
struct __attribute__((visibility("hidden"))) ConfigurationDocument {
    py::object tree, refusal;
};

inline ConfigurationDocument readConfigurationDocument(py::handle fileName) {
    py::object opened = openRegularFile(fileName, "r", configurationLimit);
    py::str text = within(opened, [](py::object file) { return file.attr("read")(); });
    py::object tree;
    // A whole number of more digits than the interpreter converts is read as this marker, so that the
    // setting holding it is named rather than the interpreter's limit.
    py::object tooLong = builtins().attr("object")();
    bool anyTooLong = false;
    py::cpp_function wholeNumber([&](py::str digits) -> py::object {
        try {
            return builtins().attr("int")(digits);
        } catch (py::error_already_set &failure) {
            if (!failure.matches(PyExc_ValueError)) throw;
            anyTooLong = true;
            return tooLong;
        }
    });
    try {
        tree = py::module_::import("json").attr("loads")(text, "parse_int"_a = wholeNumber);
    } catch (py::error_already_set &failure) {
        if (!failure.matches(PyExc_RecursionError)) throw;
        std::string read = text.cast<std::string>();
        if (!configtree::opensObject(read)) raise(PyExc_TypeError, translate("does not hold a JSON object"));
        py::object refusal = configtree::deepSettingOfText(read);
        if (refusal.is_none()) throw;
        return {py::object(), refusal};
    }
    if (!PyDict_Check(tree.ptr())) raise(PyExc_TypeError, translate("does not hold a JSON object"));
    if (anyTooLong) {
        py::object shown = shownText(py::str(configtree::pathOfMarker(tree, tooLong, "")));
        py::object digits = py::module_::import("sys").attr("get_int_max_str_digits")();
        py::object message = translate("The setting {} holds a whole number of more than {} digits.");
        return {py::object(), py::make_tuple(shown, message.attr("format")(shown, digits))};
    }
    return {tree, nestingRefusal(tree)};
}

}  // namespace velmora
