// The adapter to Riskfolio-Lib: its estimator codes, the capture of its performance table, the base of its methods, and the scope in which chart texts are recorded and drawn translated.
#include "riskfolio.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace {

using velmora::pyplot;

// gettext answers the empty text with the catalogue's header, which an emptied label would
// then show; empty texts are drawn as they are.
py::object translated(py::handle text) {
    if (py::isinstance<py::str>(text) && py::len(text) == 0) return py::reinterpret_borrow<py::object>(text);
    return py::module_::import("builtins").attr("_")(text);
}

// ---- Estimator codes ------------------------------------------------------------------------

py::dict riskMap() {
    py::dict map;
    map["sample_cov"] = py::make_tuple("MV", "hist");
    map["semicovariance"] = py::make_tuple("MSV", "hist");
    map["exp_cov"] = py::make_tuple("MV", "ewma1");
    map["ledoit_wolf"] = py::make_tuple("MV", "ledoit");
    map["ledoit_wolf_constant_variance"] = py::make_tuple("MV", "ledoit");
    map["ledoit_wolf_single_factor"] = py::make_tuple("MV", "ledoit");
    map["ledoit_wolf_constant_correlation"] = py::make_tuple("MV", "ledoit");
    map["oracle_approximating"] = py::make_tuple("MV", "oas");
    return map;
}

py::dict expectedMap() {
    py::dict map;
    map["mean_historical_return"] = "hist";
    map["ema_historical_return"] = "ewma1";
    map["capm_return"] = "JS";
    return map;
}

// ---- Capture of the library's performance table ---------------------------------------------

void defineDataCapturedException(py::module_ &m) {
    py::object cls =
        velmora::makeClass(m, "DataCapturedException", py::make_tuple(py::handle(PyExc_Exception)));
    velmora::constructor(cls, [cls](py::object self, py::object message, py::object data) {
        self.attr("message") = message;
        self.attr("data") = data;
        velmora::super(cls, self).attr("__init__")(message);
    }, "message"_a, "data"_a = py::none());
}

// Stands in for the axes of the library's table chart: the chart computes every figure and
// hands the finished cell texts to `table`, which throws them back instead of drawing.
void defineDummyAx(py::module_ &m) {
    py::object cls = velmora::makeClass(m, "DummyAx");
    velmora::method(cls, "get_figure", [](py::object self) {});
    velmora::method(cls, "set_axis_off", [](py::object self) {});
    velmora::method(cls, "axis", [](py::object self, py::args args) {});
    velmora::method(cls, "table", [m](py::object self, py::object cellText, py::kwargs kwargs) {
        velmora::raise(m.attr("DataCapturedException")("Data Captured", cellText));
    }, "cellText"_a = py::none());
}

// ---- RiskFolio -----------------------------------------------------------------------------

// The weights table's rows as a mapping, in the table's order, weights below the cutoff (if
// any) set to 0 as PyPortfolioOpt's optimisers give them. No stock is left out: the pruning
// keeps a few of the largest weights whatever they are, so that the second pass can still
// meet the maximum weight, and it can count only the stocks it is given.
py::dict weightsOf(py::handle w, py::handle cutoff) {
    py::dict weights;
    for (py::handle row : w[py::str("weights")].attr("items")()) {
        py::object weight = row[py::int_(1)];
        weights[row[py::int_(0)]] = cutoff.is_none() || weight >= cutoff ? weight : py::float_(0.0);
    }
    return weights;
}

// The library draws its table only for two stocks or more; a lone stock is shown beside a
// placeholder of weight 0. The placeholder goes into copies: the returns table is the one
// the portfolio holds and draws its charts from.
py::tuple tableInputs(const py::module_ &m, py::object returns, py::object w) {
    if (py::len(w) >= 2) return py::make_tuple(returns, w);
    py::object pd = m.attr("pd");
    py::list zero;
    zero.append(0);
    py::list placeholder;
    placeholder.append("@@@");
    py::object row = pd.attr("DataFrame")(py::dict("weights"_a = zero), "index"_a = placeholder);
    py::object shownReturns = returns.attr("copy")();
    shownReturns[py::str("@@@")] = 0;
    return py::make_tuple(shownReturns, pd.attr("concat")(py::make_tuple(w, row)));
}

// ---- The relativistic figures -------------------------------------------------------------------

