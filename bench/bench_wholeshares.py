"""The whole-share step of the allocation pipeline (weights to whole shares within the limits and the capital), run
inside the program's interpreter:

    tools/with-display build/velmora-tests -p no:cacheprovider -q -s bench/bench_wholeshares.py

Cases of 10 to 500 stocks: the real price series of the price file (five years to 2018-04-11), each scaled by a
factor of 0.3 to 3, Dirichlet weights (concentration 0.7) held within a maximum of 200 or 500 / stocks % (2 or
5 % at 100 stocks), minimum 0, capital 100,000, two seeds each. The weights are replayed through `computeRecommendation` with
whole shares and with fractional shares, three times each, and the step's time is the difference of the medians.
The money under the targets is compared with the exact reference of the tests (HiGHS's integer program without a
gap, given up to a minute for each of its solves); the program's own distance told beside the result is shown too. Then the 16-stock
Minimum Volatility case on the real prices, charts included, best and median of three. Each case prints one row
for bench/README.md."""
import io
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

SIZES = [10, 20, 50, 100, 200, 500]
SEEDS = [0, 1]
SIXTEEN = "AAPL AMD AMZN BAC BBY GE JPM MA PFE RRC SBUX SHLD T UAA WMT XOM".split()


class Replayed:
    """Gives back the weights it was made with."""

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

    def __init__(self, weights):
        self.weights = weights

    def computeRecommendation2(self, owner):
        return Replayed(self.weights)


def case(count, seed, spread):
    """Prices, weights and the maximum weight in percent of one case: `spread` stocks' worth of the capital."""
    rng, real = np.random.default_rng(seed), support.stockPrices(years=5)
    prices = pd.concat([real.iloc[:, i % real.shape[1]] * rng.uniform(0.3, 3) for i in range(count)], axis=1)
    prices.columns = [f"S{i:03d}" for i in range(count)]
    return prices, dict(zip(prices.columns, rng.dirichlet(np.full(count, 0.7)))), 100 * spread / count


def replayed(prices, weights, maxWeight, fractional):
    method = Replay(weights)
    owner = support.makeOwner(prices, capital=100000, maxWeight=maxWeight, minWeight=0, fractional=fractional)
    began = time.perf_counter()
    table, performance = method.computeRecommendation(owner)
    return time.perf_counter() - began, table, getattr(method, "notice", None)


def exactUnder(prices, weights, maxWeight, seconds=60):
    """(stocks, targets, least money under the targets) by HiGHS without a gap, or None where it proves none within
    `seconds` per solve."""
    import scipy.optimize

    plain = scipy.optimize.milp
    scipy.optimize.milp = lambda *arguments, options, **named: plain(
        *arguments, options={**options, "time_limit": seconds}, **named)
    try:
        held, targets, least, most = support.wholeShareReference(
            {label: weight * (weight >= 1e-4) for label, weight in weights.items()}, prices.iloc[-1], 100000, 0,
            maxWeight / 100)
        return held, targets, least / 2
    except AssertionError:  # no proof within the time, and too many allocations to try
        return None
    finally:
        scipy.optimize.milp = plain


@pytest.mark.parametrize("spread", [2, 5])
@pytest.mark.parametrize("count", SIZES)
def test_whole_share_step(count, spread):
    steps, distances, told = [], [], []
    for seed in SEEDS:
        prices, weights, maxWeight = case(count, seed, spread)
        whole = [replayed(prices, weights, maxWeight, "NO") for _ in range(3)]
        fractional = [replayed(prices, weights, maxWeight, "YES")[0] for _ in range(3)]
        steps.append(statistics.median(t for t, _, _ in whole) - statistics.median(fractional))
        tables = [table for _, table, _ in whole]
        assert all(table.equals(tables[0]) for table in tables)  # the same input, the same allocation
        notice = whole[0][2] or ""
        told.append(notice.split("up to ")[-1].split(" nearer")[0] if "bounded" in notice else "0")
        reference = exactUnder(prices, weights, maxWeight)
        if reference is None:
            distances.append(None)
            continue
        held, targets, least = reference
        bought = dict(zip(tables[0]["Symbol"], tables[0]["Value"]))
        under = sum(max(0.0, target - bought.get(label, 0.0)) for label, target in zip(held, targets))
        distances.append(under - least)
    shown = ", ".join("no proof" if d is None else f"{max(d, 0.0):.2f}" for d in distances)
    row = (f"| {count} | {maxWeight:.2f} | {statistics.median(steps):.3f} | {max(steps):.3f} | {shown} | "
           f"{', '.join(told)} |")
    print("\n" + row)


def test_sixteen_stocks_minimum_volatility_with_charts():
    prices = support.stockPrices(SIXTEEN, 5)
    times = []
    for _ in range(3):
        began = time.perf_counter()
        method = resolve("minvol.MinVolatility")()
        table, performance = method.computeRecommendation(
            support.makeOwner(prices, capital=100000, maxWeight=10, minWeight=0, fractional="NO"))
        plt.close("all")
        method.plotAnalysis(figsize=(9, 7))
        for number in plt.get_fignums():
            plt.figure(number).savefig(io.BytesIO(), format="png")
        plt.close("all")
        times.append(time.perf_counter() - began)
    began = time.perf_counter()
    support.checkAgainstReference("minvol.MinVolatility", prices, capital=100000, maxWeight=10, minWeight=0)
    print(f"\n| 16 stocks, Minimum Volatility, charts included | {min(times):.2f} (median "
          f"{statistics.median(times):.2f}) | invested {table['Value'].sum():,.2f} of 100,000, exact to the cent "
          f"(checked in {time.perf_counter() - began:.0f} s) |")
