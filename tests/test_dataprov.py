"""The data provider against the loopback market-data stub: period, conversion, missing stocks, failures."""

import logging
from datetime import date, timedelta

import numpy as np
import pandas as pd
import pytest

import dataprov
import eodds
import pdatasource
import provider
import yahoods2
from marketdata_stub import real_prices
from selection_support import FIRST, LAST
from selection_support import (
    StocksStandIn,
    defaults,
    fakeSelection,
    loadMarket,
    mainWindow,
    meters,  # noqa: F401
    popups,
    stockTable,
    stub,
    workspace,
)


def raw(column, first="2017-04-01", last="2018-03-31"):
    return pd.Series(dict((pd.Timestamp(day), value) for day, value in real_prices(column, first, last)))


def euroRate():
    days = [day for day, _ in real_prices("AAPL", FIRST, LAST)]
    return pd.Series([0.8 + 0.0001 * i for i in range(len(days))], index=pd.to_datetime(days))


def test_normalize_date():
    assert dataprov.normalizeDate("2024-03-31") == date(2024, 3, 31)
    with pytest.raises(ValueError):
        dataprov.normalizeDate("31.03.2024")


def makeProvider(config, stocks, selection):
    standIn = StocksStandIn(config, stocks)
    selection.selectionProvider = standIn
    data = dataprov.DataProvider(config, providerManager=None, userConfigParm={})
    source = pdatasource.CachedDataSource(
        config=config, fileName=config.data.cacheName, rawProvider=yahoods2.YahooDataSource("")
    )
    data.reconfigure(config, dataSource=source)
    data.handleEvent(None, "mainTab", {})  # the first event after start
    return data, standIn


def test_download_converts_cleans_and_publishes(
    workspace, stub, popups, mainWindow, meters, fakeSelection, caplog
):
    loadMarket(stub)
    config = defaults(localCurrency="EUR.FOREX", basePeriod="365")
    data, standIn = makeProvider(config, stockTable(["SAP.XETRA", "AAPL.US"]), fakeSelection)
    empty = provider.Provider.values["prices"]
    assert list(empty.columns) == ["Symbol"] and empty.empty
    assert data.key == "data" and dataprov.DataProvider.working == "Downloading"

    data.recompute()
    prices = provider.Provider.values["prices"]
    assert list(prices.columns) == ["Date", "AAPL.US", "SAP.XETRA"] and prices.index.name == "Date"
    assert (prices["Date"] == prices.index).all()
    assert prices.index[0] >= pd.Timestamp("2017-03-31") and prices.index[-1] <= pd.Timestamp("2018-03-31")
    assert not prices.isna().any().any()
    aapl, sap = raw("AAPL"), raw("JPM")
    assert np.allclose(prices["AAPL.US"], (aapl * euroRate().reindex(aapl.index)).values, rtol=1e-3)
    assert np.allclose(prices["SAP.XETRA"], sap.values, rtol=1e-3)
    assert set(meters.titles) == {"Downloading"}
    assert popups.shown == [] and standIn.removed == []

    # Nothing changed: no new download.
    before = len(stub.requests)
    data.recompute()
    assert len(stub.requests) == before and provider.Provider.values["prices"] is prices


def test_period_from_end_date_and_base_period(workspace, stub, popups, mainWindow, meters, fakeSelection):
    config = defaults(endDate="2024-03-31", basePeriod="90", startDate="2000-01-01")
    data, _ = makeProvider(config, stockTable(["AAPL.US", "XOM.US"]), fakeSelection)
    asked = []
    data.dataSource.get = lambda *args, **kwargs: (
        asked.append((args[1:], kwargs))
        or pd.DataFrame(
            {"AAPL.US": [1.0], "XOM.US": [2.0]}, index=pd.DatetimeIndex(["2024-03-28"], name="Date")
        )
    )
    data.recompute()
    assert asked[0][0] == ("2024-01-01", "2024-03-31")
    assert asked[0][1]["currency"] == "USD.FOREX" and asked[0][1]["cleaned"] is True

    config.data.endDate, config.data.basePeriod = "", 30
    data.lastGeneration = -1
    data.recompute()
    today = date.today()
    assert asked[1][0] == ((today - timedelta(days=30)).isoformat(), today.isoformat())
    assert popups.shown == []

    # Settings that give no period are told as a failed download: no request, no prices.
    config.data.endDate = "2020-02-30"
    data.lastGeneration = -1
    data.recompute()
    [(kind, message, _)] = popups.shown
    assert kind == "PopupError" and message.startswith("The prices could not be downloaded:")
    assert "day is out of range" in message and len(asked) == 2
    assertNoPrices()


