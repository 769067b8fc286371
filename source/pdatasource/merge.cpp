// A part of the price cache: the download merge. What a request lacks is fetched in a download for
// each span its symbols miss; what that delivers is made storable, merged into the cache and written to
// its file.
#include "parts.hpp"

#include "../rawsource.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

namespace velmora::pdatasource {

namespace {

// The raw sources leave out the first day of every download, and Yahoo's the last one too, so
// a range is widened by fetching from a few days inside it: the days lost at the seam are
// ones the cache already holds.
constexpr int seamDays = 7;

py::object shifted(py::object day, int days) {
    py::object datetime = import("datetime");
    py::object parsed = datetime.attr("date").attr("fromisoformat")(day);
    return (parsed + datetime.attr("timedelta")("days"_a = days)).attr("isoformat")();
}

// A cached rate series that lacks rates for longer than a market closes within the span asked would
// fail the conversion on every request: its range holds the gap (a file written before the gap
// was recorded as uncovered, or an answer since repaired), so it is asked for the whole span again.
bool lacksRatesWithin(py::object self, py::handle symbol, py::object startDate, py::object endDate) {
    if (!isRateSeries(symbol)) return false;
    py::object rates = self.attr("cache")[symbol];
    return lacksRatesLong(rates, orNone(startDate), lastKnowableDay(orNone(endDate)));
}

// What one download asks for: the symbols that miss the same span of a request.
struct Missing {
    py::list symbols;
    py::object first, last;
};

// Where an extension starts: a week inside the range, but not before it (a short range is shared whole),
// and at least at the second priced day before its end, so that the download shares a cached price with
// the days the re-basing check compares (the raw source drops the first row, the check the range's last
// day) even where the range ends in a long closure (a halt, a holiday stretch).
py::object seamStart(py::object self, py::handle symbol, Range covered) {
    auto [coveredFirst, coveredLast] = covered;
    py::object start = shifted(coveredLast, -seamDays);
    if (velmora::truthy(coveredFirst) && start < coveredFirst) start = coveredFirst;
    py::object cached = self.attr("cache")[symbol];
    py::object compared = cached.attr("loc")[py::slice(py::none(), shifted(coveredLast, -1), py::none())];
    py::object days = compared.attr("dropna")().attr("index").attr("strftime")("%Y-%m-%d");
    py::ssize_t count = py::len(days);
    if (count == 0) return start;
    py::object seam = count > 1 ? py::object(days[py::int_(count - 2)]) : shifted(days[py::int_(0)], -1);
    return seam < start ? seam : start;
}

// The first date with a price, as text, or none.
py::object firstPriced(py::object series);

// The last day the re-basing check asks for: the range's sixth priced day, or its end where it holds fewer.
// The source leaves out an answer's first day, and Yahoo its last, so the answer still shares priced days with
// the cache where a halt or a holiday follows the first price; a calendar week would share none.
constexpr py::ssize_t checkedDays = 6;

py::object checkedThrough(py::object prices, Range covered) {
    py::object days = prices.attr("dropna")().attr("index");
    if (py::len(days) < checkedDays) return covered.second;
    return days[py::int_(checkedDays - 1)].attr("strftime")("%Y-%m-%d");
}

// The spans of the request a symbol misses: all of it where the symbol is not cached (or is a rate series
// with a gap the conversion cannot carry), else what lies outside its range, each side from inside it:
// after it from where an extension starts, before it from the request's start through the range's first
// priced days. Two spans are asked apart, the later first, rather than again for the whole range
// between them, unless they meet. None where its range holds the request.
//
// A service re-bases a stock's history (a split, a dividend) by changing every day before the ex-date, and
// may register it any time after that date: a re-basing anywhere in a range changes its first priced days.
// So every request that extends a range also asks for its first priced days, which the re-basing check
// compares: a re-basing is found at the first start after its registration, whatever its lag, for one
// small request a stock.
std::vector<Range> spansMissed(py::object self, py::set cached, py::handle symbol, py::object startDate,
                               py::object endDate) {
    Range whole{orNone(startDate), orNone(endDate)};
    if (!cached.contains(symbol) || lacksRatesWithin(self, symbol, startDate, endDate)) return {whole};
    Range covered = rangeOf(self, symbol);
    bool before = startsBefore(startDate, covered.first), after = endsAfter(endDate, covered.second);
    if (!before && !after) return {};
    py::object prices = self.attr("cache")[symbol].attr("loc")[py::slice(covered.first, covered.second, py::none())];
    py::object first = firstPriced(prices);
    std::vector<Range> spans;
    if (after) spans.push_back({seamStart(self, symbol, covered), whole.second});
    if (before || !first.is_none())
        spans.push_back({before ? whole.first : first,
                         first.is_none() ? shifted(covered.first, seamDays) : checkedThrough(prices, covered)});
    bool meet = spans.size() == 2 && !(spans[1].second < spans[0].first);
    if (meet) return {Range{spans[1].first, spans[0].second}};
    return spans;
}

// Adds a symbol to the download of its span, or to a new one: every symbol is fetched over what it misses
// itself, so that one whose range lags (a stock no longer traded) costs one small request, not a long
// one for every symbol.
void addToDownloads(std::vector<Missing> &downloads, py::handle symbol, Range span) {
    for (Missing &download : downloads)
        if (download.first.equal(span.first) && download.last.equal(span.second)) {
            download.symbols.append(symbol);
            return;
        }
    Missing download{py::list(), span.first, span.second};
    download.symbols.append(symbol);
    downloads.push_back(download);
}

// What a request lacks: one download for each span that symbols miss, and apart from them (`earlier`) the
// downloads of their ranges' first priced days, with the days before them that symbols miss besides.
std::vector<Missing> missingOf(py::object self, py::list requested, py::object startDate, py::object endDate,
                               std::vector<Missing> &earlier) {
    std::vector<Missing> downloads;
    py::set cached(self.attr("cache").attr("columns"));
    for (py::handle symbol : requested) {
        std::vector<Range> spans = spansMissed(self, cached, symbol, startDate, endDate);
        if (!spans.empty()) addToDownloads(downloads, symbol, spans[0]);
        if (spans.size() > 1) addToDownloads(earlier, symbol, spans[1]);
    }
    return downloads;
}

// What the reader would refuse never enters the cache: rows dated after today, which no source
// knows yet, and rows outside the span fetched, which an answer ignoring the span asked holds and no
// later fetch of their own span would replace; a price below `smallestPrice` or above `largestPrice` (a
// zero, negative or infinite one among them) becomes a gap, named and asked again as a null one. Dates
// that are no calendar days, one row a day, come from a source that breaks its contract: its whole answer
// is refused, and logged.
py::object storablePrices(const py::module_ &m, py::object fetched, const Missing &missing,
                          py::object today) {
    py::object pd = import("pandas"), np = import("numpy");
    if (py::len(fetched.attr("columns")) == 0) return fetched;
    py::object index = fetched.attr("index");
    try {
        bool days = py::isinstance(index, pd.attr("DatetimeIndex")) && index.attr("tz").is_none() &&
                    velmora::truthy(index.attr("is_unique")) &&
                    velmora::truthy(index.attr("equals")(index.attr("normalize")()));
        if (!days) throw py::value_error("the dates are no calendar days, one row a day");
        py::object once = fetched.attr("columns").attr("duplicated")("keep"_a = "last").attr("__invert__")();
        fetched = fetched.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), once)];
        py::object last = velmora::truthy(missing.last) && !(missing.last > today) ? missing.last : today;
        py::object span = import("builtins").attr("slice")(missing.first, last);
        fetched = fetched.attr("sort_index")().attr("loc")[span].attr("astype")("float64");
    } catch (py::error_already_set &error) {
        py::object symbols = fetched.attr("columns").attr("tolist")();
        m.attr("logger").attr("error")("Refused the prices of %s: %s", symbols, error.value());
        return pd.attr("DataFrame")();
    }
    py::object values = fetched.attr("to_numpy")();
    py::object valid = np.attr("logical_and")(np.attr("greater_equal")(values, smallestPrice),
                                              np.attr("less_equal")(values, largestPrice));
    return fetched.attr("where")(valid);
}

