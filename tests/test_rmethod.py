"""The allocation pipeline of RecommendationMethod, with scripted optimisers and with the library's own."""
import builtins
from collections import OrderedDict

import pandas as pd
import pandas.testing as pdt
import pytest
from hypothesis import example, given, settings, strategies as st

from methods_support import (bruteForceOptimum, checkAgainstPlainSolves, checkAllocation, checkWholeShares,
                             describedWeights, exactOptimum, makeOwner, solveMinVolatility, stockPrices,
                             syntheticPrices, wholeShareReference)
from rmethod import RecommendationMethod


class ScriptedOptimizer:
    """Gives back the weights it was made with, as the library's optimisers do after solving."""

    def __init__(self, weights, figures=(0.12, 0.2, 0.5)):
        self.weights = OrderedDict(weights)
        self.figures = figures
        self.setTo = None
        self.asked = []

    def clean_weights(self, cutoff, rounding):
        return OrderedDict((label, weight if weight >= cutoff else 0.0) for label, weight in self.weights.items())

    def set_weights(self, weights):
        self.setTo = weights

    def portfolio_performance(self, risk_free_rate, frequency):
        self.asked.append((risk_free_rate, frequency))
        return self.figures


class Scripted(RecommendationMethod):
    results = ["Return", "Volatility", "Sharpe"]

    def __init__(self, *optimizers):
        self.optimizers = list(optimizers)
        self.seen = []

    def computeRecommendation2(self, owner):
        self.seen.append(list(owner.prices.columns))
        return self.optimizers.pop(0)


def ownerOf(labels, **allocation):
    return makeOwner(syntheticPrices(sorted(labels)), **allocation)


def test_pruning_keeps_the_largest_and_those_reaching_the_minimum():
    labels = list("FEDCBA")
    owner = ownerOf(labels, maxWeight=25, minWeight=5, fractional="YES", capital=1000)
    first = ScriptedOptimizer(zip(labels, [0.4, 0.3, 0.3, 0.0, 0.0, 0.0]))
    second = ScriptedOptimizer(zip("BCDEF", [0.0, 0.1, 0.2, 0.3, 0.4]))
    method = Scripted(first, second)
    allocation, performance = method.computeRecommendation(owner)
    # Five stay (two of them with weight 0), in label order; the second pass sees only them.
    assert method.seen == [sorted(labels), list("BCDEF")]
    assert list(owner.prices.columns) == list("BCDEF")
    assert list(owner.expectedReturns.index) == list("BCDEF")
    assert list(owner.historicReturns.columns) == list("BCDEF")
    assert list(allocation["Symbol"]) == list("CDEF")
    assert second.setTo == {"B": 0.0, "C": 0.1, "D": 0.2, "E": 0.3, "F": 0.4}
    assert first.setTo is None
    assert second.asked == [(0.01, 252)]
    assert list(performance["Name"]) == ["Return", "Volatility", "Sharpe", "Sum"]
    # Weights above the maximum of 25 % are held to it, what they cannot take goes to the others.
    assert list(performance["Value"]) == [12.0, 20.0, 50.0, 1000.0]
    assert list(allocation["Weight"]) == pytest.approx([25.0] * 4)
    # Three stocks the optimiser kept cannot take the capital within 25 % each: what stays idle is told.
    third = ScriptedOptimizer(zip("BCDEF", [0.0, 0.0, 0.3, 0.3, 0.4]))
    with pytest.raises(ValueError, match=r"5.00 % to 25.00 % per stock the stocks the optimiser kept \(D, E, F\) "
                                         r"take only 75.00 % of the capital: 25.00 % of it would stay idle"):
        Scripted(first, third).computeRecommendation(ownerOf(labels, maxWeight=25, minWeight=5, fractional="YES"))


@pytest.mark.parametrize("maxWeight, kept", [(30, 4), (10, 11), (50, 3)])
def test_unconditional_count_follows_the_maximum_weight(maxWeight, kept):
    labels = [f"S{i:02d}" for i in range(14)]
    owner = ownerOf(labels, maxWeight=maxWeight, minWeight=5, fractional="YES")
    # Every weight below the minimum: only the unconditional ones stay.
    method = Scripted(ScriptedOptimizer((label, 0.04 - i * 0.001) for i, label in enumerate(labels)),
                      ScriptedOptimizer((label, 1 / kept) for label in labels[:kept]))
    method.computeRecommendation(owner)
    assert method.seen[1] == labels[:kept]


def test_equal_weights_at_the_border_keep_the_listed_order_and_zero_minimum_keeps_all():
    owner = ownerOf(list("ABCD"), maxWeight=50, minWeight=5, fractional="YES")
    method = Scripted(ScriptedOptimizer(zip("DCBA", [0.6, 0.4, 0.02, 0.02])),
                      ScriptedOptimizer([("C", 0.5), ("D", 0.5)]))
    method.computeRecommendation(owner)
    # Three unconditional: D, C and B (listed before A); A's 0.02 is below the minimum.
    assert method.seen[1] == list("BCD")
    owner = ownerOf(list("ABCD"), maxWeight=50, minWeight=0, fractional="YES")
    method = Scripted(ScriptedOptimizer(zip("DCBA", [1.0, 0.0, 0.0, 0.0])),
                      ScriptedOptimizer([("A", 0.5), ("B", 0.5)]))
    method.computeRecommendation(owner)
    assert method.seen[1] == list("ABCD")