def assertNoPrices():
    """What readers find when the selection's prices could not be had: a table of no stock."""
    prices = provider.Provider.values["prices"]
    assert list(prices.columns) == ["Date"] and prices.index.name == "Date" and prices.empty


@pytest.mark.parametrize("symbols", [[], ["AAPL.US"]])
def test_fewer_than_two_stocks(workspace, stub, popups, mainWindow, meters, fakeSelection, symbols):
    loadMarket(stub)
    data, standIn = makeProvider(defaults(), stockTable(["AAPL.US", "XOM.US"]), fakeSelection)
    data.recompute()
    assert popups.shown == [] and len(provider.Provider.values["prices"].columns) == 3
    requests, drawn = len(stub.requests), len(meters.titles)

    # The prices of the earlier selection do not outlive it.
    standIn["stocks"] = stockTable(symbols)
    data.recompute()
    assert popups.kinds() == ["Popup"] and "at least 2 stocks" in popups.shown[0][1]
    assert popups.shown[0][2]["title"] == "Error"
    assert len(stub.requests) == requests and len(meters.titles) == drawn
    assertNoPrices()
    data.recompute()  # asked once per selection
    assert len(popups.shown) == 1


def test_missing_stocks_are_offered_for_removal(
    workspace, stub, popups, mainWindow, meters, fakeSelection, caplog
):
    loadMarket(stub)
    stocks = stockTable(["AAPL.US", "XOM.US", "MSFT.US"])
    stocks.loc["ZZZ.US"] = ["ZZZ.US", "Unknown", "USD.FOREX"]
    stocks.loc["AAA.US"] = ["AAA.US", "Unknown too", "USD.FOREX"]
    data, standIn = makeProvider(defaults(), stocks, fakeSelection)

    popups.answers = ["No"]
    data.recompute()
    [(kind, message, options)] = popups.shown
    assert kind == "PopupYesNo" and options["title"] == "Error"
    assert message.startswith("Missing price data for:\n\n\tAAA.US,\n\tZZZ.US\n\nPossible reason")
    assert standIn.removed == [] and len(provider.Provider.values["stocks"]) == 5
    assert list(provider.Provider.values["prices"].columns) == ["Date", "AAPL.US", "MSFT.US", "XOM.US"]
    assert "Missing stocks: AAA.US, ZZZ.US" in [r.getMessage() for r in caplog.records]

    popups.answers = ["Yes"]
    standIn["stocks"] = provider.Provider.values["stocks"]  # the selection changed: asked again
    data.recompute()
    assert standIn.removed == [["AAA.US", "ZZZ.US"]]
    assert list(provider.Provider.values["stocks"].index) == ["AAPL.US", "XOM.US", "MSFT.US"]
    assert list(provider.Provider.values["prices"].columns) == ["Date", "AAPL.US", "MSFT.US", "XOM.US"]

    # Removed down to one stock: told so, and no prices, neither of the removed stocks nor of the one.
    popups.shown.clear()
    popups.answers = ["Yes"]
    standIn["stocks"] = stocks.loc[["AAPL.US", "AAA.US", "ZZZ.US"]]
    data.recompute()
    assert popups.kinds() == ["PopupYesNo", "Popup"] and "at least 2 stocks" in popups.shown[1][1]
    assert list(provider.Provider.values["stocks"].index) == ["AAPL.US"]
    assertNoPrices()


def test_cancel_publishes_no_prices_and_the_next_download_works(
    workspace, stub, popups, mainWindow, meters, fakeSelection
):
    loadMarket(stub)
    stub.delay_ms = 200
    data, standIn = makeProvider(defaults(), stockTable(["AAPL.US", "XOM.US", "MSFT.US"]), fakeSelection)
    meters.cancelAt = 2
    data.recompute()
    assertNoPrices()
    assert popups.shown == [] and standIn.removed == []

    meters.cancelAt, stub.delay_ms = None, 0
    data.recompute()
    assert list(provider.Provider.values["prices"].columns) == ["Date", "AAPL.US", "MSFT.US", "XOM.US"]


