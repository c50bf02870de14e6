#pragma once
// Wavelength solutions: the air wavelength of every column of a straightened scan, fitted to the
// identified emission lines of a comparison (arc) spectrum exposed through the same optics.
//
// Models:
// - "legendre" (the default): lambda = sum a_k P_k(t), Legendre polynomials of order 1..5 in
//   t = (2 x - (first + last)) / (last - first), the column x mapped onto -1..1 over the
//   solution's column domain. On that range the basis is nearly orthogonal, so the coefficients
//   stay well determined and nearly uncorrelated at every order, and a truncated solution is
//   still close to the full one.
// - "poly": lambda = sum a_k t^k, the plain power series in the same t (numpy.polyfit's
//   coefficients in reverse order on the same t). Powers of the raw column (up to 20000^5) would
//   make the normal matrix singular to double precision.
// - "hartmann": lambda = lambda0 + c / (s (x0 - x))^alpha, the dispersion formula of prism
//   plates, with s = +1 when the wavelength grows with the column (the usual form) and -1 when
//   it falls. Fitted by Levenberg-Marquardt in columns: the lines' wavelengths are exact and
//   their positions are measured, so the residual that carries the measurement error is the
//   column, x - x(lambda) with x(lambda) = x0 - s (c / (lambda - lambda0))^(1/alpha).
//
// The polynomials are fitted to the wavelengths with weights 1 / sigma_x (the centroid errors in
// columns; the dispersion of a grating varies too little along a plate to matter in a weight).
// Both are weighted least squares by QR. The covariance of the coefficients is (J^T W J)^-1
// scaled by chi^2 / (n - m): the weights are trusted for their ratios, the residuals for the
// scale. Iterative sigma clipping rejects, one at a time, the line whose externally studentized
// residual (its residual over the scatter of the other lines, corrected for its leverage)
// exceeds clip_sigma, and refits.
#include <Eigen/Dense>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/calibration/arc_lines.h"
#include "core/calibration/line_list.h"

namespace densoscan {

enum class WavelengthModel { Polynomial, Legendre, Hartmann };

// "poly", "legendre", "hartmann".
const char* WavelengthModelName(WavelengthModel model);
std::optional<WavelengthModel> ParseWavelengthModel(std::string_view name);

inline constexpr double kSpeedOfLightKmPerSecond = 299792.458;

// A line of the comparison spectrum with the laboratory wavelength assigned to it.
struct Identification {
    double column = 0.0;
    double column_error = 0.0;  // standard deviation of the centroid, columns (> 0)
    double wavelength = 0.0;    // air, Å
    std::string label;
};

// The identifications of one comparison spectrum, kept in order of column, with the corrections
// a user makes after the automatic matching. One identification per line of the spectrum: a
// line is addressed by its column, and `within` columns of it are the same line.
class IdentificationList {
public:
    IdentificationList() = default;
    explicit IdentificationList(std::vector<Identification> items);

    const std::vector<Identification>& Items() const { return items_; }
    std::size_t Size() const { return items_.size(); }

    // Adds an identification, or replaces the one of the same line. Throws ComputationError for a
    // wavelength that is not positive or a column error that is not positive.
    void Add(Identification identification, double within = 0.5);
    // Removes the identification nearest to `column`. Throws ComputationError when none lies
    // within `within` columns.
    void Remove(double column, double within = 2.0);
    // Gives the line nearest to `column` another wavelength (and label). Throws like Remove.
    void Correct(double column, double wavelength, std::string label, double within = 2.0);

private:
    std::size_t IndexNear(double column, double within) const;
    std::vector<Identification> items_;
};

// The dispersion the user knows before any line is identified: a reference wavelength at one
// column and a constant number of Å per column (negative when wavelengths fall with the column).
struct FirstGuess {
    double reference_column = 0.0;
    double reference_wavelength = 0.0;
    double angstrom_per_column = 0.0;