def test_fractional_shares_and_their_tables():
    owner = ownerOf(list("ABC"), capital=1000, fractional="no", maxWeight=100, minWeight=1)
    prices = owner.prices.copy()
    prices.iloc[-1] = [10.0, 20.0, 5.0]
    owner.prices = prices
    optimizer = ScriptedOptimizer(zip("ABC", [0.5, 0.3, 0.0]))
    method = Scripted(optimizer, optimizer)
    allocation, performance = method.computeRecommendation(owner)
    expected = pd.DataFrame({"Symbol": ["A", "B"], "Shares": [62.5, 18.75], "Price": [10.0, 20.0],
                             "Value": [625.0, 375.0], "Weight": [62.5, 37.5]})
    pdt.assert_frame_equal(allocation, expected)
    assert performance["Value"].iloc[-1] == 1000.0

    # Weights that are all below the minimum: the largest is brought up to it, and takes the capital; weights of
    # none buy nothing, whole or fractional.
    for fractional in ("YES", "NO"):
        owner = ownerOf(list("ABC"), fractional=fractional, maxWeight=100, minWeight=1)
        below = ScriptedOptimizer(zip("ABC", [0.0, 0.004, 0.0]))
        allocation, performance = Scripted(below, below).computeRecommendation(owner)
        assert list(allocation["Symbol"]) == ["B"] and allocation["Weight"].iloc[0] > 99
        nothing = ScriptedOptimizer(zip("ABC", [0.0, 0.0, 0.0]))
        with pytest.raises(ValueError, match=r"take only 0.00 % of the capital: 100.00 % of it would stay idle"):
            Scripted(nothing, nothing).computeRecommendation(owner)


def test_performance_rounding_text_figures_and_fallbacks():
    class NoFrequency(ScriptedOptimizer):
        def portfolio_performance(self, risk_free_rate):
            self.asked.append(risk_free_rate)
            return self.figures

    class NoSetWeights:
        def __init__(self, inner):
            self.inner = inner

        def clean_weights(self, **arguments):
            return self.inner.clean_weights(**arguments)

        def portfolio_performance(self, **arguments):
            return self.inner.portfolio_performance(**arguments)

    owner = ownerOf(list("AB"), fractional="YES", capital=987.654, maxWeight=100, minWeight=1, benchmark=2)
    optimizer = NoFrequency(zip("AB", [0.5, 0.5]))
    allocation, performance = Scripted(optimizer, optimizer).computeRecommendation(owner)
    assert optimizer.asked == [0.02]
    assert list(performance["Value"]) == [12.0, 20.0, 50.0, 987.65]

    texts = ScriptedOptimizer(zip("AB", [0.5, 0.5]), figures=("", 0.123456, ""))
    method = Scripted(NoSetWeights(texts), NoSetWeights(texts))
    method.results = ["Heading", "Risk", "Heading"]
    allocation, performance = method.computeRecommendation(owner)
    assert list(performance["Value"]) == ["", 12.3456, "", pytest.approx(987.654)]


def test_whole_shares_within_the_limits_pair_prices_by_stock_and_give_up_shares_for_a_dearer_one():
    labels = list("ABCDE")
    owner = ownerOf(labels, capital=10000, fractional="NO", maxWeight=50, minWeight=5)
    prices = owner.prices.copy()
    prices.iloc[-1] = [10.0, 20.0, 400.0, 5.0, 1000.0]
    owner.prices = prices

    class OnePass(Scripted):
        twoPhase = False

    # One pass: the dropped stocks D and E keep zero weights but are no longer priced.
    optimizer = ScriptedOptimizer(zip("ABCDE", [0.5, 0.3, 0.2, 0.0, 0.0]))
    allocation, performance = OnePass(optimizer).computeRecommendation(owner)
    assert list(owner.prices.columns) == list("ABC")
    assert allocation["Shares"].dtype.kind == "i"
    assert dict(zip(allocation["Symbol"], allocation["Shares"])) == {"A": 500, "B": 150, "C": 5}
    pdt.assert_series_equal(allocation["Value"], allocation["Shares"] * allocation["Price"], check_names=False)
    assert allocation["Value"].sum() <= 10000

    # Of 109, one share of B (100, 99 wanted) leaves 10 under the targets where A's one share (10 wanted) left 99:
    # A gives up its share. The same weights always give the same allocation.
    owner = ownerOf(list("AB"), capital=109, fractional="NO", maxWeight=100, minWeight=0)
    owner.prices.iloc[-1] = [10.0, 100.0]
    tables = [Scripted(*[ScriptedOptimizer(zip("AB", [10 / 109, 99 / 109]))] * 2).computeRecommendation(owner)[0]
              for _ in range(2)]
    assert dict(zip(tables[0]["Symbol"], tables[0]["Shares"])) == {"B": 1} and tables[0].equals(tables[1])

    # A weight above the maximum (an optimiser without bounds) buys no more than the maximum; what it takes off
    # goes to the stock below it.
    owner = ownerOf(labels, capital=10000, fractional="NO", maxWeight=50, minWeight=5)
    owner.prices = prices
    optimizer = ScriptedOptimizer(zip("ABCDE", [0.7, 0.3, 0.0, 0.0, 0.0]))
    allocation, performance = Scripted(optimizer, optimizer).computeRecommendation(owner)
    assert dict(zip(allocation["Symbol"], allocation["Shares"])) == {"A": 500, "B": 250}