def test_failed_download_is_shown_with_its_cause(
    workspace, stub, popups, mainWindow, meters, fakeSelection, caplog
):
    loadMarket(stub)
    data, standIn = makeProvider(
        defaults(localCurrency="EUR.FOREX"), stockTable(["AAPL.US", "XOM.US"]), fakeSelection
    )
    data.recompute()
    good = provider.Provider.values["prices"]

    def failing(*args, **kwargs):
        raise LookupError("no exchange rates for EUR.FOREX")

    data.dataSource.get = failing
    standIn["stocks"] = provider.Provider.values["stocks"]
    data.recompute()
    [(kind, message, options)] = popups.shown
    assert kind == "PopupError" and "EUR.FOREX" in message and options["title"] == "Error"
    assert standIn.removed == [] and provider.Provider.values["prices"] is not good
    assertNoPrices()
    assert len(provider.Provider.values["stocks"]) == 2


def test_changed_settings_fetch_anew_when_the_prices_are_next_read(
    workspace, stub, popups, mainWindow, meters, fakeSelection
):
    loadMarket(stub)
    config = defaults()
    data, standIn = makeProvider(config, stockTable(["AAPL.US", "SAP.XETRA"]), fakeSelection)
    data.recompute()
    dollars = provider.Provider.values["prices"]

    # The settings tab reconfigures, and every provider is recomputed at once: no download yet.
    config.data.localCurrency = "EUR.FOREX"
    data.reconfigure(config, dataSource=data.dataSource)
    requests = len(stub.requests)
    data.recompute()
    assert len(stub.requests) == requests and provider.Provider.values["prices"] is dollars
    # Not even a new selection downloads while the settings are being changed.
    standIn["stocks"] = provider.Provider.values["stocks"]
    data.recompute()
    assert len(stub.requests) == requests and popups.shown == []

    # The next event that reads the prices gets them in the new currency.
    data.handleEvent(None, "mainTab", {})
    data.recompute()
    euros = provider.Provider.values["prices"]
    assert euros is not dollars
    assert np.allclose(euros["SAP.XETRA"], raw("JPM").values, rtol=1e-3)
    assert np.allclose(
        dollars["SAP.XETRA"], (raw("JPM") / euroRate().reindex(raw("JPM").index)).values, rtol=1e-3
    )

    # A longer period, which reconfigures nothing, also counts.
    config.data.basePeriod = 730
    data.recompute()
    assert provider.Provider.values["prices"].index[0] < euros.index[0]


def test_new_clip_bounds_clean_the_next_prices_with_them(
    workspace, stub, popups, mainWindow, meters, fakeSelection
):
    loadMarket(stub)
    spike = "2017-10-02"
    days = [day for day, _ in real_prices("AAPL", FIRST, LAST)]
    stub.yahoo_charts["AAPL"]["adjclose"][days.index(spike)] *= 1.4  # within four sigma, beyond two
    config = defaults(localCurrency="", basePeriod=730)
    data, _ = makeProvider(config, stockTable(["AAPL.US", "XOM.US"]), fakeSelection)
    data.recompute()
    kept = provider.Provider.values["prices"]
    config.data.update(sigmaClipLow=2.0, sigmaClipHigh=2.0)
    data.recompute()
    clipped = provider.Provider.values["prices"]
    assert clipped.loc[spike, "AAPL.US"] < 0.8 * kept.loc[spike, "AAPL.US"]
    assert np.allclose(clipped.loc["2018-01":, "AAPL.US"], kept.loc["2018-01":, "AAPL.US"])


