/*
 * Matches the emission lines of a comparison spectrum to listed wavelengths, fits wavelength
 * against column (a polynomial, a Legendre series or the Hartmann formula), and writes and reads
 * the result as a text file. Identification grows outwards from a first guess and refits after
 * each match; the final fit then starts again from the identified lines and does its own
 * rejection. Both go through the same clipping loop, which refits after each line it drops. The
 * file text is both what is stored and what the digest is taken of, and the parser evaluates the
 * coefficients again to check them against the table of lines.
 */
#include "core/calibration/wavelength_solution.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "core/calibration/least_squares.h"
#include "core/calibration/text_file.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "core/platform/sha256.h"
#include "core/platform/trace.h"

namespace densoscan {
namespace {

// Sizes the basis arrays on the stack, so an order above it would write past their end;
// RequireOrder and ParseFileText keep larger orders out. Raising it also needs a new word in
// ModelDescription and a new text in RequireOrder.
constexpr int kMaxOrder = 5;
constexpr int kHartmannParameters = 4;

// The Hartmann formula ignores `order`; a quadratic has order + 1 = 3 coefficients.
int CoefficientCount(WavelengthModel model, int order) {
    return model == WavelengthModel::Hartmann ? kHartmannParameters : order + 1;
}

// `order` indexes the table of words directly, so RequireOrder must have accepted it first.
std::string ModelDescription(WavelengthModel model, int order) {
    if (model == WavelengthModel::Hartmann) return "the Hartmann formula";
    static const char* const kOrders[] = {"", "linear", "quadratic", "cubic", "quartic", "quintic"};
    return std::string("a ") + kOrders[order] +
           (model == WavelengthModel::Legendre ? " Legendre series" : " polynomial");
}

// The column mapped onto -1..1 over the domain.
double Normalised(double x, double first, double last) {
    // With a domain of 0..100, column 0 gives -1, column 50 gives 0 and column 125 gives 1.5:
    // columns outside the domain are extrapolated, not refused. The two ends must differ, or this
    // divides by zero; each source of a domain here makes sure of that.
    return (2.0 * x - (first + last)) / (last - first);
}

// P_0..P_order (Legendre) or 1, t, .., t^order at t.
void Basis(WavelengthModel model, int order, double t, double* out) {
    // `out` must have room for order + 1 values. The Legendre branch is the three-term recurrence
    // (k+1) P_k+1 = (2k+1) t P_k - k P_k-1; at t = 0.5, P_2 = (3 * 0.5 * 0.5 - 1) / 2 = -0.125.
    out[0] = 1.0;
    if (order >= 1) out[1] = t;
    for (int k = 1; k < order; ++k)
        out[k + 1] = model == WavelengthModel::Legendre
                         ? ((2 * k + 1) * t * out[k] - k * out[k - 1]) / (k + 1)
                         : out[k] * t;
}

// d/dt of the basis functions.
void BasisSlope(WavelengthModel model, int order, double t, double* out) {
    // The slopes are built from the function values: P'_k+1 = P'_k-1 + (2k+1) P_k for Legendre,
    // (k+1) t^k for powers. For k = 1 the Legendre rule gives P'_2 = 0 + 3t. The slope is per unit
    // of t, so the caller still has to convert it to columns.
    double value[kMaxOrder + 1];
    Basis(model, order, t, value);
    out[0] = 0.0;
    if (order >= 1) out[1] = 1.0;
    for (int k = 1; k < order; ++k)
        out[k + 1] = model == WavelengthModel::Legendre ? out[k - 1] + (2 * k + 1) * value[k]
                                                        : (k + 1) * value[k];
}

// The Hartmann formula lambda = lambda0 + c / u^alpha, u = s (x0 - x), and its inverse.
struct Hartmann {
    // With lambda0 = 4000, c = 20, x0 = 10, alpha = 1 and s = 1, column 0 gives 4002, column 5
    // gives 4004 and column 8 gives 4010: the wavelength runs away towards the pole at x0. The
    // formula holds only where U is positive, left of x0 for s = 1 and right of it for s = -1.
    double lambda0, c, x0, alpha;
    int s;
    explicit Hartmann(const std::vector<double>& p, int direction)
        : lambda0(p[0]), c(p[1]), x0(p[2]), alpha(p[3]), s(direction) {}
    double U(double x) const { return s * (x0 - x); }
    double Lambda(double x) const { return lambda0 + c / std::pow(U(x), alpha); }
    // The inner derivative dU/dx = -s cancels the minus sign of the power rule, so a positive c
    // gives a slope with the sign of s. In the example above, column 5 has the slope 20 / 25 =
    // 0.8.
    double Slope(double x) const { return s * c * alpha / std::pow(U(x), alpha + 1); }
};

// Rounds to a hundredth of a column, for messages and the trace only; the solution file uses
// Digits17 instead.
std::string Columns(double x) {
    return FormatReal(std::round(x * 100) / 100);
}

// One weighted least-squares fit of the used lines, with what the clipping needs.
struct SingleFit {
    // For the Hartmann formula in the order lambda0, c, x0, alpha, which its constructor and
    // CoefficientNames share; otherwise by rising order.
    std::vector<double> coefficients;
    Eigen::MatrixXd unscaled_covariance;
    // Only the Hartmann fit sets this; for the other models it stays 1 and is not used in
    // evaluating them.
    int direction = 1;
    // Before weighting, these are wavelengths for the polynomial and Legendre fits but columns for
    // the Hartmann fit. FitWithClipping has to tell the two apart when it turns them back into
    // columns.
    Eigen::VectorXd residuals;  // weighted, one per used line
    Eigen::VectorXd leverage;   // diagonal of the hat matrix, one per used line
    double chi_square = 0.0;
};

// Solves a linear system for the coefficients, each row scaled by the weight of its line. Needs at
// least order + 1 lines at different columns to determine them.
SingleFit FitPolynomial(const std::vector<Identification>& lines, WavelengthModel model, int order,
                        double first, double last) {
    const auto n = static_cast<Eigen::Index>(lines.size());
    Eigen::MatrixXd design(n, order + 1);
    Eigen::VectorXd values(n);
    double basis[kMaxOrder + 1];
    for (Eigen::Index i = 0; i < n; ++i) {
        const Identification& line = lines[static_cast<std::size_t>(i)];
        // The error is in columns while the fitted value is a wavelength, so the weights are right
        // only relative to each other. The missing scale is supplied in Fit, where the covariance
        // is multiplied by chi_square / dof.
        const double w = 1.0 / line.column_error;
        Basis(model, order, Normalised(line.column, first, last), basis);
        for (int k = 0; k <= order; ++k) design(i, k) = basis[k] * w;
        values[i] = line.wavelength * w;
    }
    const LeastSquaresResult result = LinearLeastSquares(design, values);
    SingleFit fit;
    fit.coefficients.assign(result.parameters.data(),
                            result.parameters.data() + result.parameters.size());
    fit.unscaled_covariance = result.unscaled_covariance;
    fit.residuals = values - design * result.parameters;
    // Row i gives x_i C x_i^T, the diagonal element alone, without forming the whole n by n hat
    // matrix.
    fit.leverage = (design * result.unscaled_covariance).cwiseProduct(design).rowwise().sum();
    fit.chi_square = result.chi_square;
    return fit;
}

// Finds the direction from the lines, a starting point from a linear problem, and then refines all
// four constants by Levenberg-Marquardt. The fit minimises errors in columns, not in wavelength,
// because the column is the measured quantity.
SingleFit FitHartmann(const std::vector<Identification>& lines, bool interim) {
    const auto n = static_cast<Eigen::Index>(lines.size());
    // Direction: the sign of the slope of wavelength against column.
    double mean_x = 0.0, mean_l = 0.0;
    for (const Identification& line : lines) {
        mean_x += line.column / static_cast<double>(n);
        mean_l += line.wavelength / static_cast<double>(n);
    }
    double slope = 0.0;
    for (const Identification& line : lines)
        slope += (line.column - mean_x) * (line.wavelength - mean_l);
    // Only the sign matters, so the sum is not divided by the spread of the columns. The direction
    // is fixed here and is not a parameter of the iteration.
    const int s = slope >= 0.0 ? 1 : -1;
    // Start at alpha = 1, where the formula is linear in x0, lambda0 and K = lambda0 x0 + s c:
    // lambda x = x0 lambda + lambda0 x - K. Centred on the means to keep the system well scaled.
    Eigen::MatrixXd a(n, 3);
    Eigen::VectorXd b(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const Identification& line = lines[static_cast<std::size_t>(i)];
        const double x = line.column - mean_x;
        const double l = line.wavelength - mean_l;
        a(i, 0) = l;
        a(i, 1) = x;
        a(i, 2) = -1.0;
        b[i] = l * x;
    }
    // Shifting both axes by their means leaves c unchanged, since the formula depends only on
    // lambda - lambda0 and x0 - x. The solution holds x0, lambda0 and K in centred coordinates.
    const Eigen::VectorXd linear = a.colPivHouseholderQr().solve(b);
    Eigen::VectorXd start(4);
    const double x0 = linear[0];
    const double l0 = linear[1];
    // Undoes the centring for lambda0 and x0, and gets c from K = lambda0 x0 + s c; as s is 1 or
    // -1, dividing by s is the same as multiplying by it.
    start << l0 + mean_l, s * (linear[2] - l0 * x0), x0 + mean_x, 1.0;

    // Residuals in columns: x - x(lambda), x(lambda) = x0 - s (c / (lambda - lambda0))^(1/alpha).
    const ResidualFunction model = [&](const Eigen::VectorXd& p, Eigen::VectorXd& r,
                                       Eigen::MatrixXd& j) {
        const double lambda0 = p[0], c = p[1], x0p = p[2], alpha = p[3];
        // Written with negations so that a NaN exponent is refused too.
        if (!(alpha > 0.0) || !(alpha < 20.0)) return false;
        r.resize(n);
        j.resize(n, 4);
        for (Eigen::Index i = 0; i < n; ++i) {
            const Identification& line = lines[static_cast<std::size_t>(i)];
            const double q = c / (line.wavelength - lambda0);
            // Every line must lie on the side of lambda0 that the sign of c asks for: the power
            // and the logarithm below are not defined for a negative q, and q = 0 has no
            // logarithm.
            if (!(q > 0.0)) return false;
            const double power = std::pow(q, 1.0 / alpha);
            const double w = 1.0 / line.column_error;
            r[i] = (line.column - (x0p - s * power)) * w;
            // d r / d p = -d x(lambda) / d p, times the weight.
            j(i, 0) = s * power / (alpha * (line.wavelength - lambda0)) * w;
            j(i, 1) = s * power / (alpha * c) * w;
            j(i, 2) = -w;
            // From d q^(1/alpha) / d alpha = -q^(1/alpha) ln(q) / alpha^2. The residual holds +s
            // times the power, so the minus sign stays.
            j(i, 3) = -s * power * std::log(q) / (alpha * alpha) * w;
        }
        return true;
    };
    const LeastSquaresResult result = LevenbergMarquardt(model, start, interim ? 200 : 5000);
    // A prediction during the identification needs a formula that follows the lines matched so
    // far, not the last digit of its constants (which over a short stretch of spectrum are barely
    // determined and converge slowly).
    if (!result.converged && !interim)
        throw ComputationError(
            "The Hartmann formula does not converge on the identified lines (check the "
            "identifications, or fit a polynomial)");
    SingleFit fit;
    fit.direction = s;
    fit.coefficients.assign(result.parameters.data(),
                            result.parameters.data() + result.parameters.size());
    fit.unscaled_covariance = result.unscaled_covariance;
    Eigen::VectorXd r;
    Eigen::MatrixXd j;
    // Evaluated once more at the final constants, because the leverages need the weighted Jacobian
    // there, in the place the design matrix has in a linear fit.
    model(result.parameters, r, j);
    fit.residuals = r;
    fit.leverage = (j * result.unscaled_covariance).cwiseProduct(j).rowwise().sum();
    fit.chi_square = result.chi_square;
    return fit;
}

SingleFit FitOnce(const std::vector<Identification>& lines, WavelengthModel model, int order,
                  double first, double last, bool interim) {
    return model == WavelengthModel::Hartmann ? FitHartmann(lines, interim)
                                              : FitPolynomial(lines, model, order, first, last);
}

// The solution's own evaluation, before a WavelengthSolution exists.
double EvaluateModel(WavelengthModel model, int order, int direction,
                     const std::vector<double>& coefficients, double first, double last, double x) {
    if (model == WavelengthModel::Hartmann) {
        const Hartmann h(coefficients, direction);
        // At or beyond the pole the power would be infinite or undefined. Callers rely on the
        // exception: the identification takes it as no prediction, and ParseFileText as a damaged
        // file.
        if (!(h.U(x) > 0.0))
            throw ComputationError(
                "Column " + Columns(x) +
                " lies at or beyond the pole of the Hartmann formula (x0 = " + Columns(h.x0) + ")");
        return h.Lambda(x);
    }
    double basis[kMaxOrder + 1];
    Basis(model, order, Normalised(x, first, last), basis);
    double sum = 0.0;
    for (int k = order; k >= 0; --k) sum += coefficients[static_cast<std::size_t>(k)] * basis[k];
    return sum;
}

double ModelSlope(WavelengthModel model, int order, int direction,
                  const std::vector<double>& coefficients, double first, double last, double x) {
    // Unlike EvaluateModel this does not test for the pole, so the column must already be known to
    // lie on the valid side. The callers here evaluate the same column first, or have fitted a
    // polynomial.
    if (model == WavelengthModel::Hartmann) return Hartmann(coefficients, direction).Slope(x);
    double slope[kMaxOrder + 1];
    BasisSlope(model, order, Normalised(x, first, last), slope);
    double sum = 0.0;
    for (int k = order; k >= 0; --k) sum += coefficients[static_cast<std::size_t>(k)] * slope[k];
    // Chain rule: t changes by 2 / (last - first) per column. Over a domain of 0..100, a slope of
    // 50 per unit of t is 1 per column.
    return sum * 2.0 / (last - first);
}

struct ClippedFit {
    SingleFit fit;
    // One flag per line handed in, rejected ones included, whereas the residuals and leverages in
    // `fit` cover only the lines kept.
    std::vector<bool> used;
};

// Fits, then rejects the worst line while its externally studentized residual exceeds
// clip_sigma, and refits. `needed` is the least number of lines the fit must keep; 0 marks an
// interim fit of the identification.
ClippedFit FitWithClipping(const std::vector<Identification>& lines, WavelengthModel model,
                           int order, double first, double last, double clip_sigma,
                           std::size_t needed) {
    // The number of coefficients, which sets both the degrees of freedom and the point where
    // clipping has to stop.
    const auto m = static_cast<std::size_t>(CoefficientCount(model, order));
    ClippedFit out;
    out.used.assign(lines.size(), true);
    for (;;) {
        std::vector<Identification> kept;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (out.used[i]) {
                kept.push_back(lines[i]);
                // Maps a position among the kept lines back to the caller's list, so that the flag
                // of the right line is cleared after earlier rejections.
                index.push_back(i);
            }
        out.fit = FitOnce(kept, model, order, first, last, needed == 0);
        const std::size_t n = kept.size();
        // A clip_sigma of zero or below, or NaN, switches clipping off. Otherwise it stops at m +
        // 1 lines: one more than that is needed for `dof` to be at least 1. The loop ends because
        // each further pass removes one line.
        if (!(clip_sigma > 0.0) || n <= std::max(m + 1, needed)) return out;
        const double dof = static_cast<double>(n - m - 1);
        double worst = 0.0;
        std::size_t worst_at = n;
        for (std::size_t i = 0; i < n; ++i) {
            const double z = out.fit.residuals[static_cast<Eigen::Index>(i)];
            const double h = out.fit.leverage[static_cast<Eigen::Index>(i)];
            // A leverage of 1 means that the fit passes through this line whatever its wavelength,
            // so its residual tells nothing and 1 - h would divide by zero. The negated test skips
            // NaN as well.
            if (!(h < 1.0 - 1e-9)) continue;
            // The residual in columns: below a millionth of a column nothing is measurable,
            // and a fit through noise-free points must not reject rounding errors.
            const double columns =
                std::fabs(z) * lines[index[i]].column_error *
                (model == WavelengthModel::Hartmann
                     ? 1.0
                     : 1.0 / std::fabs(ModelSlope(model, order, 1, out.fit.coefficients, first,
                                                  last, kept[i].column)));
            if (!(columns > 1e-6)) continue;
            // The variance as it would be without this line, so that a bad line does not hide
            // itself by inflating the scatter. With 6 lines, 3 coefficients, chi_square = 30, z =
            // 4 and h = 0.2: (30 - 16 / 0.8) / 2 = 5, and t = 4 / sqrt(5 * 0.8) = 2.
            const double others = (out.fit.chi_square - z * z / (1.0 - h)) / dof;
            // When the other lines fit exactly, or rounding makes their variance negative, a line
            // that is measurably off is rejected at any finite clip_sigma.
            const double t = others > 0.0 ? std::fabs(z) / std::sqrt(others * (1.0 - h))
                                          : std::numeric_limits<double>::infinity();
            if (t > worst) {
                worst = t;
                worst_at = i;
            }
        }
        if (worst_at == n || !(worst > clip_sigma)) return out;
        // Only the worst line goes in each pass: a single bad line pulls the curve and can make
        // good neighbours look bad until the refit.
        out.used[index[worst_at]] = false;
    }
}

// The Hartmann formula passes with any order, since it has none. For the other models this must
// run before anything that fills a basis array.
void RequireOrder(const WavelengthFitSettings& settings) {
    if (settings.model != WavelengthModel::Hartmann &&
        (settings.order < 1 || settings.order > kMaxOrder))
        throw ComputationError(
            "The order of the wavelength solution must lie between 1 and 5 "
            "(it is " +
            FormatInt(settings.order) + ")");
}

std::string Digits17(double value) {
    // Seventeen significant digits bring back the same double when read again, and to_chars does
    // not depend on the locale. The longest result has 24 characters (sign, digits, point,
    // exponent), so the buffer suffices and the error code need not be tested.
    char buffer[40];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

}  // namespace

// These words are written to solution files and provenance, so changing one makes existing files
// unreadable.
const char* WavelengthModelName(WavelengthModel model) {
    switch (model) {
        case WavelengthModel::Polynomial:
            return "poly";
        case WavelengthModel::Legendre:
            return "legendre";
        case WavelengthModel::Hartmann:
            return "hartmann";
    }
    return "legendre";
}

std::optional<WavelengthModel> ParseWavelengthModel(std::string_view name) {
    // Compares with the words WavelengthModelName writes, so the two directions cannot drift
    // apart. The match is exact, including case.
    for (WavelengthModel m :
         {WavelengthModel::Polynomial, WavelengthModel::Legendre, WavelengthModel::Hartmann})
        if (name == WavelengthModelName(m)) return m;
    return std::nullopt;
}

// ---- identifications ----

IdentificationList::IdentificationList(std::vector<Identification> items) {
    // Passing through Add gives a list built at once the same checks as one built line by line,
    // and lets a later item replace an earlier one that is close enough.
    for (Identification& item : items) Add(std::move(item));
}

void IdentificationList::Add(Identification identification, double within) {
    // The negated comparison also refuses NaN. All checks come before the first change, so a
    // refused identification leaves the list as it was.
    if (!(identification.wavelength > 0.0) || !std::isfinite(identification.wavelength))
        throw ComputationError("The wavelength of the line at column " +
                               Columns(identification.column) + " must be a positive number of Å");
    if (!(identification.column_error > 0.0) || !std::isfinite(identification.column_error) ||
        !std::isfinite(identification.column))
        throw ComputationError("The line at column " + Columns(identification.column) +
                               " needs a finite position with a positive error");
    // Identifying a line again replaces the old entry instead of adding a second one for the same
    // line. With `within` = 0 only an entry at exactly the same column is replaced.
    for (Identification& item : items_)
        if (std::fabs(item.column - identification.column) <= within) {
            item = std::move(identification);
            return;
        }
    const auto at =
        std::upper_bound(items_.begin(), items_.end(), identification.column,
                         [](double c, const Identification& i) { return c < i.column; });
    // Inserted before the first item further right, which keeps the order by column. IdentifyLines
    // takes front() and back() as the ends of the matched range.
    items_.insert(at, std::move(identification));
}

std::size_t IdentificationList::IndexNear(double column, double within) const {
    std::size_t best = items_.size();
    double distance = within;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const double d = std::fabs(items_[i].column - column);
        // The limit itself counts as near, and of two equally distant items the later one wins:
        // with items at 10 and 14, column 12 and `within` = 2, the result is the item at 14.
        if (d <= distance) {
            distance = d;
            best = i;
        }
    }
    // Nothing near enough is an error and not a special index, so Remove and Correct can use the
    // result directly.
    if (best == items_.size())
        throw ComputationError("No identified line lies within " + FormatReal(within) +
                               " columns of column " + Columns(column));
    return best;
}

void IdentificationList::Remove(double column, double within) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(IndexNear(column, within)));
}

