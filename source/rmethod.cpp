// The base of every allocation method: from a solved optimiser to the allocation and performance tables.
#include "refusals.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace {

namespace refusals = velmora::refusals;

py::list sortedList(py::handle iterable) { return velmora::builtins().attr("sorted")(iterable); }

// A weight that the solver returns a hair below the minimum is at the minimum and stays.
py::object minimumOf(py::object owner) {
    py::object minWeight = owner.attr("minWeight");
    return velmora::builtins().attr("max")(minWeight - py::float_(refusals::tolerance), py::float_(0.0));
}

// Interior-point solvers leave the stocks they leave out at weights of up to some millionths,
// and at times a little above: a weight below a hundredth of a percent is one they left out,
// whatever the minimum. Kept, it would be rounded up to a whole share, or bought as a fraction
// worth a cent, of a stock the optimiser did not choose.
constexpr double leftOutBelow = 1e-4;

py::object cleanWeights(py::object ef, py::object owner) {
    py::object cutoff = velmora::builtins().attr("max")(minimumOf(owner), py::float_(leftOutBelow));
    return ef.attr("clean_weights")("cutoff"_a = cutoff, "rounding"_a = py::none());
}

py::object uncutWeights(py::object ef) {
    return ef.attr("clean_weights")("cutoff"_a = py::float_(0.0), "rounding"_a = py::none());
}

// A few of the largest weights always stay, so that the maximum weight per stock can still
// be met on the second pass; after them only stocks that reach the minimum weight. They are
// ranked before the cutoff, which would leave the weights below the minimum indistinguishable.
// With a minimum of 0 every stock stays for the second pass.
py::list retainedStocks(py::object owner, py::object weights) {
    py::object maxWeight = owner.attr("maxWeight");
    py::object minimum = minimumOf(owner);
    py::object byWeight = py::module_::import("operator").attr("itemgetter")(1);
    py::object entries =
        velmora::builtins().attr("sorted")(weights.attr("items")(), "key"_a = byWeight, "reverse"_a = true);
    py::list stocksUsed;
    for (py::handle entry : entries) {
        py::object label = entry[py::int_(0)];
        py::object weight = entry[py::int_(1)];
        bool unconditional = py::int_(py::len(stocksUsed)) <= py::int_(1) / maxWeight;
        if (unconditional || weight >= minimum) stocksUsed.append(label);
    }
    return sortedList(stocksUsed);
}

// The owner keeps the narrowed tables after the call: its later steps (backtest, charts)
// describe the stocks that were kept. The old tables are left as they were.
void narrowOwner(py::object owner, py::list stocksUsed) {
    py::object prices = owner.attr("prices");
    owner.attr("prices") = prices[stocksUsed];
    py::object expectedReturns = owner.attr("expectedReturns");
    owner.attr("expectedReturns") = expectedReturns.attr("loc")[stocksUsed];
    py::object historicReturns = owner.attr("historicReturns");
    owner.attr("historicReturns") = historicReturns[stocksUsed];
}

// The stocks the optimiser kept: those of a weight, in label order.
py::list keptStocks(py::dict weights) {
    py::list kept;
    for (auto [label, weight] : weights)
        if (py::reinterpret_borrow<py::object>(weight) > py::int_(0)) kept.append(py::str(label));
    return kept;
}

// The stocks cut below the minimum that the optimiser still chose (a weight it did not leave out), the
// largest first; of equal weights the one it listed first.
py::list cutStocks(py::dict cleaned, py::dict uncut) {
    py::list cut;
    for (auto [label, weight] : uncut) {
        bool kept = cleaned.contains(label) && py::object(cleaned[label]) > py::int_(0);
        if (!kept && weight.cast<double>() >= leftOutBelow) cut.append(py::make_tuple(label, weight));
    }
    py::object byWeight = py::module_::import("operator").attr("itemgetter")(1);
    return velmora::builtins().attr("sorted")(cut, "key"_a = byWeight, "reverse"_a = true);
}

// The most whole shares that keep a stock within the maximum weight, which the user holds to as a limit.
long long sharesWithinMaximum(double money, double price, double most) {
    // A quotient of whole shares that the division leaves a hair off stays that many.
    constexpr double hair = 1e-9;
    if (!(price > 0)) return 0;
    return std::max(0LL, static_cast<long long>(std::floor(money * most / price + hair)));
}

bool wholeSharesConfigured(py::object owner) {
    py::object fractional = owner.attr("config").attr("allocation").attr("fractional");
    return py::isinstance<py::str>(fractional) && fractional.cast<std::string>() == "NO";
}

// What the stocks held can take of the capital within the maximum weight, as a fraction of it. With fractional
// shares they take the capital where their count times the maximum reaches it. With whole shares each takes its
// most shares within the maximum (a stock of which one share costs more, a dear stock, takes nothing), and they
// take the capital where what these leave is no more than a share of the cheapest of them: more would be money
// a share could take but for the maximum, which the user is told rather than left to find as cash.
struct Capacity {
    double taken = 0.0;
    bool enough = false;
    py::list dear;
};

