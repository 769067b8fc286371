// The data provider: the prices of the selected stocks over the analysis period, published as `prices`.
#include "rawsource.hpp"

#include <utility>

namespace {

py::object normalizeDate(py::object dateVal) {
    return py::module_::import("datetime")
        .attr("datetime")
        .attr("strptime")(dateVal, "%Y-%m-%d")
        .attr("date")();
}

py::object noPrices() {
    py::list columns;
    columns.append("Symbol");
    return py::module_::import("pandas").attr("DataFrame")("columns"_a = columns);
}

// What readers find when the prices of the selection could not be had: a price table of no
// stock, never the prices of an earlier selection or of other settings.
py::object emptyPrices() {
    py::object pandas = velmora::pandas();
    py::object dates = pandas.attr("DatetimeIndex")(py::list(), "name"_a = "Date");
    return pandas.attr("DataFrame")("index"_a = dates).attr("reset_index")().attr("set_index")(
        "Date", "drop"_a = false);
}

// The settings the published prices were fetched with. Prices fetched in another currency,
// from another source or key, for another period or cleaned with other clip bounds must not
// outlive a change of them.
py::tuple settingsOf(py::object config) {
    py::object data = config["data"];
    return py::make_tuple(data["localCurrency"], data["dataProvider"], data["apiKey"], data["basePeriod"],
                          data["endDate"], data["sigmaClipLow"], data["sigmaClipHigh"]);
}

void construct(const py::module_ &m, py::object self, py::object config, py::object providerManager,
               py::kwargs kws) {
    self.attr("config") = config;
    self.attr("providerManager") = providerManager;
    velmora::super(m.attr("DataProvider"), self).attr("__init__")(config, **kws);
    self.attr("fetchedWith") = py::none();
    self.attr("reconfiguring") = false;
    self.attr("refetch") = false;
    self["prices"] = noPrices();
    self.attr("reconfigure")(config);
}

void reconfigure(py::object self, py::object config, py::object dataSource) {
    self.attr("dataSource") = dataSource;
    // The reconfiguration recomputes every provider at once, on each keystroke in the API
    // key's field: a download with half a key would fail for every stock and offer to remove
    // them all. Prices are fetched when a reader next asks for them, after this event.
    self.attr("reconfiguring") = true;
}

// After a failed or cancelled download (`refetch`), the next look at the prices tries again.
py::object recompute(const py::module_ &m, py::object self) {
    if (velmora::truthy(self.attr("reconfiguring"))) return self.attr("lastGeneration");
    bool stale = !self.attr("fetchedWith").is_none() &&
                 !settingsOf(self.attr("config")).equal(self.attr("fetchedWith"));
    if (stale || velmora::truthy(self.attr("refetch"))) self.attr("lastGeneration") = -1;
    return velmora::super(m.attr("DataProvider"), self).attr("recompute")();
}

py::object handleEvent(const py::module_ &m, py::object self, py::object window, py::object event,
                       py::object values) {
    self.attr("reconfiguring") = false;
    return velmora::super(m.attr("DataProvider"), self).attr("handleEvent")(window, event, values);
}

py::list missingSymbols(py::list symbols, py::object prices) {
    py::set missing(py::set(symbols).attr("difference")(py::set(prices.attr("columns"))));
    return py::module_::import("builtins").attr("sorted")(missing);
}

// True when the user had the missing stocks removed.
bool offerRemoval(const py::module_ &m, py::object self, py::list missing) {
    m.attr("logger").attr("error")("Missing stocks: %s", py::str(", ").attr("join")(missing));
    py::object message = velmora::translate("Missing price data for:") + py::str("\n\n\t") +
                         py::str(",\n\t").attr("join")(missing) + py::str("\n\n") +
                         velmora::translate(
                             "Possible reason is that stock prices are only available for part of "
                             "the analysis period.\n\nThese stocks were not used in constructing the "
                             "portfolio.\n\nShould these stocks be removed from the list?");
    py::object answer = py::module_::import("provider").attr("Popup")(
        message, "title"_a = velmora::translate("Error"),
        "button_type"_a = velmora::sg().attr("POPUP_BUTTONS_YES_NO"), "keep_on_top"_a = true,
        "location"_a = velmora::popupLocation());
    if (!answer.equal(py::str("Yes"))) return false;
    py::module_::import("selection").attr("selectionProvider").attr("removeStocks")(missing);
    return true;
}

// Fewer than two stocks make no allocation: the user is told, and readers find no prices, not
// those of an earlier selection. Asked again only when the selection changes.
void refuseTooFewStocks(py::object self) {
    py::module_::import("provider").attr("Popup")(
        velmora::translate("You need to select at least 2 stocks to compute an allocation"),
        "title"_a = velmora::translate("Error"), "keep_on_top"_a = true,
        "location"_a = velmora::popupLocation());
    self["prices"] = emptyPrices();
    self.attr("fetchedWith") = settingsOf(self.attr("config"));
}

// Why the last request of the data source failed, by symbol (a currency's rates among them). A stock
// the service answered without prices for part of the period is no failure of the download: it is one
// of the stocks without prices, which the user may remove.
py::dict downloadFailures(py::object self) {
    py::dict failures = py::getattr(self.attr("dataSource"), "downloadFailures", py::dict()), failed;
    for (auto failure : failures)
        if (!velmora::rawsource::answeredNoPrices(failure.second)) failed[failure.first] = failure.second;
    return failed;
}

bool isRatesFailure(py::handle failure) {
    return py::isinstance(failure, py::module_::import("pdatasource").attr("ExchangeRateError"));
}

// The analysis period: the base period's days up to the end date, or up to today without one.
std::pair<py::object, py::object> analysisPeriod(py::object data) {
    py::object datetime = py::module_::import("datetime");
    py::object endDate = velmora::truthy(data["endDate"]) ? normalizeDate(data["endDate"])
                                                          : datetime.attr("date").attr("today")();
    py::object days = velmora::builtins().attr("int")(data["basePeriod"]);
    return {endDate - datetime.attr("timedelta")("days"_a = days), endDate};
}

void download(const py::module_ &m, py::object self, py::object stocks, py::list symbols) {
    py::object data = self.attr("config")["data"];
    auto [startDate, endDate] = analysisPeriod(data);
    py::object prices =
        self.attr("dataSource")
            .attr("get")(stocks, startDate.attr("strftime")("%Y-%m-%d"), endDate.attr("strftime")("%Y-%m-%d"),
                         "progress"_a = self.attr("update"), "currency"_a = data["localCurrency"],
                         "cleaned"_a = true);
    // A symbol the download failed for has not been found without prices: the download failed.
    py::dict failures = downloadFailures(self);
    if (!failures.empty()) velmora::raise(failures.attr("popitem")()[py::int_(1)]);
    py::list missing = missingSymbols(symbols, prices);
    if (py::len(missing) > 0 && offerRemoval(m, self, missing) && py::len(self["stocks"]) < 2) {
        refuseTooFewStocks(self);
        return;
    }
    // A table of no prices at all comes from an empty cache, whose index has no name yet.
    prices.attr("index").attr("name") = "Date";
    prices = prices.attr("reset_index")().attr("set_index")("Date", "drop"_a = false);
    self["prices"] = prices;
    self.attr("fetchedWith") = settingsOf(self.attr("config"));
}

// The user's words for why the download failed, in those of a failed search.
py::object downloadFailureText(py::handle failure) {
    switch (velmora::rawsource::failureOf(failure)) {
    case velmora::rawsource::Failure::unreachable:
        return velmora::translate("The prices could not be downloaded: the market data service could not be "
                                  "reached.");
    case velmora::rawsource::Failure::errorAnswer:
        return velmora::translate("The prices could not be downloaded: the market data service answered "
                                  "with an error.");
    default:
        return velmora::translate("The prices could not be downloaded: the answer of the market data "
                                  "service could not be read.");
    }
}

// What the user is told of a failed download, gathered from all its failures: the failed requests of
// stocks (the first one's error standing for them), the currencies without rates with their stocks, and
// the stocks without a currency code. Each is a message with, where it has one, its technical detail.
struct ToldFailures {
    py::object request = py::none();
    py::list requestSymbols, rates, withoutCurrency;
    // No request reached the service; `request` then stands for every failure.
    bool unreached = false;
    py::list messages, details;
};

py::str joined(const char *separator, py::handle items) { return py::str(separator).attr("join")(items); }

py::object currencyOf(py::handle failure) { return py::getattr(failure, "currency", py::none()); }

// The failed request behind a failure: a currency's rates failed by theirs, where one failed.
py::object requestFailureOf(py::handle failure) {
    if (!isRatesFailure(failure)) return py::reinterpret_borrow<py::object>(failure);
    return py::getattr(failure, "__cause__", py::none());
}

bool isUnreachable(py::handle failure) {
    return !failure.is_none() &&
           velmora::rawsource::failureOf(failure) == velmora::rawsource::Failure::unreachable;
}

// Where no request of the download was answered and every failure is one of reaching the service (the
// connection refused, no network, no answer in time), that is all there is to tell: a currency's rates
// failed for it as the stocks' prices did, and are no fault of the currency.
void findUnreached(ToldFailures &told, bool answered, bool requestsUnreached) {
    if (answered || !requestsUnreached) return;
    py::list failures;
    if (!told.request.is_none()) failures.append(told.request);
    for (py::handle failure : told.rates) failures.append(requestFailureOf(failure));
    for (py::handle failure : failures)
        if (!isUnreachable(failure)) return;
    if (failures.empty()) return;
    told.unreached = true;
    told.request = failures[0];
}

py::object stocksIn(py::handle failure) { return py::getattr(failure, "stocks", py::list()); }

// Sorts the download's failures, and the error it ended with, into what the user is told; `answered`
// says whether the service answered any request of the download.
void gatherFailures(ToldFailures &told, py::object self, py::object error, bool answered) {
    py::dict ratesByCurrency;
    bool requestsUnreached = true;
    for (auto [symbol, failure] : downloadFailures(self)) {
        if (!isRatesFailure(failure)) {
            told.requestSymbols.append(symbol);
            requestsUnreached = requestsUnreached && isUnreachable(failure);
            if (told.request.is_none()) told.request = py::reinterpret_borrow<py::object>(failure);
        } else if (currencyOf(failure).is_none()) {
            for (py::handle stock : stocksIn(failure)) told.withoutCurrency.append(stock);
        } else {
            ratesByCurrency[currencyOf(failure)] = failure;
        }
    }
    if (told.request.is_none() && py::isinstance(error, py::module_::import("httpx").attr("HTTPError")))
        told.request = error;
    // The target currency's failure, which the request raises, may be one no series' failure recorded.
    if (isRatesFailure(error) && !currencyOf(error).is_none() && !ratesByCurrency.contains(currencyOf(error)))
        ratesByCurrency[currencyOf(error)] = error;
    for (py::handle currency : velmora::builtins().attr("sorted")(ratesByCurrency))
        told.rates.append(ratesByCurrency[currency]);
    told.requestSymbols = velmora::builtins().attr("sorted")(told.requestSymbols);
    told.withoutCurrency = velmora::builtins().attr("sorted")(told.withoutCurrency);
    findUnreached(told, answered, requestsUnreached);
}

// A failed request with its error, and the stocks whose requests failed, so that the user can remove
// one that keeps failing.
void tellFailedRequests(ToldFailures &told) {
    if (told.request.is_none()) return;
    told.messages.append(downloadFailureText(told.request));
    py::object detail = py::str("{}: {}").format(py::type::of(told.request).attr("__name__"), told.request);
    if (!told.requestSymbols.empty())
        detail = detail + py::str("\n\n") +
                 velmora::translate("The prices of these stocks could not be downloaded: {}")
                     .attr("format")(joined(", ", told.requestSymbols));
    told.details.append(detail);
}

py::object currencyCode(py::handle failure) {
    return py::str(currencyOf(failure)).attr("removesuffix")(".FOREX");
}

py::object stocksOf(py::handle failure) { return joined(", ", stocksIn(failure)); }

py::object localRatesText(py::handle failure) {
    py::object text = velmora::translate(
        "The exchange rates of the local currency {} could not be fetched from the market data service.");
    return text.attr("format")(currencyCode(failure));
}

py::object ratesText(py::handle failure) {
    py::object text = velmora::translate(
        "The exchange rates of {} could not be fetched from the market data service, so the prices of {} "
        "cannot be converted into the local currency.");
    return text.attr("format")(currencyCode(failure), stocksOf(failure));
}

// Several currencies, a line each with its stocks ("EUR: SAP.XETRA").
py::object severalRatesText(py::list failures) {
    py::list lines;
    for (py::handle failure : failures)
        lines.append(py::str("{}: {}").format(currencyCode(failure), stocksOf(failure)));
    py::object text = velmora::translate(
        "The exchange rates of these currencies could not be fetched, so the prices of their stocks cannot "
        "be converted:");
    return text + py::str("\n\t") + joined("\n\t", lines);
}

// Currencies without rates: the local currency's fail every stock, another's the stocks in it.
void tellMissingRates(ToldFailures &told) {
    py::list others;
    for (py::handle failure : told.rates) {
        told.details.append(py::tuple(failure.attr("args"))[0]);
        if (py::len(stocksIn(failure)) == 0)
            told.messages.append(localRatesText(failure));
        else
            others.append(failure);
    }
    if (py::len(others) == 1) told.messages.append(ratesText(others[0]));
    if (py::len(others) > 1) told.messages.append(severalRatesText(others));
}

void tellWithoutCurrency(ToldFailures &told) {
    if (told.withoutCurrency.empty()) return;
    py::object text = velmora::translate(
        "The currency of these stocks is unknown, so their prices cannot be converted into the local "
        "currency: {}");
    told.messages.append(text.attr("format")(joined(", ", told.withoutCurrency)));
}

// A failed download is the user's business, who would otherwise see only that nothing
// happened; a cancelled one is the user's own doing. One message, in words, of every failure: a
// failed request with its error, missing exchange rates by their currency, stocks without a currency;
// where no request of the download (`answered` false) reached the service, that once, in place of the
// failed requests and the missing rates.
void reportFailure(const py::module_ &m, py::object self, py::object error, bool answered) {
    if (velmora::truthy(py::getattr(self, "progressCancelled", py::bool_(false)))) return;
    m.attr("logger").attr("error")("Downloading prices failed", "exc_info"_a = error);
    ToldFailures told;
    gatherFailures(told, self, error, answered);
    tellFailedRequests(told);
    if (!told.unreached) tellMissingRates(told);
    tellWithoutCurrency(told);
    if (!told.messages.empty()) {
        velmora::showError(joined("\n\n", told.messages),
                           told.details.empty() ? py::object(py::none()) : joined("\n\n", told.details));
        return;
    }
    // A key error's text is its key in quotes; the user reads the plain cause.
    py::tuple arguments = error.attr("args");
    py::object cause = py::len(arguments) == 1 ? py::str(arguments[0]) : py::str(error);
    velmora::showError(velmora::translate("The prices could not be downloaded:"), cause);
}

// How many price requests the raw source has had answered so far.
py::object answeredRequests(py::object self) {
    py::object rawSource = py::getattr(self.attr("dataSource"), "rawProvider", py::none());
    return py::getattr(rawSource, "answeredRequests", py::int_(0));
}

void compute(const py::module_ &m, py::object self) {
    py::object stocks = self["stocks"];
    py::list symbols = stocks["Symbol"].attr("tolist")();
    if (py::len(symbols) < 2) {
        refuseTooFewStocks(self);
        self.attr("refetch") = false;
        return;
    }
    py::object scope = self.attr("start")(py::len(stocks));
    scope.attr("__enter__")();
    py::object answersBefore = answeredRequests(self), error;
    try {
        // Settings that give no period fail here, where the failure is shown like any other.
        download(m, self, stocks, symbols);
    } catch (...) {
        error = velmora::currentException();
    }
    if (!error) {
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        self.attr("refetch") = false;
        return;
    }
    scope.attr("__exit__")(py::type::of(error), error, error.attr("__traceback__"));
    // Readers get no prices rather than an error, and the next look at the prices tries again.
    reportFailure(m, self, error, !answeredRequests(self).equal(answersBefore));
    self["prices"] = emptyPrices();
    self.attr("refetch") = true;
}

void defineDataProvider(py::module_ &m) {
    py::object cls =
        velmora::makeClass(m, "DataProvider", py::make_tuple(velmora::classOf("provider", "Provider")));
    cls.attr("key") = "data";
    cls.attr("working") = velmora::translate("Downloading");
    velmora::constructor(cls, std::as_const(m), &construct, "config"_a, "providerManager"_a = py::none());
    velmora::method(cls, "reconfigure", &reconfigure, "config"_a, "dataSource"_a = py::none());
    velmora::method(cls, "recompute", std::as_const(m), &recompute);
    velmora::method(cls, "handleEvent", std::as_const(m), &handleEvent, "window"_a, "event"_a, "values"_a);
    velmora::method(cls, "compute", std::as_const(m), &compute);
}

}  // namespace

PYBIND11_MODULE(dataprov, m) {
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("dataprov");
    m.def("normalizeDate", &normalizeDate, "dateVal"_a);
    defineDataProvider(m);
}
