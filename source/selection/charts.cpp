// A part of the selection module: the chart of the chosen stocks' prices or of their correlation, drawn
// into the tab and saved as a PDF file.
#include "parts.hpp"

namespace velmora::selection {

// The chart element's size before and after a chart is drawn, so that drawing one moves nothing.
py::tuple chartSize() { return py::make_tuple(500, 400); }

namespace {

py::object selectedRows(py::object self, py::object values) {
    py::object stocks = self["stocks"];
    py::list parts;
    parts.append(stocks.attr("iloc")[py::list(values["stockList"])]);
    parts.append(py::object(self.attr("searchResults")).attr("iloc")[py::list(values["searchResults"])]);
    return velmora::pandas().attr("concat")(parts).attr("drop_duplicates")();
}

py::object transformed(py::object prices, py::object mode) {
    if (mode.equal(py::str("Relative"))) {
        for (py::handle column : prices.attr("columns")) {
            py::object series = prices[column];
            // A stock without a price in the period has no value to start from: its line stays empty.
            py::object firstDate = series.attr("first_valid_index")();
            if (firstDate.is_none()) continue;
            py::object first = series.attr("loc")[firstDate];
            prices[column] = series.attr("__truediv__")(first.attr("__truediv__")(100));
        }
        return prices;
    }
    if (mode.equal(py::str("Change"))) return prices.attr("pct_change")();
    return prices;
}

py::object plotStocks(const py::module_ &m, py::object self, py::object values, py::kwargs kwargs) {
    py::object selected = selectedRows(self, values);
    py::list symbols =
        py::module_::import("builtins").attr("sorted")(py::set(selected["Symbol"].attr("unique")()));
    py::object stocksConfig = self.attr("config")["stocks"];
    py::object plotMode = stocksConfig["plotMode"];
    py::object plotPeriod = stocksConfig["plotPeriod"];
    py::object plotConverted = stocksConfig["plotConverted"];
    py::object plotInterpolated = stocksConfig["plotInterpolated"];
    py::object plotLog = stocksConfig["plotLog"];
    py::object plotCorrelated = stocksConfig["plotCorrelated"];
    try {
        if (py::len(symbols) == 0) return py::none();
        py::object datetime = py::module_::import("datetime");
        py::object end = datetime.attr("date").attr("today")();
        py::object start = end - datetime.attr("timedelta")(
                                     "days"_a = py::module_::import("builtins").attr("int")(plotPeriod));
        py::object currency = velmora::truthy(plotConverted)
                                  ? py::object(self.attr("config")["data"]["localCurrency"])
                                  : py::none();
        py::object prices =
            self.attr("dataSource")
                .attr("get")(selected, "startDate"_a = start.attr("strftime")("%Y-%m-%d"),
                             "endDate"_a = end.attr("strftime")("%Y-%m-%d"), "currency"_a = currency,
                             "cleaned"_a = velmora::truthy(plotInterpolated), "partial"_a = true);
        // Prices that end before the period leave nothing to draw, which is no failure.
        if (!velmora::truthy(prices.attr("notna")().attr("to_numpy")().attr("any")())) return py::none();
        prices = transformed(prices, plotMode);
        if (velmora::truthy(plotCorrelated)) {
            if (velmora::truthy(plotLog)) prices = py::module_::import("numpy").attr("log")(prices);
            return self.attr("genCorrelation")(prices.attr("corr")(), **kwargs);
        }
        return self.attr("genGraphic")(prices, "plotLog"_a = plotLog, **kwargs);
    } catch (...) {
        m.attr("logger").attr("error")("Conversion", "exc_info"_a = velmora::currentException());
        return py::none();
    }
}

py::object inches(py::object size) {
    return py::make_tuple(py::float_(size[py::int_(0)]).attr("__truediv__")(72),
                          py::float_(size[py::int_(1)]).attr("__truediv__")(72));
}

py::object genGraphic(py::object self, py::object data, py::object plotLog, py::object size) {
    py::object plt = velmora::pyplot();
    plt.attr("close")();
    py::object seaborn = py::module_::import("seaborn");
    seaborn.attr("set_theme")();
    py::object figureSize = size.is_none() ? py::none() : inches(size);
    if (py::len(data) < 2) return py::none();
    if (py::len(data.attr("columns")) == 0) return py::none();
    py::object axes = data.attr("plot")("figsize"_a = figureSize, "logy"_a = plotLog,
                                        "xlabel"_a = velmora::translate("Date"));
    axes.attr("get_figure")().attr("tight_layout")();
    return axes;
}

// Axes without data, of the size of the charts drawn for the tab.
py::object emptyChart(py::object size) {
    py::object plt = velmora::pyplot();
    plt.attr("close")();
    py::module_::import("seaborn").attr("set_theme")();
    py::object axes = plt.attr("figure")("figsize"_a = inches(size)).attr("add_subplot")();
    axes.attr("set_xlabel")(velmora::translate("Date"));
    axes.attr("get_figure")().attr("tight_layout")();
    return axes;
}

py::object genCorrelation(py::object self, py::object data, py::object size) {
    py::object plt = velmora::pyplot();
    plt.attr("close")();
    py::object seaborn = py::module_::import("seaborn");
    seaborn.attr("set_theme")();
    // A figure of its own: after the one closed above, pyplot would make current whatever
    // figure another chart left open, with that figure's layout engine and size. Its size is its
    // own too: as the default size it would shrink every later chart of the program, the
    // recommendation's drawdown chart until its legend no longer fits.
    plt.attr("figure")("figsize"_a = size.is_none() ? py::none() : inches(size));
    py::object axes = seaborn.attr("heatmap")(data);
    axes.attr("set_xticklabels")(axes.attr("get_xmajorticklabels")(), "fontsize"_a = 8);
    axes.attr("set_yticklabels")(axes.attr("get_ymajorticklabels")(), "fontsize"_a = 8);
    plt.attr("tight_layout")();
    return axes;
}

// Chosen stocks without a price to draw get an empty chart: without one the chart's place
// would shrink to nothing and move the search results beside it. A chart that fails gets one
// too, and the log says why.
bool drawChart(const py::module_ &m, py::object self, py::object values, py::object size) {
    try {
        if (velmora::truthy(self.attr("plotStocks")(values, "size"_a = size))) return true;
        if (py::len(selectedRows(self, values)) == 0) return false;
    } catch (...) {
        velmora::logFailure(m, "The chart could not be drawn");
    }
    return velmora::truthy(emptyChart(size));
}

}  // namespace

void redrawChart(const py::module_ &m, py::object self, py::object event, py::object values) {
    py::object window = self.attr("window");
    if (py::str(event).equal(py::str("resetStocks"))) {
        window[py::str("stockList")].attr("update")("select_rows"_a = py::list());
        window[py::str("searchResults")].attr("update")("select_rows"_a = py::list());
        values["stockList"] = py::list();
        values["searchResults"] = py::list();
        window[py::str("stockChart")].attr("update")(py::none(), "size"_a = chartSize());
    }
    py::object image = py::none(), size = py::make_tuple(350, 300);
    if (drawChart(m, self, values, size)) {
        py::object buffer = py::module_::import("io").attr("BytesIO")();
        velmora::pyplot().attr("savefig")(buffer, "format"_a = "png");
        image = buffer.attr("getvalue")();
    }
    window[py::str("stockChart")].attr("update")(image, "size"_a = chartSize());
}

// The chart replaces an existing file only when complete.
void saveGraph(const py::module_ &m, py::object self, py::object values) {
    py::object path = py::module_::import("provider")
                          .attr("GetFileName")(velmora::translate("PDF File"), "pdf",
                                               "default"_a = "selection.pdf", "save"_a = true);
    if (!velmora::truthy(path)) return;
    // A chart written over the defaults or the configuration in use would end every later start.
    py::object ownFile =
        py::module_::import("fields").attr("writeRefusal")(path, "report", self.attr("config"));
    if (!ownFile.is_none()) {
        velmora::showError(velmora::translate("The chart could not be saved:"), ownFile);
        return;
    }
    if (!velmora::truthy(self.attr("plotStocks")(values))) {
        bool chosen = py::len(selectedRows(self, values)) > 0;
        velmora::showError(velmora::translate(chosen ? "The chart could not be drawn: no prices of the selected "
                                                       "stocks could be fetched."
                                                     : "Select the stocks to chart first."));
        return;
    }
    py::object now = py::module_::import("datetime").attr("datetime").attr("now");
    py::object producer =
        py::str("Zeltra Velmora ") + py::str(py::module_::import("version").attr("version"));
    py::dict metadata;
    metadata["Title"] = velmora::translate("Stock Selection");
    metadata["Subject"] = velmora::translate("Stocks");
    metadata["Keywords"] = velmora::translate("Stocks");
    metadata["Creator"] = producer;
    metadata["Producer"] = producer;
    metadata["CreationDate"] = now();
    metadata["ModDate"] = now();
    try {
        velmora::replaceWhenWritten(path, ".pdf", [&](py::object temporary) {
            velmora::pyplot().attr("savefig")(temporary, "format"_a = "pdf", "metadata"_a = metadata);
        });
    } catch (py::error_already_set &) {
        velmora::logFailure(m, "Saving the chart failed");
        velmora::showError(velmora::translate("The chart could not be saved:"), velmora::currentException());
    }
}

void defineCharts(py::module_ &m, py::object cls) {
    const py::module_ &module = m;
    velmora::method(cls, "plotStocks", module, &plotStocks, "values"_a);
    velmora::method(cls, "genGraphic", &genGraphic, "data"_a, "plotLog"_a = false, "size"_a = py::none());
    velmora::method(cls, "genCorrelation", &genCorrelation, "data"_a, "size"_a = py::none());
}

}  // namespace velmora::selection
