"""Review: the data provider's download over a cache whose histories the service changed."""
import progress

from marketdata_stub import real_prices
from selection_support import (  # noqa: F401
    FIRST,
    LAST,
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
from test_dataprov import makeProvider


def test_a_stock_whose_first_answered_days_are_null_is_not_offered_for_removal(
    workspace, stub, popups, mainWindow, meters, fakeSelection
):
    loadMarket(stub)
    nulls = ("2017-04-03", "2017-04-04")  # the first days answered after the first asked, 2017-03-31
    stub.add_yahoo("AAPL", [(day, None if day in nulls else price) for day, price in real_prices("AAPL", FIRST, LAST)])
    stocks = stockTable(["AAPL.US", "XOM.US"])
    data, standIn = makeProvider(defaults(), stocks, fakeSelection)
    data.recompute()
    assert popups.shown == [], popups.shown[0][1]  # shown: "Missing price data for: AAPL.US …"


def test_the_meter_counts_on_while_a_re_based_history_is_fetched_anew(
    workspace, stub, popups, mainWindow, meters, fakeSelection, monkeypatch
):
    loadMarket(stub)
    stocks = stockTable(["AAPL.US", "MSFT.US", "XOM.US"])
    config = defaults(endDate="2018-01-31")
    makeProvider(config, stocks, fakeSelection)[0].recompute()
    for column, symbol in (("AAPL", "AAPL"), ("MA", "MSFT")):  # both split 4:1
        stub.add_yahoo(symbol, [(day, price / 4) for day, price in real_prices(column, FIRST, LAST)])
    shown = []
    monkeypatch.setattr(progress, "OneLineProgressMeter",
                        lambda *args, **kwargs: shown.append((kwargs["current_value"], kwargs["max_value"])) or True)
    config.data.endDate = "2018-03-31"
    makeProvider(config, stocks, fakeSelection)[0].recompute()
    values = [value for value, _ in shown]
    assert values == sorted(values) and all(value <= maximum for value, maximum in shown), shown  # shown: …4, 4, 2, 3, 3
