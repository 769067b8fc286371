"""Review: a Yahoo price that no float holds."""

import json

import pytest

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