void IdentificationList::Correct(double column, double wavelength, std::string label,
                                 double within) {
    // Works on a copy: if Add refuses the new wavelength, the old identification is still in the
    // list. The zero distance then makes Add replace exactly this item and no neighbour.
    Identification changed = items_[IndexNear(column, within)];
    changed.wavelength = wavelength;
    changed.label = std::move(label);
    Add(std::move(changed), 0.0);
}

FirstGuess FirstGuess::FromDispersion(double dispersion, double dpi, double reference_wavelength,
                                      double reference_column) {
    if (!(dispersion != 0.0) || !std::isfinite(dispersion) || !(dpi > 0.0) || !std::isfinite(dpi))
        throw ComputationError(
            "The first guess needs a dispersion other than 0 and a positive "
            "resolution (they are " +
            FormatReal(dispersion) + " mÅ/mm and " + FormatReal(dpi) + " dpi)");
    if (!(reference_wavelength > 0.0) || !std::isfinite(reference_column))
        throw ComputationError("The first guess needs a positive reference wavelength at a column");
    FirstGuess guess;
    guess.reference_column = reference_column;
    guess.reference_wavelength = reference_wavelength;
    // From mÅ/mm to Å/mm, to Å per inch, to Å per column: 10000 mÅ/mm at 2540 dpi gives 10 * 25.4
    // / 2540 = 0.1 Å. The sign is kept; a negative dispersion means that wavelengths fall from
    // left to right.
    guess.angstrom_per_column = dispersion / 1000.0 * 25.4 / dpi;
    return guess;
}