Capacity capacityOf(py::dict weights, py::object owner, py::object lastPrices) {
    double most = owner.attr("maxWeight").cast<double>();
    double capital = refusals::capitalOf(owner).cast<double>();
    Capacity capacity;
    py::list kept = keptStocks(weights);
    if (!wholeSharesConfigured(owner)) {
        capacity.taken = static_cast<double>(py::len(kept)) * most;
        capacity.enough = capacity.taken >= 1.0 - refusals::tolerance;
        return capacity;
    }
    double cheapest = HUGE_VAL;
    for (py::handle label : kept) {
        if (!lastPrices.attr("index").contains(label)) continue;  // no latest price: no share can be bought
        double price = lastPrices[label].cast<double>();
        long long shares = sharesWithinMaximum(capital, price, most);
        if (shares == 0) {
            capacity.dear.append(label);
            continue;
        }
        cheapest = std::min(cheapest, price);
        capacity.taken += static_cast<double>(shares) * price / capital;
    }
    capacity.taken = std::min(capacity.taken, 1.0);
    capacity.enough = cheapest < HUGE_VAL && capital * (1.0 - capacity.taken) <= cheapest * (1 + 1e-9);
    return capacity;
}

// The dear stocks' part of the weights held: where they carry the portfolio, the whole shares of the others would
// make another portfolio than the optimiser chose.
double dearPart(py::dict weights, py::list dear) {
    double total = 0.0, ofDear = 0.0;
    for (auto [label, weight] : weights) {
        double part = std::max(0.0, weight.cast<double>());
        total += part;
        if (dear.contains(label)) ofDear += part;
    }
    return total > 0 ? ofDear / total : 0.0;
}

// The weights held within the user's limits. A solver not told the minimum leaves some stocks a little
// below it, and the cut then leaves the others unable to take the capital within the maximum: the largest
// cut weights are brought up to the minimum, in order, until the stocks held can. Where even then the money
// would stay idle, the user is told how much and why; so too where dear stocks carry the portfolio. Whole
// shares that leave more than a share of the cheapest stock idle only because a further share of each would pass
// the maximum are bought all the same, and told beside the result. `raised` says whether any weight was brought up.
py::dict weightsWithinLimits(py::object owner, py::object ef, py::object lastPrices, bool &raised) {
    // Cut last: an optimiser that keeps the weights it cleaned (the Riskfolio adapter) keeps the cut ones.
    py::dict uncut = velmora::builtins().attr("dict")(uncutWeights(ef));
    py::dict cleaned = velmora::builtins().attr("dict")(cleanWeights(ef, owner));
    raised = false;
    for (py::handle entry : cutStocks(cleaned, uncut)) {
        if (capacityOf(cleaned, owner, lastPrices).enough) break;
        if (!lastPrices.attr("index").contains(entry[py::int_(0)])) continue;
        cleaned[entry[py::int_(0)]] = owner.attr("minWeight");
        raised = true;
    }
    Capacity capacity = capacityOf(cleaned, owner, lastPrices);
    py::list kept = keptStocks(cleaned);
    if (py::len(kept) > 0 && py::len(capacity.dear) == py::len(kept))
        refusals::refuseNoWholeShareOf(owner, kept);
    if (py::len(capacity.dear) > 0 && dearPart(cleaned, capacity.dear) > 0.5)
        refusals::refuseDearStocksCarrying(owner, capacity.dear, dearPart(cleaned, capacity.dear));
    if (capacity.enough) return cleaned;
    if (py::len(capacity.dear) > 0)
        refusals::refuseIdleCapitalOfDearStocks(owner, kept, capacity.taken, capacity.dear);
    double most = owner.attr("maxWeight").cast<double>();
    if (wholeSharesConfigured(owner) && py::len(kept) > 0) {
        if (static_cast<double>(py::len(kept)) * most >= 1.0 - refusals::tolerance) return cleaned;
        refusals::refuseIdleCapitalOfWholeShares(owner, kept, capacity.taken);
    }
    refusals::refuseIdleCapital(owner, kept, capacity.taken);
}

// The weights as fractions of the capital that the limits let them take: what the cut took off, or the
// minimum added, is spread within the limits, so that whole shares too are bought for the capital, not for
// what the cut left. Weights that take the capital within the maximum stay as they are.
py::dict weightsTakingCapital(py::dict weights, py::object owner) {
    double most = owner.attr("maxWeight").cast<double>(), lowest = owner.attr("minWeight").cast<double>();
    std::vector<double> parts;
    double total = 0.0;
    for (auto [label, weight] : weights) total += parts.emplace_back(weight.cast<double>());
    double held = static_cast<double>(py::len(keptStocks(weights)));
    bool withinMaximum = std::all_of(parts.begin(), parts.end(),
                                     [most](double part) { return part <= most + refusals::tolerance; });
    if (withinMaximum && std::fabs(total - std::min(1.0, held * most)) <= refusals::tolerance) return weights;
    std::vector<double> spread = refusals::spreadWithinLimits(parts, lowest, most);
    py::dict within;
    size_t i = 0;
    for (auto [label, weight] : weights) within[label] = spread[i++];
    return within;
}

