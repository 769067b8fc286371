"""Review: the downloads of a request's spans, one after the other, against a service that stalls."""
import time

import pytest
from addict import Dict

import pdatasource
import yahoods2
from pdatasource import CachedDataSource

from marketdata_stub import real_prices


@pytest.fixture(autouse=True)
def new_process(monkeypatch):
    monkeypatch.setattr(pdatasource, "updateNeeded", True)


def test_a_stalled_service_costs_one_deadline_however_many_spans_the_symbols_miss(market_stub, tmp_path,
                                                                                  monkeypatch):
    raw = yahoods2.YahooDataSource("")
    config = Dict({"data": {"sigmaClipLow": 4.0, "sigmaClipHigh": 4.0}})
    path = str(tmp_path / "prices.cache")
    stocks = {"AAPL.US": "2017-03-31", "GE.US": "2017-04-28", "MA.US": "2017-05-31", "JPM.US": "2017-06-30"}
    for stock, end in stocks.items():  # each cached up to another day: a stock delisted, one failed, …
        market_stub.add_yahoo(stock.removesuffix(".US"), real_prices(stock.removesuffix(".US"), "2016-12-01",
                                                                     "2017-12-31"))
        pdatasource.updateNeeded = True
        CachedDataSource(path, raw, config).doGet([stock], "2017-01-01", end)
    monkeypatch.setattr(yahoods2, "requestDeadline", 0.5)
    market_stub.delay_ms = 3000  # the service answers nothing in time
    pdatasource.updateNeeded = True
    source = CachedDataSource(path, raw, config)
    began = time.monotonic()
    source.doGet(list(stocks), "2017-01-01", "2017-07-31")
    waited = time.monotonic() - began
    market_stub.delay_ms = 0
    raw.client.close()
    assert set(source.downloadFailures) == set(stocks)
    assert waited < 1.0, waited  # shown: about 2 s, a deadline for each of the four downloads in turn
