"""The share-count optimiser, its estimators and the differential-evolution methods, on real prices."""
import math
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import scipy.optimize
from hypothesis import given, settings, strategies as st

import deopt
from deopt_reference import ReferenceOptimizer, sharpeObjective, volatilityObjective
from ledoit_wolf import shrinkage
from methods_support import makeOwner, stockPrices, syntheticPrices

FIVE = ["AAPL", "AMZN", "BAC", "JPM", "XOM"]
TEN = ["AAPL", "AMZN", "BAC", "GE", "JPM", "MA", "PFE", "SBUX", "WMT", "XOM"]


def flatPrices(*lastPrices):
    return pd.DataFrame([list(lastPrices)] * 3, columns=[f"S{i}" for i in range(len(lastPrices))])


def test_kernels_agree_for_vectors_and_populations():
    prices = stockPrices(FIVE, years=1)
    optimizer = deopt.Optimizer(10000, prices, 0.05, 0.3)
    reference = ReferenceOptimizer(10000, prices, 0.05, 0.3)
    population = np.random.default_rng(3).integers(0, 30, size=(10, 7)).astype(float)
    population[5:] = population[5:] > 10
    cov = prices.pct_change().dropna().cov().values * 252

    np.testing.assert_allclose(optimizer.RealCount(population), reference.RealCount(population), rtol=0)
    np.testing.assert_allclose(optimizer.Weights(population), reference.Weights(population), rtol=0)
    spent = optimizer.CapitalConstraint(population)
    np.testing.assert_allclose(spent, reference.CapitalConstraint(population), rtol=1e-14)
    assert spent.shape == (1, 7)
    weights = optimizer.Weights(population)
    forms = deopt.Optimizer.QuadForm(weights, cov)
    np.testing.assert_allclose(forms, reference.QuadForm(weights, cov), rtol=1e-13)
    for member in range(7):
        x = population[:, member]
        np.testing.assert_array_equal(optimizer.Weights(x), weights[member])
        assert optimizer.CapitalConstraint(x) == pytest.approx(spent[0, member], rel=1e-14)
        assert deopt.Optimizer.QuadForm(weights[member], cov) == pytest.approx(forms[member], rel=1e-13)

    optimizer.objectiveFunc = lambda w: w.sum(axis=-1)
    optimizer.valid = False
    assert optimizer.Objective(np.zeros((10, 0))).shape == (0,) and not optimizer.valid
    np.testing.assert_allclose(optimizer.Objective(population), weights.sum(axis=1))
    assert optimizer.valid
    flags = population[:, 0].copy()
    flags[5:] = 0
    assert optimizer.CapitalConstraint(flags) == 0 and not optimizer.Weights(flags).any()
    # A candidate that buys nothing scores 0 / 0; it ranks behind every allocation, alone or in a population.
    optimizer.objectiveFunc = lambda w: w.sum(axis=-1) / w.sum(axis=-1)
    assert optimizer.Objective(flags) == math.inf
    empty = population.copy()
    empty[5:, 2] = 0
    assert optimizer.Objective(empty).tolist() == [1.0] * 2 + [math.inf] + [1.0] * 4
    with pytest.raises(ValueError):
        optimizer.RealCount(np.zeros(7))


