// The base of every allocation method: from a solved optimiser to the allocation and performance tables.
#include "refusals.hpp"
#include "wholeshares.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

namespace refusals = velmora::refusals;
using velmora::wholeshares::NearestShares;
using velmora::wholeshares::SharesWanted;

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
    refusals::refuseIdleCapitalOfDearStocks(owner, kept, capacity.taken, capacity.dear);
    // Stocks that can take the capital as fractions within the maximum take it as whole shares but for what a
    // further share of each would pass it, which is told beside the result.
    if (wholeSharesConfigured(owner) && static_cast<double>(py::len(kept)) * owner.attr("maxWeight").cast<double>() >=
                                            1.0 - refusals::tolerance)
        return cleaned;
    if (wholeSharesConfigured(owner) && py::len(kept) > 0)
        refusals::refuseIdleCapitalOfWholeShares(owner, kept, capacity.taken);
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

// The whole shares nearest the weights (fractions of the capital) within the user's limits alone: no stock above
// its shares within the maximum weight, none held below a share under the minimum, nothing above the capital; a
// stock of no share is left out. `distance` tells how far from the nearest the allocation may lie where the search's
// bound of work decided it. A weight without a latest price cannot be bought, nor can a weight of 0.
py::dict wholeShares(py::dict weights, py::object lastPrices, py::object owner, double &distance) {
    double capital = refusals::capitalOf(owner).cast<double>(), most = owner.attr("maxWeight").cast<double>();
    double lowest = owner.attr("minWeight").cast<double>();
    SharesWanted wanted{{}, {}, {}, {}, capital};
    py::list labels;
    for (auto [label, weight] : weights) {
        if (!(py::reinterpret_borrow<py::object>(weight) > py::int_(0)) || !lastPrices.attr("index").contains(label))
            continue;
        labels.append(label);
        double price = lastPrices[label].cast<double>();
        wanted.targets.push_back(weight.cast<double>() * capital);
        wanted.prices.push_back(price);
        wanted.most.push_back(static_cast<double>(sharesWithinMaximum(capital, price, most)));
        // A share less than the minimum rounded up: within a share of it, and never more than the capital for all
        // the stocks held together.
        wanted.least.push_back(std::clamp(std::ceil(capital * lowest / price - 1e-9) - 1, 0.0, wanted.most.back()));
    }
    velmora::wholeshares::NearestAllocation nearest = NearestShares(wanted).solve();
    distance = nearest.distance;
    py::dict allocation;
    for (size_t i = 0; i < nearest.counts.size(); ++i)
        if (nearest.counts[i] > 0) allocation[labels[i]] = py::int_(static_cast<long long>(nearest.counts[i]));
    return allocation;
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
// cheapest stock bought, and the distance from the nearest allocation where the search's bound decided it (a cent
// at least); none where neither is due.
py::object idleMoneyNotice(py::object owner, py::dict weights, py::object allocation, py::object lastPrices,
                           double distance) {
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
    py::object capitalGiven = refusals::capitalOf(owner), maxWeight = owner.attr("maxWeight");
    return refusals::toldWhenShown([=]() -> py::object {
        py::list told;
        py::object idle = refusals::noticeOfIdleMoney(capitalGiven, maxWeight, kept, prices, shares, atMost);
        if (!idle.is_none()) told.append(idle);
        if (distance >= 0.01) told.append(refusals::noticeOfBoundedSearch(distance));
        return py::len(told) == 0 ? py::object(py::none()) : py::object(py::str("\n").attr("join")(told));
    });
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
    double distance = 0.0;
    py::object allocation = wholeSharesConfigured(owner)
                                ? wholeShares(within, lastPrices, owner, distance)
                                : fractionalShares(within, lastPrices, capital, maxWeight);
    // Whole shares of the chosen stocks may all lie above what the capital buys within the
    // maximum; an empty table would leave the user guessing why.
    if (py::len(allocation) == 0) refusals::refuseNoWholeShareOf(owner, keptStocks(ordered));
    py::object table = allocationTable(owner, allocation, lastPrices, capital);
    // The recommendation tab tells it beside the result, decided from the shares bought.
    if (wholeSharesConfigured(owner)) self.attr("notice") = idleMoneyNotice(owner, weights, allocation, lastPrices, distance);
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
    velmora::method(cls, "computeRecommendation", &computeRecommendation, "owner"_a);
    velmora::method(cls, "plotAnalysis", &plotAnalysis, "ax"_a = py::none());
    velmora::method(cls, "getPortfolioPerformance", &getPortfolioPerformance, "owner"_a, "ef"_a);
}

}  // namespace

PYBIND11_MODULE(rmethod, m) { defineRecommendationMethod(m); }
