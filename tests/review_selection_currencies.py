"""Review: a selection file whose stocks carry no currency the conversion can take."""

import json

import pandas as pd
import pytest

import provider
from selection_support import (  # noqa: F401
    defaults,
    fakeSelection,
    loadMarket,
    mainWindow,
    meters,
    popups,
    stub,
    workspace,
)
from test_dataprov import makeProvider
from test_selection import launch, pump, stocks  # noqa: F401


@pytest.mark.parametrize("currency", [None, "", "Euro"])
def test_loading_a_file_whose_stock_has_no_usable_currency_tells_so(launch, popups, tmp_path, monkeypatch, currency):
    manager, window, config, tab = launch({"stocks": []})
    target = str(tmp_path / "received.stocks")
    monkeypatch.setattr(provider, "GetFileName", lambda *a, **k: target)
    with open(target, "w") as file:
        json.dump({"stocks": [{"Symbol": "AAPL", "Security Name": "Apple", "Currency": "USD.FOREX"},
                              {"Symbol": "SAP.DE", "Security Name": "SAP", "Currency": currency}]}, file)
    window = manager.handleEvent(window, "LoadSelection", pump(window))
    assert list(stocks().index) == ["AAPL", "SAP.DE"]
    # As a search row without a currency is told before it is added, so is a loaded stock.
    [(kind, message, _)] = popups.shown
    assert "SAP.DE" in message and "currency" in message


@pytest.mark.parametrize("currency", [None, "Euro.FOREX"])
def test_a_stock_without_a_currency_code_is_not_told_as_missing_prices_or_a_services_failed_rates(
    workspace, stub, popups, mainWindow, meters, fakeSelection, currency
):
    loadMarket(stub)
    stocks = pd.DataFrame([["AAPL.US", "Apple", "USD.FOREX"], ["SAP.XETRA", "SAP", currency],
                           ["XOM.US", "Exxon", "USD.FOREX"]],
                          columns=["Symbol", "Security Name", "Currency"]).set_index("Symbol", drop=False)
    popups.answers = ["No"]
    data, standIn = makeProvider(defaults(), stocks, fakeSelection)
    data.recompute()
    [(kind, message, _)] = popups.shown
    # SAP's own prices are there: no "only for part of the analysis period", no rates asked of the service
    # for a currency that is no code, and the user learns that the stock's currency is the cause.
    assert "part of the analysis period" not in message
    assert "could not be fetched from the market data service" not in message
    assert not [r for r in stub.requests if "Euro" in r.path]
    assert "SAP.XETRA" in message and "currency" in message
