// The raw data source on the EOD Historical Data API: price histories as CSV and a JSON symbol
// search, authorised by the user's key.
#include "rawsource.hpp"

namespace {

namespace rawsource = velmora::rawsource;

constexpr const char *baseUrlVariable = "VELMORA_EOD_URL";

// The key goes with every request of both clients, as their standing query parameter.
py::dict keyParameter(py::object self) {
    py::dict parameters;
    parameters["api_token"] = self.attr("apiKey");
    return parameters;
}

void construct(py::object self, py::object apiKey) {
    self.attr("apiKey") = apiKey;
    self.attr("downloadFailures") = py::dict();
    self.attr("client") = velmora::httpx().attr("Client")(
        "base_url"_a = rawsource::serviceBase(self, baseUrlVariable), "params"_a = keyParameter(self));
}

// The client of one download.
py::object openAsyncClient(const py::module_ &, py::object self) {
    return velmora::httpx().attr("AsyncClient")("base_url"_a = rawsource::serviceBase(self, baseUrlVariable),
                                                "params"_a = keyParameter(self), "http2"_a = true);
}

// A column of prices as numbers: one beyond a float's range (1e400, which the CSV reader takes for
// infinity) is a gap, not a price.
py::object pricesOf(py::object column) {
    py::object prices = column.attr("astype")("float64");
    return prices.attr("where")(py::module_::import("numpy").attr("isfinite")(prices));
}

// The service's answer for a symbol it does not know, whatever its status.
bool saysNotFound(py::object response) {
    return py::bytes(response.attr("content")).attr("strip")().equal(py::bytes("Ticker Not Found."));
}

// The answer of one symbol as a frame indexed by date. Raises unless it is a CSV whose every row has a
// field for each column of its header: a row cut short would read as a day without a price.
py::object readPrices(py::object response, bool withClose) {
    py::module_ io = py::module_::import("io");
    py::object text = response.attr("content").attr("decode")("utf-8-sig");
    py::object rows = py::module_::import("csv").attr("reader")(io.attr("StringIO")(text, "newline"_a = ""));
    py::ssize_t width = -1, line = 0;
    for (py::handle row : rows) {
        py::ssize_t fields = py::len(row);
        ++line;
        if (fields == 0) continue;  // a blank line, which the reader skips
        if (width < 0) width = fields;
        if (fields == width) continue;
        py::object message = velmora::translate("row {} of the answer has {} fields, its header {}");
        velmora::raise(PyExc_ValueError, message.attr("format")(line, fields, width));
    }
    py::object frame = velmora::pandas().attr("read_csv")(io.attr("StringIO")(text), "index_col"_a = "Date");
    frame.attr("index") = velmora::pandas().attr("to_datetime")(frame.attr("index"));
    frame["Adjusted_close"] = pricesOf(frame["Adjusted_close"]);
    if (withClose) frame["Close"] = pricesOf(frame["Close"]);
    return frame;
}

py::object getAsyncUrl(const py::module_ &m, py::object self, py::object parms) {
    return rawsource::operation("EodDataSource.getAsyncUrl", [m, self, parms] {
        rawsource::Parms p = rawsource::unpack(parms);
        py::object logger = m.attr("logger");
        auto answer = [logger, self, p](py::object response) -> py::object {
            rawsource::countAnswer(self);
            velmora::debug(logger, [&] {
                return py::str("getAsyncUrl stock={} url={} status={}")
                    .format(p.stock, response.attr("request").attr("url"), response.attr("status_code"));
            });
            if (saysNotFound(response)) rawsource::raiseNoPrices("the service does not know the symbol");
            bool removeAdjusted = velmora::truthy(p.removeAdjusted);
            py::object frame =
                rawsource::readAnswer(response, [&] { return readPrices(response, removeAdjusted); });
            if (removeAdjusted && rawsource::closeEverAboveAdjusted(frame)) return py::none();
            self.attr("incProgress")();
            return py::make_tuple(p.stock, frame["Adjusted_close"]);
        };
        return rawsource::afterRequest([self, p] {
            py::dict parameters;
            parameters["from"] = p.startDate;
            parameters["to"] = p.endDate;
            py::str path = py::str("/api/eod/") + rawsource::pathSegment(p.stock);
            return self.attr("asyncClient").attr("get")(path, "params"_a = parameters);
        }, answer, rawsource::symbolFailed(logger, self, p.stock));
    });
}

py::object queryStocks(const py::module_ &m, py::object self, py::object search) {
    py::object logger = m.attr("logger");
    return rawsource::searchOrNull(logger, self, [&](py::object &response) -> py::object {
        py::dict parameters;
        parameters["type"] = "stock";
        parameters["limit"] = 50;
        response = self.attr("client").attr("get")(py::str("/api/search/") + rawsource::pathSegment(search),
                                                   "params"_a = parameters);
        velmora::debug(logger, [&] {
            return py::str("queryStocks search={} url={} status={}")
                .format(search, response.attr("request").attr("url"), response.attr("status_code"));
        });
        rawsource::refuseErrorStatus(response);
        py::object records = py::module_::import("json").attr("loads")(response.attr("content"));
        if (!py::isinstance<py::list>(records))
            throw py::type_error("the search answer is no list of records");
        py::list symbols, names, currencies;
        for (py::handle record : records) {
            if (!py::isinstance<py::dict>(record)) continue;
            auto found = py::reinterpret_borrow<py::dict>(record);
            py::object code = found.attr("get")("Code"), exchange = found.attr("get")("Exchange");
            // A result is shown to be added to the selection: one it could not save is left out.
            if (!rawsource::savableText(code) || !rawsource::savableText(exchange)) continue;
            py::object symbol = code + py::str(".") + exchange;
            symbols.append(symbol);
            names.append(found.contains("Name") ? rawsource::shownName(found["Name"], symbol) : symbol);
            py::object currency = found.attr("get")("Currency");
            // A text that is no currency code names no rates: the row has no currency, as a Yahoo row
            // whose currency the service does not give.
            currencies.append(rawsource::isCurrencyCode(currency) ? py::object(currency + py::str(".FOREX"))
                                                                  : py::object(py::none()));
        }
        // Nothing matched: a table without rows, as the other source answers, so that the tab
        // shows no results rather than those of the previous search.
        py::dict columns;
        columns["Symbol"] = symbols;
        columns["Security Name"] = names;
        columns["Currency"] = currencies;
        return velmora::pandas().attr("DataFrame")(columns).attr("set_index")("Symbol", "drop"_a = false);
    });
}

void defineEodDataSource(py::module_ &m) {
    py::object cls = velmora::makeClass(m, "EodDataSource");
    const py::module_ &module = m;  // the module-first overloads take the module as const
    cls.attr("baseUrl") = "https://eodhd.com";
    velmora::constructor(cls, &construct, "apiKey"_a);
    rawsource::bindDriver(cls, module, &openAsyncClient);
    velmora::method(cls, "getAsyncUrl", module, &getAsyncUrl, "parms"_a);
    velmora::method(cls, "queryStocks", module, &queryStocks, "search"_a);
}

}  // namespace

PYBIND11_MODULE(eodds, m) {
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("eodds");
    velmora::rawsource::protectKeys(m);
    defineEodDataSource(m);
}