// The first date with a price, as text, or none.
py::object firstPriced(py::object series) {
    py::object first = series.attr("first_valid_index")();
    return first.is_none() ? first : first.attr("strftime")("%Y-%m-%d");
}

// The days the answer for `symbol` lists, priced or not; where the source keeps no record of them,
// the days it priced.
py::object listedDays(py::object rawProvider, py::handle symbol, py::object series) {
    py::object answered = py::getattr(rawProvider, "answeredDays", py::none());
    if (py::isinstance<py::dict>(answered) && answered.contains(symbol)) return answered[symbol];
    return series.attr("dropna")().attr("index");
}

// Dates as day numbers, so that the stretches between them are differences.
long long dayNumber(py::handle day) {
    return import("numpy").attr("datetime64")(day, "D").attr("astype")("int64").cast<long long>();
}

std::vector<long long> dayNumbers(py::object index) {
    return index.attr("values").attr("astype")("datetime64[D]").attr("astype")("int64").attr("tolist")()
        .cast<std::vector<long long>>();
}

py::object dayOfNumber(long long number) {
    return py::str(import("numpy").attr("datetime64")(number, "D"));
}

// Whether `day` lies between two of the days `priced` (ascending) at most as far apart as a market closes.
bool withinClosure(const std::vector<long long> &priced, long long day) {
    auto after = std::upper_bound(priced.begin(), priced.end(), day);
    return after != priced.begin() && after != priced.end() && *after - *(after - 1) <= closedDays;
}

