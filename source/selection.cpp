// The selection tab: its class with the layout of the selected stocks beside the search and the chart, and
// the events that reach it. The search with the adding and removing of stocks, the charts and the selection
// file are the module's parts in source/selection/, each binding its methods onto the tab's class.
#include "selection/parts.hpp"

#include <string>
#include <utility>

namespace velmora::selection {

py::object utils() { return py::module_::import("utils"); }

py::object dspStocks(py::handle stocks) { return utils().attr("dspStocks")(stocks); }

namespace {

// ---------------------------------------------------------------------------------------
// Provider, layout and bindings

void construct(const py::module_ &m, py::object self, py::object config, py::object providerManager,
               py::kwargs kws) {
    self.attr("config") = config;
    self.attr("providerManager") = providerManager;
    velmora::super(m.attr("SelectionProvider"), self).attr("__init__")(config, **kws);
    self.attr("searchResults") =
        velmora::pandas().attr("DataFrame")("columns"_a = velmora::list({"Symbol", "Security Name"}));
    self["stocks"] = self["initialStocks"];
    // The file the selection was read from or last loaded from or saved to. The configuration's
    // selectionName is only proposed by the dialogs: a configuration file may name a selection the
    // program never read, which the close must not empty.
    self.attr("selectionFile") = velmora::classOf("current", "CurrentProvider").attr("fileName");
    // The saved selection is read as a loaded one is, and its stocks without a usable currency told alike.
    tellUnknownCurrencies(withoutCurrency(self["stocks"]));
    self.attr("reconfigure")(config);
    m.attr("selectionProvider") = self;
}

void reconfigure(py::object self, py::object config, py::object dataSource) {
    self.attr("dataSource") = dataSource;
}

py::object stockTable(py::object key, py::object stocks, py::list headings, py::tuple size, py::list widths) {
    return py::module_::import("table").attr("Table")(
        "df"_a = dspStocks(stocks), "key"_a = key, "headings"_a = headings, "size"_a = size,
        "col_widths"_a = widths, "auto_size_columns"_a = false, "max_col_width"_a = 200,
        "enable_events"_a = true, "expand_y"_a = true, "alternating_row_color"_a = "lightblue");
}

py::list concatenated(std::initializer_list<py::object> parts) {
    py::list list;
    for (const py::object &part : parts)
        for (py::handle element : part) list.append(element);
    return list;
}

py::object leftColumn(py::object self, py::object stocks, py::list headings) {
    auto tr = [](const char *text) { return velmora::translate(text); };
    py::object fields = py::module_::import("fields");
    py::list rows;
    rows.append(velmora::list(
        {velmora::sg().attr("Text")(tr("Selected Stocks"), "font"_a = py::make_tuple("Helvetica", 15))}));
    py::list titleRow =
        fields.attr("TextField")("selectionTitle", tr("Selection Title"), "configPath"_a = "selectionTitle");
    // The title holds up to 64 characters, but a box that shows them all left the other column
    // too little room in the default window: the text scrolls in a narrower one.
    for (py::handle element : titleRow)
        if (py::isinstance(element, velmora::sg().attr("Input")))
            element.attr("Size") = py::make_tuple(40, 1);
    rows.append(titleRow);
    rows.append(velmora::list({stockTable(py::str("stockList"), stocks, headings, py::make_tuple(50, 15),
                                          py::list(py::make_tuple(10, 22, 7)))}));
    rows.append(velmora::list({velmora::sg().attr("Button")(tr("Remove"), "key"_a = "removeStock"),
                               velmora::sg().attr("Button")(tr("Load Selection"), "key"_a = "LoadSelection"),
                               velmora::sg().attr("Button")(tr("Save Selection"), "key"_a = "SaveSelection"),
                               velmora::sg().attr("Button")(tr("Help"), "key"_a = "HelpSelection")}));
    return velmora::sg().attr("Column")(rows, "expand_x"_a = true, "expand_y"_a = true);
}

py::object rightColumn(py::object self, py::list headings, py::dict periods, py::dict modes) {
    auto tr = [](const char *text) { return velmora::translate(text); };
    py::object fields = py::module_::import("fields");
    py::list rows;
    rows.append(velmora::list(
        {velmora::sg().attr("Text")(tr("Add Stock"), "font"_a = py::make_tuple("Helvetica", 15))}));
    // The column must fit beside the selected stocks in the default window, in every language:
    // a search box of the default width squeezed the buttons beside it, and a taller chart
    // pushed the chart's own controls below the window's edge.
    py::object searchBox = velmora::sg().attr("Input")("key"_a = "search", "size"_a = py::make_tuple(30, 1));
    rows.append(velmora::list({velmora::sg().attr("Text")(tr("Search")), searchBox,
                               velmora::sg().attr("Button")(tr("Search"), "key"_a = "searchButton")}));
    rows.append(velmora::list({stockTable(py::str("searchResults"), self.attr("searchResults"), headings,
                                          py::make_tuple(30, 5), py::list(py::make_tuple(10, 25, 8))),
                               velmora::sg().attr("Button")(tr("Add"), "key"_a = "addStock")}));
    rows.append(py::module_::import("chart").attr("ChartField")(
        "key"_a = "stockChart", "title"_a = tr("Chart"), "size"_a = chartSize(),
        "expand_x"_a = true));
    rows.append(concatenated({
        fields.attr("SelectionField")("plotMode", tr("Plot Mode"), modes, "configPath"_a = "stocks.plotMode",
                                      "compact"_a = true),
        fields.attr("BoolField")("plotConverted", tr("Converted"), "configPath"_a = "stocks.plotConverted",
                                 "compact"_a = true, "tooltip"_a = tr("Convert into local currency")),
        fields.attr("BoolField")("plotInterpolated", tr("Interpolate"),
                                 "configPath"_a = "stocks.plotInterpolated", "compact"_a = true,
                                 "tooltip"_a = tr("Interpolate between data points")),
        fields.attr("BoolField")("plotLog", tr("Log"), "configPath"_a = "stocks.plotLog", "compact"_a = true,
                                 "tooltip"_a = tr("Plot logarithmic values")),
        fields.attr("BoolField")("plotCorrelated", tr("Correlate"), "configPath"_a = "stocks.plotCorrelated",
                                 "compact"_a = true, "tooltip"_a = tr("Plot correlation graph")),
    }));
    rows.append(concatenated({
        fields.attr("SelectionField")("plotPeriod", tr("Period"), periods,
                                      "configPath"_a = "stocks.plotPeriod", "compact"_a = true),
        velmora::list({velmora::sg().attr("Button")(tr("Reset"), "key"_a = "resetStocks"),
                       velmora::sg().attr("Button")(tr("Save Graph"), "key"_a = "saveStockGraph")}),
    }));
    return velmora::sg().attr("Column")(rows, "expand_x"_a = true, "expand_y"_a = true);
}

py::dict plotPeriods() {
    py::dict periods;
    const std::pair<int, const char *> entries[] = {{30, "1 month"},   {90, "3 months"}, {182, "6 months"},
                                                    {365, "1 year"},   {730, "2 years"}, {1826, "5 years"},
                                                    {3652, "10 years"}};
    for (const auto &[days, label] : entries) periods[py::int_(days)] = velmora::translate(label);
    return periods;
}

py::dict plotModes() {
    py::dict modes;
    for (const char *mode : {"Value", "Relative", "Change"}) modes[py::str(mode)] = velmora::translate(mode);
    return modes;
}

py::object createTab(const py::module_ &m, py::object self, py::kwargs kwargs) {
    self.attr("title") = velmora::translate("Selection");
    py::object stocks = self["stocks"];
    py::list headings;
    for (const char *heading : {"Symbol", "Security Name", "Currency"})
        headings.append(velmora::translate(heading));
    py::dict periods = plotPeriods();
    py::dict modes = plotModes();
    py::list layout;
    layout.append(
        velmora::list({leftColumn(self, stocks, headings), rightColumn(self, headings, periods, modes)}));
    self.attr("layout") = layout;
    return velmora::super(m.attr("SelectionProvider"), self).attr("createTab")(**kwargs);
}

void bind(py::object self, py::object window) {
    self.attr("window") = window;
    window[py::str("stockList")].attr("bind")("<Double-Button-1>", "*removeStock");
    window[py::str("searchResults")].attr("bind")("<Double-Button-1>", "*addStock");
}

// ---------------------------------------------------------------------------------------
// Events

bool isEnter(py::handle event) {
    if (!py::isinstance<py::str>(event)) return false;
    std::string name = event.cast<std::string>();
    // Windows reports the key's character; X11 names the key released, with its key code.
    return name == "\r" || name.starts_with("Return:") || name.starts_with("KP_Enter:");
}

bool isDelete(py::handle event) {
    if (!py::isinstance<py::str>(event)) return false;
    // "Delete:46" on Windows, "Delete:119" on X11 (the code depends on the keyboard).
    return event.cast<std::string>().starts_with("Delete:");
}

py::object focusedKey(py::object window) {
    py::object focused = window.attr("find_element_with_focus")();
    return focused.is_none() ? py::none() : py::object(focused.attr("Key"));
}

// Other events reach the base class as they came.
py::object mappedEvent(py::object window, py::object event) {
    if (isEnter(event)) {
        py::object key = focusedKey(window);
        if (key.equal(py::str("search"))) return py::str("searchButton");
        if (key.equal(py::str("searchResults"))) return py::str("addStock");
    } else if (isDelete(event)) {
        if (focusedKey(window).equal(py::str("stockList"))) return py::str("removeStock");
    }
    return event;
}

bool isOneOf(py::handle event, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (py::reinterpret_borrow<py::object>(event).equal(py::str(name))) return true;
    return false;
}

bool endsWith(py::handle event, const char *suffix) {
    return py::isinstance<py::str>(event) && event.attr("endswith")(suffix).cast<bool>();
}

void saveOnLeaving(const py::module_ &m, py::object self) {
    try {
        self.attr("save")(self.attr("selectionFile"));
    } catch (...) {
        velmora::logFailure(m, "Saving the selection failed");
        velmora::showError(velmora::translate("The selection could not be saved:"),
                           velmora::currentException());
    }
}

py::object handleEvent(const py::module_ &m, py::object self, py::object window, py::object event,
                       py::object values) {
    self.attr("window") = window;
    if (event.equal(velmora::sg().attr("WIN_CLOSE_ATTEMPTED_EVENT")) ||
        event.equal(py::str("UpdateSoftware"))) {
        saveOnLeaving(m, self);
        return py::bool_(false);
    }
    event = mappedEvent(window, event);
    // A double click reaches the window before the table has reported the row that its
    // first click selected: the table itself knows it already.
    if (isOneOf(event, {"stockList*removeStock"}))
        values["stockList"] = window[py::str("stockList")].attr("get")();
    if (isOneOf(event, {"searchResults*addStock"}))
        values["searchResults"] = window[py::str("searchResults")].attr("get")();
    if (isOneOf(event, {"removeStock", "stockList*removeStock"})) {
        removeSelected(self, values);
    } else if (isOneOf(event, {"resetStocks", "plotMode", "plotPeriod", "plotConverted", "plotInterpolated",
                               "plotLog", "plotCorrelated", "searchResults", "stockList"})) {
        redrawChart(m, self, event, values);
    } else if (isOneOf(event, {"saveStockGraph"})) {
        saveGraph(m, self, values);
    } else if (isOneOf(event, {"addStock", "searchResults*addStock"})) {
        addSelected(self, values);
    } else if (isOneOf(event, {"searchButton"})) {
        search(self, values);
    } else if (endsWith(event, "::LOAD") || isOneOf(event, {"LoadSelection"})) {
        loadSelection(m, self);
    } else if (endsWith(event, "::SAVE") || isOneOf(event, {"SaveSelection"})) {
        saveSelection(self);
    } else {
        return velmora::super(m.attr("SelectionProvider"), self).attr("handleEvent")(window, event, values);
    }
    return py::bool_(false);
}

void defineSelectionProvider(py::module_ &m) {
    const py::module_ &module = m;
    py::object cls = velmora::makeClass(m, "SelectionProvider",
                                        py::make_tuple(velmora::classOf("provider", "TabProvider")));
    cls.attr("key") = "selections";
    velmora::constructor(cls, module, &construct, "config"_a, "providerManager"_a = py::none());
    velmora::method(cls, "reconfigure", &reconfigure, "config"_a, "dataSource"_a = py::none());
    velmora::method(cls, "createTab", module, &createTab);
    velmora::method(cls, "bind", &bind, "window"_a);
    velmora::method(cls, "handleEvent", module, &handleEvent, "window"_a, "event"_a, "values"_a);
    defineStocks(m, cls);
    defineCharts(m, cls);
    defineSelectionFile(m, cls);
}

}  // namespace

}  // namespace velmora::selection

PYBIND11_MODULE(selection, m) {
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("select");
    m.attr("selectionProvider") = py::none();
    velmora::selection::defineSelectionProvider(m);
}
