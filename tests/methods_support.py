"""Owner for method tests: makeOwner(prices, **allocation) gives the attributes the recommendation tab prepares."""
import math
from pathlib import Path

import pandas as pd
import pandas.testing as pdt
import pytest
from addict import Dict

PRICES_FILE = Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "stock_prices.csv"

ALLOCATION = {
    "capital": 10000,
    "fractional": "NO",
    "benchmark": 1.0,
    "tradingDaysPerYear": 252,
    "riskMethod": "sample_cov",
    "returnMethod": "mean_historical_return",
    "linkageMethod": "single",
    "gamma": 10,
    "minWeight": 5,
    "maxWeight": 30,
    "solver": "ECOS_BB",
}


def stockPrices(symbols=None, years=5, end="2018-04-11"):
    """Real daily prices of the last `years` years before `end`, one column per symbol in label order."""
    prices = pd.read_csv(PRICES_FILE, parse_dates=["date"], index_col="date")
    prices.index.name = "Date"
    prices = prices.loc[pd.Timestamp(end) - pd.DateOffset(years=years) : end]
    if symbols is not None:
        prices = prices[list(symbols)]
    return prices.dropna(axis="columns", how="any").sort_index(axis="columns")


class Owner:
    """Stands in for the recommendation tab: its estimation inputs and its progress callback."""

    def __init__(self, prices, config):
        from pypfopt import efficient_frontier, expected_returns

        allocation = config.allocation
        self.config = config
        self.prices = prices
        self.historicReturns = expected_returns.returns_from_prices(prices).dropna()
        self.expectedReturns = expected_returns.return_model(prices, method=allocation.returnMethod)
        self.benchmarkPerDay = allocation.benchmark / 100.0 / allocation.tradingDaysPerYear
        self.frequency = allocation.tradingDaysPerYear
        self.solver = allocation.solver
        self.maxWeight = allocation.maxWeight / 100.0
        self.minWeight = allocation.minWeight / 100.0
        self.fractional = allocation.fractional
        self.optimizer = efficient_frontier.EfficientFrontier
        self.progress = []

    def update(self, curVal, maxValue=None, addValue=None):
        self.progress.append((curVal, maxValue, addValue))
        return True


def makeOwner(prices=None, **allocation):
    """An owner for `prices` (default: ten real stocks over five years) with allocation settings over the defaults."""
    config = Dict({"allocation": {**ALLOCATION, **allocation}})
    return Owner(stockPrices(["AAPL", "AMZN", "BAC", "GE", "JPM", "MA", "PFE", "SBUX", "WMT", "XOM"])
                 if prices is None else prices, config)


def syntheticPrices(labels, days=300, seed=7):
    """Seeded random walks, one column per label, for cases the real histories cannot show."""
    import numpy as np

    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0004, 0.015, size=(days, len(labels)))
    index = pd.bdate_range("2017-01-02", periods=days, name="Date")
    return pd.DataFrame(50.0 * np.exp(np.cumsum(steps, axis=0)), index=index, columns=list(labels))


def minimumWeightLink(ef, owner):
    """The boolean link of the mixed-integer methods, as plain cvxpy: each weight 0 or within the limits; at a
    minimum of 0 it is left out."""
    import cvxpy

    if owner.minWeight <= 0:
        return

    z = cvxpy.Variable(ef.n_assets, boolean=True)
    ef.add_constraint(lambda w: owner.minWeight * z <= w)
    ef.add_constraint(lambda w: w <= owner.maxWeight * z)


def uncut(ef):
    """The weights of a solved optimiser before any cutoff."""
    return dict(ef.clean_weights(cutoff=0.0, rounding=None))


def recordingSolves(cls):
    """The method class with the weights of every solve, before the cutoff, kept in `uncut`."""

    class Recording(cls):
        def computeRecommendation2(self, owner):
            ef = super().computeRecommendation2(owner)
            self.__dict__.setdefault("uncut", []).append(uncut(ef))
            return ef

    return Recording


