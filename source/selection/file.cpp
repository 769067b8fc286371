// A part of the selection module: the selection file, saved on request and at the close and loaded with the
// currencies an older file lacks looked up, and what the user is told of stocks without a usable currency.
#include "parts.hpp"
#include "../rawsource.hpp"

namespace velmora::selection {

namespace {

// A selection without a title is written, and read, with the empty title: the
// configuration tree answers an empty tree for a missing key, which is no text.
py::object titleText(py::object title) {
    if (py::isinstance<py::str>(title)) return title;
    return velmora::truthy(title) ? py::object(py::str(title)) : py::object(py::str(""));
}

// A selection that no reader would take back is not written: the close-time save would
// otherwise hand it to every later start.
py::dict fileDocument(py::object self) {
    py::object datetime = py::module_::import("datetime").attr("datetime");
    py::dict meta;
    meta["version"] = py::module_::import("version").attr("version");
    meta["timestamp"] =
        py::str(datetime.attr("now")().attr("isoformat")())[py::slice(0, 19, 1)].attr("replace")("T", " ");
    meta["createdWith"] = velmora::translate("Zeltra Velmora");
    py::dict document;
    py::object records = py::object(self["stocks"]).attr("to_dict")("orient"_a = "records");
    utils().attr("selectionStocks")(records);
    document["stocks"] = records;
    document["selectionTitle"] = titleText(self.attr("config").attr("selectionTitle"));
    document["meta"] = meta;
    return document;
}

// The previous selection stays intact until the new one is complete. The file is one the program may write
// as a selection (none it ships, nor the configuration in use or the price cache); one there that it cannot
// read as a selection is put aside first, never written over unread.
void save(py::object self, py::object fileName) {
    py::object ownFile =
        py::module_::import("fields").attr("writeRefusal")(fileName, "selection", self.attr("config"));
    if (!ownFile.is_none()) velmora::raise(PyExc_ValueError, ownFile);
    py::dict document = fileDocument(self);
    bool unread = false;
    try {
        // Read as Load Selection reads it, the stocks of an older file's columns taken as they are.
        py::object stocks = utils().attr("readSelectionFile")(fileName)["stocks"];
        if (!py::isinstance<py::dict>(stocks)) utils().attr("selectionStocks")(stocks);
    } catch (py::error_already_set &failure) {
        unread = !failure.matches(PyExc_FileNotFoundError);
    }
    std::string kept = unread ? velmora::putAside(py::str(fileName)) : "";
    velmora::replaceWhenWritten(fileName, ".stocks", [&](py::object temporary) {
        velmora::within(py::module_::import("builtins").attr("open")(temporary, "w"), [&](py::object file) {
            py::module_::import("json").attr("dump")(document, file, "indent"_a = 2);
        });
    });
    if (!kept.empty()) velmora::tellKeptAside(fileName, kept);
}

void tellWithoutCurrencies(py::object text) {
    py::module_::import("provider").attr("Popup")(text, "title"_a = velmora::translate("Error"),
                                                  "keep_on_top"_a = true, "location"_a = velmora::popupLocation());
}

}  // namespace

void tellNoCurrencyGiven(py::list symbols) {
    tellWithoutCurrencies(
        velmora::translate("The market data service gave no currency for these stocks: {}. Their prices "
                           "cannot be converted into the local currency.")
            .attr("format")(velmora::shownText(py::str(", ").attr("join")(symbols))));
}

// A lookup that could not reach the service says nothing of the stock's currency.
void tellLookupNotReached(py::list symbols) {
    tellWithoutCurrencies(
        velmora::translate("The market data service could not be reached to look up the currencies of these "
                           "stocks: {}. Their prices cannot be converted into the local currency until the "
                           "file is loaded again or they are added again from a search.")
            .attr("format")(velmora::shownText(py::str(", ").attr("join")(symbols))));
}

// The stocks among `found` whose currency the conversion cannot take (none given, or a text that is no
// currency code): no download can convert their prices.
py::list withoutCurrency(py::object found) {
    if (!found.attr("columns").contains("Currency")) return found["Symbol"].attr("tolist")();
    py::list symbols;
    for (py::handle row : velmora::builtins().attr("zip")(found["Symbol"], found["Currency"]))
        if (!velmora::rawsource::isCurrencySymbol(row[py::int_(1)])) symbols.append(row[py::int_(0)]);
    return symbols;
}

// Told of stocks that come without a usable currency from a file (the saved selection at the start, a
// loaded one), before any download fails for them.
void tellUnknownCurrencies(py::list symbols) {
    if (symbols.empty()) return;
    py::object text = velmora::translate(
        "The currency of these stocks is unknown, so their prices cannot be converted into the local "
        "currency: {}");
    tellWithoutCurrencies(text.attr("format")(velmora::shownText(py::str(", ").attr("join")(symbols))));
}

namespace {


// The records of an older file, and what its currencies' lookup could not give.
struct LegacySelection {
    py::list records;
    bool lookedUp = true;
    py::list unknown, unreached;  // no currency given; the service not reached for it
};

// The user's Cancel while the currencies are looked up: the file is not loaded, and nothing is said.
struct LoadCancelled {};

// The currency the source gives for each symbol, or "" where it gives none: a delisted stock is still
// the user's, kept without a currency like the stocks of a source without the lookup. A source that
// looks many up at once does so as its downloads are made, with the progress meter and its Cancel.
py::list currenciesOf(py::object self, py::object rawSource, py::list symbols, LegacySelection &legacy) {
    py::list found;
    py::object batch = py::getattr(rawSource, "getCurrencies", py::none());
    if (!batch.is_none()) {
        try {
            velmora::within(self.attr("start")(py::len(symbols)), [&](py::object) {
                found = batch(symbols, "progress"_a = self.attr("update"));
                return py::none();
            });
        } catch (py::error_already_set &) {
            bool cancelled = velmora::truthy(py::getattr(self, "progressCancelled", py::bool_(false)));
            if (cancelled) throw LoadCancelled{};
            throw;
        }
    } else {
        py::object lookup = rawSource.attr("getCurrency");
        for (py::handle symbol : symbols) {
            try {
                found.append(lookup(symbol));
            } catch (py::error_already_set &) {
                found.append(py::none());
            }
        }
    }
    using velmora::rawsource::Failure, velmora::rawsource::failureOf;
    py::list currencies;
    py::dict failures = py::getattr(rawSource, "lookupFailures", py::dict());
    for (size_t i = 0; i < symbols.size(); ++i) {
        bool given = velmora::truthy(found[i]);
        bool unreached =
            failures.contains(symbols[i]) && failureOf(failures[symbols[i]]) == Failure::unreachable;
        if (!given) (unreached ? legacy.unreached : legacy.unknown).append(symbols[i]);
        currencies.append(given ? py::object(found[i]) : py::str(""));
    }
    return currencies;
}

// Older files hold symbol -> name and no currency. Only some market-data sources can look
// a currency up; with the others the stocks come without one.
LegacySelection legacyRecords(py::object self, py::dict stocks) {
    py::object rawSource = self.attr("dataSource").is_none()
                               ? py::none()
                               : py::getattr(self.attr("dataSource"), "rawProvider", py::none());
    LegacySelection legacy;
    legacy.lookedUp = !rawSource.is_none() && (py::hasattr(rawSource, "getCurrencies") ||
                                               py::hasattr(rawSource, "getCurrency"));
    py::list pairs = py::module_::import("builtins").attr("sorted")(stocks.attr("items")()), symbols;
    for (py::handle pair : pairs) symbols.append(pair[py::int_(0)]);
    py::list currencies;
    if (legacy.lookedUp && !symbols.empty())
        currencies = currenciesOf(self, rawSource, symbols, legacy);
    for (size_t i = 0; i < pairs.size(); ++i) {
        py::dict record;
        record["Symbol"] = symbols[i];
        record["Security Name"] = pairs[i][py::int_(1)];
        record["Currency"] = currencies.empty() ? py::str("") : py::object(currencies[i]);
        legacy.records.append(record);
    }
    return legacy;
}

// Told once the file is loaded: a file refused needs no word on its currencies. The stocks of an older
// file whose currencies could not be looked up are told as such; any other stock without a usable currency
// as one whose currency is unknown.
void tellMissingCurrencies(const LegacySelection &legacy, py::object stocks) {
    if (!legacy.lookedUp && py::len(legacy.records) > 0) {
        tellWithoutCurrencies(velmora::translate(
            "The data source cannot look up the currencies of the stocks in this older selection file. Their "
            "prices cannot be converted into the local currency until they are added again from a search."));
        return;
    }
    if (py::len(legacy.unreached) > 0) tellLookupNotReached(legacy.unreached);
    if (py::len(legacy.unknown) > 0) tellNoCurrencyGiven(legacy.unknown);
    py::list unknown;
    for (py::handle symbol : withoutCurrency(stocks))
        if (!legacy.unknown.contains(symbol) && !legacy.unreached.contains(symbol)) unknown.append(symbol);
    tellUnknownCurrencies(unknown);
}

}  // namespace


// A file that is no selection leaves the selection as it was, and the user learns why.
void loadSelection(const py::module_ &m, py::object self) {
    py::object config = self.attr("config");
    py::object path =
        py::module_::import("provider")
            .attr("GetFileName")("Data file", "stocks", "default"_a = config.attr("selectionName"));
    if (!velmora::truthy(path)) return;
    py::object stocks, title;
    LegacySelection legacy;
    try {
        // The file loaded is the one the close writes: none of the program's own of another kind.
        py::object ownFile = py::module_::import("fields").attr("writeRefusal")(path, "selection", config);
        if (!ownFile.is_none()) velmora::raise(PyExc_ValueError, ownFile);
        py::object document = utils().attr("readSelectionFile")(path);
        py::object records = document["stocks"];
        if (py::isinstance<py::dict>(records)) {
            legacy = legacyRecords(self, records);
            records = legacy.records;
        }
        stocks = utils().attr("selectionStocks")(records);
        title = utils().attr("selectionTitle")(document);
    } catch (LoadCancelled &) {
        return;
    } catch (...) {
        velmora::logFailure(m, "Loading the selection failed");
        velmora::showError(velmora::translate("The selection could not be loaded:"),
                           velmora::currentException());
        return;
    }
    self.attr("window")[py::str("stockList")].attr("update")("df"_a = dspStocks(stocks));
    self["stocks"] = stocks;
    self.attr("selectionFile") = path;
    config["selectionName"] = path;
    config["selectionTitle"] = title;
    // The title field shows the loaded selection's title, not the previous one's.
    self.attr("window")[py::str("selectionTitle")].attr("update")(title);
    self.attr("providerManager").attr("setTitle")(path, title);
    tellMissingCurrencies(legacy, stocks);
}

void saveSelection(py::object self) {
    py::object config = self.attr("config");
    py::object path = py::module_::import("provider")
                          .attr("GetFileName")(velmora::translate("Output file"), "stocks",
                                               "default"_a = config.attr("selectionName"), "save"_a = true);
    if (!velmora::truthy(path)) return;
    try {
        self.attr("save")(path);
        self.attr("selectionFile") = path;
        config["selectionName"] = path;
        self.attr("providerManager").attr("setTitle")(path, titleText(config.attr("selectionTitle")));
    } catch (py::error_already_set &error) {
        velmora::showError(velmora::translate("Error saving selection"), error.value());
    }
}

void defineSelectionFile(py::module_ &m, py::object cls) {
    velmora::method(cls, "save", &save, "fileName"_a);
}

}  // namespace velmora::selection
