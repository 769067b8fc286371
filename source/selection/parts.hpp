// The selection module in parts: what the module file and its parts call of one another. The module file,
// source/selection.cpp, makes the tab's class; each part binds its own methods onto it.
#pragma once

#include "../pyclass.hpp"

namespace velmora::selection {

// The tab (selection.cpp): the helpers every part reaches the stock tables through.

py::object utils();

// A stock table as the tab's tables show it.
py::object dspStocks(py::handle stocks);

// The search, adding and removing (stocks.cpp).

void search(py::object self, py::object values);

// Adds the search results chosen in `values`, removes the selected stocks chosen in it.
void addSelected(py::object self, py::object values);
void removeSelected(py::object self, py::object values);

void defineStocks(py::module_ &m, py::object cls);

// The charts (charts.cpp).

py::tuple chartSize();

void redrawChart(const py::module_ &m, py::object self, py::object event, py::object values);

void saveGraph(const py::module_ &m, py::object self, py::object values);

void defineCharts(py::module_ &m, py::object cls);

// The selection file and the stocks without a usable currency (file.cpp).

py::list withoutCurrency(py::object found);

void tellNoCurrencyGiven(py::list symbols);

void tellUnknownCurrencies(py::list symbols);

void loadSelection(const py::module_ &m, py::object self);

void saveSelection(py::object self);

void defineSelectionFile(py::module_ &m, py::object cls);

}  // namespace velmora::selection
