"""Review: the price cache's re-based histories, null days and the progress told over its downloads."""
import numpy as np
import pandas as pd
import pytest
from addict import Dict

import pdatasource
from pdatasource import CachedDataSource

SERVED = pd.bdate_range("2017-01-02", periods=160, name="Date")


def day(i):
    return SERVED[i].strftime("%Y-%m-%d")


def walk(seed):
    return pd.Series(40 * np.exp(np.cumsum(np.random.default_rng(seed).normal(0, 0.01, len(SERVED)))),
                     index=SERVED)


def config():
    return Dict({"data": {"sigmaClipLow": 4.0, "sigmaClipHigh": 4.0}})


@pytest.fixture(autouse=True)
def new_process(monkeypatch):
    monkeypatch.setattr(pdatasource, "updateNeeded", True)


class Service:
    """Histories answered as a raw source answers (the first day asked left out), counting each
    finished symbol to the progress from one, every call recorded."""

    def __init__(self, histories):
        self.histories, self.calls = histories, []

    def get(self, stocks, startDate=None, endDate=None, progress=None, **keywords):
        self.calls.append((list(stocks), startDate, endDate))
        self.downloadFailures, self.answeredDays, series = {}, {}, {}
        for count, stock in enumerate(stocks, 1):
            rows = self.histories[stock].loc[startDate:endDate].iloc[1:]
            if rows.notna().any():
                series[stock], self.answeredDays[stock] = rows, rows.index
            if progress is not None:
                progress(count)
        return pd.concat(series, axis=1).rename_axis("Date") if series else pd.DataFrame()


class Meter:
    """The data provider's meter: the value shown is the count told plus what was added."""

    def __init__(self):
        self.added, self.maximum, self.shown = 0, None, []

    def __call__(self, curVal=None, maxValue=None, addValue=None):
        if maxValue is not None:
            self.maximum = maxValue
        if addValue is not None:
            self.added += addValue
        if curVal is not None:
            self.shown.append(curVal + self.added)
        return True


def table(symbols):
    return pd.DataFrame({"Symbol": symbols, "Security Name": symbols, "Currency": "USD.FOREX"}).set_index(
        "Symbol", drop=False)


def test_the_meter_never_goes_back_while_re_based_stocks_are_fetched_anew(tmp_path):
    names = ["A.US", "B.US", "C.US", "D.US"]
    base = {stock: walk(seed) for seed, stock in enumerate(names)} | {"USD.FOREX": pd.Series(1.0, SERVED)}
    service = Service({stock: prices.iloc[:100] for stock, prices in base.items()})
    path = str(tmp_path / "prices.cache")
    CachedDataSource(path, service, config()).get(table(names[:3]), day(10), day(99), currency="USD.FOREX")
    service.histories = {stock: prices.iloc[:120] for stock, prices in base.items()}
    for stock in ("A.US", "B.US"):  # both re-based by a split
        service.histories[stock] = service.histories[stock] / 2
    pdatasource.updateNeeded = True
    meter = Meter()
    CachedDataSource(path, service, config()).get(table(names), day(10), day(119), currency="USD.FOREX",
                                                  progress=meter)
    assert max(meter.shown) <= meter.maximum
    assert meter.shown == sorted(meter.shown), meter.shown  # shown: [1, 2, 3, 4, 5, 2, 3]


def test_a_new_stock_whose_first_answered_day_is_null_keeps_its_prices_and_asks_nothing_more(tmp_path):
    history = walk(4)
    history.iloc[11:13] = np.nan  # the first two days the answer holds (the day asked first is left out)
    service = Service({"A.US": history.iloc[:100]})
    path = str(tmp_path / "prices.cache")
    for _ in range(2):
        pdatasource.updateNeeded = True
        source = CachedDataSource(path, service, config())
        answer = source.doGet(["A.US"], day(10), day(99))
    assert "A.US" in answer.columns  # shown: not, the stock named without prices
    assert len(answer["A.US"].dropna()) == 87
    assert source.downloadFailures == {} and len(service.calls) == 1


