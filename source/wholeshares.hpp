// The whole shares nearest a portfolio's weights within the user's limits and the capital: one exact,
// deterministic search, bounded by a count of its work and never by time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velmora::wholeshares {

// Whole shares for targets in money, paired by position with the prices and each stock's least and most shares
// (the user's limits: the most within the maximum weight, the least that keeps a stock within a share of the minimum).
struct SharesWanted {
    std::vector<double> targets, prices, least, most;
    double capital;
};

// Prices in cents that add up to the capital exactly sum to a hair above it in binary.
inline double withinCapital(double capital) { return capital * (1 + 1e-12); }

// The allocation nearest the targets and how far from the nearest possible it may lie, in money under the targets:
// 0 where the search proved it the nearest.
struct NearestAllocation {
    std::vector<double> counts;
    double distance = 0.0;
};

// The whole shares least under the targets, and of those equally near the ones investing most. With the targets
// taking the capital, the library's objective (the money off each target plus the cash left) is twice the money
// under them: money above a target costs nothing. So the search maximises the money within the targets, each
// stock's min(shares x price, target), within the capital. It is concave in each stock's shares: from the whole
// shares up to the target (the base), a share more covers what was left under the target, further shares nothing,
// and each share less loses its price.
//
// A depth-first search decides the stocks in the order of what a share more covers per money spent, each at any
// count within its limits, and cuts every branch whose bound (what it holds, and a share more of each stock left by
// the fractional knapsack of the cash, the share bought in part taken whole or left out) cannot come near the best
// found, nor as near and invest more. Most allocations it settles alone. Where its count of branches ends it, what
// it lacks is mostly the proof that no sum of share prices fills the cash better: a program over whole cents (or
// coarser, where the cells would be too many) in which the shares more left out must cover what the cash lacks for
// all of them, and fewer shares than the base (in chunks of powers of two) raise the cash. With the cents rounded
// for the allocation it is a bound above every allocation; rounded against it, it finds one within the capital,
// from which the search runs again, cutting far more. The cells and the branches are bounded by counts, never by
// time: the same input always gives the same allocation, and where the counts end the work, the distance to the
// lower of the two bounds is told with it.
class NearestShares {
  public:
    // The cells times the stocks the program may weigh, and the branches the search may: a few tenths of a second.
    static constexpr double mostCells = 4e8;
    static constexpr long mostSteps = 3'000'000;