def test_a_hundred_stocks_get_the_same_allocation_every_time_within_a_cent_of_the_nearest():
    # The real prices scaled by 0.3 to 3, Dirichlet weights held within 2 % of 100,000: a search bounded in time once
    # ended 2,033.69 and 1,532.11 under the targets on two runs of the same input.
    import numpy as np

    rng, real = np.random.default_rng(1), stockPrices(years=5)
    prices = pd.concat([real.iloc[:, i % real.shape[1]] * rng.uniform(0.3, 3) for i in range(100)], axis=1)
    prices.columns = [f"S{i:03d}" for i in range(100)]
    weights = dict(zip(prices.columns, rng.dirichlet(np.full(100, 0.7))))
    methods = [Scripted(*[ScriptedOptimizer(weights.items())] * 2) for _ in range(2)]
    tables = [method.computeRecommendation(makeOwner(prices, capital=100000, maxWeight=2, minWeight=0))[0]
              for method in methods]
    assert tables[0].equals(tables[1]) and "bounded" not in (methods[0].notice() if methods[0].notice else "")
    checkWholeShares(tables[0], {label: weight * (weight >= 1e-4) for label, weight in weights.items()},
                     prices.iloc[-1], 100000, 0, 0.02)
    # At 10,000,000 allocations within a cent of each other once counted as equally near: 0.45 farther and 0.45
    # less invested than the exact program's.
    targets = [2e6, 204342.52, 1782287.10, 863396.10, 4365.35, 441315.17, 313882.45, 2847.77, 2e6, 162185.72,
               1832117.91, 393259.92]
    owner = makeOwner(syntheticPrices(labels := [f"S{i:02d}" for i in range(12)]), capital=1e7, maxWeight=20,
                      minWeight=0)
    owner.prices.iloc[-1] = [6.34, 129.13, 32.96, 10.28, 209.12, 1232.64, 15.25, 114.65, 123.27, 219.04, 27.17, 5.89]
    table = Scripted(*[ScriptedOptimizer(zip(labels, np.array(targets) / 1e7))] * 2).computeRecommendation(owner)[0]
    bought = dict(zip(table["Symbol"], table["Value"]))
    least, most = exactOptimum(targets, owner.prices.iloc[-1].tolist(), 1e7, ([0] * 12, [
        int(2e6 * (1 + 1e-12) // price) for price in owner.prices.iloc[-1]]))
    under = sum(max(0.0, target - bought.get(label, 0.0)) for label, target in zip(labels, targets))
    assert under <= least / 2 + 0.01 and table["Value"].sum() >= most - 0.01


def test_failures_that_reach_the_owner(monkeypatch):
    # Limits no allocation meets are refused in the user's terms before the method solves anything.
    for limits, message in (({"maxWeight": 0}, "of 5.00 % per stock is above the maximum weight of 0.00 %"),
                            ({"minWeight": 10.5, "maxWeight": 10}, "minimum weight of 10.50 % per stock"),
                            ({"maxWeight": 30}, "weight limits of 5.00 % to 30.00 % per stock"),
                            ({"minWeight": 30, "maxWeight": 30}, "weight limits of 30.00 % to 30.00 %"),
                            ({"minWeight": 35, "maxWeight": 45}, "weight limits of 35.00 % to 45.00 %")):
        owner = ownerOf(list("ABCDEFGHIJ")[:2 if limits == {"maxWeight": 30} else 10], **limits)
        method = Scripted()
        with pytest.raises(ValueError, match=message):
            method.computeRecommendation(owner)
        assert method.seen == [] and len(owner.prices.columns) in (2, 10)
    # Every method, in the user's language: ten stocks of at most 8 %, two of at most 30 %, 40 % above 30 %.
    # The modules are loaded first: the names of their figures keep the language of their loading.
    import gettext
    from pathlib import Path

    from fields import resolve

    methods = [resolve(name) for name in ("minvol.MinVolatility", "maxsharpe.MaxSharpe", "minsemi.MinSemi",
                                          "cvar.CVaR", "hrp.HRP", "riskef.RiskFolioEF", "riskhrp.RiskFolioHRP")]
    catalogue = gettext.translation("velmora", Path(__file__).resolve().parent.parent / "locale", ["de"])
    monkeypatch.setattr(builtins, "_", catalogue.gettext, raising=False)
    for cls in methods:
        for symbols, limits, message in ((None, {"maxWeight": 8}, "Gewichtsgrenzen von 5.00 % bis 8.00 % je Aktie"),
                                         (["AAPL", "XOM"], {}, "Gewichtsgrenzen von 5.00 % bis 30.00 % je Aktie"),
                                         (None, {"minWeight": 40}, "Mindestgewicht von 40.00 % je Aktie liegt über")):
            with pytest.raises(ValueError, match=message):
                cls().computeRecommendation(makeOwner(None if symbols is None else stockPrices(symbols), **limits))

    class NoResults(RecommendationMethod):
        def computeRecommendation2(self, owner):
            return ScriptedOptimizer(zip("AB", [0.5, 0.5]))

    with pytest.raises(AttributeError):
        NoResults().computeRecommendation(ownerOf(list("AB"), fractional="YES", maxWeight=100))
    with pytest.raises(AttributeError):
        RecommendationMethod().computeRecommendation(ownerOf(list("AB"), maxWeight=100))
    with pytest.raises(TypeError, match="computeRecommendation"):
        RecommendationMethod().computeRecommendation()
    with pytest.raises(TypeError, match="getPortfolioPerformance"):
        RecommendationMethod().getPortfolioPerformance(owner)


def test_plot_analysis_draws_nothing_and_hides_a_given_axes():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    method = RecommendationMethod()
    assert method.plotAnalysis() == (None, None)
    assert method.plotAnalysis(figsize=None) == (None, None)
    figure, ax = plt.subplots()
    assert method.plotAnalysis(ax=ax, pdf=object()) == (None, None)
    assert not ax.axison
    plt.close(figure)


def test_real_prices_keep_the_weight_limits():
    from fields import resolve

    class MinVol(RecommendationMethod):
        results = ["Return", "Volatility", "Sharpe"]

        def computeRecommendation2(self, owner):
            return solveMinVolatility(owner)

    # The solver leaves stocks below the minimum of 10 %, so the cleaned weights take less than the capital;
    # no stock then takes more than 20 % or shares without weight, and what is not placed stays as cash.
    prices = stockPrices(["AAPL", "AMZN", "BAC", "GE", "JPM", "MA", "PFE", "SBUX", "WMT", "XOM"], 3, "2016-12-31")
    for capital, minWeight, maxWeight in ((100000, 10, 20), (10000, 10, 25), (100000, 4, 25)):
        for fractional in ("NO", "YES"):
            method, owner, allocation, performance = checkAgainstPlainSolves(
                MinVol, solveMinVolatility, MinVol.results, prices, fractional=fractional, capital=capital,
                minWeight=minWeight, maxWeight=maxWeight)
            assert allocation["Weight"].sum() > 85
    # Small capitals: no stock gets a share that would take it above the maximum; where AMZN's one share costs
    # more than it, a stock cut below the minimum is bought at the minimum instead. The other four stocks kept take
    # AMZN's money but for what a further share of each would pass the maximum: more than a share of the cheapest
    # stays idle (136.86 of 1,000, once without a word, then refused for AMZN), which is told beside the result.
    from methods_support import checkAgainstReference

    method = resolve("maxsharpe.MaxSharpe")()
    table = method.computeRecommendation(makeOwner(stockPrices(TEN_STOCKS), capital=1000, minWeight=0, gamma=1.0,
                                                   benchmark=2.0))[0]
    assert "86.31 % of the capital: 13.69 % of it stays idle (136.86), since a further share of" in method.notice()
    assert 136.86 > table["Price"].min() and "AMZN" not in method.notice()
    # Three of ten stocks cost more a share than 10 % of 1,000: 44 % would stay idle, which is told.
    for name in ("minvol.MinVolatility", "cvar.CVaR", "minsemi.MinSemi"):
        with pytest.raises(ValueError, match=r"43.87 % of it would stay idle, since one share of AAPL, AMZN, MA"):
            resolve(name)().computeRecommendation(makeOwner(prices, capital=1000, minWeight=0, maxWeight=10))
    # A cap at each weight rounded up to a share left 1,745.06 invested of 2,000 (the property below has the
    # floor at the most shares of the stocks at the maximum).
    method, owner, allocation, performance = checkAgainstReference(
        "maxsharpe.MaxSharpe", stockPrices(TEN_STOCKS, 5, "2017-12-31"), capital=2000, minWeight=0, maxWeight=100,
        riskMethod="sample_cov", gamma=1.0, benchmark=2.0)
    # Ten stocks of exactly 10 % each: all ten held, each within a share of 10 %.
    method, owner, allocation, performance = checkAgainstPlainSolves(
        MinVol, solveMinVolatility, MinVol.results, prices, capital=100000, minWeight=10, maxWeight=10)
    assert len(allocation) == 10
    assert ((allocation["Weight"] - 10).abs() <= allocation["Price"] / 1000).all()


def test_method_modules_load_without_the_optimisation_libraries(tmp_path):
    """In a fresh program: loading the methods imports no optimisation library, and the names of the
    figures keep the language installed when the modules were loaded."""
    import subprocess
    import sys
    from pathlib import Path

    locale = Path(__file__).resolve().parent.parent / "locale"
    probe = tmp_path / "test_probe.py"
    probe.write_text(
        "import gettext, sys\n"
        f"gettext.translation('velmora', localedir={str(locale)!r}, languages=['de']).install()\n"
        "def test_probe():\n"
        "    import cvar, hrp, maxsharpe, minsemi, minvol, rmethod\n"
        "    assert issubclass(hrp.HRP, rmethod.RecommendationMethod)\n"
        "    loaded = {'pypfopt', 'cvxpy', 'sklearn', 'seaborn', 'riskfolio'} & set(sys.modules)\n"
        "    assert not loaded\n"
        "    gettext.NullTranslations().install()\n"
        "    assert minvol.MinVolatility.results == ['Rendite', 'Volatilität', 'Sharpe']\n"
        "    assert minsemi.MinSemi.results[2] == 'Sortino'\n"
        "    assert cvar.CVaR.results == ['Rendite', 'CVaR']\n")
    run = subprocess.run([sys.executable, "-p", "no:cacheprovider", "-q", str(probe)], cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_stocks_left_out_get_no_share_at_the_shipped_defaults():
    """Minimum 0, maximum 100 %: a weight of solver noise buys nothing, in the library's methods and the
    Riskfolio efficient frontier alike; a capital that buys no share within the maximum is told."""
    from fields import resolve
    from methods_support import LEFT_OUT, checkAgainstReference, recordingSolves
    from riskfolio_support import TEN, buildEF, checkAgainstPlain

    windows = [stockPrices(TEN, 3, "2016-12-31"), stockPrices(TEN, 3, "2018-03-31").loc["2015-06-01":]]
    for name in ("minvol.MinVolatility", "maxsharpe.MaxSharpe", "minsemi.MinSemi", "cvar.CVaR"):
        for riskMethod in ("sample_cov", "exp_cov", "ledoit_wolf"):
            for prices in windows:
                method, owner, table, performance = checkAgainstReference(
                    name, prices, riskMethod=riskMethod, minWeight=0, maxWeight=100)
                assert len(table) >= 1
    method, owner, table, performance, plain = checkAgainstPlain(
        resolve("riskef.RiskFolioEF"), buildEF, windows[1], objective="Sharpe", riskMethod="exp_cov",
        minWeight=0, maxWeight=100)
    assert set(table["Symbol"]) == {label for label, weight in plain.w["weights"].items()
                                    if weight >= LEFT_OUT}

    import builtins
    import gettext
    from pathlib import Path

    expensive = stockPrices(["AAPL", "JPM", "MA", "WMT", "XOM"], years=1)
    for name in ("minvol.MinVolatility", "maxsharpe.MaxSharpe", "minsemi.MinSemi", "cvar.CVaR", "hrp.HRP",
                 "riskef.RiskFolioEF", "riskhrp.RiskFolioHRP", "deopt.MaxSharpe2", "deopt.MinVolatility2"):
        with pytest.raises(ValueError, match=r"A capital of 100 buys no whole share .* maximum weight of 30.00 %"):
            resolve(name)().computeRecommendation(makeOwner(expensive, capital=100, minWeight=0, objective="Sharpe"))
    from fields_support import processLocale

    catalogue = gettext.translation("velmora", Path(__file__).resolve().parent.parent / "locale", ["de"])
    builtins._, english = catalogue.gettext, builtins._
    # In the form's numbers: cents only where the capital has some, and the maximum to two decimals.
    try:
        with processLocale("de_DE.UTF-8"), pytest.raises(
                ValueError, match="Ein Kapital von 100,50 kauft keine ganze Aktie .* von 30,00 % je Aktie"):
            resolve("minvol.MinVolatility")().computeRecommendation(makeOwner(expensive, capital=100.5, minWeight=0))
    finally:
        builtins._ = english


def test_no_cent_for_a_stock_left_out_and_no_cash_a_share_could_take():
    from maxsharpe import MaxSharpe
    from minvol import MinVolatility

    ten = ["AAPL", "AMZN", "BAC", "GE", "JPM", "MA", "PFE", "SBUX", "WMT", "XOM"]
    # The solver leaves SBUX at 1.2e-6, the others it leaves out at 3e-9 to 5e-8: none of them is bought.
    owner = makeOwner(stockPrices(ten, 2, "2013-12-31"), riskMethod="semicovariance",
                      returnMethod="ema_historical_return", fractional="YES", minWeight=0, maxWeight=100, benchmark=2.0,
                      gamma=1.0)
    table, performance = MaxSharpe().computeRecommendation(owner)
    assert "SBUX" not in set(table["Symbol"]) and (table["Value"] >= 1).all()
    # Capped after the integer program, the counts left 241.8 in cash; within the caps the program leaves less
    # than the cheapest share it could still buy.
    owner = makeOwner(stockPrices(ten, 10), riskMethod="exp_cov", returnMethod="capm_return", minWeight=0,
                      maxWeight=30)
    table, performance = MinVolatility().computeRecommendation(owner)
    cash = 10000 - table["Value"].sum()
    assert 0 <= cash < 100 and (table["Value"] <= 3000 + 1e-9).all()


@settings(max_examples=40, deadline=None)
# Held at their whole-share maxima, A and C once left too little for the one share of B the plain caps buy.
@example(stocks=[(0.3, 435.21), (0.3, 775.69), (0.4, 37.85)], capital=2000, maxWeight=40, minWeight=0)
# Held at its most shares, the third stock kept the one share of the fourth out: 8,984.62 invested of 10,000.
@example(stocks=[(0.3, 10.28), (0.3, 68.03009), (0.3, 176.460007), (0.1, 1169.469971)], capital=10000,
         maxWeight=30, minWeight=0)
# Cent prices that take the capital exactly sum to a hair above it: that allocation was once refused.
@example(stocks=[(0.33304, 0.92), (0.33286, 0.89), (0.3341, 1.3)], capital=1000, maxWeight=40, minWeight=0)
# A stock no share of which fits carried the portfolio; its money went to one cut below the minimum.
@example(stocks=[(0.02, 1.0), (0.6, 501.0)], capital=500, maxWeight=100, minWeight=5)
# Rounded down to no share, A's 30 % were once described though 99.75 % was bought of B.
@example(stocks=[(0.3, 1427.0), (0.7, 35.0)], capital=2000, maxWeight=100, minWeight=0)
# Two shares of S0 and one of S3 left 234.54 idle, more than a share of S0, without a word.
@example(stocks=[(0.4743, 222.88), (0.1748, 319.93), (0.0794, 321.14), (0.2715, 319.7)], capital=1000, maxWeight=50,
         minWeight=5)
# Given its start, HiGHS answered the start as optimal under an objective it does not have: 45.32 off the targets
# and in cash where 34.14 was within reach.
@example(stocks=[(0.0761, 8.61), (0.2266, 31.51), (0.2823, 8.61), (0.415, 8.61)], capital=100, maxWeight=100,
         minWeight=0)
@example(stocks=[(0.4228, 35.46), (0.1792, 51.23), (0.398, 55.67)], capital=250, maxWeight=100, minWeight=1)
@example(stocks=[(0.0738, 115.57), (0.1708, 572.06), (0.4509, 572.06), (0.3044, 572.06)], capital=1234.56,
         maxWeight=50, minWeight=0)
@example(stocks=[(0.6107, 289.82), (0.115, 156.35), (0.2743, 289.82)], capital=1234.56, maxWeight=100, minWeight=1)
@example(stocks=[(0.3795, 58.63), (0.1819, 88.89), (0.2383, 61.72), (0.2003, 87.36)], capital=250, maxWeight=50,
         minWeight=1)
# Fewer shares of a cheap stock pay for a dearer one's share nearer its target.
@example(stocks=[(10 / 109, 10.0), (99 / 109, 100.0), (0.0, 5.0)], capital=109, maxWeight=100, minWeight=0)
@given(stocks=st.lists(st.tuples(st.sampled_from([0.0, 0.0, 1e-6, 0.02, 0.1, 0.3, 0.6, 1.0]), st.floats(1, 3000)),
                       min_size=2, max_size=8),
       capital=st.sampled_from([500, 2000, 10000, 100000]), maxWeight=st.sampled_from([10, 25, 30, 50, 100]),
       minWeight=st.sampled_from([0, 1, 5]))
def test_whole_shares_stay_within_the_capital_and_the_maximum_and_off_stocks_left_out(stocks, capital, maxWeight,
                                                                                       minWeight):
    parts = [part for part, price in stocks]
    if sum(parts) == 0:
        return
    labels = [f"S{i}" for i in range(len(stocks))]
    owner = ownerOf(labels, capital=capital, fractional="NO", maxWeight=maxWeight, minWeight=minWeight)
    prices = owner.prices.copy()
    prices.iloc[-1] = [price for part, price in stocks]
    owner.prices = prices
    weights = dict(zip(labels, [part / sum(parts) for part in parts]))
    optimizer = ScriptedOptimizer(weights.items())
    method = Scripted(optimizer, optimizer)
    try:
        allocation, performance = method.computeRecommendation(owner)
    except ValueError as refusal:
        assert any(text in str(refusal) for text in ("buys no whole share", "No allocation meets", "would stay idle",
                                                     "of which whole shares buy nothing"))
        named = str(refusal).split(" % in ")[-1].split(", of which")[0].split(", ")  # stocks no share of which fits
        assert "of which" not in str(refusal) or all(stocks[int(label[1:])][1] > capital * maxWeight / 100 for label
                                                     in named) and sum(max(weights[label], minWeight / 100) for label
                                                                       in named) > 0.5 * sum(weight for weight in
            weights.values() if weight >= max(minWeight / 100 - 1e-6, 1e-4))
        return
    chosen = {label for label, weight in weights.items() if weight >= max(minWeight / 100 - 1e-6, 1e-4)}
    if len(chosen) * maxWeight < 100:  # too few to take the capital: stocks cut at the minimum are raised to it
        chosen = {label for label, weight in weights.items() if weight >= 1e-4}
    assert set(allocation["Symbol"]) <= chosen and (allocation["Shares"] > 0).all()
    assert (allocation["Value"] <= capital * maxWeight / 100 * (1 + 1e-9)).all()
    assert allocation["Value"].sum() <= capital * (1 + 1e-9)
    assert (allocation["Value"] >= capital * minWeight / 100 - allocation["Price"] - 1e-6).all()
    idle = 100 - allocation["Value"].sum() / capital * 100  # more than a share of a stock bought is told
    assert idle <= allocation["Price"].min() / capital * 100 + 1e-9 or f"{idle:.2f} % of it stays idle" in method.notice()
    # The exact program's least objective and the most money at it, and every allocation of a few stocks tried.
    latest, least, most = prices.iloc[-1], minWeight / 100, maxWeight / 100
    # The figures describe the shares bought.
    cleaned = checkAllocation(owner, weights, allocation, performance, Scripted.results)
    assert optimizer.setTo in describedWeights(cleaned, allocation, latest, capital, least, most)
    reference = checkWholeShares(allocation, cleaned, latest, capital, least, most)
    tried = wholeShareReference(cleaned, latest, capital, least, most, bruteForceOptimum)
    assert tried is None or tried[2:] == pytest.approx(reference, abs=1e-6 * capital)


def test_the_reference_answers_where_its_solver_fails(monkeypatch):
    import scipy.optimize

    # HiGHS answered "Solve error" on this program on eight cores: each way the reference answers a failure
    # (presolve off, the second formulation, the brute force) finds what every allocation tried finds.
    case = ([1000.0000094809407, 2499.9999921942986, 1554.9481513518701, 2499.999958674515, 2445.051888298376],
            [172.440002, 35.790001, 59.419998, 85.910004, 77.43], 10000, ([5, 27, 16, 11, 12], [14, 69, 42, 29, 32]))
    tried, milp = bruteForceOptimum(*case, required=True), scipy.optimize.milp
    for fails in (lambda cost, options: "presolve" not in options, lambda cost, options: len(cost) == 15,
                  lambda cost, options: True):
        monkeypatch.setattr(scipy.optimize, "milp", lambda cost, options, **named: type(
            "Failed", (), {"success": False})() if fails(cost, options) else milp(cost, options=options, **named))
        assert exactOptimum(*case) == pytest.approx(tried, abs=1e-6)


def test_refusals_say_what_happened():
    from fields import resolve

    # Limits some number of the stocks meets are met, the capital invested: eight stocks at 12.5 %, four at 25 %,
    # one at 100 %, where the second solve once left a stock just below the minimum and its money idle.
    for name in ("minvol.MinVolatility", "minsemi.MinSemi", "hrp.HRP", "riskef.RiskFolioEF"):
        for low, high, count in ((10, 12.5, 8), (25, 25, 4), (100, 100, 1)):
            table, performance = resolve(name)().computeRecommendation(makeOwner(
                stockPrices(TEN_STOCKS), minWeight=low, maxWeight=high, fractional="YES", objective="MinRisk"))
            assert len(table) == count and table["Weight"].between(low - 1e-4, high + 1e-4).all()
            assert table["Value"].sum() == pytest.approx(10000)
    # A capital of 100 buys no share of the stocks Maximum Sharpe keeps, though WMT and XOM are selected.
    prices = stockPrices(["AAPL", "AMZN", "GOOG", "JPM", "WMT", "XOM"])
    # AMZN, one share dearer than 1,000, carries the portfolio: 27 PFE shares were once bought and shown as 90/10.
    with pytest.raises(ValueError, match=r"holds 8\d.\d\d % in AMZN, of which whole shares buy nothing"):
        resolve("maxsharpe.MaxSharpe")().computeRecommendation(makeOwner(stockPrices(["AMZN", "PFE"]), capital=1000,
                                                                         minWeight=10, maxWeight=100))
    with pytest.raises(ValueError, match=r"A capital of 100 buys no whole share of the stocks the optimiser kept "
                                         r"\((\w+, )*AMZN(, \w+)*\) within the maximum weight of 100.00 %"):
        resolve("maxsharpe.MaxSharpe")().computeRecommendation(makeOwner(prices, capital=100, minWeight=0,
                                                                         maxWeight=100))


TEN_STOCKS = ["AAPL", "AMZN", "BAC", "GE", "JPM", "MA", "PFE", "SBUX", "WMT", "XOM"]


@settings(max_examples=40, deadline=None)
@given(parts=st.lists(st.sampled_from([0.0, 1e-6, 0.01, 0.03, 0.05, 0.1, 0.2, 0.4]), min_size=1, max_size=12),
       minWeight=st.sampled_from([0, 2, 5, 10, 12.5, 20, 25, 50, 100]),
       maxWeight=st.sampled_from([10, 12.5, 20, 25, 30, 50, 100]), fractional=st.sampled_from(["YES", "NO"]))
def test_weights_the_limits_allow_are_bought_within_them(parts, minWeight, maxWeight, fractional):
    # Limits that some number of the stocks meets; every stock bought lies within them (whole shares: but for a
    # share), and as much is invested as the stocks the optimiser chose can take within the maximum.
    if not sum(parts) or not any(n * minWeight <= 100 <= n * maxWeight for n in range(1, len(parts) + 1)):
        return
    weights = {f"S{i:02d}": part / sum(parts) for i, part in enumerate(parts)}
    owner = ownerOf(list(weights), capital=100000, fractional=fractional, maxWeight=maxWeight, minWeight=minWeight)
    chosen = [label for label, weight in weights.items() if weight >= 1e-4]
    try:
        table = Scripted(*[ScriptedOptimizer(weights.items())] * 2).computeRecommendation(owner)[0].set_index("Symbol")
    except ValueError as refusal:
        assert "would stay idle" in str(refusal) and len(chosen) * maxWeight < 100
        return
    share, slack = table["Value"] / 1000, table["Price"] / 1000 if fractional == "NO" else 1e-6
    assert set(share.index) <= set(chosen) and (share <= maxWeight + 1e-9).all() and (share >= minWeight - slack).all()
    assert share.sum() >= min(100, len(chosen) * maxWeight) - (slack.sum() if fractional == "NO" else slack)


def test_whole_shares_invest_what_the_library_would_within_a_share_of_the_minimum_and_name_dear_stocks():
    from fields import resolve
    from pypfopt.discrete_allocation import DiscreteAllocation

    # Spread within the maximum, the targets once bought 516.44 of 531.84 where the library's own program buys
    # 531.44 for the plain weights (within the limits too).
    weights = {"BAC": 0.0785025, "BBY": 0.1369645, "MA": 0.75, "WMT": 0.034533}
    prices = stockPrices(sorted(weights), 1, "2018-04-11")
    owner = makeOwner(prices, capital=531.84, maxWeight=75, minWeight=0, fractional="NO")
    table, performance = Scripted(*[ScriptedOptimizer(weights.items())] * 2).computeRecommendation(owner)
    library, cash = DiscreteAllocation(weights, prices.iloc[-1], total_portfolio_value=531.84).lp_portfolio()
    assert table["Value"].sum() >= 531.84 - cash - 1e-6
    # Nearest the targets in all, one stock was once bought 33.19 below a minimum of 8,310.05, a share 30.32.
    weights = dict(zip(TEN_STOCKS, [0.3, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05, 0.05, 0.05, 0.05]))
    owner = makeOwner(stockPrices(TEN_STOCKS, 2, "2016-12-30"), capital=83100.5, maxWeight=40, minWeight=10,
                      fractional="NO")
    table, performance = Scripted(*[ScriptedOptimizer(weights.items())] * 2).computeRecommendation(owner)
    assert (table["Value"] >= 8310.05 - table["Price"]).all() and len(table) == 6
    # One AMZN share costs more than 10 % of 10,000 in 2017: its money once stayed idle without a word.
    for name in ("minvol.MinVolatility", "hrp.HRP", "riskef.RiskFolioEF"):
        with pytest.raises(ValueError, match=r"take only 8\d.\d\d % of the capital: 1\d.\d\d % of it would stay idle, "
                                             r"since one share of AMZN costs more than 1000,"):
            resolve(name)().computeRecommendation(makeOwner(stockPrices(TEN_STOCKS, 1, "2017-12-31"), minWeight=0,
                                                            maxWeight=10, objective="MinRisk"))
    # Three stocks of at most 30 % leave 130 of 1,000 idle, more than a share of the cheapest, where one share of
    # the fourth costs more than 300.
    owner = ownerOf(list("ABCD"), capital=1000, maxWeight=30, minWeight=0, fractional="NO")
    owner.prices.iloc[-1] = [90, 100, 100, 2000]
    with pytest.raises(ValueError, match="13.00 % of it would stay idle, since one share of D costs more than 300,"):
        Scripted(*[ScriptedOptimizer(zip("ABCD", [0.25] * 4))] * 2).computeRecommendation(owner)
    # Ten stocks at 600 within 1,000 each take one share each: the 4,000 left is told beside the result (in German
    # too), where the allocation methods once invested 6,000 without a word.
    import gettext
    from pathlib import Path

    prices = syntheticPrices([f"S{i}" for i in range(10)])
    prices = prices / prices.iloc[-1] * 600
    german = gettext.translation("velmora", Path(__file__).resolve().parent.parent / "locale", ["de"]).gettext
    for name, language in (("minvol.MinVolatility", None), ("hrp.HRP", None), ("riskef.RiskFolioEF", german)):
        method, english = resolve(name)(), builtins._
        builtins._ = language or english
        try:
            owner = makeOwner(prices, minWeight=0, maxWeight=10, objective="MinRisk")
            assert method.computeRecommendation(owner)[0]["Value"].sum() == 6000
            # The notice is told in the language shown when it is asked.
            assert ("60.00 % des Kapitals auf: 40.00 % davon bleiben ungenutzt (4000)" if language else
                    "take 60.00 % of the capital: 40.00 % of it stays idle (4000)") in method.notice()
        finally:
            builtins._ = english