    // From the dispersion in mÅ per mm of plate (as typed for the profiles) and the scan's dpi.
    // Throws ComputationError for a dispersion or resolution of 0 or not finite.
    static FirstGuess FromDispersion(double dispersion_milliangstrom_per_mm, double dpi,
                                     double reference_wavelength, double reference_column);
    // Through two identified lines. Throws ComputationError when they share a column.
    static FirstGuess FromTwoLines(double column1, double wavelength1, double column2,
                                   double wavelength2);
};

struct WavelengthFitSettings {
    WavelengthModel model = WavelengthModel::Legendre;
    int order = 3;            // polynomials: 1..5; ignored by hartmann (four parameters)
    double clip_sigma = 3.0;  // 0 switches clipping off
};

// Matches the lines found in a comparison spectrum to a line list from a first guess. Matching
// starts among the lines nearest the guess's reference column and widens step by step over the
// whole spectrum, refitting a polynomial to the lines matched so far before each step, so a
// guess that is good only near its reference column (a prism plate's strongly changing
// dispersion) still identifies the far lines. A line is matched to the nearest list line when
// the prediction lies within `tolerance` columns of it; a list line goes to the nearest of the
// lines that claim it. The last step predicts with the requested model.
// Throws ComputationError with one line when the guess matches no line at all.
IdentificationList IdentifyLines(const std::vector<ArcLine>& lines, const LineList& list,
                                 const FirstGuess& guess, const WavelengthFitSettings& settings,
                                 double tolerance = 5.0);

// A line as the solution used it.
struct FittedLine {
    Identification identification;
    double fitted = 0.0;            // the solution at the line's column, Å
    double residual = 0.0;          // laboratory minus fitted, Å
    double residual_kms = 0.0;      // the same as a velocity, km/s
    double residual_columns = 0.0;  // the same in columns
    bool used = true;               // false: rejected by the clipping
};

class WavelengthSolution {
public:
    // Fits the identified lines over the columns first_column..last_column (the columns the
    // solution will be evaluated on: the measured column range). Throws ComputationError with one
    // line for an order outside 1..5, fewer lines than coefficients plus one, a domain that is
    // empty or not finite, and a Hartmann fit that does not converge or puts its pole x0 inside
    // the domain.
    static WavelengthSolution Fit(const IdentificationList& identifications,
                                  const WavelengthFitSettings& settings, double first_column,
                                  double last_column);

    // The air wavelength at a column, Å. Polynomials extrapolate outside the domain; the
    // Hartmann formula throws ComputationError at and beyond its pole.
    double Evaluate(double column) const;
    // dlambda/dx at a column, Å per column.
    double Dispersion(double column) const;
    // Evaluate at every column first..last.
    std::vector<double> EvaluateColumns(int first, int last) const;

    WavelengthModel Model() const { return model_; }
    int Order() const { return order_; }  // polynomials: the order; hartmann: 0
    const std::vector<double>& Coefficients() const { return coefficients_; }
    // Names of the coefficients in the file: a0..aN, or lambda0, c, x0, alpha.
    std::vector<std::string> CoefficientNames() const;
    const Eigen::MatrixXd& Covariance() const { return covariance_; }
    double FirstColumn() const { return first_column_; }
    double LastColumn() const { return last_column_; }
    int Direction() const { return direction_; }  // hartmann's s
    double ClipSigma() const { return clip_sigma_; }
    const std::vector<FittedLine>& Lines() const { return lines_; }
    int LinesUsed() const;
    int LinesRejected() const;
    // Root mean square of the used lines' residuals, Å and columns.
    double RmsAngstrom() const;
    double RmsColumns() const;

    // Where the solution came from: the line list and the comparison spectrum. Keys and values
    // are single lines; keys single words.
    void SetLineList(const std::string& name, const std::string& sha256);
    const std::string& LineListName() const { return line_list_name_; }
    const std::string& LineListSha256() const { return line_list_sha256_; }
    void SetArcProvenance(std::vector<std::pair<std::string, std::string>> entries);
    const std::vector<std::pair<std::string, std::string>>& ArcProvenance() const {
        return arc_provenance_;
    }

    // The .wcal file: plain text, every number with 17 significant digits, so that reading it
    // back gives the same solution bit for bit. Its SHA-256 is the solution's identity.
    std::string FileText() const;
    std::string Sha256() const;
    // Parses a .wcal text; `name` names it in messages. Throws FileError with one line naming the
    // file and what is wrong.
    static WavelengthSolution ParseFileText(std::string_view text, const std::string& name);
    // Writes through SafeFile (replacing an existing file). Throws FileError.
    void Write(const std::string& path) const;
    static WavelengthSolution Read(const std::string& path);

    // What a measurement that uses the solution records about it, as key/value pairs: the
    // solution's identity, model, coefficients, RMS, lines used and rejected, the line list.
    // `path` names the solution's file.
    std::vector<std::pair<std::string, std::string>> Provenance(const std::string& path) const;

private:
    WavelengthModel model_ = WavelengthModel::Legendre;
    int order_ = 0;
    int direction_ = 1;
    double clip_sigma_ = 0.0;
    double first_column_ = 0.0;
    double last_column_ = 0.0;
    std::vector<double> coefficients_;
    Eigen::MatrixXd covariance_;
    std::vector<FittedLine> lines_;
    std::string line_list_name_;
    std::string line_list_sha256_;
    std::vector<std::pair<std::string, std::string>> arc_provenance_;
};

}  // namespace densoscan
