// A part of the selection module: the search for stocks, the adding of what it found to the selection, and
// the removing of stocks from it.
#include "parts.hpp"
#include "../rawsource.hpp"

#include <string>

namespace velmora::selection {

namespace {

// The user's words for why the search failed; the error itself follows as the detail.
py::object searchFailureText(py::object failure) {
    switch (velmora::rawsource::failureOf(failure)) {
    case velmora::rawsource::Failure::unreachable:
        return velmora::translate("The search failed: the market data service could not be reached.");
    case velmora::rawsource::Failure::errorAnswer:
        return velmora::translate("The search failed: the market data service answered with an error.");
    default:
        return velmora::translate(
            "The search failed: the answer of the market data service could not be read.");
    }
}

// The source answers a failed search with none and keeps why; a search that found nothing
// leaves no failure behind.
void reportSearchFailure(py::object self) {
    py::object rawSource = py::getattr(self.attr("dataSource"), "rawProvider", py::none());
    py::object failure = py::getattr(rawSource, "queryFailure", py::none());
    if (failure.is_none()) return;
    velmora::showError(searchFailureText(failure),
                       py::str("{}: {}").format(py::type::of(failure).attr("__name__"), failure));
}

}  // namespace

void search(py::object self, py::object values) {
    py::object text = py::str(values["search"]).attr("strip")();
    py::object found = self.attr("dataSource").attr("queryStocks")(text);
    if (found.is_none()) {
        reportSearchFailure(self);
        return;
    }
    utils().attr("normalizeCurrencies")(found);
    self.attr("searchResults") = found;
    self.attr("window")[py::str("searchResults")].attr("update")("df"_a = dspStocks(found));
}

void addSelected(py::object self, py::object values) {
    py::object stocks = self["stocks"];
    py::object results = self.attr("searchResults");
    bool changed = false;
    py::list unconvertible;
    for (py::handle position : values["searchResults"]) {
        py::list one;
        one.append(position);
        py::object found = results.attr("iloc")[one];
        py::object symbol = py::object(found["Symbol"]).attr("iloc")[py::int_(0)];
        if (stocks.attr("index").contains(symbol)) continue;
        for (py::handle each : withoutCurrency(found)) unconvertible.append(each);
        stocks = velmora::pandas().attr("concat")(py::make_tuple(stocks, found));
        changed = true;
    }
    if (!changed) return;
    if (!unconvertible.empty()) tellNoCurrencyGiven(unconvertible);
    stocks = stocks.attr("sort_index")();
    self["stocks"] = stocks;
    self.attr("window")[py::str("stockList")].attr("update")("df"_a = dspStocks(stocks));
}

namespace {

void removeStocks(py::object self, py::object stockNames) {
    py::object stocks = self["stocks"];
    py::list names(stockNames);
    // Checked before anything is dropped, so that an unknown name leaves the selection whole.
    for (py::handle name : names)
        if (!stocks.attr("index").contains(name)) throw py::key_error(py::repr(name).cast<std::string>());
    stocks = stocks.attr("drop")("index"_a = names);
    self["stocks"] = stocks;
    self.attr("window")[py::str("stockList")].attr("update")("df"_a = dspStocks(stocks));
}

}  // namespace

void removeSelected(py::object self, py::object values) {
    py::object stocks = self["stocks"];
    py::list symbols;
    for (py::handle position : values["stockList"]) symbols.append(stocks.attr("iloc")[position]["Symbol"]);
    self.attr("removeStocks")(symbols);
}

void defineStocks(py::module_ &m, py::object cls) {
    velmora::method(cls, "removeStocks", &removeStocks, "stockNames"_a);
}

}  // namespace velmora::selection
