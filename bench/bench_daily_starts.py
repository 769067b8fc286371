"""What the price cache asks of a service over a long run of daily starts, run inside the program's
interpreter:

    tools/with-display build/velmora-tests -p no:cacheprovider -q -s bench/bench_daily_starts.py

240 starts on successive trading days of 2017, each a new cache on the one file asking for the year up
to that day (the shipped base period), and again for the ten years up to it, against the loopback stub
of each service: 19 real stocks, one of which (SHLD) the service answers as delisted from the tenth start
on; at the sixtieth start a twentieth stock joins the selection. At the 150th start the service registers
late two re-basings: a 4:1 split of MA sixty trading days after its ex-date, a 1 % dividend of JPM
thirty-five trading days after.
Prints the requests and answered bytes of chosen starts, and their means per start, for
bench/README.md; the last start's answer is held against a fresh download's. A second run counts the
start after the base period grew from 365 to 730 days, against a fresh download of the 730."""
import os
import sys
from pathlib import Path

import pandas as pd
import pytest
from addict import Dict

import pdatasource
from pdatasource import CachedDataSource

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from marketdata_stub import YAHOO_UNKNOWN, MarketDataStub, real_prices  # noqa: E402

STOCKS = ["GOOG", "AAPL", "FB", "BABA", "AMZN", "GE", "AMD", "WMT", "BAC", "GM", "T", "UAA", "SHLD", "XOM",
          "RRC", "BBY", "MA", "PFE", "JPM"]
ADDED, DELISTED = "SBUX", "SHLD"
STARTS, DELISTED_FROM, ADDED_AT, REBASED_AT = 240, 10, 60, 150
SHOWN = [1, 2, 10, 11, 15, 30, 59, 60, 61, 90, 120, 149, 150, 151, 240]
LATE = {"MA": (60, 0.25), "JPM": (35, 0.99)}  # trading days late, factor on the days before the ex-date


@pytest.fixture(params=["yahoods2", "eodds"])
def service(request, monkeypatch):
    stub = MarketDataStub()
    monkeypatch.setenv("VELMORA_YAHOO_URL", stub.url)
    monkeypatch.setenv("VELMORA_EOD_URL", stub.url)
    answered = []
    answer = stub._answer
    stub._answer = lambda record: answered.append(answer(record)) or answered[-1]
    if request.param == "yahoods2":
        import yahoods2

        raw, add = yahoods2.YahooDataSource(""), stub.add_yahoo
        path = lambda symbol: f"/v8/finance/chart/{symbol}"
    else:
        import eodds

        raw, add = eodds.EodDataSource("key"), lambda symbol, rows: stub.add_eod(f"{symbol}.US", rows)
        path = lambda symbol: f"/api/eod/{symbol}.US"
    for symbol in STOCKS + [ADDED]:
        add(symbol, real_prices(symbol, "2006-01-01", "2017-12-31"))
    yield request.param, stub, raw, path, answered, add
    raw.client.close()
    stub.close()


@pytest.mark.parametrize("years", [1, 10])
def test_requests_and_bytes_per_daily_start(service, tmp_path, monkeypatch, years):
    name, stub, raw, path, answered, add = service
    days = [day for day, _ in real_prices("AAPL", "2017-01-03", "2017-12-31")][:STARTS]
    config = Dict({"data": {"sigmaClipLow": 4.0, "sigmaClipHigh": 4.0}})
    rows = []
    for start, day in enumerate(days, 1):
        if start == DELISTED_FROM:
            stub.fix(path(DELISTED), 404, YAHOO_UNKNOWN if name == "yahoods2" else "Ticker Not Found.")
        for symbol, (late, factor) in LATE.items() if start == REBASED_AT else ():
            ex = days[start - 1 - late]
            add(symbol, [(d, p * factor if d < ex else p) for d, p in real_prices(symbol, "2006-01-01", "2017-12-31")])
        symbols = [f"{symbol}.US" for symbol in STOCKS + ([ADDED] if start >= ADDED_AT else [])]
        first = (pd.Timestamp(day) - pd.DateOffset(years=years)).strftime("%Y-%m-%d")
        asked, bytes_before = len(stub.requests), sum(len(body) for _, body, _ in answered)
        monkeypatch.setattr(pdatasource, "updateNeeded", True)
        answer = CachedDataSource(str(tmp_path / "prices.cache"), raw, config).get(symbols, first, day, cleaned=True)
        rows.append((start, len(stub.requests) - asked, sum(len(body) for _, body, _ in answered) - bytes_before))
    total, asked = sum(size for _, _, size in rows), sum(count for _, count, _ in rows)
    print(f"\n{name}, {years} years: " + ", ".join(f"start {start}: {count} requests {size / 1e3:.1f} kB"
                                   for start, count, size in rows if start in SHOWN)
          + f"; all {STARTS} starts {total / 1e3:.0f} kB, per start {asked / STARTS:.1f} requests "
            f"{total / STARTS / 1e3:.1f} kB")
    fresh = CachedDataSource(str(tmp_path / "fresh.cache"), raw, config).get(symbols, first, day, cleaned=True)
    both = answer.notna() & fresh.reindex_like(answer).notna()
    print(f"{name}, {years} years: the last answer differs from a fresh download's by at most "
          f"{(answer[both] / fresh.reindex_like(answer)[both] - 1).abs().max().max():.2e}")
    # From the eleventh start on, every start costs what a healthy one does, the joining stock's and the
    # re-based ones' once.
    steady = [size for start, _, size in rows if start > DELISTED_FROM and start not in (ADDED_AT, REBASED_AT)]
    assert max(steady) < 2 * min(steady)


def test_requests_and_bytes_when_the_base_period_grows(service, tmp_path, monkeypatch):
    """A start after the base period grew from 365 to 730 days, against a fresh download of the 730."""
    name, stub, raw, path, answered, _ = service
    config = Dict({"data": {"sigmaClipLow": 4.0, "sigmaClipHigh": 4.0}})
    symbols = [f"{symbol}.US" for symbol in STOCKS]
    CachedDataSource(str(tmp_path / "prices.cache"), raw, config).get(symbols, "2016-12-01", "2017-11-30")
    for file in ["prices.cache", "fresh.cache"]:
        asked, bytes_before = len(stub.requests), sum(len(body) for _, body, _ in answered)
        monkeypatch.setattr(pdatasource, "updateNeeded", True)
        CachedDataSource(str(tmp_path / file), raw, config).get(symbols, "2015-12-02", "2017-12-01", cleaned=True)
        print(f"\n{name}, {file}: {len(stub.requests) - asked} requests "
              f"{(sum(len(body) for _, body, _ in answered) - bytes_before) / 1e3:.1f} kB")
