// The raw data source on Yahoo Finance's public chart and search API: price histories, symbol
// search and currency lookup.
#include "minorunits.hpp"
#include "rawsource.hpp"

#include <cmath>
#include <utility>

namespace {

namespace rawsource = velmora::rawsource;

constexpr const char *baseUrlVariable = "VELMORA_YAHOO_URL";
constexpr const char *userAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 "
    "Safari/537.36";

py::dict requestHeaders() {
    py::dict headers;
    headers["User-Agent"] = userAgent;
    return headers;
}

void construct(const py::module_ &m, py::object self, py::object apiKey) {
    self.attr("apiKey") = apiKey;
    self.attr("client") = velmora::httpx().attr("Client")(
        "base_url"_a = rawsource::serviceBase(self, baseUrlVariable), "headers"_a = m.attr("headers"));
    self.attr("currencies") = py::dict();
    self.attr("lookupFailures") = py::dict();
    self.attr("downloadFailures") = py::dict();
    self.attr("progress") = py::none();
    self.attr("progressValue") = 0;
}

// The client of one download or one batch of currency lookups.
py::object openAsyncClient(const py::module_ &m, py::object self) {
    return velmora::httpx().attr("AsyncClient")("base_url"_a = rawsource::serviceBase(self, baseUrlVariable),
                                                "headers"_a = m.attr("headers"), "http2"_a = true);
}

// Local midnight at the start of the day, as the computer's time zone (and its daylight
// saving time) sees it, in whole Unix seconds.
py::object localMidnight(py::object day) {
    py::object parsed = py::module_::import("datetime").attr("datetime").attr("strptime")(day, "%Y-%m-%d");
    return py::int_(py::module_::import("time").attr("mktime")(parsed.attr("timetuple")()));
}

// Indexes the frame by the calendar day of each timestamp, at midnight, on the market's clock: in its
// time zone (`zone`, a ZoneInfo) where one is known, each row by its own day's offset, else `offset`
// seconds ahead of UTC. The service stamps a trading day with the hour its market opens, which for a
// market far east of UTC (Sydney) falls on the UTC day before, and a rate series at London midnight,
// which in summer is 23:00 UTC of the day before; only the market's own day counts.
py::object indexedByDay(py::object frame, py::object timestamps, long long offset = 0,
                        py::object zone = py::none()) {
    py::object pd = velmora::pandas();
    py::object seconds = pd.attr("Series")(timestamps, "dtype"_a = "int64");
    py::object stamps;
    if (zone.is_none()) {
        stamps = pd.attr("to_datetime")(seconds + py::int_(offset), "unit"_a = "s");
    } else {
        py::object local = pd.attr("to_datetime")(seconds, "unit"_a = "s", "utc"_a = true).attr("dt");
        stamps = local.attr("tz_convert")(zone).attr("dt").attr("tz_localize")(py::none());
    }
    frame["Date"] = stamps.attr("dt").attr("normalize")().attr("to_numpy")();
    return frame.attr("set_index")("Date", "drop"_a = false);
}

// The dollar in dollars needs no service: 1 on every day from start, end excluded, given as the local
// midnights that begin them, so that every day a stock's answer from start to end holds has its rate. A
// market's rows are dated by its own day: up to the local day before end (the UTC date of a local
// midnight east of UTC is the day before, which would end the series a day before the prices), and from
// the UTC day of start, where a market west of here still trades at local midnight east of UTC (New York
// at midnight in Sydney): its first row is that day, the one the raw source leaves out, and the stock's
// answer begins on the local start day.
py::object identitySeries(py::object start, py::object end) {
    py::object pd = velmora::pandas();
    py::object datetime = py::module_::import("datetime");
    py::object utc = datetime.attr("timezone").attr("utc");
    py::object first = datetime.attr("datetime").attr("fromtimestamp")(start, utc).attr("date")();
    py::object last = datetime.attr("date").attr("fromtimestamp")(end);
    py::object days = pd.attr("date_range")(first, last, "inclusive"_a = "left", "name"_a = "Date");
    return pd.attr("Series")(1, "index"_a = days, "dtype"_a = "int64", "name"_a = "Adjusted_close");
}

// The service's own form of the symbols that the rest of the program writes with EOD suffixes.
py::str serviceSymbol(py::str stock) {
    const std::pair<const char *, const char *> suffixes[] = {
        {".FOREX", "=X"}, {".US", ""}, {".XETRA", ".DE"}};
    for (const auto &[suffix, replacement] : suffixes)
        if (stock.attr("endswith")(suffix).cast<bool>()) return stock.attr("replace")(suffix, replacement);
    return stock;
}

// The symbol is one segment of the path: a symbol of a received selection file must not reach the
// service's other requests ("../v1/finance/search?q=x").
py::str chartPath(py::object symbol) {
    return py::str("/v8/finance/chart/") + rawsource::pathSegment(py::str(symbol));
}

// The service's answer for a symbol it does not know, whatever its status: JSON that holds, in place of
// a history, the error "Not Found".
bool saysNotFound(py::object response) {
    auto read = [&]() -> py::object {
        py::object chart = py::module_::import("json").attr("loads")(response.attr("content"))["chart"];
        py::object code = chart["error"]["code"];
        return py::bool_(chart["result"].is_none() && code.equal(py::str("Not Found")));
    };
    return rawsource::orElse(read, [](py::object) { return py::bool_(false); }).cast<bool>();
}

// The one history of a chart answer, chart → result → its single element, unless the answer is the
// service's for a symbol it does not know. Several histories in one answer for one symbol leave no
// telling which is the symbol's, and an element that is no object (a text, a number) is no history at
// all: both are answers that cannot be read, as an empty list or none is.
py::object chartResult(py::object response) {
    if (saysNotFound(response)) rawsource::raiseNoPrices("the service does not know the symbol");
    py::object body = py::module_::import("json").attr("loads")(response.attr("content"));
    py::object results = body["chart"]["result"];
    if (py::isinstance<py::list>(results) && py::len(results) > 1)
        velmora::raise(PyExc_ValueError,
                       velmora::translate("the answer holds {} histories for one symbol").attr("format")(
                           py::len(results)));
    py::object result = results[py::int_(0)];
    if (!py::isinstance<py::dict>(result))
        velmora::raise(PyExc_ValueError, velmora::translate("the answer's history is no object"));
    return result;
}

// A chart answer with an error status is the service's error, whatever body it carries: a body
// sent beside a 429 or a 500 is no history the service stands by.
py::object acceptedChartResult(py::object response) {
    rawsource::refuseErrorStatus(response);
    return chartResult(response);
}

// The seconds a market's clock runs ahead of UTC, as the answer gives them; UTC where it gives
// none that a clock on Earth could show.
long long marketOffset(py::object result) {
    if (!py::isinstance<py::dict>(result)) return 0;
    py::object meta = result.attr("get")("meta");
    if (!py::isinstance<py::dict>(meta)) return 0;
    py::object offset = meta.attr("get")("gmtoffset");
    if (!py::isinstance<py::int_>(offset) || py::isinstance<py::bool_>(offset)) return 0;
    // Compared as the answer's number, which may be far beyond any machine integer.
    if (offset < py::int_(-14 * 3600) || offset > py::int_(14 * 3600)) return 0;
    return offset.cast<long long>();
}

// The time zone of the answer's exchange ("Europe/London"), where it names one the zone database
// knows; none otherwise, and the day is the one at `marketOffset`.
py::object marketZone(py::object result) {
    if (!py::isinstance<py::dict>(result)) return py::none();
    py::object meta = result.attr("get")("meta");
    if (!py::isinstance<py::dict>(meta)) return py::none();
    py::object name = meta.attr("get")("exchangeTimezoneName");
    if (!py::isinstance<py::str>(name) || py::len(name) == 0) return py::none();
    try {
        return py::module_::import("zoneinfo").attr("ZoneInfo")(name);
    } catch (py::error_already_set &) {
        return py::none();  // no zone known by that name, or no name a zone could have
    }
}

// The currency symbol ("EUR.FOREX") of the currency a chart answer names, a hundredth of a
// currency ("GBp") as that unit, in which the prices come; a text that is no currency code is the
// symbol's failure, since the conversion would take it for a currency.
py::object currencySymbolOf(py::object named) {
    py::object code = named;
    if (py::isinstance<py::str>(named) && named.attr("endswith")(".FOREX").cast<bool>())
        code = named[py::slice(0, -6, 1)];
    if (!rawsource::isCurrencyCode(code))
        velmora::raise(PyExc_ValueError,
                       velmora::translate("the service names no currency code but {!r}").attr("format")(named));
    return py::str(code) + py::str(".FOREX");
}

// A list of prices as numbers: an entry that is none (null, true, a text, a number no float holds, one
// written beyond a float's range, 1e400, that the JSON reader takes for infinity) is a gap, not a price.
py::list pricesOf(py::object values) {
    if (!py::isinstance<py::list>(values)) throw py::type_error("the answer's prices are no list");
    py::list prices;
    for (py::handle value : values) {
        bool number = (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) && !PyBool_Check(value.ptr());
        double price = number ? PyFloat_AsDouble(value.ptr()) : 0.0;
        if (number && price == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            number = false;
        }
        number = number && std::isfinite(price);
        prices.append(number ? py::object(py::float_(price)) : py::object(py::none()));
    }
    return prices;
}

// Whether a history lists no price: the service answers a period without a trading day so, without
// timestamps and with empty indicators ("quote": [{}]).
bool listsNoPrice(py::object result) {
    py::object indicators = result["indicators"];
    for (const char *kind : {"quote", "adjclose"})
        for (py::handle entry : indicators.attr("get")(kind, py::list()))
            for (py::handle values : entry.attr("values")())
                if (py::len(values) > 0) return false;
    return true;
}

// The frame of one price history, indexed by day: a price for each timestamp, or no timestamps and no
// prices, the service's word that it has none in the period. Prices without days cannot be read.
py::object readPrices(py::object response) {
    py::object result = acceptedChartResult(response);
    if (!result.contains("timestamp")) {
        if (listsNoPrice(result)) rawsource::raiseNoPrices("no prices in the period asked for");
        velmora::raise(PyExc_ValueError, velmora::translate("the answer's prices have no days"));
    }
    py::object indicators = result["indicators"];
    py::dict columns;
    columns["Close"] = pricesOf(indicators["quote"][py::int_(0)]["close"]);
    columns["Adjusted_close"] = pricesOf(indicators["adjclose"][py::int_(0)]["adjclose"]);
    return indexedByDay(velmora::pandas().attr("DataFrame")(columns, "dtype"_a = "float64"),
                        result["timestamp"], marketOffset(result), marketZone(result));
}

// A request's whole time: the client's time-outs bound each read, and an answer trickled a byte
// at a time would pass every one of them while holding the search or the chart without end.
py::object withinDeadline(const py::module_ &m, py::object request) {
    return rawsource::asyncio().attr("wait_for")(request, "timeout"_a = m.attr("requestDeadline"));
}

// What the user is told of a request past its deadline: the service could not be reached in time.
py::object passedDeadline() {
    return py::module_::import("httpx").attr("ReadTimeout")(
        velmora::translate("the service's answer took longer than a request may take"));
}

// A request's failure, one past its deadline as the service's time-out, as the HTTP client tells its own.
py::object inTime(py::object error) {
    if (!py::isinstance(error, py::handle(PyExc_TimeoutError))) return error;
    py::object timeout = passedDeadline();
    timeout.attr("__cause__") = error;
    return timeout;
}

// The search's answer, read whole within the request's deadline: its status line and headers as
// much as its body, either of which a service may trickle a byte at a time past every read's
// time-out. Only an event loop can end a request that still waits for its headers, so the search
// goes where `client` sends (its address and headers) on an asynchronous client of its own.
py::object searchAnswer(const py::module_ &m, py::object self, py::dict parameters) {
    py::object client = self.attr("client");
    py::object searching = velmora::httpx().attr("AsyncClient")("base_url"_a = client.attr("base_url"),
                                                                "headers"_a = client.attr("headers"));
    py::object search = rawsource::operation("YahooDataSource.queryStocks", [m, searching, parameters] {
        return rawsource::gatherOnClient(searching, [&] {
            py::list requests;
            requests.append(withinDeadline(m, searching.attr("get")("/v1/finance/search", "params"_a = parameters)));
            return requests;
        });
    });
    try {
        return rawsource::asyncio().attr("run")(search)[py::int_(0)];
    } catch (py::error_already_set &failure) {
        if (!failure.matches(PyExc_TimeoutError)) throw;
        velmora::raise(passedDeadline());
    }
}

// The name shown for a quote: its short name, else its long name, else the symbol. Only the
// presence of a key counts: a name given as null stays null. The service spells the long name in
// lower case; the other spelling is read where only it is sent.
py::object quoteName(py::handle quote, py::object symbol) {
    for (const char *key : {"shortname", "longname", "longName"})
        if (quote.contains(key)) return rawsource::shownName(quote[key], symbol);
    return symbol;
}

py::object getAsyncUrl(const py::module_ &m, py::object self, py::object parms) {
    return rawsource::operation("YahooDataSource.getAsyncUrl", [m, self, parms]() -> py::object {
        rawsource::Parms p = rawsource::unpack(parms);
        // Outside the guard: a date that does not parse ends the whole download.
        py::object start = localMidnight(p.startDate);
        py::object end = localMidnight(p.endDate);
        py::object logger = m.attr("logger");
        rawsource::Step failedAsTold = rawsource::symbolFailed(logger, self, p.stock);
        rawsource::Step failed = [failedAsTold](py::object error) { return failedAsTold(inTime(error)); };

        if (p.stock.equal(py::str("USD.FOREX")))
            return rawsource::finished(rawsource::orElse([&]() -> py::object {
                py::object series = identitySeries(start, end);
                self.attr("incProgress")();
                return py::make_tuple(p.stock, series);
            }, failed));

        auto answer = [logger, self, p](py::object response) -> py::object {
            rawsource::countAnswer(self);
            velmora::debug(logger, [&] {
                return py::str("getAsyncUrl stock={} url={} status={}")
                    .format(p.stock, response.attr("request").attr("url"), response.attr("status_code"));
            });
            if (saysNotFound(response)) rawsource::raiseNoPrices("the service does not know the symbol");
            py::object frame = rawsource::readAnswer(response, [&] { return readPrices(response); });
            if (velmora::truthy(p.removeAdjusted) && rawsource::closeEverAboveAdjusted(frame))
                return py::none();
            self.attr("incProgress")();
            return py::make_tuple(p.stock, frame["Adjusted_close"]);
        };
        return rawsource::afterRequest([m, self, p, start, end] {
            py::dict parameters;
            parameters["period1"] = start;
            parameters["period2"] = end;
            parameters["interval"] = "1d";
            parameters["events"] = "div,split";
            parameters["includePrepPost"] = false;
            return withinDeadline(m, self.attr("asyncClient").attr("get")(
                                         chartPath(serviceSymbol(py::str(p.stock))), "params"_a = parameters));
        }, answer, failed);
    });
}

py::object queryStocks(const py::module_ &m, py::object self, py::object search) {
    py::object logger = m.attr("logger");
    return rawsource::searchOrNull(logger, self, [&](py::object &response) {
        py::dict parameters;
        parameters["q"] = search;
        response = searchAnswer(m, self, parameters);
        rawsource::refuseErrorStatus(response);
        py::object body = py::module_::import("json").attr("loads")(response.attr("content"));
        py::list names, symbols;
        for (py::handle quote : body["quotes"]) {
            // A result is shown to be added to the selection: one it could not save is left out, and so
            // is one of another kind (a private company's comes without a symbol), not the whole search.
            if (!py::isinstance<py::dict>(quote)) continue;
            py::object kind = quote.attr("get")("quoteType");
            bool kept = kind.equal(py::str("EQUITY")) || kind.equal(py::str("CRYPTOCURRENCY")) ||
                        kind.equal(py::str("ETF"));
            if (!kept) continue;
            py::object symbol = quote.attr("get")("symbol");
            if (!rawsource::savableText(symbol)) continue;
            symbols.append(symbol);
            names.append(quoteName(quote, symbol));
        }
        py::object currencies = rawsource::asyncio().attr("run")(self.attr("getCurrenciesAsync")(symbols));
        py::dict columns;
        columns["Symbol"] = symbols;
        columns["Security Name"] = names;
        columns["Currency"] = currencies;
        return velmora::pandas().attr("DataFrame")(columns).attr("set_index")("Symbol", "drop"_a = false);
    });
}

py::dict currencyParameters() {
    py::dict parameters;
    parameters["interval"] = "1d";
    return parameters;
}

// One lookup per symbol, all on a fresh client; each finished one is told to `progress`. Why a lookup
// failed stays in `lookupFailures` by symbol, so that a service not reached is told as that.
py::object getCurrenciesAsync(const py::module_ &m, py::object self, py::object symbols,
                              py::object progress) {
    return rawsource::operation("YahooDataSource.getCurrenciesAsync", [m, self, symbols, progress] {
        self.attr("progressValue") = 0;
        self.attr("progress") = progress;
        self.attr("lookupFailures") = py::dict();
        py::object client = openAsyncClient(m, self);
        self.attr("asyncClient") = client;
        return rawsource::gatherOnClient(client, [&] {
            py::list lookups;
            for (py::handle symbol : symbols) lookups.append(self.attr("getCurrencyAsync")(symbol));
            return lookups;
        });
    });
}

py::object getCurrencyAsync(const py::module_ &m, py::object self, py::object symbol) {
    return rawsource::operation("YahooDataSource.getCurrencyAsync", [m, self, symbol]() -> py::object {
        py::object cache = self.attr("currencies");
        if (cache.contains(symbol)) {
            self.attr("incProgress")();
            return rawsource::finished(cache[symbol]);
        }
        auto answer = [self, symbol](py::object response) -> py::object {
            py::object currency = currencySymbolOf(acceptedChartResult(response)["meta"]["currency"]);
            self.attr("currencies")[symbol] = currency;
            self.attr("incProgress")();
            return currency;
        };
        auto failed = [m, self, symbol](py::object error) -> py::object {
            m.attr("logger").attr("exception")("Error getting currency for %s", symbol, "exc_info"_a = error);
            self.attr("lookupFailures")[symbol] = error;
            self.attr("incProgress")();
            return py::none();
        };
        return rawsource::afterRequest([m, self, symbol] {
            return withinDeadline(
                m, self.attr("asyncClient").attr("get")(chartPath(symbol), "params"_a = currencyParameters()));
        }, answer, failed);
    });
}

// The currencies of many symbols at once, as the downloads are made (a symbol whose currency the
// service does not give has none); a false answer of `progress` stops the lookups with an error.
py::object getCurrencies(py::object self, py::object symbols, py::object progress) {
    return rawsource::runToEnd(self, progress,
                               [&] { return self.attr("getCurrenciesAsync")(symbols, progress); });
}

py::object getCurrency(const py::module_ &m, py::object self, py::object symbol) {
    try {
        py::object response =
            self.attr("client").attr("get")(chartPath(symbol), "params"_a = currencyParameters());
        return chartResult(response)["meta"]["currency"];
    } catch (py::error_already_set &failure) {
        m.attr("logger").attr("exception")("Querying for symbol", "exc_info"_a = failure.value());
        throw;
    }
}

void defineYahooDataSource(py::module_ &m) {
    py::object cls = velmora::makeClass(m, "YahooDataSource");
    const py::module_ &module = m;  // the module-first overloads take the module as const
    cls.attr("baseUrl") = "https://query2.finance.yahoo.com";
    velmora::constructor(cls, module, &construct, "apiKey"_a);
    rawsource::bindDriver(cls, module, &openAsyncClient);
    velmora::method(cls, "getAsyncUrl", module, &getAsyncUrl, "parms"_a);
    velmora::method(cls, "queryStocks", module, &queryStocks, "search"_a);
    velmora::method(cls, "getCurrenciesAsync", module, &getCurrenciesAsync, "symbols"_a,
                    "progress"_a = py::none());
    velmora::method(cls, "getCurrencies", &getCurrencies, "symbols"_a, "progress"_a = py::none());
    velmora::method(cls, "getCurrencyAsync", module, &getCurrencyAsync, "symbol"_a);
    velmora::method(cls, "getCurrency", module, &getCurrency, "symbol"_a);
}

}  // namespace

PYBIND11_MODULE(yahoods2, m) {
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("yahoods2");
    m.attr("headers") = requestHeaders();
    m.attr("requestDeadline") = 60.0;  // seconds
    defineYahooDataSource(m);
}