// Whole shares hold a dear stock below its weight where one more share would pass the maximum weight; what
// that takes off its weight goes to the stocks still below their whole-share maximum, in proportion to their
// weights, as fractional shares spread what the maximum takes, so that the integer program may put it into
// their shares rather than keep it as cash. The weights keep their total; where none crosses its maximum
// they stay as they are.
std::vector<double> spreadWithinWholeShares(const std::vector<double> &weights, const std::vector<double> &maxima) {
    double total = 0.0;
    bool crosses = false;
    for (size_t i = 0; i < weights.size(); ++i) {
        total += weights[i];
        crosses = crosses || weights[i] > maxima[i];
    }
    if (!crosses || !(total > 0)) return weights;
    std::vector<double> ofTotal(maxima.size());
    for (size_t i = 0; i < maxima.size(); ++i) ofTotal[i] = maxima[i] / total;
    std::vector<double> spread = refusals::spreadWithinMaxima(weights, ofTotal);
    for (double &weight : spread) weight *= total;
    return spread;
}

py::object numbers(const std::vector<double> &values) {
    return py::module_::import("numpy").attr("array")(py::cast(values), "dtype"_a = "float64");
}

// The user's limits as whole shares, paired by position with the stocks held: the most within the maximum
// weight, and the least that keeps a stock within a share of the minimum (a stock held takes at least it).
struct ShareLimits {
    std::vector<double> least, most;
};

// Whole shares for targets in money and prices paired by position, within each stock's limits and the capital.
// The library's objective, the money off each target plus the cash left, is twice the money under the targets
// plus a constant (a share above its target adds to the one what it takes off the other), so the money under
// them is what is solved for: one variable per stock, no less than its target less its shares' money.
struct SharesWanted {
    std::vector<double> targets, prices;
    double capital;
    ShareLimits limits;
};

double investedBy(const std::vector<double> &counts, const std::vector<double> &prices) {
    double invested = 0.0;
    for (size_t i = 0; i < counts.size(); ++i) invested += counts[i] * prices[i];
    return invested;
}

double underTargets(const std::vector<double> &counts, const SharesWanted &wanted) {
    double under = 0.0;
    for (size_t i = 0; i < counts.size(); ++i)
        under += std::max(0.0, wanted.targets[i] - counts[i] * wanted.prices[i]);
    return under;
}

// Prices in cents that add up to the capital exactly sum to a hair above it in binary.
double withinCapital(double capital) { return capital * (1 + 1e-12); }

// Allocations whose money off the targets differs by less than a tenth of a cent, or a ten-millionth of the
// capital, are equally near them: the solver meets its bounds only to such a hair.
double sameDistance(double capital) { return std::max(1e-3, 1e-7 * capital); }

// Exact to the cent: an allocation whose money under the targets lies within a cent of the least is taken as
// it is found. Proving the last fraction of a cent is a search over sums of share prices that took HiGHS
// minutes on a few dozen stocks, for allocations no nearer the targets by a cent.
constexpr double cent = 0.01;

// An allocation within every limit without a solver: the least shares, then whole shares up to each target,
// then one share more where it covers the most money under its target per money spent, then the cash that
// shares of the dearest stocks can still take. It starts each solve, and stands where the solver finds nothing
// better.
std::vector<double> ownCounts(const SharesWanted &wanted) {
    size_t n = wanted.prices.size();
    const std::vector<double> &prices = wanted.prices;
    std::vector<double> counts = wanted.limits.least;
    // Least shares of more than the capital, which the limits refused already, leave nothing to keep.
    if (investedBy(counts, prices) > withinCapital(wanted.capital)) counts.assign(n, 0.0);
    double cash = wanted.capital - investedBy(counts, prices);
    auto affordable = [&](size_t i) { return std::floor(cash / prices[i] + 1e-12); };
    for (size_t i = 0; i < n; ++i) {
        double below = std::floor((wanted.targets[i] - counts[i] * prices[i]) / prices[i] + 1e-12);
        double more = std::max(0.0, std::min({wanted.limits.most[i] - counts[i], below, affordable(i)}));
        counts[i] += more;
        cash -= more * prices[i];
    }
    // A share more of a stock short of its target covers the money still under it, worth most per money spent.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    auto coveredBy = [&](size_t i) { return std::clamp(wanted.targets[i] - counts[i] * prices[i], 0.0, prices[i]); };
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return coveredBy(a) / prices[a] > coveredBy(b) / prices[b]; });
    for (size_t i : order) {
        if (coveredBy(i) <= 0 || counts[i] >= wanted.limits.most[i] || affordable(i) < 1) continue;
        counts[i] += 1;
        cash -= prices[i];
    }
    std::vector<size_t> dearestFirst(n);
    for (size_t i = 0; i < n; ++i) dearestFirst[i] = i;
    std::sort(dearestFirst.begin(), dearestFirst.end(), [&](size_t a, size_t b) { return prices[a] > prices[b]; });
    for (size_t i : dearestFirst) {
        double more = std::max(0.0, std::min(wanted.limits.most[i] - counts[i], affordable(i)));
        counts[i] += more;
        cash -= more * prices[i];
    }
    return counts;
}

