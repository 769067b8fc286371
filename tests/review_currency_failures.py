"""Review: what the user is told when more than one answer of a download fails, currencies among them."""

import pandas as pd

from marketdata_stub import real_prices
from selection_support import FIRST, LAST
from selection_support import (  # noqa: F401
    defaults,
    fakeSelection,
    loadMarket,
    mainWindow,
    meters,
    popups,
    stockTable,
    stub,
    workspace,
)
from test_dataprov import assertNoPrices, makeProvider


def table(rows):
    return pd.DataFrame(rows, columns=["Symbol", "Security Name", "Currency"]).set_index("Symbol", drop=False)


def test_two_currencies_without_rates_are_both_told_with_their_stocks(
    workspace, stub, popups, mainWindow, meters, fakeSelection
):
    loadMarket(stub)
    stub.add_yahoo("BP.L", real_prices("XOM", FIRST, LAST), currency="GBp")  # pence, the pound's rates unknown
    del stub.yahoo_charts["EUR=X"]
    stocks = table([["AAPL.US", "Apple", "USD.FOREX"], ["SAP.XETRA", "SAP", "EUR.FOREX"], ["BP.L", "BP", "GBp.FOREX"]])
    data, standIn = makeProvider(defaults(), stocks, fakeSelection)
    data.recompute()
    [(kind, message, _)] = popups.shown
    assert kind == "PopupError" and standIn.removed == []
    # Both currencies failed, and the stocks of both cannot be converted: the user learns of both at once.
    assert "EUR" in message and "SAP.XETRA" in message
    assert "GBP" in message and "BP.L" in message
    assertNoPrices()


def test_a_currency_without_rates_beside_a_429_is_told_too(
    workspace, stub, popups, mainWindow, meters, fakeSelection
):
    loadMarket(stub)
    del stub.yahoo_charts["EUR=X"]
    stub.fix("/v8/finance/chart/XOM", 429, "Too Many Requests")
    data, standIn = makeProvider(defaults(), stockTable(["AAPL.US", "SAP.XETRA", "XOM.US"]), fakeSelection)
    data.recompute()
    [(kind, message, _)] = popups.shown
    assert kind == "PopupError" and "XOM.US" in message and standIn.removed == []
    assert "EUR" in message and "SAP.XETRA" in message  # the euro's failure is not left for a later attempt


def test_a_failed_request_for_a_currencys_rates_names_no_currency_as_a_stock(
    workspace, stub, popups, mainWindow, meters, fakeSelection
):
    loadMarket(stub)
    stub.fix("/v8/finance/chart/EUR=X", 429, "Too Many Requests")
    data, standIn = makeProvider(defaults(), stockTable(["AAPL.US", "SAP.XETRA", "XOM.US"]), fakeSelection)
    data.recompute()
    [(kind, message, _)] = popups.shown
    assert kind == "PopupError" and "HTTP 429" in message and standIn.removed == []
    # EUR.FOREX is no stock of the selection, which the user could remove; the euro's stock is SAP.XETRA.
    assert "could not be downloaded: EUR.FOREX" not in message
    assert "SAP.XETRA" in message