// Whether the service changes the prices of `day` no more: it may price a recent day late (today's close,
// a late print), so a day counts as past once longer than a market closes lies between it and today.
bool settled(py::object day) { return dayNumber(todayText()) - dayNumber(day) > closedDays; }

// The days that bound the answer's stretches without a price up to `last`: its prices (with the cached ones
// beside them), the first day of the download (`asked`), which the source leaves out, and, once settled, the
// day after `last`, so that a past end date on a holiday the service lists counts as closed. A stretch is
// measured between these alone: measured from where an extension begins, maybe inside the stretch, one
// longer than a market closes would pass for a closure. An extension measures again the days after the
// range's last price, so a stretch a past end date cut short is measured whole once a later request sees
// its end.
std::vector<long long> priceBounds(py::object series, py::object asked, py::object last) {
    std::vector<long long> bounds = dayNumbers(series.attr("dropna")().attr("index"));
    bounds.push_back(dayNumber(asked));
    if (settled(last)) bounds.push_back(dayNumber(last) + 1);
    std::sort(bounds.begin(), bounds.end());
    return bounds;
}

// The days from `first` to `last` the answer (of a download from `asked`) lists without a storable price,
// but for those no further than a market closes from a bound on either side (`priceBounds`): real histories
// hold such a day, which the service will not price later, as it will not a holiday, also as the last one of
// a past answer. What it lists without a price at an end the service still changes, or for longer, is a span
// it failed to answer.
py::object unpricedDays(py::object series, py::object listed, py::object asked, py::object first,
                        py::object last) {
    py::object span = import("builtins").attr("slice")(first, last);
    py::object answered = series.attr("reindex")(listed).attr("loc")[span];
    py::object unpriced = answered.attr("index")[answered.attr("isna")()];
    std::vector<long long> priced = priceBounds(series, asked, last);
    py::list failed;
    for (long long day : dayNumbers(unpriced)) failed.append(!withinClosure(priced, day));
    return unpriced[import("numpy").attr("array")(failed, "dtype"_a = "bool")];
}

// Where the measuring of an extension after a range begins: the range's days after its last price (a
// stretch without prices it ends in) are measured again with the days the answer adds to them. None where
// the range holds no price.
py::object afterLastPrice(py::object prices, Range covered) {
    py::object held = prices.attr("loc")[py::slice(covered.first, covered.second, py::none())];
    py::object day = held.attr("last_valid_index")();
    return day.is_none() ? day : shifted(day.attr("strftime")("%Y-%m-%d"), 1);
}