// The allocation bettered one share at a time: a share more where the cash takes it, or one share of a stock
// for one of another, whichever leaves the least money under the targets, until none does. The solver's search
// finds such exchanges late among many stocks, and a search stopped at its bound keeps what it found.
std::vector<double> exchanged(std::vector<double> counts, const SharesWanted &wanted, double floor) {
    size_t n = counts.size();
    const std::vector<double> &prices = wanted.prices;
    double cash = wanted.capital - investedBy(counts, prices);
    // What a share more covers of the money under the target, what a share less leaves under it.
    auto more = [&](size_t i) { return std::clamp(wanted.targets[i] - counts[i] * prices[i], 0.0, prices[i]); };
    auto less = [&](size_t i) {
        return std::clamp(wanted.targets[i] - (counts[i] - 1) * prices[i], 0.0, prices[i]);
    };
    for (size_t round = 0; round < 4 * n; ++round) {
        double best = 1e-9;
        size_t in = n, out = n;
        for (size_t i = 0; i < n; ++i) {
            if (counts[i] >= wanted.limits.most[i] || !(more(i) > best)) continue;
            if (prices[i] <= cash) {
                best = more(i), in = i, out = n;
                continue;
            }
            for (size_t j = 0; j < n; ++j) {
                if (j == i || counts[j] <= wanted.limits.least[j] || prices[i] > cash + prices[j]) continue;
                if (cash + prices[j] - prices[i] < 0 || wanted.capital - cash - prices[j] + prices[i] < floor) continue;
                double gain = more(i) - less(j);
                if (gain > best) best = gain, in = i, out = j;
            }
        }
        if (in == n) break;
        counts[in] += 1;
        cash -= prices[in];
        if (out != n) {
            counts[out] -= 1;
            cash += prices[out];
        }
    }
    return counts;
}

py::object logger() { return py::module_::import("logging").attr("getLogger")("rmethod"); }

// The seconds the search for the shares nearest the targets may take, and a quarter of them the search for the
// most invested at that: a search the solver cannot finish within them keeps the best allocation it found. The
// window waits for the allocation, and a user would rather see it now than one a cent nearer later.
double solveSeconds() {
    return py::module_::import("rmethod").attr("RecommendationMethod").attr("wholeShareSeconds").cast<double>();
}

// HiGHS's program for `wanted`: the shares, then the money under each target; each share's money and the money
// under its target cover the target, and the shares' money lies between `floor` and the capital. With `within`,
// the program for the most money invested by allocations no more than `within` under the targets.
py::object shareModel(const SharesWanted &wanted, double floor, std::optional<double> within) {
    py::module_ highspy = py::module_::import("highspy");
    size_t n = wanted.prices.size();
    py::object infinity = highspy.attr("kHighsInf");
    std::vector<double> lower = wanted.limits.least, upper = wanted.limits.most, cost(n, 0.0);
    if (within)
        for (size_t i = 0; i < n; ++i) cost[i] = -wanted.prices[i];
    lower.resize(2 * n, 0.0);
    upper.resize(2 * n, infinity.cast<double>());
    cost.resize(2 * n, 1.0);
    std::vector<double> rowLower = wanted.targets, rowUpper(n, infinity.cast<double>()), values;
    rowLower.push_back(floor);
    rowUpper.push_back(wanted.capital);
    std::vector<int> starts{0}, rows;
    for (size_t i = 0; i < n; ++i) {
        rows.insert(rows.end(), {static_cast<int>(i), static_cast<int>(n)});
        values.insert(values.end(), {wanted.prices[i], wanted.prices[i]});
        starts.push_back(static_cast<int>(rows.size()));
    }
    for (size_t i = 0; i < n; ++i) {
        rows.push_back(static_cast<int>(i));
        values.push_back(1.0);
        if (within) rows.push_back(static_cast<int>(n + 1)), values.push_back(1.0);
        starts.push_back(static_cast<int>(rows.size()));
    }
    if (within) rowLower.push_back(0.0), rowUpper.push_back(*within);
    py::object lp = highspy.attr("HighsLp")();
    lp.attr("num_col_") = 2 * n;
    lp.attr("num_row_") = rowLower.size();
    lp.attr("col_cost_") = numbers(cost);
    lp.attr("col_lower_") = numbers(lower);
    lp.attr("col_upper_") = numbers(upper);
    lp.attr("row_lower_") = numbers(rowLower);
    lp.attr("row_upper_") = numbers(rowUpper);
    py::object matrix = lp.attr("a_matrix_");
    matrix.attr("format_") = highspy.attr("MatrixFormat").attr("kColwise");
    matrix.attr("start_") = py::cast(starts);
    matrix.attr("index_") = py::cast(rows);
    matrix.attr("value_") = py::cast(values);
    py::object integer = highspy.attr("HighsVarType").attr("kInteger");
    py::object continuous = highspy.attr("HighsVarType").attr("kContinuous");
    py::list integrality;
    for (size_t i = 0; i < 2 * n; ++i) integrality.append(i < n ? integer : continuous);
    lp.attr("integrality_") = integrality;
    py::object highs = highspy.attr("Highs")();
    highs.attr("setOptionValue")("output_flag", false);
    highs.attr("passModel")(lp);
    return highs;
}