def test_bounds_constraint_and_an_unreachable_capital(monkeypatch):
    calls = []

    def fakeSearch(func, **arguments):
        calls.append(arguments)
        return scipy.optimize.OptimizeResult(x=np.array(fakeSearch.best, dtype=float))

    monkeypatch.setattr(scipy.optimize, "differential_evolution", fakeSearch)
    progress = []
    optimizer = deopt.Optimizer(10000, flatPrices(333, 20, 50), 0.05, 0.5,
                                progress=lambda *a, **k: progress.append((a, k)) or True)
    fakeSearch.best = [15, 250, 7, 1, 1, 0]
    table, w = optimizer.optimize(lambda w: 0)
    assert progress[0] == ((0, 10), {})
    arguments = calls[-1]
    # A held stock takes at least its minimum weight, in whole shares rounded up: 500 / 333 is 1.5 shares.
    assert arguments["bounds"] == [(2, 15), (25, 250), (10, 100)] + [(0, 1)] * 3
    assert arguments["integrality"] == [True] * 6
    constraint = arguments["constraints"][0]
    assert (constraint.lb, constraint.ub) == (pytest.approx(9567), 10000)
    assert list(table["Symbol"]) == ["S0", "S1"] and table["Shares"].tolist() == [15, 250]
    assert table["Value"].tolist() == [4995, 5000] and w.tolist() == pytest.approx([0.4995, 0.5, 0])
    # Where rounding up would pass the maximum, the minimum takes the most shares the maximum allows.
    deopt.Optimizer(10000, flatPrices(333, 20, 50), 0.04, 0.05).optimize(lambda w: 0)
    assert calls[-1]["bounds"][:3] == [(1, 1), (20, 25), (8, 10)]
    # These counts spend 3998 of 10000, far below the capital: a best member that breaks
    # the constraint is no recommendation.
    fakeSearch.best = [6, 100, 0, 1, 1, 0]
    with pytest.raises(ValueError, match="capital"):
        optimizer.optimize(lambda w: 0)
    stricter = deopt.Optimizer(10000, flatPrices(10, 20, 50), 0.05, 0.5)
    fakeSearch.best = [0, 0, 0, 0, 0, 0]
    with pytest.raises(ValueError):
        stricter.optimize(lambda w: 0)
    assert calls[-1]["constraints"][0].lb == pytest.approx(9850)

    fractional = deopt.Optimizer(10000, flatPrices(333, 20, 50), 0.05, 0.5, fractional="YES")
    fakeSearch.best = [6.006, 250, 80, 1, 1, 1]
    with pytest.raises(ValueError):
        fractional.optimize(lambda w: 0)
    fakeSearch.best = [6.006, 250, 58.0, 1, 1, 1]
    table, w = fractional.optimize(lambda w: 0)
    low, high = calls[-1]["bounds"][0]
    assert low == pytest.approx(1.5015015) and high == pytest.approx(15.015015)
    assert calls[-1]["integrality"] == [False] * 3 + [True] * 3
    assert table["Shares"].dtype == float and table["Value"].sum() <= 10000
    # Polished fractional counts may overshoot the capital by a rounding error, up to a millionth of it.
    fakeSearch.best = [(2100 + 0.009) / 333, 250, 58.0, 1, 1, 1]
    assert fractional.optimize(lambda w: 0)[0]["Value"].sum() == pytest.approx(10000.009)
    fakeSearch.best[0] = (2100 + 0.011) / 333
    with pytest.raises(ValueError, match="capital"):
        fractional.optimize(lambda w: 0)


def test_callback_reports_progress_and_stops_by_the_rule():
    reports = []
    answer = [True]
    def progress(cur, maxValue=None):
        reports.append((cur, maxValue))
        return answer[0]

    optimizer = deopt.Optimizer(10000, flatPrices(10, 20), 0.05, 0.5, minDelta=0.1, progress=progress)
    optimizer.history, optimizer.valid = [], False
    assert optimizer.Callback(np.zeros(4), 0.5) is None and np.isnan(optimizer.history[0])
    assert reports == [(1, 10)]

    values = iter([-1.00, -1.01, -1.02, -1.025, -1.03])
    optimizer.objectiveFunc = lambda w: next(values)
    optimizer.history, optimizer.valid = [], True
    for generation in range(4):
        assert optimizer.Callback(np.zeros(4)) is None
    assert optimizer.Callback(np.zeros(4), convergence=1) is True
    assert reports[-2:] == [(5, 10), (None, 5)]
    optimizer.minDelta = 0.01
    optimizer.history = [-1.00, -1.01, -1.02, -1.025]
    optimizer.objectiveFunc = lambda w: -1.03
    assert optimizer.Callback(np.zeros(4)) is None

    # A large spread raises the limit above minDelta.
    optimizer.history = [0.0, -1.0, -1.05, -1.06]
    optimizer.objectiveFunc = lambda w: -1.07
    assert optimizer.Callback(np.zeros(4)) is True
    # Not a number three generations back never stops.
    optimizer.history = [0.0, math.nan, -1.05, -1.06]
    assert optimizer.Callback(np.zeros(4)) is None

    optimizer.history = [-1.0] * 7
    reports.clear()
    answer[0] = False
    assert optimizer.Callback(np.zeros(4)) is True and len(optimizer.history) == 7
    assert reports == [(8, 11)]


def runBoth(prices, method, **allocation):
    """The method's search and the plain-numpy search from the same random state and starting member."""
    owner = makeOwner(prices, **allocation)
    np.random.seed(11)
    table, performance = method.computeRecommendation(owner)
    reference = ReferenceOptimizer(owner.config.allocation.capital, prices, owner.minWeight, owner.maxWeight,
                                   minDelta=method.minDelta, fractional=owner.fractional)
    objective = (sharpeObjective(method.expectedReturns, method.cov, method.riskFree)
                 if isinstance(method, deopt.MaxSharpe2) else volatilityObjective(method.cov))
    np.random.seed(11)
    expected, w, result = reference.optimize(objective, x0=method.optimizer.startingMember)
    return owner, table, performance, expected, w, reference


