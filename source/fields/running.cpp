// A part of the fields module: the checks of the settings that the start runs rather than shows, the
// logging set-up, the provider list and the data source, in the words of the other checks. The start,
// Load Config and Save Config ask them, so a file one of them takes is one the next start can run.
// None of them runs code a file names: the logging set-up is made on trial of the logging's own classes, and
// a module beside the program is looked for, not imported.
#include "parts.hpp"

#include <string>
#include <utility>

namespace velmora::fields {

namespace {

py::object memberOf(py::handle section, const char *name) {
    return PyDict_Check(section.ptr()) && section.contains(name) ? py::object(section[name]) : py::object();
}

py::tuple refused(const std::string &setting, py::handle value, py::object description) {
    return py::make_tuple(py::str(setting), value.ptr() ? py::reinterpret_borrow<py::object>(value) : py::none(),
                          description);
}

// Each entry of a group of the section (formatters, filters, handlers, loggers) is a group of settings.
py::object groupRefusal(const std::string &path, py::handle group) {
    py::object groupOfSettings = velmora::translate("a group of settings");
    if (!PyDict_Check(group.ptr())) return refused(path, group, groupOfSettings);
    for (auto [name, entry] : py::reinterpret_borrow<py::dict>(group))
        if (!PyDict_Check(entry.ptr()))
            return refused(path + "." + py::str(name).cast<std::string>(), entry, groupOfSettings);
    return py::none();
}

// A handler class stands in on trial as a subclass that takes the arguments its class takes and makes
// nothing of them: a handler made for real opens its file, which makes it or, opened for writing, empties
// it, or connects its socket. It flushes and closes as the plain handler does, holding nothing: the logging
// flushes and closes every handler it ever made when it is set up anew and at the end.
py::object standIn(py::object handlerClass) {
    py::object plain = py::module_::import("logging").attr("Handler");
    py::dict attributes("flush"_a = plain.attr("flush"), "close"_a = plain.attr("close"));
    py::object type = velmora::builtins().attr("type");
    py::object cls = type(handlerClass.attr("__name__"), py::make_tuple(handlerClass), attributes);
    velmora::constructor(cls, [handlerClass](py::object self, py::args arguments, py::kwargs named) {
        py::module_::import("inspect").attr("signature")(handlerClass).attr("bind")(*arguments, **named);
        py::module_::import("logging").attr("Handler").attr("__init__")(self);
    });
    return cls;
}

// What the trial's configurator finds by name (a class, a factory, an "ext://" value): only what a module the
// program holds already defines, and no code but a class of the logging's own kinds, or a queue for a queue
// handler. A file from someone else names nothing else to run.
py::object resolveHeld(py::object configurator, py::object name) {
    py::object found =
        py::module_::import("logging.config").attr("BaseConfigurator").attr("resolve")(configurator, name);
    py::module_ logging = py::module_::import("logging"), builtins = velmora::builtins();
    auto isClassOf = [&](py::handle kinds) {
        return py::isinstance<py::type>(found) && velmora::truthy(builtins.attr("issubclass")(found, kinds));
    };
    if (isClassOf(logging.attr("Handler"))) return standIn(found);
    py::tuple kinds = py::make_tuple(logging.attr("Formatter"), logging.attr("Filter"),
                                     py::module_::import("logging.handlers").attr("QueueListener"),
                                     py::module_::import("queue").attr("Queue"));
    if (velmora::truthy(builtins.attr("callable")(found)) && !isClassOf(kinds))
        velmora::raise(PyExc_ValueError, py::str("{!r} names no class of the logging").format(name));
    return found;
}

py::object heldModule(py::str name) {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains(name)) velmora::raise(PyExc_ImportError, py::str("{} is not loaded").format(name));
    return modules[name];
}

// The logging's own configurator on a copy of the set-up, finding names only as resolveHeld does.
py::object trialConfigurator(py::handle section) {
    py::object copy = py::module_::import("copy").attr("deepcopy")(section);
    py::object configurator = py::module_::import("logging.config").attr("DictConfigurator")(copy);
    configurator.attr("importer") = py::cpp_function(&heldModule);
    configurator.attr("resolve") =
        py::module_::import("types").attr("MethodType")(py::cpp_function(&resolveHeld), configurator);
    return configurator;
}

// Makes the entry `name` of `group` as the configurator does, and puts the record through a formatter or a
// filter. The configurator finds a formatter's class by a way of its own, which would import any module: the
// trial's finds it first.
void makeEntry(py::object configurator, const std::string &group, py::object members, py::handle name,
               py::handle record) {
    py::object entry = members[name];
    if (group == "formatters" && entry.contains("class")) configurator.attr("resolve")(entry["class"]);
    py::object made = configurator.attr(("configure_" + group.substr(0, group.size() - 1)).c_str())(entry);
    // Each group makes what it names: a handler's class made as a formatter or a filter would open its file
    // at the start, where no handler's file name is asked.
    py::module_ logging = py::module_::import("logging");
    for (auto [kinds, kind] : {std::pair{"formatters", "Formatter"}, std::pair{"filters", "Filter"},
                               std::pair{"handlers", "Handler"}})
        if (group == kinds && !py::isinstance(made, logging.attr(kind)))
            velmora::raise(PyExc_ValueError, py::str("{} makes no {}").format(py::str(name), kind));
    members[name] = made;
    if (group == "formatters") made.attr("format")(record);
    if (group == "filters") made.attr("filter")(record);
}

// The set-up made on trial as the configurator makes it, in its order, and a record put through every
// formatter and filter into text: a set-up the configurator takes may still fail on every record
// ("%(asctime)c") and so lose them all. No record is written and no logger of the program changes. A handler
// that needs one made after it (a memory handler's target) is made again once the others are, as the
// configurator does. An incremental set-up only sets levels.
py::object trialRefusal(py::handle section, py::handle own) {
    py::object configurator = trialConfigurator(section), config = configurator.attr("config");
    py::module_ logging = py::module_::import("logging");
    py::object record = logging.attr("LogRecord")("velmora", logging.attr("INFO"), "velmora", 1, "%s",
                                                  py::make_tuple("tried"), py::none());
    bool incremental = velmora::truthy(config.attr("get")("incremental", false));
    std::string at;
    py::object shown;
    // The entry shown as the user's file holds it, where it holds it: the defaults' part is none the user
    // wrote.
    auto reach = [&](const std::string &group, py::handle name) {
        at = "logging." + group + (name.is_none() ? "" : "." + py::str(name).cast<std::string>());
        for (py::handle tree : {section, own}) {
            py::object entry = memberOf(tree, group.c_str());
            bool inside = entry && PyDict_Check(entry.ptr()) && entry.contains(name);
            if (!name.is_none()) entry = inside ? py::object(entry[name]) : py::object();
            if (entry) shown = entry;
        }
    };
    try {
        for (std::string group : {"formatters", "filters", "handlers", "loggers"}) {
            py::object members = config.attr("get")(group, py::dict());
            py::list pending = velmora::builtins().attr("sorted")(members);
            for (int round = 0; round < 2 && !pending.empty(); ++round) {
                py::list failed;
                for (py::handle name : pending) {
                    reach(group, name);
                    if (incremental || group == "loggers") {
                        configurator.attr("common_logger_config")(logging.attr("Logger")(name), members[name],
                                                                  incremental);
                        continue;
                    }
                    try {
                        makeEntry(configurator, group, members, name, record);
                    } catch (py::error_already_set &) {
                        if (round == 1) throw;
                        // Made again from the entry as it was: making it took members out.
                        py::object held = py::reinterpret_borrow<py::object>(section)[py::str(group)][name];
                        members[name] = py::module_::import("copy").attr("deepcopy")(held);
                        failed.append(name);
                    }
                }
                pending = failed;
            }
        }
        if (config.contains("root")) {
            reach("root", py::none());
            configurator.attr("common_logger_config")(logging.attr("Logger")("root"), config["root"],
                                                      incremental);
        }
    } catch (py::error_already_set &) {
        return refused(at, shown, velmora::translate("a working part of the logging set-up"));
    }
    return py::none();
}

}  // namespace