// The program's variables for `counts`: the shares, then exactly the money under each target.
std::vector<double> variablesOf(const std::vector<double> &counts, const SharesWanted &wanted) {
    std::vector<double> values = counts;
    for (size_t i = 0; i < counts.size(); ++i)
        values.push_back(std::max(0.0, wanted.targets[i] - counts[i] * wanted.prices[i]));
    return values;
}

// The counts of the solve, whole and within every limit, or none.
std::optional<std::vector<double>> countsOf(py::object highs, const SharesWanted &wanted, double floor) {
    size_t n = wanted.prices.size();
    py::list values = highs.attr("getSolution")().attr("col_value");
    if (py::len(values) < 2 * n) return std::nullopt;
    std::vector<double> counts(n);
    for (size_t i = 0; i < n; ++i) {
        counts[i] = std::rint(values[i].cast<double>());
        if (!(counts[i] >= wanted.limits.least[i] && counts[i] <= wanted.limits.most[i])) return std::nullopt;
    }
    double invested = investedBy(counts, wanted.prices);
    if (invested > withinCapital(wanted.capital) || invested < floor) return std::nullopt;
    return counts;
}

// What the solve's allocation is worth, counted here from its whole shares, where the solver's objective or
// its bound says otherwise; none where they agree. HiGHS 1.16, given a start and presolving, has answered
// the start itself as optimal under an objective it does not have, while allocations nearer the targets
// existed: a status alone proves nothing.
std::optional<double> falseWorth(py::object highs, const std::vector<double> &counts, const SharesWanted &wanted,
                                 double gap, bool optimal) {
    std::vector<double> cost = highs.attr("getLp")().attr("col_cost_").cast<std::vector<double>>();
    std::vector<double> values = variablesOf(counts, wanted);
    double worth = 0.0;
    for (size_t i = 0; i < values.size(); ++i) worth += cost[i] * values[i];
    py::object info = highs.attr("getInfo")();
    double said = info.attr("objective_function_value").cast<double>();
    double bound = info.attr("mip_dual_bound").cast<double>();
    double hair = sameDistance(wanted.capital);
    if (worth > said + hair || (optimal && worth > bound + gap + hair)) return worth;
    return std::nullopt;
}

// Solves the program for `wanted` (`within` as in `shareModel`) from `start` within `seconds`, and adds every
// allocation within the limits it finds to `found`, the caller judging them by exact count. An answer the
// solver does not prove (a failure, an infeasibility, an objective or bound its allocation belies) is solved
// again another way, without the start and without HiGHS's presolve, in the time left; a solve that reached
// its bound keeps what it found. A solve the user's Cancel interrupted ends the allocation.
void solveShares(const SharesWanted &wanted, double floor, std::optional<double> within,
                 const std::vector<double> &start, double gap, double seconds, const char *aim,
                 std::vector<std::vector<double>> &found) {
    py::module_ highspy = py::module_::import("highspy");
    py::object status = highspy.attr("HighsModelStatus");
    using Clock = std::chrono::steady_clock;
    Clock::time_point began = Clock::now();
    for (bool fromStart : {true, false}) {
        double left = seconds - std::chrono::duration<double>(Clock::now() - began).count();
        if (!fromStart && left <= 0) break;
        py::object highs = shareModel(wanted, floor, within);
        if (fromStart) {
            py::object solution = highspy.attr("HighsSolution")();
            solution.attr("col_value") = py::cast(variablesOf(start, wanted));
            solution.attr("value_valid") = true;
            highs.attr("setSolution")(solution);
        }
        highs.attr("setOptionValue")("presolve", fromStart ? "choose" : "off");
        highs.attr("setOptionValue")("mip_rel_gap", 0.0);
        highs.attr("setOptionValue")("mip_abs_gap", gap);
        highs.attr("setOptionValue")("time_limit", std::max(left, 0.0));
        highs.attr("setOptionValue")("mip_feasibility_tolerance", 1e-9);
        highs.attr("setOptionValue")("primal_feasibility_tolerance", 1e-9);
        highs.attr("run")();
        py::object model = highs.attr("getModelStatus")();
        if (model.equal(status.attr("kInterrupt")))
            velmora::raise(PyExc_RuntimeError, "the allocation was interrupted");
        bool optimal = model.equal(status.attr("kOptimal")), bounded = model.equal(status.attr("kTimeLimit"));
        std::optional<std::vector<double>> counts;
        if (optimal || bounded) counts = countsOf(highs, wanted, floor);
        if (counts) found.push_back(*counts);
        if (bounded) {
            logger().attr("warning")("Whole shares: the integer program for %s reached its time bound of %.1f s; "
                                     "the best allocation found within the limits is kept.",
                                     aim, seconds);
            return;
        }
        // Where no allocation invests the floor, both ways say so.
        if (model.equal(status.attr("kInfeasible")) && !fromStart) return;
        if (counts) {
            std::optional<double> worth = falseWorth(highs, *counts, wanted, gap, optimal);
            if (!worth) return;
            logger().attr("warning")("Whole shares: the integer program for %s answered an allocation of objective "
                                     "%.4f as %.4f; it is solved again without its start and presolve.",
                                     aim, *worth, highs.attr("getInfo")().attr("objective_function_value"));
        }
    }
    logger().attr("warning")("Whole shares: the integer program for %s failed (a solve error, or an answer the "
                             "solver does not prove); the nearest allocation found within the limits is kept.",
                             aim);
}