@pytest.mark.parametrize("fractional", ["NO", "YES"])
def test_max_sharpe_search_matches_the_plain_search(fractional):
    prices = stockPrices(FIVE, years=2)
    method = deopt.MaxSharpe2()
    owner, table, performance, expected, w, reference = runBoth(prices, method, fractional=fractional,
                                                                 capital=20000)
    pd.testing.assert_frame_equal(table, expected)
    np.testing.assert_allclose(method.optimizer.history, reference.history, rtol=1e-12)
    assert performance["Value"].iloc[3] == pytest.approx(w.sum() * 20000)
    assert 0.99 * 20000 - 2 * np.median(prices.iloc[-1]) <= table["Value"].sum() <= 20000 * (1 + 1e-9)
    checkWithinLimits(table, 20000, 0.05, 0.3, fractional)
    if fractional == "NO":
        assert table["Shares"].dtype == np.int64
    # One report per generation after the opening one, then the early stop's total.
    generations = len(method.optimizer.history)
    progress = owner.progress
    assert progress[0] == (0, 10, None) and progress[1] == (1, 10, None)
    assert (generations, max(10, generations + 3), None) in progress


def test_min_volatility_search_and_cancel():
    prices = stockPrices(FIVE, years=2)
    method = deopt.MinVolatility2()
    owner, table, performance, expected, w, reference = runBoth(prices, method, riskMethod="ledoit_wolf",
                                                                 returnMethod="capm_return")
    pd.testing.assert_frame_equal(table, expected)
    returns = prices.pct_change().dropna().to_numpy(copy=True)
    np.testing.assert_allclose(method.cov, shrinkage(returns)[0] * 252, rtol=1e-13)
    assert list(performance["Name"]) == ["Return", "Volatility", "Sharpe", "Sum"]
    assert performance["Value"].iloc[1] == pytest.approx(100 * math.sqrt(w @ method.cov @ w))

    class Cancelling(type(owner)):
        def update(self, curVal, maxValue=None, addValue=None):
            super().update(curVal, maxValue, addValue)
            return curVal is None or curVal < 3

    cancelled = Cancelling(prices, owner.config)
    method = deopt.MinVolatility2()
    table, performance = method.computeRecommendation(cancelled)
    assert len(method.optimizer.history) == 2 and cancelled.progress[-1] == (3, 10, None)
    assert table["Value"].sum() <= 10000


def checkWithinLimits(table, capital, minWeight, maxWeight, fractional="NO", latest=None):
    """No stock above the maximum weight; every held stock at the minimum at least, where whole shares that reach
    it stay within the maximum; with `latest`, no cash left that a share within the limits could take (of a stock
    not held, the shares that reach its minimum or its most within the maximum)."""
    assert (table["Value"] <= capital * maxWeight * (1 + 1e-9)).all()
    held, cash = dict(zip(table["Symbol"], table["Value"])), capital - table["Value"].sum()
    for label, price in ({} if latest is None else latest).items():
        most = math.floor(capital * maxWeight / price * (1 + 1e-12))
        more = 1 if label in held else max(1, min(math.ceil(capital * minWeight / price - 1e-9), most))
        assert held.get(label, 0) + more * price > capital * maxWeight * (1 + 1e-9) or more * price > cash + 1e-6
    reachable = np.ceil(capital * minWeight / table["Price"] - 1e-9) * table["Price"] <= capital * maxWeight
    if fractional != "NO":
        reachable[:] = True
    assert (table.loc[reachable, "Value"] >= capital * minWeight * (1 - 1e-9)).all()