// The table's RLVaR and RLDaR rows are the library's power-cone program over every day of the history:
// the largest mean loss under a reweighting z of the days (z >= 0, summing to 1) whose deformed entropy
// sum((z^(1+k) - z^(1-k)) / 2k) stays within ln_k(1 / (alpha T)). CLARABEL gives up on most series of real
// returns, and SCS takes up to a minute to the table's digits. The program has no constraint but the sum and
// that bound: at its optimum each day's weight is a closed form of its loss and the two constraints'
// multipliers, the sum's found for a given bound's, and the bound's where the entropy meets its bound; each
// is a monotone equation in one unknown, solved here to the precision of the numbers, in milliseconds.
class RelativisticWeights {
  public:
    RelativisticWeights(std::vector<double> losses, double kappa) : losses(std::move(losses)), kappa(kappa) {}

    // The weights at the bound's multiplier 1/u, summing to 1.
    const std::vector<double> &at(double u) {
        double top = *std::max_element(losses.begin(), losses.end());
        double days = static_cast<double>(losses.size());
        // Shifts at which the largest weight is 1, and every weight at most 1/T.
        double whole = top * u - 1;
        double spread =
            top * u - ((1 + kappa) * std::pow(days, -kappa) - (1 - kappa) * std::pow(days, kappa)) / (2 * kappa);
        double shift = root([&](double t) { return sum(u, t) - 1; }, whole, spread);
        double total = sum(u, shift);
        for (double &each : weights) each /= total;
        return weights;
    }

    double entropy() const {
        double value = 0;
        for (double z : weights) value += (std::pow(z, 1 + kappa) - std::pow(z, 1 - kappa)) / (2 * kappa);
        return value;
    }

    double meanLoss() const {
        return std::inner_product(weights.begin(), weights.end(), losses.begin(), 0.0);
    }

    // The root of `f` between `a` and `b`, where `f` changes its sign: false position, Illinois variant.
    template <typename F>
    static double root(F &&f, double a, double b) {
        double fa = f(a), fb = f(b);
        int side = 0;
        for (int step = 0; step < 200 && fa != 0 && fb != 0; ++step) {
            double c = (a * fb - b * fa) / (fb - fa);
            if (!(std::abs(b - a) > 1e-15 * (std::abs(a) + std::abs(b))) || c == a || c == b) break;
            double fc = f(c);
            if ((fc > 0) == (fb > 0)) {
                b = c, fb = fc;
                if (side == -1) fa /= 2;
                side = -1;
            } else {
                a = c, fa = fc;
                if (side == 1) fb /= 2;
                side = 1;
            }
        }
        return std::abs(fa) < std::abs(fb) ? a : b;
    }

  private:
    // Each day's weight where the loss less the shift, times u, is s: the positive root y = z^k of
    // (1 + k) y - (1 - k) / y = 2 k s, written without the cancellation of large negative s.
    double sum(double u, double shift) {
        weights.resize(losses.size());
        double total = 0;
        for (size_t day = 0; day < losses.size(); ++day) {
            double s = losses[day] * u - shift;
            double root = std::sqrt(kappa * kappa * s * s + 1 - kappa * kappa);
            double y = s >= 0 ? (kappa * s + root) / (1 + kappa) : (1 - kappa) / (root - kappa * s);
            total += weights[day] = std::pow(y, 1 / kappa);
        }
        return total;
    }

    std::vector<double> losses;
    double kappa;
    std::vector<double> weights;
};

// RLVaR of the returns `X`, as the library's `RLVaR_Hist` defines it; the library's `RLDaR_Abs` asks it too.
double relativisticValueAtRisk(py::object returns, double alpha, double kappa) {
    py::array_t<double, py::array::forcecast> values(py::module_::import("numpy").attr("ravel")(returns));
    std::vector<double> losses;
    for (py::ssize_t day = 0; day < values.size(); ++day) losses.push_back(-values.at(day));
    auto finite = [](double x) { return std::isfinite(x); };
    if (losses.empty() || !std::all_of(losses.begin(), losses.end(), finite))
        velmora::raise(PyExc_ValueError, "returns must not contain NaN or infinite values");
    auto [least, most] = std::minmax_element(losses.begin(), losses.end());
    double days = static_cast<double>(losses.size()), top = *most, range = *most - *least;
    // Where the bound leaves every reweighting allowed, the worst day is the figure.
    if (range == 0 || alpha * days <= 1) return top;
    auto lnKappa = [kappa](double x) { return (std::pow(x, kappa) - std::pow(x, -kappa)) / (2 * kappa); };
    double bound = lnKappa(1 / (alpha * days));
    RelativisticWeights weights(std::move(losses), kappa);
    auto excess = [&](double logU) { weights.at(std::exp(logU)); return weights.entropy() - bound; };
    // Even weights keep within the bound; the weights gather on the worst days as u grows.
    double low = std::log(1 / range), high = low;
    for (int step = 0; step < 60 && excess(low) > 0; ++step) low -= 8;
    int step = 0;
    for (; step < 60 && excess(high) < 0; ++step) high += 8;
    // The bound holds however far they gather (the worst loss on many days): the figure is that loss.
    if (step == 60) return top;
    weights.at(std::exp(RelativisticWeights::root(excess, low, high)));
    return weights.meanLoss();
}