// Where the measuring of an extension before a range ends: the range's days before its first price, as
// above. None where it holds no price.
py::object beforeFirstPrice(py::object prices, Range covered) {
    py::object held = prices.attr("loc")[py::slice(covered.first, covered.second, py::none())];
    py::object day = held.attr("first_valid_index")();
    return day.is_none() ? day : shifted(day.attr("strftime")("%Y-%m-%d"), -1);
}

// The first day from `first` on that the answer lists without a price and that is not settled, or none:
// the service may still price it (a late print), so it counts as a closure only once settled.
py::object firstUnsettledNull(py::object series, py::object listed, py::object first) {
    py::object span = import("builtins").attr("slice")(first, py::none());
    py::object answered = series.attr("reindex")(listed).attr("loc")[span];
    py::object unpriced = answered.attr("index")[answered.attr("isna")()];
    for (long long day : dayNumbers(unpriced)) {
        py::object text = dayOfNumber(day);
        if (!settled(text)) return text;
    }
    return py::none();
}

py::object dayText(py::object stamp) { return stamp.attr("strftime")("%Y-%m-%d"); }

// How far the answer covers the stretch from `first` to `last` after what a symbol's range held
// (`anchor`, its last day, none for a new symbol): up to the day before the first day it lists
// without a price, and of that only up to its last price (or the anchor, where it prices none)
// when longer than a market closes follows that it does not list. None when it covers nothing.
py::object coveredEnd(py::object series, py::object listed, py::object asked, py::object first,
                      py::object last, py::object anchor) {
    py::object pd = import("pandas");
    py::object limit = pd.attr("Timestamp")(last);
    py::object unpriced = unpricedDays(series, listed, asked, first, last);
    if (py::len(unpriced) > 0) limit = py::object(unpriced[py::int_(0)]) - pd.attr("Timedelta")("days"_a = 1);
    if (limit < pd.attr("Timestamp")(first)) return anchor;
    py::object priced = series.attr("loc")[py::slice(first, dayText(limit), py::none())].attr("dropna")();
    py::object reached = py::len(priced) > 0 ? py::object(priced.attr("index")[py::int_(-1)])
                         : anchor.is_none()  ? py::none()
                                             : py::object(pd.attr("Timestamp")(anchor));
    if (reached.is_none()) return reached;
    if ((limit - reached).attr("days").cast<int>() > closedDays) limit = reached;
    return dayText(limit);
}

// Where the answer's cover of the stretch from `first` to `last`, before a symbol's range, begins:
// after the last day it lists without a price. Before a stock's first price the service may hold
// none (it was not yet listed), so days the answer does not list there count as covered; a rate
// series' are narrowed further by `rateCover`.
py::object coveredStart(py::object series, py::object listed, py::object first, py::object last) {
    py::object unpriced = unpricedDays(series, listed, first, first, last);
    if (py::len(unpriced) == 0) return first;
    return shifted(dayText(unpriced[py::int_(-1)]), 1);
}

// A rate series' cover of `from` to `to` (`covered` its range before, `known` whether it had one): the
// conversion carries no rate across a stretch without rates longer than a market closes and fails the
// download there, so such a stretch is left uncovered wherever it lies, also before the rates the answer
// lists, and the next request asks for it again. The cover keeps the range it had and grows from it up
// to the first such stretch on either side; a new series' begins at its first rate.
Range rateCover(py::object prices, py::object from, py::object to, Range covered, bool known) {
    py::object priced = prices.attr("loc")[py::slice(from, to, py::none())].attr("dropna")().attr("index");
    std::vector<long long> days = dayNumbers(priced);
    const long long first = dayNumber(from), last = dayNumber(to);
    if (days.empty() && !known) return {from, to};
    long long start = known && velmora::truthy(covered.first) ? std::max(first, dayNumber(covered.first))
                      : days.empty()                          ? first
                                                              : days.front();
    long long end = known && velmora::truthy(covered.second) ? std::min(last, dayNumber(covered.second))
                                                             : start;
    for (auto day = days.rbegin(); day != days.rend(); ++day)
        if (*day < start && start - *day <= closedDays) start = *day;
        else if (*day < start) break;
    if (start - first <= closedDays) start = first;
    for (long long day : days)
        if (day > end && day - end <= closedDays) end = day;
        else if (day > end) break;
    if (last - end <= closedDays) end = last;
    return {start == first ? from : dayOfNumber(start), end == last ? to : dayOfNumber(end)};
}