def test_limits_that_no_allocation_meets_are_refused_before_the_search(monkeypatch):
    # Two stocks of at most 30 % each can never take the capital; nor can ten of at most 5 %, whatever it is; nor
    # ten of at most 10 % in whole shares of 10,000, which leave cash under every maximum (AMZN takes none).
    # Where a stock's one share costs more than the capital times the maximum (AMZN in 2017), it is named.
    cases = [(stockPrices(["AAPL", "XOM"], years=1), {}, "weight limits of 5.00 % to 30.00 % per stock"),
             (stockPrices(TEN, 3, "2016-12-31"), {"minWeight": 0, "maxWeight": 5}, "limits of 0.00 % to 5.00 %"),
             (stockPrices(TEN, 1, "2017-12-31"), {"minWeight": 0, "maxWeight": 10},
              "0.00 % to 10.00 % per stock .* since one share of AMZN costs more than 1000,"),
             (stockPrices(TEN), {"minWeight": 0, "maxWeight": 8, "fractional": "YES", "capital": 1000},
              "0.00 % to 8.00 % per stock invests a capital of 1000;"),
             (stockPrices(TEN, 1), {"minWeight": 0, "capital": 30}, "A capital of 30 buys no whole share .* of 30.00"),
             (stockPrices(FIVE, years=1), {"minWeight": 40}, "minimum weight of 40.00 % per stock is above the")]
    # Every stock at 100 and 1 % to 10 %: the search took 19.72 as invested, where the other methods name the stocks
    # of which one share costs more than 10.
    latest = stockPrices(None, 1).iloc[-1]
    cases.append((stockPrices(None, 1), {"capital": 100, "minWeight": 1, "maxWeight": 10},
                  "stay idle, since one share of " + ", ".join(latest.index[latest > 10]) + " costs more than 10,"))
    for cls in (deopt.MaxSharpe2, deopt.MinVolatility2):
        for prices, limits, message in cases:
            method = cls()
            with pytest.raises(ValueError, match=message):
                method.computeRecommendation(makeOwner(prices, **limits))
            assert not hasattr(method, "optimizer")
    # Five stocks of at most 20 % of 1,000 take a share each: the money left, more than a share, is told beside them.
    method = deopt.MinVolatility2()
    table = method.computeRecommendation(makeOwner(syntheticPrices(list("ABCDE")) * 150 / syntheticPrices(list(
        "ABCDE")).iloc[-1], capital=1000, minWeight=0, maxWeight=20))[0]
    assert f"{100 - table['Value'].sum() / 10:.2f} % of it stays idle" in method.notice()
    # Ten stocks at 600, at most 10 % of 10,000: one share each is the most whole shares can take, 40 % stays idle.
    method, ten = deopt.MinVolatility2(), syntheticPrices(list("ABCDEFGHIJ"))
    table = method.computeRecommendation(makeOwner(ten * 600 / ten.iloc[-1], capital=10000, maxWeight=10))[0]
    assert table["Value"].sum() == pytest.approx(10 * (1000 // 600) * 600)
    assert "60.00 % of the capital: 40.00 % of it stays idle (4000)" in method.notice()
    # In German, in the form's numbers.
    from fields_support import processLocale

    german = __import__("gettext").translation("velmora", str(Path(__file__).parent.parent / "locale"), ["de"])
    monkeypatch.setattr("builtins._", german.gettext, raising=False)
    refusal = r"von 0,00 % bis 10,00 % je Aktie .* AMZN .*1\.000,"
    with processLocale("de_DE.UTF-8"), pytest.raises(ValueError, match=refusal):
        deopt.MaxSharpe2().computeRecommendation(makeOwner(cases[2][0], minWeight=0, maxWeight=10))

    # Whole shares that can invest the capital within the limits are searched for: three stocks of at most
    # 33.33 %, ten of at most 9.95 % of 100,000, ten of 9 % to 11 % of 10,000 (each held one at its minimum).
    class Searched(Exception):
        pass

    def searching(*arguments, **named):
        raise Searched()

    monkeypatch.setattr(scipy.optimize, "differential_evolution", searching)
    for prices, limits in ((stockPrices(["AAPL", "JPM", "XOM"]), {"minWeight": 0, "maxWeight": 33.33}),
                           (stockPrices(TEN, 3, "2016-12-31"), {"minWeight": 0, "maxWeight": 9.95, "capital": 100000}),
                           (stockPrices(TEN, 3, "2016-12-31"), {"minWeight": 9, "maxWeight": 11})):
        with pytest.raises(Searched):
            deopt.MinVolatility2().computeRecommendation(makeOwner(prices, **limits))


@pytest.mark.parametrize("cls, minWeight, maxWeight, capital, end", [
    (deopt.MinVolatility2, 10, 25, 2000, "2016-12-31"), (deopt.MaxSharpe2, 5, 15, 3000, "2016-12-31"),
    # The search took 919 of 1,000 as invested, 99 % less twice the median price: the cash left is spent.
    (deopt.MinVolatility2, 0, 30, 1000, "2018-04-11"), (deopt.MaxSharpe2, 0, 100, 10000, "2018-04-11"),
    (deopt.MinVolatility2, 0, 10, 10000, 990)])  # 990 a share: 9,900 fits where the search took 7,920
def test_small_capitals_keep_each_stock_within_its_limits(cls, minWeight, maxWeight, capital, end):
    prices = stockPrices(TEN, 3) / stockPrices(TEN, 3).iloc[-1] * end if end == 990 else stockPrices(TEN, 3, end)
    owner, table, performance, expected, w, reference = runBoth(prices, cls(), minWeight=minWeight,
                                                                 maxWeight=maxWeight, capital=capital)
    pd.testing.assert_frame_equal(table, expected)
    checkWithinLimits(table, capital, minWeight / 100, maxWeight / 100, latest=prices.iloc[-1])
    assert performance["Value"].iloc[3] == pytest.approx(table["Value"].sum())
    assert len(table) >= 1 and math.isfinite(performance["Value"].iloc[2])


class TwoStocks(deopt.MaxSharpe2):
    def prepare(self):
        self.expectedReturns = pd.Series([0.10, 0.20], index=["A", "B"])
        self.cov = np.diag([0.04, 0.09])
        self.riskFree = 0.02


class TwoStocksVolatility(deopt.MinVolatility2):
    prepare = TwoStocks.prepare


def test_objectives_and_performance_of_two_stocks(monkeypatch):
    made = []

    class FakeOptimizer(deopt.Optimizer):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

        def optimize(self, objective):
            self.history = [-0.5, -0.6, math.nan]
            return pd.DataFrame(), np.array([0.5, 0.5])

    monkeypatch.setattr(deopt, "Optimizer", FakeOptimizer)
    owner = makeOwner(flatPrices(10, 20).rename(columns={"S0": "A", "S1": "B"}), maxWeight=60)
    sharpe = TwoStocks()
    table, performance = sharpe.computeRecommendation(owner)
    assert performance["Value"].tolist() == pytest.approx([15.0, 18.027756, 72.111026, 10000])
    assert made[0][1]["minDelta"] == 0.1 and made[0][1]["defaultValue"] == 0
    assert made[0][1]["progress"] == owner.update and made[0][0][2:] == (0.05, 0.6)

    both = np.array([[0.5, 0.5], [0.25, 0.25]])
    assert sharpe.Objective(np.array([0.5, 0.5])) == pytest.approx(-0.7211102)
    np.testing.assert_allclose(sharpe.Objective(both), [-0.7211102, -0.3050851], rtol=1e-6)
    assert sharpe.Objective(both[1], objective=False) == pytest.approx(0.6101702)
    np.testing.assert_allclose(sharpe.adaptHistory(np.array([-0.5, -0.6, np.nan])), [50, 60, np.nan])

    volatility = TwoStocksVolatility()
    volatility.computeRecommendation(owner)
    assert made[1][1]["minDelta"] == 0.01 and made[1][1]["defaultValue"] == 1
    np.testing.assert_allclose(volatility.Objective(both), [0.1802776, 0.1802776], rtol=1e-6)
    assert volatility.Objective(both[1], False) == pytest.approx(0.0901388)
    # A labelled risk matrix replaced on the object is seen by the next evaluation.
    volatility.cov = pd.DataFrame(np.diag([0.09, 0.04]))
    assert volatility.Objective(np.array([0.5, 0.0])) == pytest.approx(0.3 * 0.5 / 0.5)
    volatility.cov = pd.DataFrame(np.diag([0.16, 0.04]))
    assert volatility.Objective(np.array([0.5, 0.0])) == pytest.approx(0.4)

    ax, second = sharpe.plotAnalysis(figsize=None)
    assert second is None and ax.get_title() == "Sharpe" and ax.get_xlabel() == "Iteration"
    np.testing.assert_allclose(ax.lines[0].get_ydata(), [50, 60, np.nan])
    ticks = [tick for tick in ax.get_xticks() if ax.get_xlim()[0] <= tick <= ax.get_xlim()[1]]
    assert ticks and all(float(tick).is_integer() for tick in ticks)  # whole generations
    volatility.optimizer.history = []
    ax, _ = volatility.plotAnalysis(pdf=object())
    assert ax.get_title() == volatility.riskObjective == volatility.name == "Volatility"
    assert len(ax.lines[0].get_ydata()) == 0

    semi = TwoStocksVolatility()
    owner.config.allocation.riskMethod = "semicovariance"
    semi.computeRecommendation(owner)
    assert semi.riskObjective == "Downside Volatility"

    owner.config.allocation.returnMethod = "other"
    with pytest.raises(AttributeError):
        deopt.MinVolatility2().computeRecommendation(owner)
    with pytest.raises(AttributeError, match="Objective"):
        deopt.DifferentialEvolutionMethod().computeRecommendation(owner)
    assert deopt.DifferentialEvolutionMethod.name == "Differential Evolution"


def test_estimators_agree_with_the_portfolio_library():
    from pypfopt import expected_returns, risk_models

    prices = stockPrices(FIVE, years=3)
    method = deopt.DifferentialEvolutionMethod()
    pd.testing.assert_series_equal(method.computeEwmaReturns(prices, 252, 500),
                                   expected_returns.ema_historical_return(prices, span=500, frequency=252),
                                   check_names=False)
    pd.testing.assert_series_equal(method.computeCapmReturn(prices, frequency=252, riskFree=0.02),
                                   expected_returns.capm_return(prices, risk_free_rate=0.02, frequency=252),
                                   check_names=False)
    pd.testing.assert_frame_equal(method.computeExpCov(prices, frequency=252, span=180),
                                  risk_models.exp_cov(prices, span=180, frequency=252))
    np.testing.assert_allclose(method.computeSemiCov(prices, frequency=252, riskFree=0.02),
                               risk_models.semicovariance(prices, benchmark=0.02 / 252, frequency=252).values,
                               rtol=1e-10)

    # A stock that loses the same every day carries downside risk; one that never falls
    # short carries none.
    days = pd.date_range("2020-01-01", periods=6)
    steady = pd.DataFrame({"down": 100 * 0.99 ** np.arange(6), "up": 100 * 1.01 ** np.arange(6)}, index=days)
    semi = method.computeSemiCov(steady)
    assert semi[0, 0] == pytest.approx(0.01**2 * 252) and semi[1, 1] == 0 and semi[0, 1] == 0

    # n prices span n - 1 periods: doubling over 253 prices is one year at 252 days.
    owner = makeOwner(pd.DataFrame({"A": np.linspace(50, 100, 253), "B": np.linspace(80, 100, 253)}),
                      maxWeight=60)
    calls = []
    method = deopt.MinVolatility2()

    def capture():
        calls.append(method.expectedReturns)
        raise LookupError("captured")

    method.prepare = capture
    with pytest.raises(LookupError):
        method.computeRecommendation(owner)
    assert calls[0]["A"] == pytest.approx(1.0) and calls[0]["B"] == pytest.approx(0.25)


@pytest.mark.parametrize("riskMethod", ["sample_cov", "exp_cov", "ledoit_wolf", "oracle_approximating",
                                        "ledoit_wolf_single_factor"])
def test_risk_and_return_choices(monkeypatch, riskMethod):
    from pypfopt import risk_models

    class EvenOptimizer(deopt.Optimizer):
        def optimize(self, objective):
            w = np.full(self.stockCount, 1 / self.stockCount)
            self.score = objective(w)
            return pd.DataFrame(), w

    monkeypatch.setattr(deopt, "Optimizer", EvenOptimizer)
    prices = stockPrices(FIVE, years=2)
    owner = makeOwner(prices, riskMethod=riskMethod, returnMethod="ema_historical_return")
    method = deopt.MaxSharpe2()
    table, performance = method.computeRecommendation(owner)
    returns = prices.pct_change().dropna()
    expected = {
        "sample_cov": lambda: returns.cov().values * 252,
        "exp_cov": lambda: method.computeExpCov(prices, frequency=252, span=180),
        "ledoit_wolf": lambda: shrinkage(returns.to_numpy(copy=True))[0] * 252,
    }.get(riskMethod, lambda: risk_models.risk_matrix(prices, method=riskMethod))()
    np.testing.assert_allclose(np.asarray(method.cov), np.asarray(expected), rtol=1e-12)
    pd.testing.assert_series_equal(method.expectedReturns, method.computeEwmaReturns(prices, 252, 500))
    w = np.full(5, 0.2)
    sharpe = (w @ method.expectedReturns - 0.01) / math.sqrt(w @ np.asarray(expected) @ w)
    assert method.optimizer.score == pytest.approx(-sharpe)
    assert performance["Value"].tolist() == pytest.approx([100 * w @ method.expectedReturns,
                                                           100 * math.sqrt(w @ np.asarray(expected) @ w),
                                                           100 * sharpe, 10000])
    assert method.riskObjective == "Volatility" and prices.equals(owner.prices)


def test_module_loads_without_the_optimisation_libraries(tmp_path):
    """In a fresh program: loading the module imports no optimisation library or SciPy, and the class
    texts keep the language installed when it was loaded."""
    import subprocess
    import sys
    from pathlib import Path

    locale = Path(__file__).resolve().parent.parent / "locale"
    probe = tmp_path / "test_probe.py"
    probe.write_text(
        "import gettext, sys\n"
        f"gettext.translation('velmora', localedir={str(locale)!r}, languages=['de']).install()\n"
        "def test_probe():\n"
        "    import deopt, ledoit_wolf\n"
        "    loaded = {'pypfopt', 'cvxpy', 'sklearn', 'seaborn', 'riskfolio', 'scipy'} & set(sys.modules)\n"
        "    assert not loaded\n"
        "    gettext.NullTranslations().install()\n"
        "    assert deopt.MaxSharpe2.results == ['Rendite', 'Volatilität', 'Sharpe']\n"
        "    assert deopt.DifferentialEvolutionMethod.name == 'Differentielle Evolution'\n")
    run = subprocess.run([sys.executable, "-p", "no:cacheprovider", "-q", str(probe)], cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_limits_an_allocation_meets_are_met_by_the_search_from_every_seed(monkeypatch):
    # Ten stocks of at most 9.95 % of 100,000 must nearly all be held near their maximum: a search from random
    # members alone sometimes ended without any member within the capital.
    prices = stockPrices(TEN, 3, "2016-12-31")
    for seed in range(6):
        np.random.seed(seed)
        table, performance = deopt.MinVolatility2().computeRecommendation(
            makeOwner(prices, minWeight=0, maxWeight=9.95, capital=100000))
        checkWithinLimits(table, 100000, 0, 0.0995)
        assert len(table) == 10 and table["Value"].sum() <= 100000
    # The member the search starts from lies within the bounds and the capital, whole shares or fractional, at
    # the shipped limits and at the edges: a lone stock may take all, every stock held at its minimum.
    starts = []
    monkeypatch.setattr(scipy.optimize, "differential_evolution",
                        lambda *arguments, x0=None, **named: starts.append(x0) or scipy.optimize.OptimizeResult(x=x0))
    latest = prices.iloc[-1].to_numpy()
    for minWeight, maxWeight, capital, fractional in ((0, 30, 10000, "NO"), (0, 9.95, 100000, "YES"),
                                                      (9, 11, 10000, "NO"), (0, 100, 2000, "NO"),
                                                      (10, 10, 10000, "YES")):
        optimizer = deopt.Optimizer(capital, prices, minWeight / 100, maxWeight / 100, fractional=fractional)
        table, w = optimizer.optimize(lambda w: 0.0)
        member = starts[-1]
        counts, held = member[:10], member[10:]
        assert set(held) <= {0.0, 1.0} and held.any()
        assert table["Value"].sum() <= capital * (1 + 1e-12)
        money = counts * held * latest
        assert (money <= capital * maxWeight / 100 * (1 + 1e-12)).all()
        if fractional == "NO":
            assert (counts == np.round(counts)).all()
        checkWithinLimits(table, capital, minWeight / 100, maxWeight / 100, fractional)


def wholeShareAllocationExists(latest, capital, minWeight, maxWeight):
    """Whether some whole share counts within the limits (a held stock between its minimum, rounded up to a
    share, and its maximum, rounded down) spend between the least the search takes and the capital: every sum
    of whole prices that can be spent, stock by stock."""
    latest = np.asarray(latest, dtype=int)
    upper = np.floor(capital * maxWeight / latest).astype(int)
    lower = np.minimum(np.ceil(capital * minWeight / latest - 1e-9), upper).astype(int)
    reachable = np.zeros(capital + 1, bool)
    reachable[0] = True
    for least, most, price in zip(lower, upper, latest):
        before = reachable.copy()
        for count in range(max(least, 1), min(most, capital // price) + 1):
            reachable[count * price:] |= before[:capital + 1 - count * price]
    return bool(reachable[math.ceil(0.99 * capital - 2 * np.median(latest)):].any())


@settings(max_examples=20, deadline=None)
@given(cheap=st.lists(st.integers(5, 120), min_size=1, max_size=5), capital=st.sampled_from([5000, 10000, 20000]),
       above=st.sampled_from([0.0, 0.005, 0.02]), dear=st.floats(0.02, 1.0), minWeight=st.sampled_from([0.0, 0.05]),
       seed=st.integers(0, 99))
def test_the_search_finds_an_allocation_wherever_one_meets_the_limits(cheap, capital, above, dear, minWeight, seed):
    # Maxima near 1 / n and one dear stock: the member the search starts from filled the cheapest shares first,
    # left the dear stock's remainder as cash below the least the search takes, and the random members found
    # nothing either: "No allocation within the capital was found", where whole shares within the limits exist.
    maxWeight = round(1 / (len(cheap) + 1) + above, 4)
    latest = cheap + [int(capital * (0.02 + (maxWeight - 0.02) * dear))]
    if not wholeShareAllocationExists(latest, capital, minWeight, maxWeight):
        return
    owner = makeOwner(flatPrices(*latest), minWeight=minWeight * 100, maxWeight=maxWeight * 100, capital=capital)
    np.random.seed(seed)
    method = deopt.MinVolatility2()
    table, performance = method.computeRecommendation(owner)
    assert method.optimizer.startingMember is not None
    assert table["Value"].sum() <= capital * (1 + 1e-12)
    checkWithinLimits(table, capital, minWeight, maxWeight, latest=flatPrices(*latest).iloc[-1])


def test_a_start_is_found_among_many_stocks_of_a_few_shares_each():
    # 5.61-6.23 % of 2,000 in 31 stocks at 2 to 106: each stock is held at one count or not at all, and the
    # exact fill walked the sets of stocks until its steps ran out, where a sum of whole prices meets the range.
    latest = [9, 4, 7, 19, 13, 7, 12, 8, 16, 12, 7, 2, 4, 19, 19, 14, 18, 10, 15, 8, 5, 7, 9, 2, 6, 9, 10, 11, 14,
              106, 78]
    assert wholeShareAllocationExists(latest, 2000, 0.0561, 0.0623)
    np.random.seed(0)
    method = deopt.MinVolatility2()
    table, performance = method.computeRecommendation(
        makeOwner(flatPrices(*latest), minWeight=5.61, maxWeight=6.23, capital=2000))
    assert method.optimizer.startingMember is not None
    checkWithinLimits(table, 2000, 0.0561, 0.0623)


def test_the_tight_limits_of_seventeen_stocks_are_searched_from_a_start_within_them(monkeypatch):
    # 0-6 % of 100,000 over ten years: filling the cheapest first spent 98,786.11, below the least the search
    # takes (98,881.16), and one run in six ended without an allocation.
    prices = stockPrices(years=10)
    assert len(prices.columns) == 17
    np.random.seed(0)
    table, performance = deopt.MaxSharpe2().computeRecommendation(
        makeOwner(prices, minWeight=0, maxWeight=6, capital=100000))
    checkWithinLimits(table, 100000, 0, 0.06, latest=prices.iloc[-1])


@pytest.mark.parametrize("cls", [deopt.MaxSharpe2, deopt.MinVolatility2])
def test_tight_fractional_limits_of_ten_stocks_over_a_year_are_searched(cls):
    # 9-10 % of 10,000 over 2017 in fractional shares: the start filled a stock to its upper count, which the
    # search's own scale put a hair above its bounds, and it refused "Some entries in x0 lay outside the
    # specified bounds".
    np.random.seed(0)
    table, performance = cls().computeRecommendation(
        makeOwner(stockPrices(TEN, 1, "2018-01-01"), minWeight=9, maxWeight=10, fractional="YES"))
    checkWithinLimits(table, 10000, 0.09, 0.1, "YES")
    assert table["Value"].sum() >= 0.99 * 10000 - 2 * table["Price"].median()


TEN_YEARS = stockPrices(years=10)


@settings(max_examples=6, deadline=None)
@given(symbols=st.lists(st.sampled_from(list(TEN_YEARS.columns)), min_size=3, max_size=12, unique=True),
       above=st.floats(0, 4), gap=st.sampled_from([0, 0.5, 1, 2]), years=st.sampled_from([1, 2, 5]),
       capital=st.sampled_from([10000, 25000, 100000]), sharpe=st.booleans(), seed=st.integers(0, 99))
def test_tight_fractional_limits_are_searched_from_a_start_within_the_bounds(symbols, above, gap, years, capital,
                                                                              sharpe, seed):
    # Maxima just above an even share each, minima up to two points below it: every stock must be held near its
    # upper count, where the start's fill puts it.
    prices = TEN_YEARS[sorted(symbols)].iloc[-252 * years:]
    maxWeight = round(100 / len(symbols) + above, 4)
    minWeight = max(0.0, round(100 / len(symbols) - gap, 4))
    np.random.seed(seed)
    method = (deopt.MaxSharpe2 if sharpe else deopt.MinVolatility2)()
    owner = makeOwner(prices, minWeight=minWeight, maxWeight=maxWeight, capital=capital, fractional="YES",
                      benchmark=0)
    try:
        table, performance = method.computeRecommendation(owner)
    except ValueError as refusal:
        # Stocks that all lost over the window leave the Sharpe objective nothing to maximise.
        assert sharpe and "clearly above the benchmark" in str(refusal)
        return
    checkWithinLimits(table, capital, minWeight / 100, maxWeight / 100, "YES")
    assert 0.99 * capital - 2 * np.median(prices.iloc[-1]) <= table["Value"].sum() <= capital * (1 + 1e-6)