// The cell texts of the library's performance table, computed by the library and never drawn.
py::object capturedTable(const py::module_ &m, py::object returns, py::object w) {
    py::tuple shown = tableInputs(m, returns, w);
    py::object functions = py::module_::import("riskfolio.src.RiskFunctions");
    py::cpp_function exact([](py::object returns, double alpha, double kappa, py::object) {
        return relativisticValueAtRisk(returns, alpha, kappa);
    }, "X"_a, "alpha"_a = 0.05, "kappa"_a = 0.3, "solver"_a = py::none());
    try {
        velmora::withReplaced(functions, "RLVaR_Hist", exact, [&] {
            return velmora::riskfolio::library().attr("plot_table")(shown[0], shown[1],
                                                                    "ax"_a = m.attr("DummyAx")());
        });
    } catch (py::error_already_set &error) {
        if (!error.matches(m.attr("DataCapturedException"))) throw;
        return error.value().attr("data");
    }
    return py::none();
}

py::list column(py::handle cells, int index) {
    return py::list(cells[py::make_tuple(py::slice(py::none(), py::none(), py::none()), index)]);
}

// The pipeline shows every figure a hundredfold, so each comes as a hundredth of the number in
// the library's table: percent figures as fractions, and skewness, kurtosis and the other
// figures without "%" so that they show in the library's own scale. Heading rows have no value.
py::object figureOf(py::handle text) {
    try {
        if (!py::isinstance<py::str>(text) || !velmora::truthy(text)) return py::str("");
        std::string figure = text.cast<std::string>();
        if (figure.ends_with('%')) figure.pop_back();
        return py::float_(py::float_(py::str(figure)).cast<double>() / 100.0);
    } catch (py::error_already_set &) {
        return py::str("");
    }
}

py::object computeRecommendation2(const py::module_ &m, py::object self, py::object owner) {
    self.attr("owner") = owner;
    py::object prices = owner.attr("prices");
    py::object returns = prices.attr("pct_change")().attr("dropna")();
    py::object allocation = owner.attr("config").attr("allocation");
    py::tuple codes = m.attr("riskMap")[allocation.attr("riskMethod")];
    self.attr("rm") = codes[0];
    self.attr("riskMethod") = codes[1];
    self.attr("method") = m.attr("expectedMap")[allocation.attr("returnMethod")];
    py::object benchmark = allocation.attr("benchmark");
    py::object tradingDays = allocation.attr("tradingDaysPerYear");
    self.attr("rf") = benchmark / py::int_(100) / tradingDays;
    self.attr("createPortfolioObject")("returns"_a = returns);
    py::object w = self.attr("w");
    self.attr("weights") = weightsOf(w, py::none());
    // The table costs seconds (its drawdown and relativistic figures solve programs over the
    // whole history), so it is made once, for the solve whose figures are asked for.
    self.attr("tableInputs") = py::make_tuple(returns, w);
    self.attr("values") = py::none();
    return self;
}

// The figures of the last solve, from the library's table: its row names become `results`.
py::object portfolioPerformance(const py::module_ &m, py::object self, py::object riskFreeRate,
                                py::object frequency) {
    if (!py::getattr(self, "values", py::none()).is_none()) return self.attr("values");
    py::tuple inputs = self.attr("tableInputs");
    py::object cells = capturedTable(m, inputs[0], inputs[1]);
    py::list results = column(cells, 0);
    self.attr("results") = results;
    m.attr("translations").attr("update")(results);
    py::list values;
    for (py::handle text : column(cells, 1)) values.append(figureOf(text));
    self.attr("values") = values;
    return values;
}