def test_missing_exchange_rates_and_failed_downloads_are_told_in_words(
    workspace, stub, popups, mainWindow, meters, fakeSelection, monkeypatch
):
    loadMarket(stub)
    euro = stub.yahoo_charts.pop("EUR=X")  # the service knows no euro
    data, standIn = makeProvider(
        defaults(localCurrency="EUR.FOREX"), stockTable(["AAPL.US", "XOM.US", "SAP.XETRA"]), fakeSelection
    )
    data.recompute()
    [(kind, message, _)] = popups.shown
    assert kind == "PopupError" and message.startswith("The exchange rates of the local currency EUR ")
    assert "numpy" not in message and "isnan" not in message
    assertNoPrices()

    # A download that failed is told with the words of a failed search, offers no removal, and
    # is tried again at the next look at the prices.
    data.config.data.localCurrency = "USD.FOREX"
    stub.yahoo_charts["EUR=X"] = euro

    def attempt(reason, detail):
        popups.shown.clear()
        data.recompute()
        [(kind, message, _)] = popups.shown
        assert kind == "PopupError"
        assert message.startswith(f"The prices could not be downloaded: {reason}.\n\n") and detail in message
        assertNoPrices()
        return message

    monkeypatch.setenv("VELMORA_YAHOO_URL", "http://127.0.0.1:9")  # the service is down
    # Said once: a currency's rates that could not be fetched for it are no fault of the currency, the
    # local currency's among them, the first request a download makes.
    assert "exchange rates" not in attempt("the market data service could not be reached", "ConnectError: ")
    data.config.data.localCurrency = "EUR.FOREX"
    attempt("the market data service could not be reached", "ConnectError: ")
    data.config.data.localCurrency = "USD.FOREX"
    # So with the other service, which is asked for the dollar's rates too.
    monkeypatch.setenv("VELMORA_EOD_URL", "http://127.0.0.1:9")
    yahoo, data.dataSource = data.dataSource, pdatasource.CachedDataSource(
        fileName="data/cache/eod.cache", rawProvider=eodds.EodDataSource(""), config=data.config)
    attempt("the market data service could not be reached", "ConnectError: ")
    data.dataSource = yahoo
    monkeypatch.setenv("VELMORA_YAHOO_URL", stub.url)
    # The stocks whose answers failed are named, so that one that keeps failing can be removed.
    named = "\n\nThe prices of these stocks could not be downloaded: XOM.US"
    stub.fix("/v8/finance/chart/XOM", 429, "Too Many Requests")
    attempt("the market data service answered with an error", "HTTPStatusError: HTTP 429 Too Many Requests" + named)
    stub.fix("/v8/finance/chart/XOM", 200, "<html>a login page</html>")
    attempt("the answer of the market data service could not be read", "JSONDecodeError: ")
    assert popups.shown[0][1].endswith(named)
    uneven = {"chart": {"result": [{"timestamp": [1514903400, 1514989800], "indicators": {
        "quote": [{"close": [1.0]}], "adjclose": [{"adjclose": [1.0]}]}}], "error": None}}
    stub.fix("/v8/finance/chart/XOM", 200, uneven)
    attempt("the answer of the market data service could not be read", "ValueError: ")
    assert popups.shown[0][1].endswith(named)
    del stub.fixed["/v8/finance/chart/XOM"]
    monkeypatch.setattr(yahoods2, "requestDeadline", 0.3)
    stub.trickles = {"/v8/finance/chart/XOM": 0.02}
    attempt("the market data service could not be reached",
            "ReadTimeout: the service's answer took longer than a request may take" + named)
    stub.trickles = {}
    assert standIn.removed == [] and len(provider.Provider.values["stocks"]) == 3

    popups.shown.clear()
    data.recompute()
    assert popups.shown == []
    assert list(provider.Provider.values["prices"].columns) == ["Date", "AAPL.US", "SAP.XETRA", "XOM.US"]