def checkPruning(owner, firstWeights):
    """The stocks kept for the second solve: the largest first weights, enough to take the capital within the
    maximum weight, and every stock that reached the minimum; in label order."""
    kept = list(owner.prices.columns)
    assert kept == sorted(kept) == list(owner.expectedReturns.index) == list(owner.historicReturns.columns)
    ranked = sorted(firstWeights, key=firstWeights.get, reverse=True)
    assert set(ranked[:int(1 / owner.maxWeight) + 1]) <= set(kept)
    assert {label for label, weight in firstWeights.items() if weight >= owner.minWeight} <= set(kept)


SOLVER_ACCURACY = 1e-6
# Below this weight a stock counts as left out by the optimiser, whatever the minimum.
LEFT_OUT = 1e-4


def takingCapital(parts, lowest, most):
    """The weights times one factor, each held within [lowest, most], taking the capital where the maxima let
    them."""
    goal = min(1.0, len(parts) * most)
    if len(parts) * lowest >= goal:
        return [goal / len(parts)] * len(parts)
    scaled = lambda factor: [min(most, max(lowest, factor * part)) for part in parts]
    low, high = 0.0, most / min(parts)
    for _ in range(200):
        low, high = (low, (low + high) / 2) if sum(scaled((low + high) / 2)) >= goal else ((low + high) / 2, high)
    return scaled(high)


def shareLimits(prices, capital, minWeight, maxWeight):
    """(least, most) whole shares of each stock held: within a share of capital x minimum, within capital x
    maximum."""
    most = [math.floor(capital * maxWeight / price * (1 + 1e-12)) for price in prices]
    least = [min(top, max(0, math.ceil(capital * minWeight / price * (1 - 1e-12)) - 1))
             for price, top in zip(prices, most)]
    return least, most


# Allocations this near the least objective are equally near: the solvers meet their bounds only to a hair.
def tie(capital):
    return 1e-3 + 1e-7 * capital


# The program's allocation may lie this far from the least objective: a cent of money under the targets, which the
# objective counts twice.
CENT = 0.02


def exactOptimum(targets, prices, capital, limits):
    """(least objective, most money invested at it) of whole shares within the limits and the capital, by scipy's
    HiGHS: money over and under each target as variables of their own, no gap left to
    the solver. Where HiGHS fails on a program (it answers "Solve error" on some), it solves it again without its
    presolve, then the money under the targets alone (the objective is twice it plus a constant), then the brute
    force tries every allocation."""
    import numpy as np
    from scipy.optimize import Bounds, LinearConstraint, milp

    n, p, t = len(prices), np.array(prices, float), np.array(targets, float)

    def solved(objective, constraints, bounds):
        for options in ({}, {"presolve": False}):
            result = milp(objective, constraints=constraints, bounds=bounds, options={"mip_rel_gap": 0, **options},
                          integrality=np.concatenate([np.ones(n), np.zeros(len(objective) - n)]))
            if result.success:
                return result.fun
        return None

    for over in (True, False):
        # Variables: shares, money under each target, money over it (in the first formulation).
        zeros = np.zeros(2 * n if over else n)
        money = np.hstack([np.diag(p), np.eye(n)] + ([-np.eye(n)] if over else []))
        constraints = [LinearConstraint(money, t, t if over else np.inf),
                       LinearConstraint(np.concatenate([p, zeros]), 0, capital)]
        bounds = Bounds(np.concatenate([limits[0], zeros]), np.concatenate([limits[1], zeros + np.inf]))
        distance = np.concatenate([-p, zeros + 1] if over else [0 * p, zeros + 2])
        least = solved(distance, constraints, bounds)
        if least is None:
            continue
        # A bound at the least value itself can be found infeasible within HiGHS's own tolerance.
        constraints.append(LinearConstraint(distance, -np.inf, least + tie(capital)))
        most = solved(np.concatenate([-p, zeros]), constraints, bounds)
        if most is not None:
            return least + capital - (0 if over else t.sum()), -most
    return bruteForceOptimum(targets, prices, capital, limits, required=True)