// Of allocations within the limits, the one least under the targets counted exactly, and of those equally near
// the one investing most; none of none.
std::optional<std::vector<double>> nearestOf(const std::vector<std::vector<double>> &allocations,
                                             const SharesWanted &wanted) {
    if (allocations.empty()) return std::nullopt;
    double least = underTargets(allocations.front(), wanted);
    for (const auto &counts : allocations) least = std::min(least, underTargets(counts, wanted));
    const std::vector<double> *nearest = nullptr;
    for (const auto &counts : allocations)
        if (underTargets(counts, wanted) <= least + sameDistance(wanted.capital) / 2 &&
            (!nearest || investedBy(counts, wanted.prices) > investedBy(*nearest, wanted.prices)))
            nearest = &counts;
    return *nearest;
}

// The shares least under the targets, to the cent, and of those the ones investing most: the program counts money
// put into a stock above its target and money kept as cash alike, and cash a share within the limits could take
// is money the user meant to invest. Whichever solve found it, the allocation kept is the nearest counted here.
// None where no allocation invests `floor`.
std::optional<std::vector<double>> nearestCounts(const SharesWanted &wanted, double floor) {
    std::vector<double> start = exchanged(ownCounts(wanted), wanted, floor);
    std::vector<std::vector<double>> found;
    if (investedBy(start, wanted.prices) >= floor) found.push_back(start);
    solveShares(wanted, floor, std::nullopt, start, cent, solveSeconds(), "the shares nearest the targets", found);
    for (size_t i = 0, solved = found.size(); i < solved; ++i) found.push_back(exchanged(found[i], wanted, floor));
    std::optional<std::vector<double>> nearest = nearestOf(found, wanted);
    if (!nearest) return std::nullopt;
    // The solver meets the bound on a sum of some hundred thousand only to its tolerance: what it finds is
    // judged again by exact count.
    double within = underTargets(*nearest, wanted) + sameDistance(wanted.capital) / 2;
    solveShares(wanted, floor, within, *nearest, cent / 10, solveSeconds() / 4, "the most invested at that", found);
    return nearestOf(found, wanted);
}

// The whole shares nearest the spread targets (fractions of the capital) within the user's limits alone: no
// stock above its shares within the maximum weight, none held below a share under the minimum, nothing above
// the capital. Where the spread moved the targets, the allocation invests no less than the one for the plain
// weights, which the user may compare it with. A rule beyond these (each stock within its weight rounded up to
// a share, a stock at the maximum held at its most shares) kept the allocation from ones nearer the weights.
// Everything is paired by position with `labels`.
py::dict optimalShares(py::list labels, const std::vector<double> &plain, const std::vector<double> &spread,
                       const std::vector<double> &prices, double capital, const ShareLimits &limits) {
    if (prices.empty()) return py::dict();
    auto inMoney = [capital](std::vector<double> weights) {
        for (double &weight : weights) weight *= capital;
        return weights;
    };
    std::vector<double> counts = *nearestCounts({inMoney(plain), prices, capital, limits}, 0.0);
    if (spread != plain) {
        double floor = investedBy(counts, prices) - sameDistance(capital);
        // Where no allocation for the spread targets invests as much, the plain weights' stands.
        if (auto spreadCounts = nearestCounts({inMoney(spread), prices, capital, limits}, floor))
            counts = *spreadCounts;
    }
    py::dict allocation;
    for (size_t i = 0; i < counts.size(); ++i) allocation[labels[i]] = py::int_(static_cast<long long>(counts[i]));
    return allocation;
}

// What the allocation holds, within each stock's shares within the
// maximum; a stock of no share is left out.
py::dict withinMaximum(py::handle allocation, py::object lastPrices, double money, double most) {
    py::dict capped;
    for (auto [label, shares] : py::reinterpret_borrow<py::dict>(allocation)) {
        double price = lastPrices[label].cast<double>();
        long long count = std::min(shares.cast<long long>(), sharesWithinMaximum(money, price, most));
        if (count > 0) capped[label] = count;
    }
    return capped;
}

// A weight without a latest price cannot be bought, nor can a weight of 0: a stock the optimiser left out
// gets no share.
py::object wholeShares(py::dict weights, py::object lastPrices, py::object owner) {
    py::object capital = refusals::capitalOf(owner);
    py::list labels;
    std::vector<double> parts, prices, maxima;
    ShareLimits limits;
    double money = capital.cast<double>(), most = owner.attr("maxWeight").cast<double>();
    double lowest = owner.attr("minWeight").cast<double>();
    for (auto [label, weight] : weights) {
        bool positive = py::reinterpret_borrow<py::object>(weight) > py::int_(0);
        if (!positive || !lastPrices.attr("index").contains(label)) continue;
        labels.append(label);
        parts.push_back(weight.cast<double>());
        prices.push_back(lastPrices[label].cast<double>());
        limits.most.push_back(static_cast<double>(sharesWithinMaximum(money, prices.back(), most)));
        // A share less than the minimum rounded up: within a share of it, and never more than the capital
        // for all the stocks held together.
        double leastShares = std::ceil(money * lowest / prices.back() - 1e-9) - 1;
        limits.least.push_back(std::clamp(leastShares, 0.0, limits.most.back()));
        maxima.push_back(limits.most.back() * prices.back() / money);
    }
    std::vector<double> spread = spreadWithinWholeShares(parts, maxima);
    py::object shares = optimalShares(labels, parts, spread, prices, money, limits);
    return withinMaximum(shares, lastPrices, money, most);
}