FirstGuess FirstGuess::FromTwoLines(double column1, double wavelength1, double column2,
                                    double wavelength2) {
    if (!(column1 != column2) || !(wavelength1 > 0.0) || !(wavelength2 > 0.0) ||
        wavelength1 == wavelength2)
        throw ComputationError(
            "The first guess needs two lines at different columns with "
            "different positive wavelengths");
    FirstGuess guess;
    guess.reference_column = column1;
    guess.reference_wavelength = wavelength1;
    // Columns 100 and 300 at 4000 and 4100 Å give 0.5 Å per column. The order of the two lines
    // does not matter for the slope, only for which one becomes the reference.
    guess.angstrom_per_column = (wavelength2 - wavelength1) / (column2 - column1);
    return guess;
}

// Works in two stages: first outwards from the reference column, adding one line at a time and
// refitting, then over all lines again with the resulting fit. The list returned still holds lines
// that the interim fits clipped; WavelengthSolution::Fit decides about them itself.
IdentificationList IdentifyLines(const std::vector<ArcLine>& found, const LineList& list,
                                 const FirstGuess& guess, const WavelengthFitSettings& settings,
                                 double tolerance) {
    RequireOrder(settings);
    if (found.empty())
        throw ComputationError("No emission line was found in the comparison spectrum");
    std::vector<ArcLine> lines = found;
    std::sort(lines.begin(), lines.end(),
              [](const ArcLine& a, const ArcLine& b) { return a.column < b.column; });
    const double first = lines.front().column;
    // A single line, or several at one column, would give a domain without width and a division by
    // zero in Normalised.
    const double last = std::max(lines.back().column, first + 1.0);
    // The guess alone sets which way wavelengths run, and later fits do not change it. A guess
    // with the wrong sign makes fits_in refuse the right matches.
    const double sign = guess.angstrom_per_column > 0 ? 1.0 : -1.0;

    // The prediction so far: the guess, then the fits to the lines matched so far.
    WavelengthModel model = WavelengthModel::Legendre;
    int order = 1;
    int direction = 1;
    std::vector<double> coefficients;
    // The prediction is replaced only after the fit has succeeded, so an exception leaves the
    // previous one whole. The 0 marks the fit as interim, which lets an unconverged Hartmann fit
    // pass.
    const auto refit = [&](const IdentificationList& matched, WavelengthModel with, int at) {
        const ClippedFit fit =
            FitWithClipping(matched.Items(), with, at, first, last, settings.clip_sigma, 0);
        model = with;
        order = at;
        coefficients = fit.fit.coefficients;
        direction = fit.fit.direction;
    };
    // The requested model once the lines allow it; before, the Hartmann formula where it is
    // asked for and five lines allow it (it extrapolates a prism's dispersion as no polynomial
    // does), else a polynomial of an order the lines determine: up to quadratic from three lines
    // on (a prism's curvature shows over a few lines), one coefficient more for every two lines
    // beyond.
    const auto refit_best = [&](const IdentificationList& matched) {
        const std::size_t n = matched.Size();
        // One line cannot fix a slope, so the first guess goes on predicting.
        if (n < 2) return;
        // One line more than the final fit demands: five lines for a quadratic, six for the
        // Hartmann formula. Until then the simpler models below serve.
        if (n > static_cast<std::size_t>(CoefficientCount(settings.model, settings.order)) + 1) {
            try {
                refit(matched, settings.model, settings.order);
                return;
            } catch (const ComputationError&) {
                // Too few or too badly placed lines for the requested model so far.
            }
        }
        const int most = settings.model == WavelengthModel::Hartmann ? 3 : settings.order;
        // Gives order 1 for two lines, 2 for three or four, 3 for five or six and 4 for seven,
        // then cut to `most`. RequireOrder has made sure that `most` is at least 1, as clamp
        // needs.
        const int interim = n <= 3 ? static_cast<int>(n) - 1 : 2 + (static_cast<int>(n) - 3) / 2;
        refit(matched,
              settings.model == WavelengthModel::Polynomial ? WavelengthModel::Polynomial
                                                            : WavelengthModel::Legendre,
              std::clamp(interim, 1, most));
    };

    // The list line a line's prediction points at, or none: the nearest list line within the
    // tolerance, unless the prediction lies nearly as close to a second one (then a better
    // prediction must decide). `off` receives the distance in columns.
    const auto candidate = [&](const ArcLine& line, double& off) -> std::optional<std::size_t> {
        double predicted = 0.0, per_column = 0.0;
        try {
            // Empty coefficients mean that no fit has been made yet, and the straight line of the
            // first guess is used.
            predicted = coefficients.empty()
                            ? guess.reference_wavelength +
                                  guess.angstrom_per_column * (line.column - guess.reference_column)
                            : EvaluateModel(model, order, direction, coefficients, first, last,
                                            line.column);
            per_column = coefficients.empty()
                             ? std::fabs(guess.angstrom_per_column)
                             : std::fabs(ModelSlope(model, order, direction, coefficients, first,
                                                    last, line.column));
        } catch (const ComputationError&) {
            return std::nullopt;  // beyond an interim Hartmann pole
        }
        // A slope of zero or NaN cannot turn a wavelength difference into columns.
        if (!std::isfinite(predicted) || !(per_column > 0.0)) return std::nullopt;
        const std::size_t k = list.NearestIndex(predicted);
        const auto off_of = [&](std::size_t at) {
            return std::fabs(list.Lines()[at].wavelength - predicted) / per_column;
        };
        off = off_of(k);
        double second = std::numeric_limits<double>::infinity();
        // Looking only at the two neighbours of k is enough because the list runs in order of
        // wavelength. At either end of the list only one neighbour exists; with a single entry
        // `second` stays infinite.
        if (k > 0) second = off_of(k - 1);
        if (k + 1 < list.Lines().size()) second = std::min(second, off_of(k + 1));
        // The runner-up must be at least three times as far away. At 0.5 Å per column with list
        // lines at 4000 and 4003, a prediction of 4000.5 is 1 column and 5 columns off and is
        // accepted; 4001 is 2 and 4 columns off and stays undecided.
        if (off > tolerance || second < 3.0 * off) return std::nullopt;
        return k;
    };
    // Whether a wavelength fits between those of the matched lines left and right of a column
    // (wavelengths run one way along the plate) and is not taken yet.
    const auto fits_in = [&](const IdentificationList& matched, double column, double wavelength) {
        for (const Identification& id : matched.Items()) {
            // Exact comparison works because both wavelengths are copies from the same list.
            if (id.wavelength == wavelength) return false;
            // With rising wavelengths and a match of 4000 Å at column 100, a line at column 150
            // must get more than 4000 and one at column 50 less; a negative sign reverses both.
            if ((id.column < column) != ((wavelength - id.wavelength) * sign > 0.0)) return false;
        }
        return true;
    };
    const auto as_identification = [&](const ArcLine& line, std::size_t k) {
        return Identification{line.column, line.column_error, list.Lines()[k].wavelength,
                              list.Lines()[k].label};
    };
    const auto trace = [&](const char* stage, const IdentificationList& matched) {
        std::string text = std::string("identify (") + stage +
                           "): " + FormatInt(static_cast<long long>(matched.Size())) + " matched:";
        for (const Identification& id : matched.Items()) {
            text += ' ';
            text += Columns(id.column);
            text += '=';
            text += FormatReal(id.wavelength);
        }
        Trace(text);
    };

    // Outwards from the reference column, one line at a time, always the line nearest to those
    // already matched, refitting after each match: every prediction extrapolates only a little
    // beyond the matched lines. A line left undecided is tried again after the next match.
    IdentificationList matched;
    // Runs parallel to the sorted `lines`. Only a match sets a flag, so undecided lines remain
    // open for the next pass.
    std::vector<bool> done(lines.size(), false);
    for (;;) {
        // Beyond the matched lines, no further than half their extent.
        const double span = matched.Size() >= 2
                                ? matched.Items().back().column - matched.Items().front().column
                                : std::numeric_limits<double>::infinity();
        std::vector<std::pair<double, std::size_t>> order_of_trial;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (done[i]) continue;
            // The reference column counts as a starting point throughout, along with the matched
            // lines, because the minimum below begins from this distance.
            double distance = std::fabs(lines[i].column - guess.reference_column);
            for (const Identification& id : matched.Items())
                distance = std::min(distance, std::fabs(lines[i].column - id.column));
            const bool inside = matched.Size() >= 2 &&
                                lines[i].column > matched.Items().front().column &&
                                lines[i].column < matched.Items().back().column;
            // With matches at columns 100 and 200, a line at 240 may be tried (40 is within 50)
            // but one at 260 must wait until the matched range has grown.
            if (!inside && matched.Size() >= 2 && distance > span / 2) continue;
            // Lines between matched ones are interpolated, which is more reliable than
            // extrapolating, so they sort first. Equal distances are decided by index, from left
            // to right.
            order_of_trial.emplace_back(inside ? 0.0 : distance, i);
        }
        std::sort(order_of_trial.begin(), order_of_trial.end());
        bool progress = false;
        for (const auto& [distance, i] : order_of_trial) {
            double off = 0.0;
            const std::optional<std::size_t> k = candidate(lines[i], off);
            if (!k || !fits_in(matched, lines[i].column, list.Lines()[*k].wavelength)) continue;
            matched.Add(as_identification(lines[i], *k), 0.0);
            done[i] = true;
            progress = true;
            refit_best(matched);
            // The new fit changes the predictions and the new match changes the distances, so the
            // order of trial is built afresh. Each pass with progress settles one line, which
            // bounds the loop.
            break;
        }
        if (!progress) break;
    }
    trace("outwards", matched);
    // From here on there is at least one match, and the result returned is never empty.
    if (matched.Size() == 0)
        throw ComputationError(
            "The first guess matches no line of " + list.Name() + ": none of the " +
            FormatInt(static_cast<long long>(lines.size())) + " lines found lies within " +
            FormatReal(tolerance) +
            " columns of a listed wavelength (guess: " + FormatReal(guess.reference_wavelength) +
            " Å at column " + Columns(guess.reference_column) + ", " +
            FormatReal(guess.angstrom_per_column) + " Å per column)");

    // Then every line afresh with the fit to all of them, until the matches settle.
    for (int round = 0; round < 3; ++round) {
        // All candidates are collected against the same fit before they are compared with each
        // other, so matches from the first stage can be dropped or changed.
        std::vector<Identification> items;
        for (const ArcLine& line : lines) {
            double off = 0.0;
            if (const std::optional<std::size_t> k = candidate(line, off))
                items.push_back(as_identification(line, *k));
        }
        IdentificationList again;
        // Checked from left to right: when two lines claim the same wavelength, or contradict the
        // direction, the one further left stays.
        for (Identification& id : items)
            if (fits_in(again, id.column, id.wavelength)) again.Add(std::move(id), 0.0);
        trace("again", again);
        const bool settled =
            again.Items().size() == matched.Items().size() &&
            std::equal(again.Items().begin(), again.Items().end(), matched.Items().begin(),
                       [](const Identification& a, const Identification& b) {
                           return a.column == b.column && a.wavelength == b.wavelength;
                       });
        // Fewer than two lines could not support a fit, so the matches from before this round are
        // kept.
        if (again.Size() < 2) break;
        matched = std::move(again);
        // Another fit to the same matches would give the same predictions, so further rounds could
        // change nothing.
        if (settled) break;
        refit_best(matched);
    }
    return matched;
}