// Makes the figures describe `weights` (label -> weight, fractions of the capital) in place of the solve's, e.g.
// the whole shares bought: the weights table keeps the solve's layout, a stock the mapping leaves out weighs 0.
// The solve's weights stay in `w` for the charts.
void setWeights(py::object self, py::dict weights) {
    py::tuple inputs = self.attr("tableInputs");
    py::object described = self.attr("w").attr("copy")();
    py::list column;
    for (py::handle label : described.attr("index"))
        column.append(weights.contains(label) ? py::float_(weights[label]) : py::float_(0.0));
    described[py::str("weights")] = column;
    self.attr("tableInputs") = py::make_tuple(inputs[0], described);
    self.attr("values") = py::none();
}

void defineRiskFolio(py::module_ &m) {
    py::object cls = velmora::makeClass(m, "RiskFolio",
                                        py::make_tuple(velmora::classOf("rmethod", "RecommendationMethod")));
    cls.attr("results") = py::list();
    cls.attr("twoPhase") = false;
    velmora::method(cls, "computeRecommendation2", std::as_const(m), &computeRecommendation2, "owner"_a);
    velmora::method(cls, "clean_weights", [](py::object self, py::object cutoff, py::object rounding) {
        py::dict weights = weightsOf(self.attr("w"), cutoff);
        self.attr("weights") = weights;
        return weights;
    }, "cutoff"_a = 0.0, "rounding"_a = false);
    velmora::method(cls, "set_weights", &setWeights, "weights"_a);
    velmora::method(cls, "portfolio_performance", std::as_const(m), &portfolioPerformance,
                    "risk_free_rate"_a = 0.0, "frequency"_a = 252);
}

// ---- Chart text translation -------------------------------------------------------------------

// The axes' text setter `name` in place of `saved`: it records the text as the drawing code
// gave it and draws the text in the interface language.
py::object textSetter(const py::module_ &m, py::handle axesClass, py::object saved, const char *name,
                      const char *textName) {
    return py::cpp_function([m, saved](py::object axes, py::object text, py::args args, py::kwargs kwargs) {
        m.attr("translations").attr("add")(text);
        return saved(axes, translated(text), *args, **kwargs);
    }, py::name(name), py::is_method(axesClass), py::arg(textName));
}

void restoreSetters(py::handle scope) {
    py::object axesClass = pyplot().attr("Axes");
    axesClass.attr("set_xlabel") = scope.attr("oldPltAxesSetXLabel");
    axesClass.attr("set_ylabel") = scope.attr("oldPltAxesSetYLabel");
    axesClass.attr("set_title") = scope.attr("oldPltAxesSetTitle");
}

void enterTranslation(const py::module_ &m, py::object self) {
    py::object axesClass = pyplot().attr("Axes");
    self.attr("oldPltAxesSetXLabel") = axesClass.attr("set_xlabel");
    self.attr("oldPltAxesSetYLabel") = axesClass.attr("set_ylabel");
    self.attr("oldPltAxesSetTitle") = axesClass.attr("set_title");
    self.attr("newPltAxesSetXLabel") =
        textSetter(m, axesClass, self.attr("oldPltAxesSetXLabel"), "set_xlabel", "label");
    self.attr("newPltAxesSetYLabel") =
        textSetter(m, axesClass, self.attr("oldPltAxesSetYLabel"), "set_ylabel", "label");
    self.attr("newPltAxesSetTitle") =
        textSetter(m, axesClass, self.attr("oldPltAxesSetTitle"), "set_title", "title");
    // Replaced on the class, so that axes made by code we do not own are reached as well.
    try {
        axesClass.attr("set_xlabel") = self.attr("newPltAxesSetXLabel");
        axesClass.attr("set_ylabel") = self.attr("newPltAxesSetYLabel");
        axesClass.attr("set_title") = self.attr("newPltAxesSetTitle");
    } catch (...) {
        restoreSetters(self);
        throw;
    }
}

bool leaveTranslation(py::object self, py::object type, py::object value, py::object traceback) {
    restoreSetters(self);
    return false;
}

void defineTranslateAxes(py::module_ &m) {
    py::object scope = velmora::newClass(m, "AxesTranslation");
    velmora::method(scope, "__enter__", std::as_const(m), &enterTranslation);
    velmora::method(scope, "__exit__", &leaveTranslation, "type"_a, "value"_a, "traceback"_a);
    m.def("translateAxes", [scope]() { return scope(); });
}

}  // namespace

PYBIND11_MODULE(risk, m) {
    m.attr("pd") = py::module_::import("pandas");
    m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("riskMap") = riskMap();
    m.attr("expectedMap") = expectedMap();
    defineDataCapturedException(m);
    defineDummyAx(m);
    defineRiskFolio(m);
    m.attr("translations") = py::set();
    defineTranslateAxes(m);
}