def test_a_null_first_day_of_an_earlier_span_asks_nothing_more_at_the_next_start(tmp_path):
    history = walk(4)
    history.iloc[21:23] = np.nan  # the first two days the earlier span's answer holds
    service = Service({"A.US": history.iloc[:100]})
    path = str(tmp_path / "prices.cache")
    CachedDataSource(path, service, config()).doGet(["A.US"], day(40), day(99))
    for _ in range(2):
        pdatasource.updateNeeded = True
        source = CachedDataSource(path, service, config())
        source.doGet(["A.US"], day(20), day(99))
    assert source.downloadFailures == {}  # shown: named without prices at every start
    assert len(service.calls) == 2  # shown: 3, the earlier span asked for again at every start


def test_corrected_exchange_rates_leave_no_jump_in_the_converted_prices_at_the_seam(tmp_path):
    stocks = pd.DataFrame({"Symbol": ["A.US", "B.XETRA"], "Security Name": ["A", "B"],
                           "Currency": ["USD.FOREX", "EUR.FOREX"]}).set_index("Symbol", drop=False)
    base = {"A.US": walk(0), "B.XETRA": walk(1), "USD.FOREX": pd.Series(1.0, SERVED),
            "EUR.FOREX": pd.Series(0.9, SERVED)}
    service = Service({symbol: prices.iloc[:100] for symbol, prices in base.items()})
    path = str(tmp_path / "prices.cache")
    CachedDataSource(path, service, config()).get(stocks, day(10), day(99), currency="USD.FOREX")
    service.histories = {symbol: prices.iloc[:105] for symbol, prices in base.items()}
    service.histories["EUR.FOREX"] = service.histories["EUR.FOREX"] * 1.05  # the service's rates corrected
    pdatasource.updateNeeded = True
    source = CachedDataSource(path, service, config())
    later = source.get(stocks, day(10), day(104), currency="USD.FOREX", cleaned=True)
    fresh = CachedDataSource(rawProvider=service, config=config()).get(stocks, day(10), day(104),
                                                                       currency="USD.FOREX", cleaned=True)
    assert "EUR.FOREX" in source.downloadFailures or np.allclose(later, fresh), (
        later["B.XETRA"].pct_change().abs().max(), fresh["B.XETRA"].pct_change().abs().max())  # 6.9 % vs 2.7 %


def test_a_history_re_based_before_the_seam_is_fetched_anew_or_named(tmp_path):
    history = walk(5)
    # A 4:1 split on day 80 the service does not adjust the days before it for yet: a -75 % day.
    service = Service({"A.US": pd.concat([history.iloc[:80] * 4, history.iloc[80:100]])})
    path = str(tmp_path / "prices.cache")
    CachedDataSource(path, service, config()).doGet(["A.US"], day(10), day(99))
    service.histories["A.US"] = history.iloc[:110]  # three weeks later it has adjusted them
    pdatasource.updateNeeded = True
    source = CachedDataSource(path, service, config())
    later = source.doGet(["A.US"], day(10), day(109))["A.US"]
    fresh = CachedDataSource(rawProvider=service, config=config()).doGet(["A.US"], day(10), day(109))["A.US"]
    assert "A.US" in source.downloadFailures or np.allclose(later.loc[fresh.index], fresh), (
        later.pct_change().min())  # shown: -75 % on day 80, kept for good, nothing named


def test_a_null_last_day_of_a_past_end_date_asks_nothing_more(tmp_path):
    history = walk(4)
    history.iloc[99] = np.nan  # the end date's day, one the service will not price: it priced the days after
    service = Service({"A.US": history.iloc[:130]})
    path = str(tmp_path / "prices.cache")
    for _ in range(3):
        pdatasource.updateNeeded = True
        source = CachedDataSource(path, service, config())
        source.doGet(["A.US"], day(10), day(99))
    assert len(service.calls) == 1, service.calls  # shown: 3, and the stock named at every start


from hypothesis import given, settings, strategies as st  # noqa: E402


@settings(max_examples=30, deadline=None)
@given(first=st.integers(0, 85), length=st.integers(1, 5))
def test_a_short_null_stretch_anywhere_in_a_past_answer_asks_nothing_more(first, length):
    history = walk(6)
    nulls = SERVED[11 + first:11 + first + length]  # within the days answered for day 10 to day 99
    history[history.index.isin(nulls) & (history.index <= SERVED[99])] = np.nan
    service = Service({"A.US": history.iloc[:130]})  # the service priced the days after the end date
    source = CachedDataSource(rawProvider=service, config=config())
    for _ in range(2):
        source.doGet(["A.US"], day(10), day(99))
    assert len(service.calls) == 1 and source.downloadFailures == {}, (first, length, service.calls)