// A symbol whose span fetched the answer did not cover keeps it uncovered, so that the next request
// asks for it again; it is named among the download's failures as one without prices there, unless
// the download failed for it.
void nameUncovered(py::object self, py::handle symbol) {
    py::object failures = self.attr("downloadFailures");
    if (failures.contains(symbol)) return;
    failures[symbol] = velmora::rawsource::noPricesError("no prices for part of the period asked for");
}

// The first day whose price the service may still change. A market's day lags the local date by up to a
// day (a start on Tuesday morning in Tokyo is Monday afternoon in New York), and every market has closed
// its day 30 hours after that day began in UTC; the days since, and today, are provisional.
py::object provisionalFrom(py::object today) {
    py::object datetime = import("datetime");
    py::object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    py::object closed = (now - datetime.attr("timedelta")("hours"_a = 30)).attr("date")();
    py::object first = shifted(closed.attr("isoformat")(), 1);
    return first < today ? first : today;
}

// The service changes a provisional day's price until its market closes, and prices a day whose market
// has not opened yet later, or one it listed without a price before it is settled: the range ends before
// the first provisional day, priced or not, and before the first such unpriced day from `first` on, so that
// a later request asks for those days again. It keeps its first day at least (`start`).
py::object closedUpTo(py::object to, py::object today, py::object start, py::object series, py::object listed,
                      py::object first) {
    py::object open = provisionalFrom(today), unsettled = firstUnsettledNull(series, listed, first);
    if (!unsettled.is_none() && unsettled < open) open = unsettled;
    if (to < open) return to;
    py::object before = shifted(open, -1);
    return before < start ? start : before;
}

// The range a symbol's answer makes, from what its range held (`covered`, where `known`) and the span
// fetched; none when it takes nothing, the symbol then named where the span stays uncovered.
std::optional<Range> coverOf(py::object self, py::handle symbol, py::object series, py::object cachedSeries,
                             const Missing &missing, bool known, py::object today) {
    py::object from = missing.first, to = missing.last;
    Range covered{py::none(), py::none()};
    bool before = false, after = true;
    if (known) {
        covered = rangeOf(self, symbol);
        before = startsBefore(from, covered.first);
        after = endsAfter(to, covered.second);
        if (!before) from = covered.first;
        if (!after) to = covered.second;
    }
    // No source knows prices beyond today: coverage recorded past it would keep a later
    // request from fetching the days that have come since.
    if (!velmora::truthy(to) || to > today) to = today;
    py::object prices = known ? py::object(series.attr("combine_first")(cachedSeries)) : series;
    if (!velmora::truthy(from)) from = firstPriced(prices);
    if (from.is_none() || from > to) return std::nullopt;
    py::object inRange = series.attr("loc")[py::slice(from, to, py::none())];
    if (!known && !velmora::truthy(inRange.attr("notna")().attr("any")())) return std::nullopt;
    py::object listed = listedDays(self.attr("rawProvider"), symbol, series);
    bool uncovered = false;
    if (after && (!known || to > covered.second)) {
        py::object first = known ? shifted(covered.second, 1) : from;
        py::object remeasured = known ? afterLastPrice(prices, covered) : py::none();
        if (!remeasured.is_none() && remeasured < first) first = remeasured;
        py::object asked = velmora::truthy(missing.first) ? missing.first : from;
        py::object end = coveredEnd(prices, listed, asked, first, to, known ? shifted(first, -1) : py::none());
        if (end.is_none()) {
            nameUncovered(self, symbol);
            return std::nullopt;
        }
        uncovered = end < to;
        to = closedUpTo(end, today, known ? covered.first : from, series, listed, first);
    }
    if (before && from < covered.first) {
        py::object last = beforeFirstPrice(prices, covered);
        if (last.is_none()) last = shifted(covered.first, -1);
        py::object start = coveredStart(prices, listed, from, last);
        uncovered = uncovered || start > from;
        from = start;
    }
    if (isRateSeries(symbol)) {
        Range rated = rateCover(prices, from, to, covered, known);
        uncovered = uncovered || rated.first > from || rated.second < to;
        std::tie(from, to) = rated;
    }
    if (uncovered) nameUncovered(self, symbol);
    return Range{from, to};
}