def bruteForceOptimum(targets, prices, capital, limits, required=False):
    """exactOptimum by trying every allocation within the limits; None where they are too many (`required`: up to
    a hundred times as many are tried, in parts)."""
    import numpy as np

    count = math.prod(top - low + 1 for low, top in zip(*limits))
    if count > 1_000_000:
        if not required:
            return None
        assert count <= 100_000_000, f"no exact answer for {targets}, {prices}, {capital}, {limits}"
        # In parts: each count of the first stock's shares with every allocation of the others.
        parts = [bruteForceOptimum(targets, prices, capital, ([shares, *limits[0][1:]], [shares, *limits[1][1:]]),
                                   required) for shares in range(limits[0][0], limits[1][0] + 1)]
        parts = [part for part in parts if part is not None]
        least = min(distance for distance, spent in parts)
        return least, max(spent for distance, spent in parts if distance <= least + tie(capital))
    shares = np.stack(np.meshgrid(*(np.arange(low, top + 1) for low, top in zip(*limits)), indexing="ij"), -1)
    shares = shares.reshape(-1, len(prices))
    spent = shares @ np.array(prices, float)
    within = spent <= capital * (1 + 1e-12)
    shares, spent = shares[within], spent[within]
    if required and not len(spent):
        return None
    distance = np.abs(np.array(targets, float) - shares * np.array(prices, float)).sum(axis=1) + capital - spent
    return distance.min(), spent[distance <= distance.min() + tie(capital)].max()


def wholeShareReference(weights, latest, capital, minWeight, maxWeight, solve=exactOptimum):
    """(stocks, targets in money, least objective, most money at it) of the whole-share allocation: the stocks of
    a weight and a price, their weights taking the capital within the limits, bought within the limits; None where
    `solve` has none."""
    held = [label for label, weight in weights.items() if weight > 0 and label in latest.index]
    prices = [float(latest[label]) for label in held]
    limits = shareLimits(prices, capital, minWeight, maxWeight)
    targets = [capital * weight for weight in takingCapital([weights[label] for label in held], minWeight, maxWeight)]
    solved = solve(targets, prices, capital, limits)
    return None if solved is None else (held, targets, *solved)


def checkWholeShares(table, weights, latest, capital, minWeight, maxWeight):
    """Whole shares nearest the weights by the integer program's objective within the limits alone, and of those
    the one investing most, as the exact reference finds them; returns its (objective, money invested)."""
    held, targets, least, most = wholeShareReference(weights, latest, capital, minWeight, maxWeight)
    bought, spent = dict(zip(table["Symbol"], table["Value"])), table["Value"].sum()
    offTargets = sum(abs(target - bought.get(label, 0)) for label, target in zip(held, targets))
    assert offTargets + capital - spent <= least + CENT + 2 * tie(capital) and spent >= most - 1e-6 * capital
    return least, most


