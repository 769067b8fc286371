// The base of every allocation method: from a solved optimiser to the allocation and performance tables.
#include "refusals.hpp"

#include <algorithm>
#include <cmath>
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
// the maximum are bought all the same, and `idle` says so. `raised` says whether any weight was brought up.
py::dict weightsWithinLimits(py::object owner, py::object ef, py::object lastPrices, bool &raised, bool &idle) {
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
    idle = false;
    if (capacity.enough) return cleaned;
    if (py::len(capacity.dear) > 0)
        refusals::refuseIdleCapitalOfDearStocks(owner, kept, capacity.taken, capacity.dear);
    double most = owner.attr("maxWeight").cast<double>();
    if (wholeSharesConfigured(owner) && py::len(kept) > 0) {
        idle = static_cast<double>(py::len(kept)) * most >= 1.0 - refusals::tolerance;
        if (idle) return cleaned;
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

py::object compared(py::handle a, py::handle b, int op) {
    PyObject *constraint = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (constraint == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(constraint);
}

py::object numbers(const std::vector<double> &values) {
    return py::module_::import("numpy").attr("array")(py::cast(values), "dtype"_a = "float64");
}

// The solver's own gap would stop it at an allocation up to a hundredth of a percent worse than the best,
// and its own tolerances let the money invested pass the capital by a few cents on prices of a fraction of a
// cent.
std::vector<double> solvedCounts(py::object problem, py::object x) {
    problem.attr("solve")("solver"_a = "HIGHS", "mip_rel_gap"_a = 0.0, "mip_feasibility_tolerance"_a = 1e-10,
                          "primal_feasibility_tolerance"_a = 1e-10);
    py::object status = problem.attr("status");
    if (!status.equal(py::str("optimal")) && !status.equal(py::str("optimal_inaccurate")))
        velmora::raise(PyExc_ArithmeticError, "the integer program found no allocation");
    return py::cast<std::vector<double>>(py::module_::import("numpy").attr("rint")(x.attr("value")));
}

// The user's limits as whole shares, paired by position with the stocks held: the most within the maximum
// weight, and the least that keeps a stock within a share of the minimum (a stock held takes at least it).
struct ShareLimits {
    std::vector<double> least, most;
};

// The library's integer program for targets (fractions of the capital) and prices paired by position: the
// money off each target plus the cash left, over whole shares within each stock's limits, within the capital.
struct ShareProgram {
    py::object x, invested, distance;
    py::list constraints;
};

ShareProgram shareProgram(const std::vector<double> &targets, const std::vector<double> &prices, double capital,
                          const ShareLimits &limits) {
    py::module_ cp = py::module_::import("cvxpy");
    py::object p = numbers(prices);
    ShareProgram program;
    program.x = cp.attr("Variable")(py::int_(prices.size()), "integer"_a = true);
    py::object u = cp.attr("Variable")(py::int_(prices.size()));
    program.invested = velmora::matmul(p, program.x);
    py::object remaining = py::float_(capital) - program.invested;
    py::object eta = numbers(targets) * py::float_(capital) - cp.attr("multiply")(program.x, p);
    program.distance = cp.attr("sum")(u) + remaining;
    program.constraints.append(compared(eta, u, Py_LE));
    program.constraints.append(compared(eta, -u, Py_GE));
    program.constraints.append(compared(program.x, numbers(limits.least), Py_GE));
    program.constraints.append(compared(program.x, numbers(limits.most), Py_LE));
    program.constraints.append(compared(remaining, py::int_(0), Py_GE));
    return program;
}

std::vector<double> nearestCounts(const ShareProgram &program) {
    py::module_ cp = py::module_::import("cvxpy");
    return solvedCounts(cp.attr("Problem")(cp.attr("Minimize")(program.distance), program.constraints), program.x);
}

double distanceOf(const std::vector<double> &counts, const std::vector<double> &targets,
                  const std::vector<double> &prices, double capital) {
    double distance = capital;
    for (size_t i = 0; i < counts.size(); ++i)
        distance += std::abs(targets[i] * capital - counts[i] * prices[i]) - counts[i] * prices[i];
    return distance;
}

// Prices in cents that add up to the capital exactly sum to a hair above it in binary.
double withinCapital(double capital) { return capital * (1 + 1e-12); }

double investedBy(const std::vector<double> &counts, const std::vector<double> &prices) {
    double invested = 0.0;
    for (size_t i = 0; i < counts.size(); ++i) invested += counts[i] * prices[i];
    return invested;
}

// Allocations whose money off the targets differs by less than a tenth of a cent, or a ten-millionth of the
// capital, are equally near them: the solver meets its bounds only to such a hair.
double sameDistance(double capital) { return std::max(1e-3, 1e-7 * capital); }

// The program counts money put into a stock above its target and money kept as cash alike, so several
// allocations may reach its least value; of those the one that invests most, since cash a share within the
// limits could take is money the user meant to invest.
std::vector<double> mostInvestedCounts(const ShareProgram &program, const std::vector<double> &targets,
                                       const std::vector<double> &prices, double capital) {
    py::module_ cp = py::module_::import("cvxpy");
    std::vector<double> nearest = nearestCounts(program);
    if (investedBy(nearest, prices) > withinCapital(capital))
        velmora::raise(PyExc_ArithmeticError, "the integer program invested more than the capital");
    double least = distanceOf(nearest, targets, prices, capital);
    py::list constraints = velmora::builtins().attr("list")(program.constraints);
    constraints.append(compared(program.distance, py::float_(least + sameDistance(capital)), Py_LE));
    try {
        std::vector<double> counts =
            solvedCounts(cp.attr("Problem")(cp.attr("Maximize")(program.invested), constraints), program.x);
        // The solver meets a bound on a sum of some hundred thousand only to its tolerance, some tenths here:
        // the allocation found must be as near as the nearest, counted exactly.
        if (distanceOf(counts, targets, prices, capital) <= least + sameDistance(capital) &&
            investedBy(counts, prices) <= withinCapital(capital))
            return counts;
    } catch (py::error_already_set &) {
    }
    return nearest;
}

// The whole shares nearest the spread targets (fractions of the capital) by the library's integer program
// within the user's limits alone: no stock above its shares within the maximum weight, none held below a
// share under the minimum, nothing above the capital. Where the spread moved the targets, the allocation
// invests no less than the program does for the plain weights, which the user may compare it with. A rule
// beyond these (each stock within its weight rounded up to a share, a stock at the maximum held at its most
// shares) kept the program from allocations nearer the weights. Everything is paired by position with
// `labels`.
py::dict optimalShares(py::list labels, const std::vector<double> &plain, const std::vector<double> &spread,
                       const std::vector<double> &prices, double capital, const ShareLimits &limits) {
    ShareProgram plainProgram = shareProgram(plain, prices, capital, limits);
    std::vector<double> counts = mostInvestedCounts(plainProgram, plain, prices, capital);
    if (spread != plain) {
        ShareProgram program = shareProgram(spread, prices, capital, limits);
        double floor = investedBy(counts, prices) - sameDistance(capital);
        program.constraints.append(compared(program.invested, py::float_(floor), Py_GE));
        try {
            std::vector<double> spreadCounts = mostInvestedCounts(program, spread, prices, capital);
            if (investedBy(spreadCounts, prices) >= floor) counts = spreadCounts;
        } catch (py::error_already_set &) {
            // No allocation for the spread targets invests as much: the plain weights' stands.
        }
    }
    py::dict allocation;
    for (size_t i = 0; i < counts.size(); ++i) allocation[labels[i]] = py::int_(static_cast<long long>(counts[i]));
    return allocation;
}

// What the integer program or the library's greedy answer holds, within each stock's shares within the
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
    py::object shares;
    try {
        shares = optimalShares(labels, parts, spread, prices, money, limits);
    } catch (py::error_already_set &) {
        py::dict priced;
        for (size_t i = 0; i < spread.size(); ++i) priced[labels[i]] = spread[i];
        shares = py::module_::import("pypfopt.discrete_allocation")
                     .attr("DiscreteAllocation")(priced, lastPrices.attr("loc")[labels],
                                                 "total_portfolio_value"_a = capital)
                     .attr("greedy_portfolio")()[py::int_(0)];
    }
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
    bool raised = false, idle = false;
    py::object lastPrices = owner.attr("prices").attr("iloc")[py::int_(-1)];
    py::dict weights = weightsWithinLimits(owner, ef, lastPrices, raised, idle);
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
    // The recommendation tab tells it beside the result, in what the shares bought take.
    if (idle)
        self.attr("notice") = refusals::noticeOfIdleWholeShares(
            owner, keptStocks(weights), table["Value"].attr("sum")().cast<double>() / capital.cast<double>());
    // The performance describes the cleaned weights, or those bought where some were raised to the minimum, or
    // the shares bought where whole shares moved money off a stock; an optimiser that cannot take them back
    // reports its own.
    py::dict described = raised ? within : ordered;
    if (wholeSharesConfigured(owner) && spreadMovesMoney(within, lastPrices, owner))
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
    velmora::method(cls, "computeRecommendation", &computeRecommendation, "owner"_a);
    velmora::method(cls, "plotAnalysis", &plotAnalysis, "ax"_a = py::none());
    velmora::method(cls, "getPortfolioPerformance", &getPortfolioPerformance, "owner"_a, "ef"_a);
}

}  // namespace

PYBIND11_MODULE(rmethod, m) { defineRecommendationMethod(m); }