// The service's rounding of a price: the days an answer shares with the cache differ by no more where it
// has not changed the history.
constexpr double roundingRelative = 1e-4, roundingAbsolute = 1e-4;

// Whether the answer prices days outside the range.
bool pricesOutside(py::object series, Range covered) {
    py::object priced = series.attr("dropna")();
    py::object span = import("builtins").attr("slice")(orNone(covered.first), orNone(covered.second));
    py::object inside = priced.attr("loc")[span];
    return py::len(priced) > py::len(inside);
}

// Whether the service may have re-based a stock's history since it was cached: an adjusted close is
// computed anew back to the first day at every split and dividend, so the days the answer shares with the
// range then differ by more than the service's rounding. The range's last day is left out: a file written
// during trading hours holds that day's price so far, which changes alone. An answer that shares no priced
// day with a range holding prices cannot show that its new days are of the same basis, and counts as one.
// A rate series the service corrected is taken as re-based too: the corrected days of the answer next to
// the uncorrected ones cached before them would make a jump at the seam.
bool rebased(py::object series, py::object cachedSeries, Range covered) {
    py::object first = orNone(covered.first);
    py::object last = velmora::truthy(covered.second) ? shifted(covered.second, -1) : py::none();
    py::object cached = cachedSeries.attr("loc")[py::slice(first, last, py::none())];
    py::object fresh = series.attr("reindex")(cached.attr("index"));
    py::object both = fresh.attr("notna")() & cached.attr("notna")();
    if (!velmora::truthy(both.attr("any")())) {
        py::object held = cachedSeries.attr("loc")[py::slice(first, orNone(covered.second), py::none())];
        return velmora::truthy(held.attr("notna")().attr("any")()) && pricesOutside(series, covered);
    }
    py::object close = import("numpy").attr("isclose")(
        fresh[both].attr("to_numpy")(), cached[both].attr("to_numpy")(), "rtol"_a = roundingRelative,
        "atol"_a = roundingAbsolute);
    return !velmora::truthy(close.attr("all")());
}

// A file of that name that the cache could not read is the user's, or damaged: it is kept beside the
// cache rather than overwritten by the first download.
void keepUnreadFileAside(py::object self) {
    if (!velmora::truthy(self.attr("unreadFile"))) return;
    std::string fileName = py::str(self.attr("fileName"));
    std::string kept = velmora::putAside(fileName);
    self.attr("unreadFile") = false;
    py::module_::import("logging").attr("getLogger")("pdatasource").attr("error")(
        "The price cache %s could not be read, kept as %s", fileName, kept);
}

// Writes the cache to its file. Without a file name the cache lives in memory only, rather than failing
// every fetch; so does it while its file cannot be written (a folder in its place, a full disk, a name the
// program does not write: a file it ships, the configuration in use), which the log tells once.
void saveMerged(py::object self) {
    if (!velmora::truthy(self.attr("fileName"))) return;
    try {
        py::object refusal = py::module_::import("fields").attr("writeRefusal");
        py::object refused = refusal(self.attr("fileName"), "cache", self.attr("config"));
        if (!refused.is_none()) velmora::raise(PyExc_OSError, refused);
        keepUnreadFileAside(self);
        self.attr("save")(self.attr("fileName"));
    } catch (py::error_already_set &failure) {
        if (!failure.matches(PyExc_OSError)) throw;
        if (py::hasattr(self, "unwritable")) return;
        self.attr("unwritable") = true;
        py::module_::import("logging").attr("getLogger")("pdatasource").attr("error")(
            "The price cache %s cannot be written, prices are kept in memory only: %s", self.attr("fileName"),
            failure.value());
    }
}

