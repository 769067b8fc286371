// What the methods refuse in the user's own terms instead of the libraries': weight limits no allocation meets, a benchmark that no portfolio's return clears, a capital that buys no whole share, money the kept stocks would leave idle, a stock above the maximum weight, a clustering of one stock; the solvers' accuracy at a limit, numbers as the form writes them, and weights held within the limits.
#pragma once

#include "pyclass.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::refusals {

// Solvers return a weight at a limit only to their accuracy: 0.0999999999962 stands for 10 %.
inline constexpr double tolerance = 1e-6;

// Numbers as the form writes them, in the user's locale: percentages to two decimals ("12,50" in
// German), money to whole units with the thousands grouping ("10.000"), and its cents only where
// it has some.
inline py::object percentNumber(py::object percent) { return velmora::localeNumber(percent, py::int_(2)); }

inline py::object percentOf(py::object fraction) { return percentNumber(fraction * py::int_(100)); }

inline py::object amountOf(py::object money) {
    py::object round = velmora::builtins().attr("round");
    bool whole = round(money, 2).equal(round(money));
    return velmora::localeNumber(money, py::int_(whole ? 0 : 2));
}

inline py::object capitalOf(py::handle owner) { return owner.attr("config").attr("allocation").attr("capital"); }

// Whole shares each take a share's price at least, and no stock more than the maximum weight;
// a capital below every price the maximum lets through buys nothing.
[[noreturn]] inline void refuseNoWholeShare(py::handle owner) {
    py::object message = velmora::translate(
        "A capital of {} buys no whole share of the chosen stocks within the maximum weight of {} % per stock; "
        "try a larger capital or a larger maximum weight.");
    velmora::raise(PyExc_ValueError,
                   message.attr("format")(amountOf(capitalOf(owner)), percentOf(owner.attr("maxWeight"))));
}

// "The chosen stocks" of a method are those its optimiser kept, which the user may not have expected; the
// refusal names them.
[[noreturn]] inline void refuseNoWholeShareOf(py::handle owner, py::object kept) {
    py::object message = velmora::translate(
        "A capital of {} buys no whole share of the stocks the optimiser kept ({}) within the maximum weight of "
        "{} % per stock; try a larger capital or a larger maximum weight.");
    velmora::raise(PyExc_ValueError, message.attr("format")(amountOf(capitalOf(owner)), py::str(", ").attr("join")(kept),
                                                            percentOf(owner.attr("maxWeight"))));
}

// Stocks held within the maximum take no more than their count times it; what the stocks the optimiser
// kept cannot take would stay as cash, which the user asked to invest.
[[noreturn]] inline void refuseIdleCapital(py::handle owner, py::object kept, double invested) {
    py::object message = velmora::translate(
        "Within the weight limits of {} % to {} % per stock the stocks the optimiser kept ({}) take only {} % of "
        "the capital: {} % of it would stay idle. Allow a larger maximum weight or select more stocks.");
    velmora::raise(PyExc_ValueError,
                   message.attr("format")(percentOf(owner.attr("minWeight")), percentOf(owner.attr("maxWeight")),
                                          py::str(", ").attr("join")(kept), percentOf(py::float_(invested)),
                                          percentOf(py::float_(1 - invested))));
}

// Whole shares of a dear stock (one share costs more than the capital times the maximum weight) take
// nothing. The money it leaves goes to the other stocks the optimiser kept; where they cannot take the capital
// even as fractions within the maximum, the user is told how much would stay idle, by the dear stocks' names.
inline void refuseIdleCapitalOfDearStocks(py::handle owner, py::object kept, double invested, py::object dear) {
    double others = static_cast<double>(py::len(kept) - py::len(dear));
    if (py::len(dear) == 0 || others * owner.attr("maxWeight").cast<double>() >= 1 - tolerance) return;
    py::object message = velmora::translate(
        "Within the weight limits of {} % to {} % per stock whole shares of the stocks the optimiser kept ({}) "
        "take only {} % of the capital: {} % of it would stay idle, since one share of {} costs more than {}, "
        "the capital times the maximum weight. Allow a larger maximum weight, invest a larger capital or leave "
        "these stocks out.");
    py::str comma(", ");
    velmora::raise(PyExc_ValueError,
                   message.attr("format")(percentOf(owner.attr("minWeight")), percentOf(owner.attr("maxWeight")),
                                          comma.attr("join")(kept), percentOf(py::float_(invested)),
                                          percentOf(py::float_(1 - invested)), comma.attr("join")(dear),
                                          amountOf(capitalOf(owner) * owner.attr("maxWeight"))));
}