// The weights left after the cutoff are scaled up to the whole capital, but no stock above
// the maximum weight: what a stock cannot take goes to those below the maximum, and stays as cash
// only where every stock is at it.
py::dict fractionalShares(py::dict weights, py::object lastPrices, py::object capital, py::object maxWeight) {
    py::object sumWeights = py::int_(0);
    for (auto [label, weight] : weights) sumWeights = sumWeights + py::reinterpret_borrow<py::object>(weight);
    std::vector<double> parts;
    bool crosses = false;
    for (auto [label, weight] : weights) {
        py::object share = py::reinterpret_borrow<py::object>(weight);
        parts.push_back(share.cast<double>());
        crosses = crosses || (share > py::int_(0) && share / sumWeights > maxWeight);
    }
    std::vector<double> spread = refusals::spreadWithinMaximum(parts, maxWeight.cast<double>());
    py::dict allocation;
    size_t i = 0;
    for (auto [label, weight] : weights) {
        py::object share = py::reinterpret_borrow<py::object>(weight);
        double fraction = spread[i++];
        if (!(share > py::int_(0))) continue;
        allocation[label] = crosses ? capital * py::float_(fraction) / lastPrices[label]
                                    : capital * share / lastPrices[label] / sumWeights;
    }
    return allocation;
}

py::object allocationTable(py::object owner, py::object allocation, py::object lastPrices,
                           py::object capital) {
    py::object pd = velmora::pandas();
    py::object shares = pd.attr("DataFrame")(py::list(allocation.attr("items")()),
                                             "columns"_a = py::make_tuple("Symbol", "Shares"));
    if (wholeSharesConfigured(owner)) shares["Shares"] = shares["Shares"].attr("astype")("int");
    py::object prices = pd.attr("DataFrame")(py::list(lastPrices.attr("items")()),
                                             "columns"_a = py::make_tuple("Symbol", "Price"));
    py::object table = shares.attr("merge")(prices, "on"_a = "Symbol", "how"_a = "inner", "sort"_a = true);
    py::object value = table["Shares"] * table["Price"];
    table["Value"] = value;
    table["Weight"] = value / capital * py::int_(100);
    return table;
}

// Whether whole shares move money off a stock: its weight lies above what its most shares within the maximum
// take, so that the shares bought describe another portfolio than the weights.
bool spreadMovesMoney(py::dict weights, py::object lastPrices, py::object owner) {
    double capital = refusals::capitalOf(owner).cast<double>(), most = owner.attr("maxWeight").cast<double>();
    for (auto [label, weight] : weights) {
        double part = weight.cast<double>();
        if (!(part > 0) || !lastPrices.attr("index").contains(label)) continue;
        double price = lastPrices[label].cast<double>();
        double maximum = static_cast<double>(sharesWithinMaximum(capital, price, most)) * price / capital;
        if (part > maximum) return true;
    }
    return false;
}

// Whether the whole shares bought describe another portfolio than `weights` otherwise: a stock the weights hold gets no
// share (rounded down to none, or its money spread onto the others), or its money lies further off its weight
// than a share's rounding.
bool sharesMoveMoney(py::dict weights, py::object table, py::object lastPrices, double capital) {
    py::dict bought;
    py::list labels(table["Symbol"]), values(table["Value"]);
    for (size_t i = 0; i < labels.size(); ++i) bought[labels[i]] = values[i];
    for (auto [label, weight] : weights) {
        double part = weight.cast<double>();
        if (!(part > 0) || !lastPrices.attr("index").contains(label)) continue;
        if (!bought.contains(label)) return true;
        double price = lastPrices[label].cast<double>(), value = bought[label].cast<double>();
        if (std::fabs(part * capital - value) > price * (1 + 1e-9)) return true;
    }
    return false;
}

// The money the whole shares bought leave idle, told beside the result where it is more than a share of the
// cheapest stock kept; none otherwise.
py::object idleMoneyNotice(py::object owner, py::dict weights, py::object allocation, py::object lastPrices) {
    double capital = refusals::capitalOf(owner).cast<double>(), most = owner.attr("maxWeight").cast<double>();
    py::list kept;
    std::vector<double> prices, shares;
    std::vector<bool> atMost;
    for (py::handle label : keptStocks(weights)) {
        if (!lastPrices.attr("index").contains(label)) continue;
        kept.append(label);
        prices.push_back(lastPrices[label].cast<double>());
        shares.push_back(allocation.contains(label) ? allocation[label].cast<double>() : 0.0);
        atMost.push_back(shares.back() >= static_cast<double>(sharesWithinMaximum(capital, prices.back(), most)));
    }
    return refusals::noticeOfIdleMoney(owner, kept, prices, shares, atMost);
}