py::dict rangesByCachedSymbol(py::object self, py::set cached) {
    py::dict ranges;
    for (py::handle symbol : cached) {
        Range range = rangeOf(self, symbol);
        ranges[symbol] = py::make_tuple(range.first, range.second);
    }
    return ranges;
}

// Merges the delivered symbols into the cache, their fresh prices winning where both have one,
// and widens their ranges by what the answer covers of the span fetched; an open end of the request
// is closed where the prices begin, and at today. A symbol that was not delivered, or has no price in
// its range, keeps what it had and is asked for again next time. A symbol whose answer shows its history
// re-based takes nothing of it: it is returned, to be fetched anew. `anew` is that fetch: what it delivers
// replaces the stock's history and range whole.
py::list mergeDelivered(const py::module_ &m, py::object self, py::object fetched, const Missing &missing,
                        bool anew) {
    py::object cache = self.attr("cache");
    py::set cached(cache.attr("columns"));
    py::dict ranges = rangesByCachedSymbol(self, cached);
    py::object today = todayText();
    fetched = storablePrices(m, fetched, missing, today);
    py::list delivered, replaced, rebasedStocks;
    for (py::handle symbol : missing.symbols) {
        bool known = cached.contains(symbol) && !anew;
        if (!fetched.attr("columns").contains(symbol) || !readableSymbol(symbol)) {
            if (cached.contains(symbol)) nameUncovered(self, symbol);
            continue;
        }
        py::object series = fetched[symbol];
        py::object cachedSeries = known ? py::object(cache[symbol]) : py::none();
        if (known && rebased(series, cachedSeries, rangeOf(self, symbol))) {
            rebasedStocks.append(symbol);
            continue;
        }
        std::optional<Range> range = coverOf(self, symbol, series, cachedSeries, missing, known, today);
        if (!range) {
            if (anew) nameUncovered(self, symbol);
            continue;
        }
        delivered.append(symbol);
        if (anew && cached.contains(symbol)) replaced.append(symbol);
        ranges[symbol] = py::make_tuple(range->first, range->second);
    }
    if (delivered.empty()) return rebasedStocks;
    py::object kept = py::len(replaced) > 0 ? cache.attr("drop")("columns"_a = replaced) : cache;
    self.attr("cache") = fetched[delivered].attr("combine_first")(kept);
    setRanges(self, ranges);
    saveMerged(self);
    return rebasedStocks;
}

// The downloads of re-based stocks' whole histories: each over its range and the request.
std::vector<Missing> wholeHistoriesOf(py::object self, py::list stocks, py::object startDate,
                                      py::object endDate) {
    std::vector<Missing> downloads;
    for (py::handle stock : stocks) {
        Range covered = rangeOf(self, stock);
        addToDownloads(downloads, stock,
                       {startsBefore(startDate, covered.first) ? orNone(startDate) : covered.first,
                        endsAfter(endDate, covered.second) ? orNone(endDate) : covered.second});
    }
    return downloads;
}

// How far a request's downloads have come: the symbols counted to its progress, and the time-out of the
// first download the service did not answer in time (none while it answers).
struct Run {
    py::object progress;
    py::ssize_t counted = 0;
    py::object timeout = py::none();
};

// The progress a download tells: the raw source counts its symbols from one, which the request counts on
// from the symbols its earlier downloads counted. A symbol fetched anew was counted by the download that
// showed it re-based: its download tells the count reached again (`held`), which redraws the meter and
// reads its Cancel while the count neither goes back nor passes the request's symbols. A provider's own
// progress stays bound to it, as the raw source's beat looks for its owner.
py::object countedOn(py::object progress, py::ssize_t counted, bool held) {
    if (progress.is_none()) return progress;
    py::cpp_function told([progress, counted, held](py::args arguments) {
        py::object value = arguments[py::len(arguments) - 1];
        return progress(held ? py::object(py::int_(counted)) : py::int_(counted) + value);
    });
    py::object owner = py::getattr(progress, "__self__", py::none());
    return owner.is_none() ? py::object(told) : import("types").attr("MethodType")(told, owner);
}

