"""The whole-share step of the allocation pipeline (targets to whole shares within the limits and the capital), run
inside the program's interpreter:

    tools/with-display build/velmora-tests -p no:cacheprovider -q -s bench/bench_wholeshares.py

Synthetic stocks (seeded random walks over three years, latest prices spread from about 5 to 1,500), capital
100,000, maximum 10 %, minimum 0: each method solves once on its own (fractional shares); the weights of its two
solves are then replayed through `computeRecommendation` with whole shares and with fractional shares, three times
each, and the step's time is the difference of the medians. Then the 16-stock Minimum Volatility case on the real
prices (five years to 2018-04-11, capital 100,000, maximum 10 %, whole shares), charts included, best and median of
three. Each case prints one row for bench/README.md,
with the number of solves that stopped at their time bound and of those solved again because the solver's answer
did not hold (the log's warnings)."""
import io
import logging
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import gettext  # noqa: E402

gettext.NullTranslations().install()
import matplotlib.pyplot as plt  # noqa: E402

import methods_support as support  # noqa: E402
from fields import resolve  # noqa: E402
from rmethod import RecommendationMethod  # noqa: E402

# The program's own time bound, not the tests' lifted one.
RecommendationMethod.wholeShareSeconds = 0.7

METHODS = ["minvol.MinVolatility", "maxsharpe.MaxSharpe", "minsemi.MinSemi", "cvar.CVaR", "hrp.HRP",
           "riskef.RiskFolioEF", "riskhrp.RiskFolioHRP"]
SIZES = [10, 20, 50, 100, 200, 500]
SIXTEEN = "AAPL AMD AMZN BAC BBY GE JPM MA PFE RRC SBUX SHLD T UAA WMT XOM".split()
ROWS = []


class Bounds(logging.Handler):
    """Counts the solves that reached their time bound, and those solved again."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.count = self.again = 0

    def emit(self, record):
        self.count += "time bound" in record.getMessage()
        self.again += "solved again" in record.getMessage()


BOUNDS = Bounds()
logging.getLogger("rmethod").addHandler(BOUNDS)


def syntheticStocks(count, seed=11):
    rng = np.random.default_rng(seed)
    labels = [f"S{i:03d}" for i in range(count)]
    prices = support.syntheticPrices(labels, days=756, seed=seed)
    return prices * np.exp(rng.uniform(np.log(0.1), np.log(30), size=count))


class Replayed:
    """Gives back the weights one solve of a method found."""

    def __init__(self, weights):
        self.weights = weights

    def clean_weights(self, cutoff, rounding):
        return {label: weight if weight >= cutoff else 0.0 for label, weight in self.weights.items()}

    def set_weights(self, weights):
        pass

    def portfolio_performance(self, risk_free_rate, frequency):
        return (0.1, 0.2, 0.3)


class Replay(RecommendationMethod):
    results = ["Return", "Volatility", "Sharpe"]

    def __init__(self, solves):
        self.solves = list(solves)

    def computeRecommendation2(self, owner):
        return Replayed(self.solves.pop(0))


def solvesOf(name, prices):
    """The weights of the method's two solves, before any cutoff."""

    class Recording(resolve(name)):
        def computeRecommendation2(self, owner):
            ef = super().computeRecommendation2(owner)
            self.__dict__.setdefault("solves", []).append(dict(ef.clean_weights(cutoff=0.0, rounding=None)))
            return ef

    method = Recording()
    method.computeRecommendation(owner(prices, "YES"))
    return method.solves


def owner(prices, fractional):
    return support.makeOwner(prices, capital=100000, maxWeight=10, minWeight=0, fractional=fractional,
                             objective="Sharpe")


def replayed(solves, prices, fractional):
    began = time.perf_counter()
    table, performance = Replay(solves).computeRecommendation(owner(prices, fractional))
    return time.perf_counter() - began, table


@pytest.mark.parametrize("count", SIZES)
def test_whole_share_step(count):
    prices = syntheticStocks(count)
    steps, atBound, again = [], [], []
    for name in METHODS:
        try:
            solves = solvesOf(name, prices)
        except Exception as failure:  # a method that cannot solve this case is left out of the row
            print(f"\n{count} stocks, {name}: no solve ({type(failure).__name__}: {failure})")
            continue
        BOUNDS.count = BOUNDS.again = 0
        whole = [replayed(solves, prices, "NO") for _ in range(3)]
        bounded = BOUNDS.count / 3
        fractional = [replayed(solves, prices, "YES")[0] for _ in range(3)]
        step = statistics.median(t for t, _ in whole) - statistics.median(fractional)
        table = whole[0][1]
        steps.append(step)
        atBound.append(round(bounded))
        again.append(round(BOUNDS.again / 3))
        print(f"\n{count} stocks, {name}: {step:.3f} s (slowest {max(t for t, _ in whole):.3f} s), "
              f"{len(table)} stocks bought, invested {table['Value'].sum():,.2f}, {bounded:.0f} solves at the bound")
    row = (f"| {count} | {statistics.median(steps):.3f} | {min(steps):.3f} | {max(steps):.3f} | "
           f"{len(steps)} | {sum(atBound)} | {sum(again)} |")
    ROWS.append(row)
    print("\n" + row)


def test_sixteen_stocks_minimum_volatility_with_charts():
    prices = support.stockPrices(SIXTEEN, 5)
    times = []
    for _ in range(3):
        began = time.perf_counter()
        method = resolve("minvol.MinVolatility")()
        table, performance = method.computeRecommendation(owner(prices, "NO"))
        plt.close("all")
        method.plotAnalysis(figsize=(9, 7))
        for number in plt.get_fignums():
            plt.figure(number).savefig(io.BytesIO(), format="png")
        plt.close("all")
        times.append(time.perf_counter() - began)
    # The allocation at the program's time bound, against the tests' exact reference (which takes its time).
    began = time.perf_counter()
    support.checkAgainstReference("minvol.MinVolatility", prices, capital=100000, maxWeight=10, minWeight=0)
    print(f"\n| 16 stocks, Minimum Volatility, charts included | {min(times):.2f} (median "
          f"{statistics.median(times):.2f}) | invested {table['Value'].sum():,.2f} of 100,000, exact to the cent "
          f"(checked in {time.perf_counter() - began:.0f} s) |")