// ---- the solution ----

WavelengthSolution WavelengthSolution::Fit(const IdentificationList& identifications,
                                           const WavelengthFitSettings& settings,
                                           double first_column, double last_column) {
    RequireOrder(settings);
    if (!std::isfinite(first_column) || !std::isfinite(last_column) ||
        !(last_column > first_column))
        throw ComputationError(
            "The wavelength solution needs a column range with its first "
            "column left of its last");
    const int m = CoefficientCount(settings.model, settings.order);
    const std::vector<Identification>& lines = identifications.Items();
    if (lines.size() < static_cast<std::size_t>(m) + 1)
        throw ComputationError(FormatInt(static_cast<long long>(lines.size())) +
                               " identified lines are too few for " +
                               ModelDescription(settings.model, settings.order) + ": its " +
                               FormatInt(m) + " coefficients need at least " + FormatInt(m + 1) +
                               " lines (one more, to measure the residuals)");
    // The non-zero last argument marks this as a final fit: a Hartmann fit that does not converge
    // is now an error.
    const ClippedFit clipped = FitWithClipping(lines, settings.model, settings.order, first_column,
                                               last_column, settings.clip_sigma, m + 1);

    WavelengthSolution s;
    s.model_ = settings.model;
    // The Hartmann formula is stored with order 0 whatever the settings say; ParseFileText insists
    // on that value.
    s.order_ = settings.model == WavelengthModel::Hartmann ? 0 : settings.order;
    s.direction_ = clipped.fit.direction;
    s.clip_sigma_ = settings.clip_sigma;
    s.first_column_ = first_column;
    s.last_column_ = last_column;
    s.coefficients_ = clipped.fit.coefficients;
    std::size_t used = 0;
    for (bool u : clipped.used) used += u;
    // At least 1, since clipping never goes below m + 1 lines, so the division below is defined.
    // Scaling by chi_square / dof takes the size of the errors from the actual scatter and uses
    // the column errors only as relative weights.
    const double dof = static_cast<double>(used) - m;
    s.covariance_ = clipped.fit.unscaled_covariance * (clipped.fit.chi_square / dof);
    if (s.model_ == WavelengthModel::Hartmann) {
        const Hartmann h(s.coefficients_, s.direction_);
        // U is linear in the column, so being positive at both ends makes it positive everywhere
        // between them.
        if (!(h.U(first_column) > 0.0 && h.U(last_column) > 0.0))
            throw ComputationError(
                "The Hartmann formula fitted to the lines has its pole (x0 = " + Columns(h.x0) +
                ") inside the columns " + Columns(first_column) + " to " + Columns(last_column) +
                ": the lines do not follow a prism's dispersion");
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        FittedLine f;
        f.identification = lines[i];
        // Rejected lines are evaluated as well, so the table shows how far off they were. A line
        // outside the domain is extrapolated, and one beyond a Hartmann pole makes the whole fit
        // throw.
        f.fitted = s.Evaluate(lines[i].column);
        f.residual = lines[i].wavelength - f.fitted;
        // An offset of 0.01 Å at 5000 Å is about 0.6 km/s. Positive means that the listed
        // wavelength is larger than the fitted one.
        f.residual_kms = f.residual / lines[i].wavelength * kSpeedOfLightKmPerSecond;
        // Divided by the signed dispersion, so where wavelengths fall with the column this has the
        // opposite sign to the residual in Å.
        f.residual_columns = f.residual / s.Dispersion(lines[i].column);
        f.used = clipped.used[i];
        s.lines_.push_back(std::move(f));
    }
    return s;
}

