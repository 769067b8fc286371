"""Review: a price that no float holds, from either service."""

import json

import pytest

import eodds
import yahoods2


@pytest.fixture
def source(market_stub):
    source = yahoods2.YahooDataSource("")
    yield source
    source.client.close()


@pytest.mark.parametrize("literal", ["1e400", "-1e400", "Infinity", "NaN"])
def test_a_price_beyond_any_float_is_a_gap(market_stub, source, literal):
    body = {"chart": {"result": [{
        "meta": {"currency": "USD", "exchangeTimezoneName": "America/New_York", "gmtoffset": -18000},
        "timestamp": [1483453800, 1483540200, 1483626600, 1483713000],
        "indicators": {"quote": [{"close": [1.0, 2.0, "ODD", 4.0]}],
                       "adjclose": [{"adjclose": [1.0, 2.0, "ODD", 4.0]}]}}], "error": None}}
    market_stub.fix("/v8/finance/chart/X", 200, json.dumps(body).replace('"ODD"', literal).encode(),
                    "application/json")
    table = source.get(["X"], "2017-01-01", "2017-01-31")
    # As an integer of 400 digits is, the same number written 1e400 is no price but a gap.
    values = table["X"].tolist()
    assert len(values) == 3 and values[0] == 2.0 and values[2] == 4.0
    assert values[1] != values[1]  # NaN


def test_an_eod_price_beyond_any_float_is_a_gap(market_stub):
    source = eodds.EodDataSource("key")
    rows = ["2017-01-03,1,1,1,1,1,1", "2017-01-04,2,2,2,2,2,1", "2017-01-05,1e400,1,1,1e400,1e400,1",
            "2017-01-06,4,4,4,4,4,1"]
    market_stub.fix("/api/eod/X.US", 200, "Date,Open,High,Low,Close,Adjusted_close,Volume\n" + "\n".join(rows) + "\n",
                    "text/csv")
    values = source.get(["X.US"], "2017-01-01", "2017-01-31")["X.US"].tolist()
    assert len(values) == 3 and values[0] == 2.0 and values[2] == 4.0
    assert values[1] != values[1]  # NaN, not infinity