@pytest.mark.parametrize("price, rate", [(None, 0.0), (1e-300, 1e-300)])
def test_an_extension_answered_without_prices_offers_removal_a_rate_series_fails_and_both_heal(
    workspace, stub, popups, mainWindow, meters, fakeSelection, price, rate
):
    loadMarket(stub)
    stocks = stockTable(["AAPL.US", "XOM.US", "SAP.XETRA"])
    data, _ = makeProvider(defaults(endDate="2018-01-31"), stocks, fakeSelection)
    data.recompute()
    assert popups.shown == []

    def answer_after_january(series, value, rows, currency="USD"):
        stub.add_yahoo(series, [(day, price if day <= "2018-01-31" else value) for day, price in rows],
                       currency=currency)

    answer_after_january("XOM", price, real_prices("XOM", FIRST, LAST))
    data.config.data.endDate = "2018-02-28"
    popups.answers = ["No"]
    data.recompute()
    [(kind, message, _)] = popups.shown
    assert kind == "PopupYesNo" and "\tXOM.US\n" in message

    loadMarket(stub)
    days = [day for day, _ in real_prices("AAPL", FIRST, LAST)]
    answer_after_january("EUR=X", rate, [(day, 0.8 + 0.0001 * i) for i, day in enumerate(days)], "EUR")
    popups.shown.clear()
    data.config.data.endDate = "2018-03-31"
    data.recompute()
    [(kind, message, _)] = popups.shown
    assert kind == "PopupError" and message.startswith("The exchange rates of EUR could not be fetched")
    assertNoPrices()

    loadMarket(stub)
    popups.shown.clear()
    data.recompute()
    assert popups.shown == []
    assert list(provider.Provider.values["prices"].columns) == ["Date", "AAPL.US", "SAP.XETRA", "XOM.US"]

    # A longer period whose earlier rates the service does not answer fails the download, with no removal
    # offered for the euro stock, and heals after a start on the cache file.
    stub.add_yahoo("EUR=X", [(day, 0.8 + 0.0001 * i) for i, day in enumerate(days) if day >= "2017-01-01"],
                   currency="EUR")
    data.config.data.basePeriod = "730"
    data.recompute()
    [(kind, message, _)] = popups.shown
    assert kind == "PopupError" and "EUR" in message
    loadMarket(stub)
    popups.shown.clear()
    data, _ = makeProvider(data.config, stocks, fakeSelection)
    data.recompute()
    assert popups.shown == []
    assert list(provider.Provider.values["prices"].columns) == ["Date", "AAPL.US", "SAP.XETRA", "XOM.US"]


@pytest.mark.parametrize("service", ["eodds", "yahoods2"])
def test_only_the_services_own_not_found_answer_offers_removal(
    workspace, stub, popups, mainWindow, meters, fakeSelection, monkeypatch, service
):
    loadMarket(stub)
    for symbol in ("AAPL", "XOM"):
        stub.add_eod(f"{symbol}.US", real_prices(symbol, FIRST, LAST))
    monkeypatch.setenv("VELMORA_EOD_URL", stub.url)
    data, standIn = makeProvider(defaults(localCurrency=""), stockTable(["AAPL.US", "XOM.US"]), fakeSelection)
    if service == "eodds":
        data.dataSource = pdatasource.CachedDataSource(rawProvider=eodds.EodDataSource(""), config=data.config)
    xom, dayless = ("/api/eod/XOM.US", "Date,Adjusted_close\n2018-01-03,1\n2018-01-04\n") if service == "eodds" else (
        "/v8/finance/chart/XOM", {"chart": {"result": [{"indicators": {"quote": [{"close": [1.0]}]}}]}})
    for status, body, told in [(404, "<html>404 Not Found</html>", "answered with an error"), (200, dayless, "read")]:
        stub.fix(xom, status, body)
        data.recompute()
        kind, message, _ = popups.shown[-1]
        assert kind == "PopupError" and told in message and message.endswith("downloaded: XOM.US")
    del stub.fixed[xom], stub.eod_prices["XOM.US"], stub.yahoo_charts["XOM"]  # now the service's own answer
    popups.answers = ["No"]
    data.recompute()
    assert popups.kinds()[-1] == "PopupYesNo" and "\tXOM.US\n" in popups.shown[-1][1] and standIn.removed == []


SEVERAL = ("The prices could not be downloaded: the market data service answered with an error.\n\nThe exchange "
           "rates of these currencies could not be fetched, so the prices of their stocks cannot be converted:\n"
           "\tEUR: SAP.XETRA\n\tGBP: BP.L\n\n")


@pytest.mark.parametrize("euro", ["every rate null", "not found", "a single rate", "answered 429",
                                  "not found, nor the pound, beside XOM's 429", "no currency code"])