    explicit NearestShares(const SharesWanted &wanted)
        : w(wanted), n(wanted.prices.size()), order(n), base(n), spend(n + 1, 0.0), cover(n + 1, 0.0),
          freed(n + 1, 0.0), room(n + 1, 0.0), options(n + 1),
          // Allocations nearer the targets by less than half a tenth of a cent are equally near: the sums are
          // floating-point, exact far below that at any capital.
          tie(0.5e-3) {
        for (size_t i = 0; i < n; ++i) {
            base[i] = std::clamp(std::floor(w.targets[i] / w.prices[i] + 1e-12), w.least[i], w.most[i]);
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratio(a) > ratio(b); });
        for (size_t k = 0; k < n; ++k) {
            size_t i = order[k];
            bool more = base[i] < w.most[i];
            spend[k + 1] = spend[k] + (more ? w.prices[i] : 0.0);
            cover[k + 1] = cover[k] + (more ? gain(i) : 0.0);
        }
        for (size_t k = n; k-- > 0;) {
            size_t i = order[k];
            freed[k] = freed[k + 1] + (base[i] - w.least[i]) * w.prices[i];
            room[k] = room[k + 1] + (w.most[i] - base[i]) * w.prices[i];
        }
    }

    NearestAllocation solve() {
        double worth = 0.0, cash = withinCapital(w.capital);
        for (size_t i = 0; i < n; ++i) worth += value(i, base[i]), cash -= base[i] * w.prices[i];
        // Least shares of more than the capital, which the limits refused already, leave nothing to keep.
        if (bound(0, worth, cash) == -HUGE_VAL) return {std::vector<double>(n, 0.0), 0.0};
        counts = base;
        visit(0, worth, cash);
        if (open == -HUGE_VAL) return {best, 0.0};
        // What the search left open lies below `open`. From the program's allocation, where nearer, the search is
        // run again: it cuts far more, for the last cent and the most invested, and where it ends it proves the best.
        double above = std::min(open, centsProgram(worth, cash, false, nullptr));
        std::vector<double> start;
        if (centsProgram(worth, cash, true, &start) > -HUGE_VAL) {
            double startWorth = 0.0, startCash = withinCapital(w.capital);
            for (size_t i = 0; i < n; ++i) startWorth += value(i, start[i]), startCash -= start[i] * w.prices[i];
            std::swap(counts, start);
            record(startWorth, startCash);
            counts = base;
        }
        steps = 0, open = -HUGE_VAL;
        visit(0, worth, cash);
        above = std::min(above, std::max(top, open));
        return {best, std::max(0.0, above - top)};
    }

  private:
    struct Option {
        double count, worth, cash, bound;
    };

    const SharesWanted &w;
    size_t n;
    std::vector<size_t> order;
    std::vector<double> base, spend, cover, freed, room, counts, best;
    std::vector<std::vector<Option>> options;
    double tie, top = -HUGE_VAL, bestInvested = -HUGE_VAL, open = -HUGE_VAL;
    long steps = 0;

    double value(size_t i, double count) const { return std::min(count * w.prices[i], w.targets[i]); }
    double gain(size_t i) const { return value(i, base[i] + 1) - value(i, base[i]); }
    double ratio(size_t i) const { return base[i] < w.most[i] ? gain(i) / w.prices[i] : 0.0; }

    // The program over whole cents (or coarser), from the base allocation of `worth` and `cash`: rounded against the
    // allocation (`within`), the most money within the targets it finds within the capital, its counts in `found`;
    // rounded for it, a bound above every allocation. -HUGE_VAL where it finds none, and HUGE_VAL as the bound where
    // its cells are too many.
    double centsProgram(double worth, double cash, bool within, std::vector<double> *found) const {
        // Cents, or dimes or coarser where the cells in cents would be too many: the rounding only loosens the bound
        // and takes the allocation further from the best, by some cents a stock.
        double perMoney = 100;
        auto cents = [&](double money, bool against) {
            double cells = perMoney * money;
            return static_cast<long long>(against == within ? std::ceil(cells) : std::floor(cells));
        };
        long long all = 0, first = 0;
        size_t width = 0;
        std::vector<long long> price(n);
        std::vector<std::vector<double>> chunks(n);
        for (;; perMoney /= 10) {
            if (perMoney < 0.1) return within ? -HUGE_VAL : HUGE_VAL;
            // The cash counted for the allocation where it is a bound, the prices of the shares more against it.
            all = 0, first = cents(cash, false);
            for (size_t i = 0; i < n; ++i) all += base[i] < w.most[i] ? (price[i] = cents(w.prices[i], true)) : 0;
            if (first >= all && !within) return worth + cover[n];
            width = static_cast<size_t>(std::max(0LL, all - first));
            // The chunks of fewer shares of each stock worth weighing: together no more than the cash lacks, and a
            // share.
            double cells = 0;
            for (size_t i = 0; i < n; ++i) {
                chunks[i].clear();
                double fewest = std::min(base[i] - w.least[i], std::floor(width / (perMoney * w.prices[i])) + 1);
                for (double chunk = 1; fewest > 0; fewest -= chunk, chunk *= 2)
                    chunks[i].push_back(std::min(chunk, fewest));
                cells += static_cast<double>(chunks[i].size() + 1);
            }
            if (static_cast<double>(width) * cells <= mostCells) break;
        }
        // raised[c]: the most money within the targets at c cents of cash above `first`; lacking[c]: the least that
        // shares more left out cover where they must free c cents. Each pass marks the cells it bettered.
        std::vector<double> raised(width + 1, -HUGE_VAL), lacking(width + 1, HUGE_VAL);
        // The top cell takes every cash above it: which cell last bettered it is kept apart.
        std::vector<std::vector<bool>> raisedBy, lackingBy(n);
        std::vector<size_t> topFrom;
        raised[0] = worth;
        lacking[0] = 0.0;
        // Cells past those the passes so far reach hold nothing yet.
        size_t reached = 0, lacked = 0;
        for (size_t i = 0; i < n; ++i) {
            for (double chunk : chunks[i]) {
                size_t up = static_cast<size_t>(cents(chunk * w.prices[i], false));
                std::vector<bool> &bettered = raisedBy.emplace_back(found ? width + 1 : 0, false);
                size_t &fromBelow = topFrom.emplace_back(width);
                for (size_t c = std::min(reached + 1, width); c-- > 0;) {
                    size_t to = std::min(width, c + up);
                    if (!(raised[c] - chunk * w.prices[i] > raised[to])) continue;
                    raised[to] = raised[c] - chunk * w.prices[i];
                    if (!found) continue;
                    if (to < width)
                        bettered[to] = true;
                    else
                        fromBelow = c;
                }
                reached = std::min(width, reached + up);
            }
            if (base[i] >= w.most[i]) continue;
            lackingBy[i].assign(found ? width + 1 : 0, false);
            lacked = std::min(width, lacked + static_cast<size_t>(price[i]));
            for (size_t c = lacked; c > 0; --c) {
                size_t from = c > static_cast<size_t>(price[i]) ? c - static_cast<size_t>(price[i]) : 0;
                if (!(lacking[from] + gain(i) < lacking[c])) continue;
                lacking[c] = lacking[from] + gain(i);
                if (found) lackingBy[i][c] = true;
            }
        }
        size_t kept = 0;
        for (size_t c = 1; c <= width; ++c)
            if (raised[c] - lacking[width - c] > raised[kept] - lacking[width - kept]) kept = c;
        double bounded = raised[kept] + cover[n] - lacking[width - kept];
        if (!found || !(bounded > -HUGE_VAL)) return bounded;
        // The allocation back from the cells, the passes in reverse: the shares more first, then the fewer shares.
        std::vector<double> &counts = *found = base;
        for (size_t i = 0; i < n; ++i) counts[i] += base[i] < w.most[i] ? 1 : 0;
        for (size_t i = n, c = width - kept; i-- > 0;)
            if (!lackingBy[i].empty() && c > 0 && lackingBy[i][c])
                counts[i] -= 1, c = c > static_cast<size_t>(price[i]) ? c - static_cast<size_t>(price[i]) : 0;
        size_t pass = raisedBy.size(), c = kept;
        for (size_t i = n; i-- > 0;)
            for (size_t j = chunks[i].size(); j-- > 0;) {
                --pass;
                size_t up = static_cast<size_t>(cents(chunks[i][j] * w.prices[i], false));
                if (c == width && topFrom[pass] < width) counts[i] -= chunks[i][j], c = topFrom[pass];
                else if (c < width && raisedBy[pass][c]) counts[i] -= chunks[i][j], c -= up;
            }
        return bounded;
    }

    // The most money within the targets from stock `k` of the order on: a cash below 0 costs shares of their full
    // worth, and a cash above it buys a share more of each at what it covers per money, the share that fits in part
    // left out (the cash going at the next one's rate) or bought (what it lacks freed at the previous one's rate).
    double bound(size_t k, double worth, double cash) const {
        if (cash < 0) return cash + freed[k] >= 0 ? worth + cash : -HUGE_VAL;
        size_t j = std::upper_bound(spend.begin() + k, spend.end(), spend[k] + cash) - spend.begin() - 1;
        double bounded = worth + cover[j] - cover[k];
        if (j == n) return bounded;
        double left = spend[k] + cash - spend[j], price = spend[j + 1] - spend[j];
        double without = j + 1 < n ? left * ratio(order[j + 1]) : 0.0;
        double with = cover[j + 1] - cover[j] - (price - left) * (j > k ? ratio(order[j - 1]) : 1.0);
        return bounded + std::max(without, with);
    }

    // A branch that can come no nearer the targets than the best found, nor as near and invest more, is cut.
    bool promising(size_t k, double bounded, double cash) const {
        if (bounded < top - tie) return false;
        double invested = withinCapital(w.capital) - cash;
        return bounded > top + tie || std::min(invested + room[k], w.capital) > bestInvested + tie;
    }

    void record(double worth, double cash) {
        double invested = withinCapital(w.capital) - cash;
        if (worth > top + tie || (worth >= top - tie && invested > bestInvested)) best = counts, bestInvested = invested;
        top = std::max(top, worth);
    }

    void visit(size_t k, double worth, double cash) {
        if (k == n) return record(worth, cash);
        size_t i = order[k];
        double price = w.prices[i];
        std::vector<Option> &choices = options[k];
        choices.clear();
        // Each way, fewer shares or more, the bound falls as the count moves off the base past a share more: the
        // first cut ends it.
        for (int way : {1, -1})
            for (double count = way > 0 ? base[i] : base[i] - 1; count >= w.least[i] && count <= w.most[i];
                 count += way) {
                double cash2 = cash - (count - base[i]) * price, worth2 = worth + value(i, count) - value(i, base[i]);
                double bounded = bound(k + 1, worth2, cash2);
                ++steps;
                // Fewer shares may still free what the stocks left cannot.
                if (bounded == -HUGE_VAL && way < 0) continue;
                if (bounded == -HUGE_VAL || bounded < top - tie) {
                    if (way < 0 || count > base[i] + 1) break;
                    continue;
                }
                choices.push_back({count, worth2, cash2, bounded});
            }
        std::sort(choices.begin(), choices.end(), [](const Option &a, const Option &b) {
            return a.bound != b.bound ? a.bound > b.bound : a.cash < b.cash;
        });
        for (const Option &choice : choices) {
            if (!promising(k + 1, choice.bound, choice.cash)) continue;
            if (steps > mostSteps) {
                open = std::max(open, choice.bound);
                continue;
            }
            counts[i] = choice.count;
            visit(k + 1, choice.worth, choice.cash);
        }
        counts[i] = base[i];
    }
};

}  // namespace velmora::wholeshares