py::object loggingRefusal(py::handle section, py::handle own) {
    py::object version = memberOf(section, "version");
    if (!version || PyBool_Check(version.ptr()) || !version.equal(py::int_(1)))
        return refused("logging.version", version, py::str("1"));
    for (const char *group : {"formatters", "filters", "handlers", "loggers"}) {
        py::object entries = memberOf(section, group);
        py::object failure = entries ? groupRefusal(std::string("logging.") + group, entries) : py::none();
        if (!failure.is_none()) return failure;
    }
    return trialRefusal(section, own);
}

// A module the program links in or holds already is asked for its class; one beside the program, which
// the start imports, is only looked for: importing it would run its code.
py::object providerRefusal(py::handle names) {
    py::object description = velmora::translate("names of tab classes that the program finds");
    py::object sys = py::module_::import("sys");
    for (py::handle name : names) {
        if (!py::isinstance<py::str>(name)) return refused("providers", name, description);
        py::list parts = name.attr("rsplit")(".", 1);
        if (py::len(parts) != 2) return refused("providers", name, description);
        py::str moduleName(parts[0]);
        bool held = py::dict(sys.attr("modules")).contains(moduleName);
        for (py::handle finder : py::list(sys.attr("meta_path"))) {
            py::object linked = py::getattr(finder, "modules_set", py::none());
            held = held || (!linked.is_none() && velmora::truthy(linked.attr("__contains__")(moduleName)));
        }
        try {
            if (held) {
                py::object tab = py::module_::import("provider").attr("Provider");
                py::module_::import("fields").attr("resolve")(name, "kind"_a = tab);
            } else {
                py::object topLevel = moduleName.attr("split")(".")[py::int_(0)];
                if (py::module_::import("importlib.util").attr("find_spec")(topLevel).is_none())
                    return refused("providers", name, description);
            }
        } catch (py::error_already_set &) {
            return refused("providers", name, description);
        }
    }
    return py::none();
}

}  // namespace velmora::fields