double WavelengthSolution::Evaluate(double column) const {
    return EvaluateModel(model_, order_, direction_, coefficients_, first_column_, last_column_,
                         column);
}

double WavelengthSolution::Dispersion(double column) const {
    return ModelSlope(model_, order_, direction_, coefficients_, first_column_, last_column_,
                      column);
}

std::vector<double> WavelengthSolution::EvaluateColumns(int first, int last) const {
    std::vector<double> out;
    // Both ends are included, and the result is empty when `first` is greater than `last`.
    for (int x = first; x <= last; ++x) out.push_back(Evaluate(x));
    return out;
}

std::vector<std::string> WavelengthSolution::CoefficientNames() const {
    // The same order as the constructor of Hartmann reads its constants; FileText pairs names and
    // values by position.
    if (model_ == WavelengthModel::Hartmann) return {"lambda0", "c", "x0", "alpha"};
    std::vector<std::string> names;
    for (int k = 0; k <= order_; ++k) names.push_back(std::string("a").append(FormatInt(k)));
    return names;
}

int WavelengthSolution::LinesUsed() const {
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [](const FittedLine& l) { return l.used; }));
}

int WavelengthSolution::LinesRejected() const {
    return static_cast<int>(lines_.size()) - LinesUsed();
}

// The plain root mean square over the used lines: neither weighted nor corrected for the number of
// coefficients, so it is not the scatter that scales the covariance. Fit and ParseFileText both
// guarantee at least one used line to divide by.
double WavelengthSolution::RmsAngstrom() const {
    double sum = 0.0;
    for (const FittedLine& l : lines_)
        if (l.used) sum += l.residual * l.residual;
    return std::sqrt(sum / LinesUsed());
}