def test_a_stocks_currency_without_rates_is_told_as_that_currencys_and_offers_no_removal(
    workspace, stub, popups, mainWindow, meters, fakeSelection, euro
):
    loadMarket(stub)
    days = [day for day, _ in real_prices("AAPL", FIRST, LAST)]
    stocks = stockTable(["AAPL.US", "SAP.XETRA"])
    told = ("The exchange rates of EUR could not be fetched from the market data service, so the prices of "
            "SAP.XETRA cannot be converted")
    if euro.startswith("not found"):
        del stub.yahoo_charts["EUR=X"]
    elif euro == "answered 429":
        stub.fix("/v8/finance/chart/EUR=X", 429, "Too Many Requests")
    elif euro == "no currency code":
        stocks.loc["SAP.XETRA", "Currency"] = "Euro.FOREX"
        told = "The currency of these stocks is unknown, so their prices cannot be converted into the local currency"
    else:
        rows = [(day, None) for day in days] if euro == "every rate null" else [("2017-06-01", 0.9)]
        stub.add_yahoo("EUR=X", rows, currency="EUR")
    if "beside" in euro:  # every failure of one download told at once
        stub.add_yahoo("BP.L", real_prices("XOM", FIRST, LAST), currency="GBp")
        stub.fix("/v8/finance/chart/XOM", 429, "Too Many Requests")
        pence = pd.DataFrame([["BP.L", "BP", "GBp.FOREX"]], columns=stocks.columns, index=pd.Index(["BP.L"]))
        stocks, told = pd.concat([stockTable(["AAPL.US", "SAP.XETRA", "XOM.US"]), pence]), SEVERAL
    data, standIn = makeProvider(defaults(), stocks, fakeSelection)
    data.recompute()
    [(kind, message, _)] = popups.shown
    assert kind == "PopupError" and message.startswith(told) and "downloaded: EUR" not in message
    assert "could not be downloaded: XOM.US" in message if "beside" in euro else "XOM" not in message
    assert not [request for request in stub.requests if "Euro" in request.path]
    assert standIn.removed == [] and provider.Provider.values["stocks"].index.equals(stocks.index)
    assertNoPrices()
    stub.fixed.clear()
    stub.add_yahoo("GBP=X", [(day, 0.7) for day in days], currency="GBP")
    if euro == "no currency code":
        data.config.data.localCurrency = ""  # its prices are those of its own currency

    loadMarket(stub)  # the service answers the rates again: the next look at the prices has every stock
    popups.shown.clear()
    data.recompute()
    assert popups.shown == [] and list(provider.Provider.values["prices"].columns) == ["Date", *sorted(stocks.index)]


def test_a_history_the_service_re_based_is_fetched_anew_at_the_next_start(
    workspace, stub, popups, mainWindow, meters, fakeSelection
):
    loadMarket(stub)
    stocks, config = stockTable(["AAPL.US", "XOM.US", "SAP.XETRA"]), defaults(localCurrency="EUR.FOREX")
    config.data.endDate, nulls = "2018-01-31", ("2017-02-01", "2017-02-02")  # the first days answered
    stub.add_yahoo("AAPL", [(day, None if day in nulls else price) for day, price in real_prices("AAPL", FIRST, LAST)])
    makeProvider(config, stocks, fakeSelection)[0].recompute()
    stub.add_yahoo("AAPL", [(day, price / 4) for day, price in real_prices("AAPL", FIRST, LAST)])  # a 4:1 split
    config.data.endDate = "2018-03-31"  # the next start, on the cache file, a day later
    meters.values.clear()
    makeProvider(config, stocks, fakeSelection)[0].recompute()
    assert all(value <= most for value, most in meters.values) and meters.values == sorted(meters.values)
    prices = provider.Provider.values["prices"].drop(columns="Date")
    fresh = pdatasource.CachedDataSource(rawProvider=yahoods2.YahooDataSource(""), config=config).get(
        stocks, "2017-03-31", "2018-03-31", currency="EUR.FOREX", cleaned=True)
    pd.testing.assert_frame_equal(prices.loc[fresh.index], fresh.loc[:, prices.columns], check_names=False,
                                  check_freq=False)  # a fresh download lacks the first day, as a download does
    assert popups.shown == [] and prices["AAPL.US"].pct_change().min() > -0.3
