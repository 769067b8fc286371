// What the methods on the efficient-frontier library share: risk matrix, bounds, weight link, heat map.
#pragma once

#include "pyclass.hpp"

#include <initializer_list>

namespace velmora::frontier {

// Translated once, when the method's module is loaded: the names stay in the language that
// was active then.
inline py::list translatedNames(std::initializer_list<const char *> texts) {
    py::list names;
    for (const char *text : texts) names.append(velmora::translate(text));
    return names;
}

// The risk model named by the configuration, with every other option at the library's default.
inline py::object riskMatrix(py::handle owner) {
    py::object riskMethod = owner.attr("config").attr("allocation").attr("riskMethod");
    py::object risk_matrix = py::module_::import("pypfopt.risk_models").attr("risk_matrix");
    return risk_matrix(owner.attr("prices"), "method"_a = riskMethod);
}

inline py::tuple weightBounds(py::handle owner) { return py::make_tuple(0, owner.attr("maxWeight")); }

inline py::object compared(py::handle left, py::handle right, int op) {
    PyObject *constraint = PyObject_RichCompare(left.ptr(), right.ptr(), op);
    if (constraint == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(constraint);
}

// A boolean per stock says whether it is held: minimum x z <= w <= maximum x z keeps each weight
// at 0 or within the user's limits, so that the solver itself chooses which stocks to hold and
// the cut below the minimum afterwards takes nothing it chose. At a minimum of 0 the limits
// are the bounds alone, and the link would only make the solve a branch-and-bound, ten times
// as long.
inline void linkMinimumWeight(py::handle ef, py::object owner) {
    py::object minWeight = owner.attr("minWeight");
    if (!(minWeight > py::int_(0))) return;
    py::object z = py::module_::import("cvxpy").attr("Variable")(ef.attr("n_assets"), "boolean"_a = true);
    ef.attr("add_constraint")(py::cpp_function([owner, z](py::object w) -> py::object {
        py::object lower = py::object(owner.attr("minWeight")) * z;
        return compared(lower, w, Py_LE);
    }, "w"_a));
    ef.attr("add_constraint")(py::cpp_function([owner, z](py::object w) -> py::object {
        py::object upper = py::object(owner.attr("maxWeight")) * z;
        return compared(w, upper, Py_LE);
    }, "w"_a));
}

// The risk matrix of the last computation as a heat map in the current figure, which the
// caller has prepared; the theme stays set for later charts, as the library intends.
inline py::tuple heatMap(py::object self, py::kwargs) {
    py::module_ seaborn = py::module_::import("seaborn");
    seaborn.attr("set_theme")();
    py::object res = seaborn.attr("heatmap")(self.attr("s"));
    res.attr("set_xticklabels")(res.attr("get_xmajorticklabels")(), "fontsize"_a = 8);
    res.attr("set_yticklabels")(res.attr("get_ymajorticklabels")(), "fontsize"_a = 8);
    pyplot().attr("tight_layout")();
    return py::make_tuple(res, py::none());
}

inline py::object methodClass(py::module_ &m, const char *name) {
    return velmora::makeClass(m, name, py::make_tuple(velmora::classOf("rmethod", "RecommendationMethod")));
}

inline void bindLogger(py::module_ &m) {
    m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
}

}  // namespace velmora::frontier