double WavelengthSolution::RmsColumns() const {
    double sum = 0.0;
    for (const FittedLine& l : lines_)
        if (l.used) sum += l.residual_columns * l.residual_columns;
    return std::sqrt(sum / LinesUsed());
}

void WavelengthSolution::SetLineList(const std::string& name, const std::string& sha256) {
    line_list_name_ = name;
    line_list_sha256_ = sha256;
}

void WavelengthSolution::SetArcProvenance(
    std::vector<std::pair<std::string, std::string>> entries) {
    // The file stores an entry as "arc key value", split at the first blank after the key, so a
    // blank in the key or a line break in the value could not be read back. All entries are
    // checked before any is stored.
    for (const auto& [key, value] : entries)
        if (key.empty() || key.find_first_of(" \t\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            throw ComputationError("The comparison spectrum's provenance entry \"" + key +
                                   "\" must be one word with a value on one line");
    arc_provenance_ = std::move(entries);
}

// ---- the file ----

namespace {

// Must be the first line that is neither empty nor a comment, and must match in full. Files with
// any other version number are refused.
constexpr const char* kFormatLine = "format densoscan-wcal 1";

// A word-by-word reader of one line of the file, whose refusals name the file and the line.
class FieldReader {
public:
    // Keeps a view of the text and a reference to the file name, so both must outlive the reader.
    FieldReader(std::string_view text, const std::string& file, std::size_t number)
        : rest_(text), file_(file), number_(number) {}
    [[noreturn]] void Fail(const std::string& what) const {
        throw FileError("The wavelength solution \"" + file_ + "\" is damaged: line " +
                        FormatInt(static_cast<long long>(number_)) + " " + what);
    }
    // Only blanks separate words, and several count as one: "order  2" gives "order" and "2". A
    // tab would become part of a word. A missing field ends in Fail, so callers never receive an
    // empty word.
    std::string_view Word() {
        while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
        const std::size_t end = std::min(rest_.find(' '), rest_.size());
        const std::string_view word = rest_.substr(0, end);
        rest_.remove_prefix(end);
        if (word.empty()) Fail("ends too early");
        return word;
    }
    double Real() {
        const std::string_view word = Word();
        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
        // The whole word must be used up, so "1.5x" is refused, and from_chars reads the same in
        // every locale. It does accept "inf" and "nan", hence the separate test.
        if (ec != std::errc() || ptr != word.data() + word.size() || !std::isfinite(value))
            Fail("holds '" + std::string(word) + "' where a number belongs");
        return value;
    }
    int Int() {
        const std::string_view word = Word();
        int value = 0;
        const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (ec != std::errc() || ptr != word.data() + word.size())
            Fail("holds '" + std::string(word) + "' where a whole number belongs");
        return value;
    }
    // What is left after one separating blank.
    std::string Rest() {
        // Only one blank is dropped, so further leading blanks of a label survive. An empty
        // remainder is allowed here, unlike in Word.
        if (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
        const std::string out(rest_);
        rest_ = {};
        return out;
    }
    bool AtEnd() {
        while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
        return rest_.empty();
    }
    void End() {
        if (!AtEnd()) Fail("has more fields than it should");
    }

private:
    std::string_view rest_;
    const std::string& file_;
    std::size_t number_;
};

}  // namespace

// Must stay in step with ParseFileText, which refuses unknown entries and surplus fields. Sha256
// is taken of exactly this text, so even a changed comment line alters the digest of every
// solution.
std::string WavelengthSolution::FileText() const {
    std::string t;
    const auto line = [&t](const std::string& text) { t += text + "\n"; };
    line("# Densoscan wavelength solution: the air wavelength in angstrom of every column of a");
    line(
        "# straightened scan. Polynomials are in t = (2 x - (first + last)) / (last - first) over");
    line("# the domain; hartmann is lambda = lambda0 + c / (direction (x0 - x))^alpha.");
    line(kFormatLine);
    line(std::string("model ") + WavelengthModelName(model_));
    line("order " + FormatInt(order_));
    line("direction " + FormatInt(direction_));
    line("domain " + Digits17(first_column_) + " " + Digits17(last_column_));
    line("clip_sigma " + Digits17(clip_sigma_));
    const std::vector<std::string> names = CoefficientNames();
    for (std::size_t k = 0; k < coefficients_.size(); ++k)
        line("coefficient " + names[k] + " " + Digits17(coefficients_[k]));
    // The full square is written, not just one triangle; the parser demands one row and one column
    // per coefficient.
    for (std::size_t r = 0; r < coefficients_.size(); ++r) {
        std::string row = "covariance " + names[r];
        for (std::size_t c = 0; c < coefficients_.size(); ++c)
            row.append(" ").append(
                Digits17(covariance_(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c))));
        line(row);
    }
    line("lines_used " + FormatInt(LinesUsed()));
    line("lines_rejected " + FormatInt(LinesRejected()));
    line("rms_angstrom " + Digits17(RmsAngstrom()));
    line("rms_columns " + Digits17(RmsColumns()));
    line("line_list " + line_list_name_);
    line("line_list_sha256 " + line_list_sha256_);
    for (const auto& [key, value] : arc_provenance_) line("arc " + key + " " + value);
    line(
        "# line: column column_error wavelength fitted residual_angstrom residual_km_s "
        "residual_columns used|rejected label");
    // The label comes last because it may contain blanks. An empty one is left out together with
    // its blank, and Rest reads that back as an empty label.
    for (const FittedLine& f : lines_) {
        const Identification& id = f.identification;
        line("line " + Digits17(id.column) + " " + Digits17(id.column_error) + " " +
             Digits17(id.wavelength) + " " + Digits17(f.fitted) + " " + Digits17(f.residual) + " " +
             Digits17(f.residual_kms) + " " + Digits17(f.residual_columns) + " " +
             (f.used ? "used" : "rejected") + (id.label.empty() ? "" : " " + id.label));
    }
    return t;
}

std::string WavelengthSolution::Sha256() const {
    return Sha256Hex(FileText());
}

// Reads entry by entry, then checks the solution as a whole. The entries after the format line may
// come in any order, but the coefficients and the covariance rows among themselves must keep
// theirs, as they are stored by position.
WavelengthSolution WavelengthSolution::ParseFileText(std::string_view text,
                                                     const std::string& name) {
    WavelengthSolution s;
    std::map<std::string, std::size_t> seen;
    int used = -1;
    int rejected = -1;
    std::vector<std::vector<double>> covariance_rows;
    bool format_seen = false;
    std::size_t number = 0;
    const auto fail = [&name](const std::string& what) -> FileError {
        return FileError("The wavelength solution \"" + name + "\" is damaged: " + what);
    };
    while (!text.empty()) {
        ++number;
        // The two min calls handle a last line without a newline, where find returns npos.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view row = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (row.empty() || row.front() == '#') continue;
        FieldReader in(row, name, number);
        const std::string key(in.Word());
        // Checked before any entry is interpreted, so that a file of another kind gets the message
        // that it is no solution, not one about damage.
        if (!format_seen) {
            if (std::string(row) != kFormatLine)
                throw FileError("\"" + name +
                                "\" is not a Densoscan wavelength solution (its first line is "
                                "not \"" +
                                kFormatLine + "\")");
            format_seen = true;
            continue;
        }
        const bool repeatable =
            key == "coefficient" || key == "covariance" || key == "line" || key == "arc";
        // The count also records that the entry was present; the search for missing entries after
        // the loop depends on it.
        if (!repeatable && seen[key]++ > 0) in.Fail("repeats \"" + key + "\"");
        if (key == "model") {
            const std::string model(in.Word());
            const auto parsed = ParseWavelengthModel(model);
            if (!parsed) in.Fail("names an unknown model \"" + model + "\"");
            s.model_ = *parsed;
        } else if (key == "order") {
            s.order_ = in.Int();
        } else if (key == "direction") {
            s.direction_ = in.Int();
            if (s.direction_ != 1 && s.direction_ != -1)
                in.Fail("has a direction other than 1 or -1");
        } else if (key == "domain") {
            s.first_column_ = in.Real();
            s.last_column_ = in.Real();
            if (!(s.last_column_ > s.first_column_)) in.Fail("has an empty domain");
        } else if (key == "clip_sigma") {
            s.clip_sigma_ = in.Real();
        } else if (key == "coefficient") {
            // The name is skipped, not compared with CoefficientNames: the position of the line
            // decides which coefficient it is.
            in.Word();
            s.coefficients_.push_back(in.Real());
        } else if (key == "covariance") {
            in.Word();
            std::vector<double> values;
            while (!in.AtEnd()) values.push_back(in.Real());
            covariance_rows.push_back(std::move(values));
        } else if (key == "lines_used") {
            used = in.Int();
        } else if (key == "lines_rejected") {
            rejected = in.Int();
        } else if (key == "rms_angstrom" || key == "rms_columns") {
            // Must be a number but is not kept, because both values are computed from the lines
            // whenever they are needed.
            in.Real();
        } else if (key == "line_list") {
            s.line_list_name_ = in.Rest();
        } else if (key == "line_list_sha256") {
            s.line_list_sha256_ = in.Rest();
        } else if (key == "arc") {
            const std::string entry(in.Word());
            s.arc_provenance_.emplace_back(entry, in.Rest());
        } else if (key == "line") {
            FittedLine f;
            f.identification.column = in.Real();
            f.identification.column_error = in.Real();
            f.identification.wavelength = in.Real();
            f.fitted = in.Real();
            f.residual = in.Real();
            f.residual_kms = in.Real();
            f.residual_columns = in.Real();
            const std::string_view state = in.Word();
            if (state != "used" && state != "rejected")
                in.Fail("marks a line \"" + std::string(state) + "\" (used or rejected)");
            f.used = state == "used";
            f.identification.label = in.Rest();
            s.lines_.push_back(std::move(f));
        } else {
            in.Fail("holds an unknown entry \"" + key + "\"");
        }
        // The four exceptions end in free text that Rest has already taken. Every other entry must
        // have nothing left over.
        if (key != "line" && key != "arc" && key != "line_list" && key != "line_list_sha256")
            in.End();
    }
    if (!format_seen) throw fail("it is empty");
    for (const char* required : {"model", "order", "direction", "domain", "lines_used",
                                 "lines_rejected", "line_list", "line_list_sha256"})
        if (!seen.count(required)) throw fail(std::string("\"") + required + "\" is missing");
    // Has to come before the first evaluation: the order sets how much of the fixed-size basis
    // arrays is written.
    if (s.model_ != WavelengthModel::Hartmann ? (s.order_ < 1 || s.order_ > kMaxOrder)
                                              : s.order_ != 0)
        throw fail("order " + FormatInt(s.order_) + " does not fit the model");
    const auto m = static_cast<std::size_t>(CoefficientCount(s.model_, s.order_));
    // EvaluateModel reads the coefficients by index without testing their number, so it must be
    // right before the check of the lines below.
    if (s.coefficients_.size() != m)
        throw fail("it holds " + FormatInt(static_cast<long long>(s.coefficients_.size())) +
                   " coefficients where its model has " + FormatInt(static_cast<long long>(m)));
    if (covariance_rows.size() != m)
        throw fail("its covariance does not have one row per coefficient");
    s.covariance_.resize(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    for (std::size_t r = 0; r < m; ++r) {
        if (covariance_rows[r].size() != m)
            throw fail("its covariance does not have one column per coefficient");
        for (std::size_t c = 0; c < m; ++c)
            s.covariance_(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) =
                covariance_rows[r][c];
    }
    // Catches a file that has lost or gained lines in its table. A solution without a used line is
    // refused because its RMS would divide by zero.
    if (used != s.LinesUsed() || rejected != s.LinesRejected() || s.LinesUsed() == 0)
        throw fail("its counts of used and rejected lines do not match its lines");
    // The coefficients must reproduce the residuals shown with them.
    for (const FittedLine& f : s.lines_) {
        double fitted = 0.0;
        try {
            fitted = s.Evaluate(f.identification.column);
        } catch (const ComputationError&) {
            // NaN fails the comparison below, so a line beyond the Hartmann pole is reported like
            // any other mismatch.
            fitted = std::numeric_limits<double>::quiet_NaN();
        }
        // The tolerance is relative: at 5000 Å it allows 5e-6 Å, room for rounding but not for an
        // altered coefficient that matters.
        if (!(std::fabs(fitted - f.fitted) <= 1e-9 * std::fabs(f.fitted)))
            throw fail("its coefficients do not give the fitted wavelength of the line at column " +
                       Columns(f.identification.column));
    }
    return s;
}

void WavelengthSolution::Write(const std::string& path) const {
    WriteFileSafely(path, FileText(), WriteMode::Replace);
}

WavelengthSolution WavelengthSolution::Read(const std::string& path) {
    // The path also serves as the name that the parser puts into its messages.
    return ParseFileText(ReadTextFile(path, "wavelength solution"), path);
}

// Key and value pairs that let a product name the solution it was made with. The digest comes from
// FileText, not from the bytes at `path`, which is not opened here.
std::vector<std::pair<std::string, std::string>> WavelengthSolution::Provenance(
    const std::string& path) const {
    std::string coefficients;
    for (double c : coefficients_) {
        if (!coefficients.empty()) coefficients += ' ';
        coefficients += Digits17(c);
    }
    std::vector<std::pair<std::string, std::string>> out = {
        {"wavelength_solution", path},
        {"wavelength_solution_sha256", Sha256()},
        {"wavelength_model", WavelengthModelName(model_)},
        {"wavelength_order", FormatInt(order_)},
        {"wavelength_domain", Digits17(first_column_) + " " + Digits17(last_column_)},
        {"wavelength_coefficients", coefficients},
        {"wavelength_rms_angstrom", Digits17(RmsAngstrom())},
        {"wavelength_lines_used", FormatInt(LinesUsed())},
        {"wavelength_lines_rejected", FormatInt(LinesRejected())},
        {"wavelength_line_list", line_list_name_},
        {"wavelength_line_list_sha256", line_list_sha256_}};
    // Position 4 puts the direction between the order and the domain; a new entry added before
    // these would shift it.
    if (model_ == WavelengthModel::Hartmann)
        out.insert(out.begin() + 4, {"wavelength_direction", FormatInt(direction_)});
    return out;
}

}  // namespace densoscan