// Where too few stocks are kept to take the capital within the maximum even as fractions.
[[noreturn]] inline void refuseIdleCapitalOfWholeShares(py::handle owner, py::object kept, double invested) {
    py::object capital = capitalOf(owner);
    py::object message = velmora::translate(
        "Within the weight limits of {} % to {} % per stock whole shares of the stocks the optimiser kept ({}) take "
        "only {} % of the capital: {} % of it would stay idle ({}), since a further share of each would take it "
        "above {}, the capital times the maximum weight. Allow a larger maximum weight, invest a larger capital or "
        "select more stocks.");
    velmora::raise(PyExc_ValueError,
                   message.attr("format")(percentOf(owner.attr("minWeight")), percentOf(owner.attr("maxWeight")),
                                          py::str(", ").attr("join")(kept), percentOf(py::float_(invested)),
                                          percentOf(py::float_(1 - invested)),
                                          amountOf(capital * py::float_(1 - invested)),
                                          amountOf(capital * owner.attr("maxWeight"))));
}

// Whole shares leave cash of up to a share of the cheapest stock bought whatever the weights; more than that is
// money the user meant to invest, told beside the result with the money and the stocks that bear on it: those of
// which a further share would fit in it but pass the maximum (`atMost`), and those bought of which it buys no
// further share. None where the shares bought leave no more. Everything is paired by position with `kept`.
inline py::object noticeOfIdleMoney(py::object capitalGiven, py::object maxWeight, py::list kept,
                                    const std::vector<double> &prices, const std::vector<double> &shares,
                                    const std::vector<bool> &atMost) {
    double capital = capitalGiven.cast<double>(), invested = 0.0, cheapest = HUGE_VAL;
    for (size_t i = 0; i < prices.size(); ++i) {
        invested += shares[i] * prices[i];
        if (shares[i] > 0) cheapest = std::min(cheapest, prices[i]);
    }
    double cash = capital - invested;
    if (!(cash > cheapest * (1 + 1e-9))) return py::none();
    py::list atMaximum, left;
    for (size_t i = 0; i < prices.size(); ++i) {
        bool fits = prices[i] <= cash * (1 + 1e-9);
        if (fits && atMost[i]) atMaximum.append(kept[i]);
        if (!fits && shares[i] > 0) left.append(kept[i]);
    }
    py::str comma(", ");
    py::object text = velmora::translate(
        py::len(left) == 0
            ? "The whole shares bought take {} % of the capital: {} % of it stays idle ({}), since a further share "
              "of {} would take it above {}, the capital times the maximum weight of {} %. Allow a larger maximum "
              "weight or invest a larger capital to invest it."
            : "The whole shares bought take {} % of the capital: {} % of it stays idle ({}), since a further share "
              "of {} would take it above {}, the capital times the maximum weight of {} %, and the money left buys "
              "no further share of {}. Allow a larger maximum weight or invest a larger capital to invest it.");
    return text.attr("format")(percentOf(py::float_(invested / capital)), percentOf(py::float_(cash / capital)),
                               amountOf(py::float_(cash)), comma.attr("join")(atMaximum),
                               amountOf(capitalGiven * maxWeight), percentOf(maxWeight), comma.attr("join")(left));
}

// A notice told in the language shown whenever it is shown: `told` makes its text from what it captured, so the
// tab, which keeps it with the result, asks it again in a window of another language. None where none is due.
template <typename Told>
py::object toldWhenShown(Told told) {
    if (told().is_none()) return py::none();
    return py::cpp_function(std::move(told), py::name("notice"));
}

// Where the search for the whole shares nearest the weights ended at its bound of work, how much nearer to them
// the nearest allocation may lie, in money.
inline py::object noticeOfBoundedSearch(double distance) {
    return velmora::translate(
               "The whole shares shown are the nearest to the weights that a bounded search found: the nearest "
               "allocation may lie up to {} nearer to them.")
        .attr("format")(amountOf(py::float_(distance)));
}

// Where the stocks whole shares cannot buy carry most of the portfolio the optimiser chose, the shares of the
// others would be another portfolio, whatever the figures say: the user can act on the dear stocks by name.
[[noreturn]] inline void refuseDearStocksCarrying(py::handle owner, py::object dear, double part) {
    py::object message = velmora::translate(
        "The portfolio the optimiser chose holds {} % in {}, of which whole shares buy nothing: one share costs "
        "more than {}, the capital times the maximum weight of {} %. Allow a larger maximum weight, invest a larger "
        "capital or leave these stocks out.");
    velmora::raise(PyExc_ValueError,
                   message.attr("format")(percentOf(py::float_(part)), py::str(", ").attr("join")(dear),
                                          amountOf(capitalOf(owner) * owner.attr("maxWeight")),
                                          percentOf(owner.attr("maxWeight"))));
}