def checkAllocation(owner, weights, table, performance, results):
    """What every allocation holds, for `weights`, the last solve's weights before the cutoff: no shares for a
    stock below the minimum weight but those raised to it, nor for one the optimiser left out (a weight below the
    solvers' accuracy), whatever the minimum; no stock above the maximum weight; spent within the capital, the
    money of the weights spent (whole shares: but for less than a share of each, and checkWholeShares holds).
    Returns the weights of the stocks that may be held, in label order, the others at 0."""
    allocation = owner.config.allocation
    capital = allocation.capital
    least = max(owner.minWeight - SOLVER_ACCURACY, LEFT_OUT)
    cleaned = {label: weight if weight >= least else 0.0 for label, weight in sorted(weights.items())}
    held = {label for label, weight in cleaned.items() if weight > 0}
    # Where the stocks held cannot take the capital (whole shares of a dear stock take none), the largest weights
    # the cut took, in order, are bought at the minimum.
    cut = sorted((label for label in weights if label not in held and weights[label] >= LEFT_OUT),
                 key=lambda label: -weights[label])
    raised = cut[:max([cut.index(label) + 1 for label in table["Symbol"] if label in cut], default=0)]
    cleaned.update({label: owner.minWeight for label in raised})
    held |= set(raised)
    latest = owner.prices.iloc[-1]
    assert set(table["Symbol"]) <= held and list(table["Symbol"]) == sorted(table["Symbol"])
    assert list(table["Price"]) == list(latest[table["Symbol"]])
    pdt.assert_series_equal(table["Value"], table["Shares"] * table["Price"], check_names=False)
    pdt.assert_series_equal(table["Weight"], table["Value"] / capital * 100, check_names=False)
    spent = table["Value"].sum()
    assert spent <= capital * (1 + 1e-9) and (table["Value"] <= capital * owner.maxWeight * (1 + 1e-9)).all()
    money = capital * min(1.0, sum(cleaned.values()))
    if allocation.fractional == "NO":
        assert table["Shares"].dtype.kind == "i"
        checkWholeShares(table, cleaned, latest, capital, owner.minWeight, owner.maxWeight)
        assert spent >= money - sum(latest[label] for label in held) - 1e-6
    else:
        assert set(table["Symbol"]) == held
        assert spent >= money * (1 - 1e-6)
    assert list(performance["Name"]) == list(results) + ["Sum"]
    assert performance["Value"].iloc[-1] == pytest.approx(spent, abs=0.005)
    if not raised:
        return cleaned
    # Weights raised to the minimum are bought, and reported, as they take the capital.
    labels = [label for label, weight in cleaned.items() if weight > 0]
    spread = takingCapital([cleaned[label] for label in labels], owner.minWeight, owner.maxWeight)
    return {**{label: 0.0 for label in cleaned}, **dict(zip(labels, spread))}


def describedWeights(cleaned, table, latest, capital, minWeight, maxWeight):
    """The weights the figures may describe, those of the shares bought: as fractions of the capital, or the weights
    planned where they hold just what was bought, every stock they weigh bought and its money within a share of its
    weight."""
    bought = {**dict.fromkeys(cleaned, 0.0), **dict(zip(table["Symbol"], table["Value"] / capital))}
    held = all(bought[label] > 0 and abs(weight - bought[label]) * capital <= latest[label] * (1 + 1e-9)
               for label, weight in cleaned.items() if weight > 0 and label in latest.index)
    return [cleaned] * held + [bought]


def libraryPerformance(ef, owner):
    """The figures of the library's optimiser for the configured rates, as the pipeline asks for them."""
    allocation = owner.config.allocation
    try:
        return ef.portfolio_performance(risk_free_rate=allocation.benchmark / 100.0,
                                        frequency=allocation.tradingDaysPerYear)
    except TypeError:
        return ef.portfolio_performance(risk_free_rate=allocation.benchmark / 100.0)


def solveMinVolatility(owner):
    from pypfopt import risk_models

    s = risk_models.risk_matrix(owner.prices, method=owner.config.allocation.riskMethod)
    ef = owner.optimizer(owner.expectedReturns, s, weight_bounds=(0, owner.maxWeight), solver="ECOS_BB")
    minimumWeightLink(ef, owner)
    ef.min_volatility()
    return ef


def solveMaxSharpe(owner):
    from pypfopt import objective_functions, risk_models

    s = risk_models.risk_matrix(owner.prices, method=owner.config.allocation.riskMethod)
    ef = owner.optimizer(owner.expectedReturns, s, weight_bounds=(0, owner.maxWeight), solver="ECOS_BB")
    ef.add_objective(objective_functions.L2_reg, gamma=owner.config.allocation.gamma / 100.0)
    ef.max_sharpe(risk_free_rate=owner.config.allocation.benchmark / 100.0)
    return ef