// One download, merged; returns the stocks it showed re-based.
py::list download(const py::module_ &m, py::object self, const Missing &missing, py::object progress,
                  bool anew) {
    velmora::debug(m.attr("logger"), [&] {
        return py::str("doGet missingStocks={} startDate={} endDate={}")
            .format(missing.symbols, missing.first, missing.last);
    });
    py::object rawProvider = self.attr("rawProvider");
    py::object fetched = rawProvider.attr("get")(missing.symbols, "startDate"_a = missing.first,
                                                 "endDate"_a = missing.last, "progress"_a = progress);
    self.attr("downloadFailures").attr("update")(py::getattr(rawProvider, "downloadFailures", py::dict()));
    return mergeDelivered(m, self, fetched, missing, anew);
}

// The time-out among the last download's failures, or none.
py::object timeoutOf(py::object rawProvider) {
    py::object timeout = import("httpx").attr("TimeoutException");
    for (auto failure : py::dict(py::getattr(rawProvider, "downloadFailures", py::dict())))
        if (py::isinstance(failure.second, timeout))
            return py::reinterpret_borrow<py::object>(failure.second);
    return py::none();
}

// A download not asked for: its symbols are named with the time-out of the one before, and keep their
// ranges, so that the next request asks for them again.
void nameNotReached(py::object self, const Missing &missing, py::object timeout) {
    py::object failures = self.attr("downloadFailures");
    for (py::handle symbol : missing.symbols)
        if (!failures.contains(symbol)) failures[symbol] = timeout;
}

// Runs the downloads one after the other; returns the stocks they showed re-based. Each waits at most
// the raw source's deadline; once one ends not answered in time, the service is not asked again within
// the request, so that a stalled service costs one deadline however many spans the symbols miss. The
// symbols of `held` downloads were counted by an earlier one.
py::list runDownloads(const py::module_ &m, py::object self, const std::vector<Missing> &downloads, bool anew,
                      bool held, Run &run) {
    py::list rebasedStocks;
    for (const Missing &missing : downloads) {
        if (!run.timeout.is_none()) {
            nameNotReached(self, missing, run.timeout);
            continue;
        }
        for (py::handle stock : download(m, self, missing, countedOn(run.progress, run.counted, held), anew))
            rebasedStocks.append(stock);
        if (!held) run.counted += py::len(missing.symbols);
        run.timeout = timeoutOf(self.attr("rawProvider"));
    }
    return rebasedStocks;
}

}  // namespace

// A download for each span that symbols lack, merged; every other symbol stays as cached. A symbol whose
// history the service re-based (a stock's split or dividend, a rate series' correction) is fetched anew
// over its whole range. A range that ends before it starts asks for nothing.
void fetchMissing(const py::module_ &m, py::object self, py::list requested, py::object startDate,
                  py::object endDate, py::object progress) {
    if (velmora::truthy(startDate) && velmora::truthy(endDate) && endDate < startDate) return;
    Run run{progress};
    std::vector<Missing> earlier;
    std::vector<Missing> downloads = missingOf(self, requested, startDate, endDate, earlier);
    py::list rebasedStocks = runDownloads(m, self, downloads, false, false, run);
    // A range's first priced days are asked for once its later days showed no re-basing: a re-based stock
    // is fetched anew whole, those days with it.
    py::set rebasedOnce(rebasedStocks);
    std::vector<Missing> before;
    for (const Missing &missing : earlier) {
        py::list symbols;
        for (py::handle symbol : missing.symbols)
            if (!rebasedOnce.contains(symbol)) symbols.append(symbol);
        if (py::len(symbols) > 0) before.push_back({symbols, missing.first, missing.last});
    }
    for (py::handle stock : runDownloads(m, self, before, false, true, run))
        if (!rebasedOnce.contains(stock)) {
            rebasedOnce.add(stock);
            rebasedStocks.append(stock);
        }
    if (py::len(rebasedStocks) == 0) return;
    runDownloads(m, self, wholeHistoriesOf(self, rebasedStocks, startDate, endDate), true, true, run);
}

}  // namespace velmora::pdatasource