[[noreturn]] inline void refuseUnmetLimits(py::handle owner) {
    py::object message = velmora::translate(
        "No allocation meets the weight limits of {} % to {} % per stock; try other weight limits.");
    velmora::raise(PyExc_ValueError, message.attr("format")(percentOf(owner.attr("minWeight")),
                                                            percentOf(owner.attr("maxWeight"))));
}

// The Sharpe ratio measures the return above the benchmark, so where no portfolio of the
// stocks earns clearly more than the benchmark, none has a ratio to maximise. Where a stock's own
// return lies above it, the maximum weight is what forces the others in, and a larger one is a remedy.
[[noreturn]] inline void refuseNoReturnAboveBenchmark(py::handle owner) {
    py::object benchmark = owner.attr("config").attr("allocation").attr("benchmark");
    bool aboveAlone = false;
    if (py::hasattr(owner, "expectedReturns") && owner.attr("maxWeight").cast<double>() < 1 - tolerance) {
        py::module_ np = py::module_::import("numpy");
        py::object returns = np.attr("asarray")(owner.attr("expectedReturns"), "dtype"_a = "float64");
        py::object riskFree = benchmark / py::float_(100.0);
        aboveAlone = velmora::truthy(np.attr("any")(np.attr("greater")(returns, riskFree)));
    }
    py::object message = velmora::translate(
        aboveAlone ? "The Sharpe objective finds no portfolio whose expected return lies clearly above the benchmark "
                     "of {} %; set a smaller benchmark, allow a larger maximum weight or choose other stocks."
                   : "The Sharpe objective finds no portfolio whose expected return lies clearly above the benchmark "
                     "of {} %; set a smaller benchmark or choose other stocks.");
    velmora::raise(PyExc_ValueError, message.attr("format")(percentNumber(benchmark)));
}

// No portfolio earns more than its best stocks held up to the maximum weight each: where that return
// does not lie above the benchmark's rate (`riskFree`, in the returns' own period), the Sharpe objective is
// refused before any solve, whatever a solver or a search would make of it. Money not held earns nothing,
// and returns that are no number count for nothing.
inline void refuseWhereNoReturnAboveBenchmark(py::handle owner, py::handle expectedReturns,
                                              py::object riskFree) {
    py::module_ np = py::module_::import("numpy");
    py::object returns = np.attr("asarray")(expectedReturns, "dtype"_a = "float64").attr("ravel")();
    std::vector<double> best = py::cast<std::vector<double>>(returns[np.attr("isfinite")(returns)]);
    if (best.empty()) return;
    std::sort(best.begin(), best.end(), std::greater<>());
    double most = owner.attr("maxWeight").cast<double>(), left = 1.0, reachable = 0.0;
    for (size_t i = 0; i < best.size() && best[i] > 0 && left > 0; ++i) {
        double weight = std::min(most, left);
        reachable += weight * best[i];
        left -= weight;
    }
    if (py::float_(reachable) > riskFree) return;
    refuseNoReturnAboveBenchmark(owner);
}

// A minimum above the maximum would leave the solvers nothing to choose; it is the user's
// slip, told before any computation.
inline void refuseMinimumAboveMaximum(py::handle owner) {
    py::object minWeight = owner.attr("minWeight"), maxWeight = owner.attr("maxWeight");
    if (!(minWeight > maxWeight)) return;
    py::object message = velmora::translate(
        "The minimum weight of {} % per stock is above the maximum weight of {} %; set a minimum weight "
        "no larger than the maximum weight.");
    velmora::raise(PyExc_ValueError, message.attr("format")(percentOf(minWeight), percentOf(maxWeight)));
}

// Every stock held takes between the minimum and the maximum weight, and together they take
// the capital, so some number of the stocks must be able to. Limits that no number can meet
// are told in the user's terms before any computation, not as whatever a solver or a search
// makes of them.
inline void refuseUnmeetableLimits(py::handle owner) {
    refuseMinimumAboveMaximum(owner);
    double minWeight = owner.attr("minWeight").cast<double>();
    double maxWeight = owner.attr("maxWeight").cast<double>();
    py::ssize_t stocks = py::len(owner.attr("prices").attr("columns"));
    for (py::ssize_t held = 1; held <= stocks; ++held) {
        double count = static_cast<double>(held);
        if (count * minWeight <= 1 + tolerance && count * maxWeight >= 1 - tolerance) return;
    }
    refuseUnmetLimits(owner);
}