// The weights of the shares bought, as fractions of the capital, every stock of `weights` listed (the optimisers
// take weights for all their stocks): money left as cash earns nothing and weighs nothing.
py::dict boughtWeights(py::dict weights, py::object table, double capital) {
    py::dict bought;
    for (auto [label, weight] : weights) bought[label] = py::float_(0.0);
    py::list labels(table["Symbol"]), values(table["Value"]);
    for (size_t i = 0; i < labels.size(); ++i) bought[labels[i]] = py::float_(values[i].cast<double>() / capital);
    return bought;
}

py::object performanceTable(py::object self, py::object owner, py::object ef, py::object table) {
    py::list values;
    for (py::handle figure : self.attr("getPortfolioPerformance")(owner, ef))
        values.append(py::reinterpret_borrow<py::object>(figure) * py::int_(100));
    values.append(table["Value"].attr("sum")());
    py::list sum;
    sum.append(velmora::translate("Sum"));
    py::dict columns;
    py::object results = self.attr("results");
    columns["Name"] = results + sum;
    columns["Value"] = values;
    return velmora::pandas().attr("DataFrame")(columns).attr("round")(2);
}

py::tuple computeRecommendation(py::object self, py::object owner) {
    refusals::refuseUnmeetableLimits(owner);
    py::object ef = self.attr("computeRecommendation2")(owner);
    narrowOwner(owner, retainedStocks(owner, uncutWeights(ef)));
    if (velmora::truthy(self.attr("twoPhase"))) ef = self.attr("computeRecommendation2")(owner);
    bool raised = false;
    py::object lastPrices = owner.attr("prices").attr("iloc")[py::int_(-1)];
    py::dict weights = weightsWithinLimits(owner, ef, lastPrices, raised);
    py::object capital = owner.attr("config").attr("allocation").attr("capital");
    py::dict ordered = velmora::builtins().attr("dict")(sortedList(weights.attr("items")()));
    py::object maxWeight = owner.attr("maxWeight");
    py::dict within = weightsTakingCapital(ordered, owner);
    py::object allocation = wholeSharesConfigured(owner)
                                ? wholeShares(within, lastPrices, owner)
                                : fractionalShares(within, lastPrices, capital, maxWeight);
    // Whole shares of the chosen stocks may all lie above what the capital buys within the
    // maximum; an empty table would leave the user guessing why.
    if (py::len(allocation) == 0) refusals::refuseNoWholeShareOf(owner, keptStocks(ordered));
    py::object table = allocationTable(owner, allocation, lastPrices, capital);
    // The recommendation tab tells it beside the result, decided from the shares bought.
    if (wholeSharesConfigured(owner)) self.attr("notice") = idleMoneyNotice(owner, weights, allocation, lastPrices);
    // The performance describes the cleaned weights, or those bought where some were raised to the minimum, or
    // the shares bought where whole shares moved money off a stock or hold another portfolio; an optimiser that
    // cannot take them back reports its own.
    py::dict described = raised ? within : ordered;
    if (wholeSharesConfigured(owner) && (spreadMovesMoney(within, lastPrices, owner) ||
                                         sharesMoveMoney(described, table, lastPrices, capital.cast<double>())))
        described = boughtWeights(ordered, table, capital.cast<double>());
    try {
        ef.attr("set_weights")(described);
    } catch (py::error_already_set &) {
    }
    return py::make_tuple(table, performanceTable(self, owner, ef, table));
}

py::tuple plotAnalysis(py::object self, py::object ax, py::kwargs) {
    if (!ax.is_none()) ax.attr("axis")("off");
    return py::make_tuple(py::none(), py::none());
}

// Optimisers that take no frequency report their figures for the risk-free rate alone.
py::object getPortfolioPerformance(py::object self, py::object owner, py::object ef) {
    py::object allocation = owner.attr("config").attr("allocation");
    try {
        py::object benchmark = allocation.attr("benchmark");
        py::object riskFreeRate = benchmark / py::float_(100.0);
        return ef.attr("portfolio_performance")("risk_free_rate"_a = riskFreeRate,
                                                "frequency"_a = allocation.attr("tradingDaysPerYear"));
    } catch (py::error_already_set &) {
        py::object benchmark = allocation.attr("benchmark");
        py::object riskFreeRate = benchmark / py::float_(100.0);
        return ef.attr("portfolio_performance")("risk_free_rate"_a = riskFreeRate);
    }
}

void defineRecommendationMethod(py::module_ &m) {
    py::object cls = velmora::makeClass(m, "RecommendationMethod");
    cls.attr("twoPhase") = true;
    cls.attr("wholeShareSeconds") = 0.7;
    velmora::method(cls, "computeRecommendation", &computeRecommendation, "owner"_a);
    velmora::method(cls, "plotAnalysis", &plotAnalysis, "ax"_a = py::none());
    velmora::method(cls, "getPortfolioPerformance", &getPortfolioPerformance, "owner"_a, "ef"_a);
}

}  // namespace

PYBIND11_MODULE(rmethod, m) { defineRecommendationMethod(m); }