def solveMinSemi(owner):
    from pypfopt.efficient_frontier import EfficientSemivariance

    ef = EfficientSemivariance(owner.expectedReturns, owner.historicReturns, weight_bounds=(0, owner.maxWeight),
                               frequency=owner.frequency, benchmark=owner.benchmarkPerDay, solver="ECOS_BB")
    minimumWeightLink(ef, owner)
    ef.min_semivariance()
    return ef


def solveCVaR(owner):
    from pypfopt import risk_models
    from pypfopt.efficient_frontier import EfficientCVaR

    risk_models.risk_matrix(owner.prices, method=owner.config.allocation.riskMethod)  # drawn by the heat map
    ef = EfficientCVaR(owner.expectedReturns, owner.historicReturns, weight_bounds=(0, owner.maxWeight),
                       solver="ECOS_BB")
    minimumWeightLink(ef, owner)
    ef.min_cvar()
    return ef


def solveHRP(owner):
    from pypfopt import risk_models
    from pypfopt.hierarchical_portfolio import HRPOpt

    s = risk_models.risk_matrix(owner.prices, method=owner.config.allocation.riskMethod)
    ef = HRPOpt(cov_matrix=s)
    ef.optimize(linkage_method=owner.config.allocation.linkageMethod)
    ef.returns = owner.historicReturns
    return ef


# Dotted class name -> (plain solve, figure names, performance call in place of the configured one).
REFERENCES = {
    "minvol.MinVolatility": (solveMinVolatility, ["Return", "Volatility", "Sharpe"], None),
    "maxsharpe.MaxSharpe": (solveMaxSharpe, ["Return", "Volatility", "Sharpe"], None),
    "minsemi.MinSemi": (solveMinSemi, ["Return", "Volatility", "Sortino"], None),
    "cvar.CVaR": (solveCVaR, ["Return", "CVaR"], lambda ef, owner: ef.portfolio_performance()),
    "hrp.HRP": (solveHRP, ["Return", "Volatility", "Sharpe"], None),
}


def checkAgainstPlainSolves(cls, solve, results, prices=None, performance=libraryPerformance, **allocation):
    """Runs the method: each solve gives the weights of `solve`, the plain library calls, on the tables it saw;
    the pruning, the allocation and its figures (those of the library for the cleaned weights) hold.
    Returns (method, owner, allocation table, performance table)."""
    owner = makeOwner(prices, **allocation)
    first = solve(makeOwner(owner.prices, **allocation))
    method = recordingSolves(cls)()
    table, figures = method.computeRecommendation(owner)
    assert method.uncut[0] == pytest.approx(uncut(first), abs=1e-9)
    checkPruning(owner, method.uncut[0])
    second = solve(owner)
    assert method.uncut[1] == pytest.approx(uncut(second), abs=1e-9)
    cleaned = checkAllocation(owner, method.uncut[1], table, figures, results)
    described = [cleaned] if owner.fractional != "NO" else describedWeights(
        cleaned, table, owner.prices.iloc[-1], owner.config.allocation.capital, owner.minWeight, owner.maxWeight)
    matched = []
    for weights in described:
        try:
            second.set_weights(weights)
        except NotImplementedError:
            pass  # the CVaR optimiser reports the figures of its own solution
        expected = [round(figure * 100, 2) for figure in performance(second, owner)]
        matched.append(list(figures["Value"].iloc[:-1]) == pytest.approx(expected, abs=0.011))
    assert any(matched), (described, list(figures["Value"]))
    return method, owner, table, figures


def checkAgainstReference(dottedName, prices=None, **allocation):
    """checkAgainstPlainSolves for the method of that dotted name and its plain counterpart."""
    from fields import resolve

    solve, results, performance = REFERENCES[dottedName]
    return checkAgainstPlainSolves(resolve(dottedName), solve, results, prices,
                                   performance=performance or libraryPerformance, **allocation)