// Weights held within a maximum per stock without leaving money idle: what the cap takes off a stock goes
// to the stocks still below their maximum, in proportion to their weights, until none crosses it. Money
// stays as cash only where every stock that has a weight is at its maximum. The weights come as parts of
// any total, the maxima and the result as fractions of the capital.
inline std::vector<double> spreadWithinMaxima(const std::vector<double> &weights, const std::vector<double> &maxima) {
    std::vector<double> spread(weights.size(), 0.0);
    std::vector<bool> capped(weights.size(), false);
    for (bool crossed = true; crossed;) {
        crossed = false;
        double left = 1.0, room = 0.0;
        for (size_t i = 0; i < weights.size(); ++i) {
            if (capped[i])
                left -= maxima[i];
            else if (weights[i] > 0)
                room += weights[i];
        }
        if (!(room > 0) || !(left > 0)) break;
        for (size_t i = 0; i < weights.size(); ++i) {
            if (capped[i] || !(weights[i] > 0)) continue;
            spread[i] = weights[i] / room * left;
            if (spread[i] > maxima[i]) crossed = capped[i] = true;
        }
    }
    for (size_t i = 0; i < weights.size(); ++i)
        if (capped[i]) spread[i] = maxima[i];
    return spread;
}

// The weights of the stocks held, each within [lowest, most] and together as much of the capital as
// their maxima allow: all scaled by one factor, those the factor takes past a limit held at it. Weights
// that meet the limits and take the capital stay as they are; with a lowest of 0 this is
// spreadWithinMaxima. Stocks of no weight stay at 0.
inline std::vector<double> spreadWithinLimits(const std::vector<double> &weights, double lowest, double most) {
    size_t held = 0;
    double smallest = 1.0;
    for (double weight : weights)
        if (weight > 0) ++held, smallest = std::min(smallest, weight);
    double total = std::min(1.0, static_cast<double>(held) * most);
    auto scaled = [&](double factor, std::vector<double> &into) {
        double sum = 0.0;
        for (size_t i = 0; i < weights.size(); ++i)
            sum += into[i] = weights[i] > 0 ? std::clamp(factor * weights[i], lowest, most) : 0.0;
        return sum;
    };
    std::vector<double> spread(weights.size(), 0.0);
    if (held == 0 || static_cast<double>(held) * lowest >= total) {
        for (size_t i = 0; i < weights.size(); ++i) spread[i] = weights[i] > 0 ? total / held : 0.0;
        return spread;
    }
    double low = 0.0, high = most / smallest;
    for (int step = 0; step < 200 && low < high; ++step) {
        double middle = 0.5 * (low + high);
        (scaled(middle, spread) < total ? low : high) = middle;
    }
    // The factor found to the last bit, the weights between the limits take what those at them leave.
    scaled(high, spread);
    double atLimits = 0.0, between = 0.0;
    for (size_t i = 0; i < weights.size(); ++i) {
        bool free = weights[i] > 0 && spread[i] > lowest && spread[i] < most;
        (free ? between : atLimits) += free ? weights[i] : spread[i];
    }
    if (between > 0)
        for (size_t i = 0; i < weights.size(); ++i)
            if (weights[i] > 0 && spread[i] > lowest && spread[i] < most)
                spread[i] = std::clamp(weights[i] * (total - atLimits) / between, lowest, most);
    return spread;
}

inline std::vector<double> spreadWithinMaximum(const std::vector<double> &weights, double maxWeight) {
    return spreadWithinMaxima(weights, std::vector<double>(weights.size(), maxWeight));
}

inline bool aboveMaximum(py::handle owner, py::object largest) {
    py::object maxWeight = owner.attr("maxWeight");
    return largest > maxWeight + py::float_(tolerance);
}

// Optimisations that take no upper bound are checked against the maximum weight afterwards;
// `message` names the method and takes the maximum in percent.
inline void refuseWeightsAboveMaximum(py::handle owner, py::object largest, const char *message) {
    if (!aboveMaximum(owner, largest)) return;
    py::object maxWeight = owner.attr("maxWeight");
    velmora::raise(PyExc_ValueError, velmora::translate(message).attr("format")(percentOf(maxWeight)));
}

// A clustering needs two stocks at least; the libraries fail on one with a message about
// their distance matrix that the user could not act on.
inline void refuseLoneStock(py::handle table) {
    if (py::len(table.attr("columns")) >= 2) return;
    velmora::raise(PyExc_ValueError,
                   velmora::translate("You need to select at least 2 stocks to compute an allocation"));
}

}  // namespace velmora::refusals
