#pragma once
// The characteristic curve of one plate, fitted to a step wedge exposed on that plate.
//
// The wedge's steps have known relative exposures (log E). Each step's mean brightness b becomes
// a density through the scanner model D = -log10(b / b_clear), b_clear being the brightness of
// clear plate, and the density becomes Baker's transform omega = log10(10^D - 1), which is close
// to a straight line in log E over the toe and the straight part of the curve. A polynomial
// omega = sum_k a_k (log E - centre)^k of order 1 to 4 is fitted by weighted least squares, with
// each step weighted by its own uncertainty, and the covariance of the coefficients is kept so
// that every intensity read through the curve carries the fit's uncertainty as well as its own.
//
// Reading the curve backwards, a brightness becomes log E and the relative intensity 10^logE (in
// the unit of the steps' exposures). Inside the range of the steps used the value is plain;
// within one step beyond either end it is flagged; farther out it is held at that limit and
// flagged as beyond the wedge, never extrapolated further.
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/view/section_rows.h"

namespace densoscan {

// ---- The steps file ------------------------------------------------------------------------

// What the numbers of a steps file are.
enum class StepQuantity {
    LogExposure,   // log10 of the relative exposure
    Transmission,  // transmission 0 < T <= 1 of a tablet step in front of the plate: E ~ T
    Density,       // calibrated density of a tablet step: log E = -D
};

struct StepSpec {
    int line = 0;        // line of the steps file, for messages
    double value = 0.0;  // as written
    double log_exposure = 0.0;
    bool has_columns = false;
    std::int32_t first_column = 0;  // inclusive, when has_columns
    std::int32_t last_column = 0;
};

struct StepsFile {
    std::string name;    // as given to the parser, for messages and the provenance
    std::string sha256;  // of the file's text
    StepQuantity quantity = StepQuantity::LogExposure;
    std::vector<StepSpec> steps;  // in the order of the steps along the wedge
};

// Parses a steps file:
//   # comments and blank lines anywhere
//   quantity log_exposure|transmission|density     (the first other line; log_exposure if absent)
//   VALUE [FIRST:LAST]                              (one line per step, left to right)
// The column range, inclusive, places the step on the wedge; either every step has one or none.
// Throws ConversionError with one line "NAME line N: what is wrong" for the first bad line, and
// for a file with fewer than 2 steps. `name` is the file's name for messages.
StepsFile ParseStepsFile(const std::string& text, const std::string& name);

// Reads and parses a file (regular files only). Throws FileError or ConversionError.
StepsFile ReadStepsFile(const std::string& path);

// ---- The measured wedge --------------------------------------------------------------------

// Per column of the wedge, the sum and the sum of squares of the brightness (0..255 scale) of
// the wedge's rows, so that any run of columns gives the mean and the standard error of all
// its pixels.
struct WedgeColumns {
    std::int32_t first_column = 0;  // picture column of entry 0
    std::int32_t rows = 0;          // pixels per column
    std::vector<double> sum;
    std::vector<double> sum_of_squares;
    std::int32_t Count() const { return static_cast<std::int32_t>(sum.size()); }
};

// Pixels given row by row (rows x columns brightness values on the 0..255 scale, of any depth).
WedgeColumns WedgeFromPixels(const double* pixels, int rows, int columns,
                             std::int32_t first_column = 0);

// Reads the wedge from a picture at its own depth (a 16-bit scan in steps of 1/257): the rows
// (all inside the picture, else SectionError) and the columns (inclusive, inside the picture,
// else ComputationError) of its section.
WedgeColumns ReadWedge(RowSource& picture, const SectionRows& rows, std::int32_t first_column,
                       std::int32_t last_column);

// A step as found on the wedge: its columns (inclusive, picture columns) and the mean
// brightness of its pixels with the standard error of that mean.
struct MeasuredStep {
    std::int32_t first_column = 0;
    std::int32_t last_column = 0;
    std::int64_t pixels = 0;
    double brightness = 0.0;
    double sigma = 0.0;
};

// Finds the steps of the wedge. With column ranges in the steps file those are used (each must
// lie on the measured wedge); otherwise the wedge is cut into as many flat runs as there are
// steps, by the least-squares piecewise-constant fit with no run shorter than three quarters of
// an evenly divided step, and each run loses a sixth of its width at both edges, where the scan
// blurs one step into the next. Throws ComputationError when a range leaves the wedge, or the
// wedge is too narrow for the steps (at least 3 columns per step).
std::vector<MeasuredStep> FindSteps(const WedgeColumns& wedge, const StepsFile& steps);

// The mean brightness of a run of columns and its standard error.
MeasuredStep MeasureColumns(const WedgeColumns& wedge, std::int32_t first_column,
                            std::int32_t last_column);

// ---- The fit -------------------------------------------------------------------------------

// Where the wedge was measured: written into the curve file, as the curve's provenance.
struct WedgeProvenance {
    std::string picture;         // file name as given
    std::string picture_sha256;  // 64 hexadecimal digits
    std::string steps_file;
    std::string steps_sha256;
    std::int32_t section = 0;
    std::int64_t first_row = 0;
    std::int64_t last_row = 0;
    std::int32_t first_column = 0;
    std::int32_t last_column = 0;
    std::string clear_source;  // "given" or where the clear level was measured
};

struct CurveFitSettings {
    int order = 0;             // 1..4; 0 chooses the order of smallest AICc
    double clear_level = 0.0;  // b_clear on the 0..255 scale
    double clear_sigma = 0.0;  // its standard error (0 when given)
};

// One step as the fit saw it.
struct CurveStep {
    int index = 0;                  // 1-based, along the wedge
    int line = 0;                   // line of the steps file
    std::int32_t first_column = 0;  // the columns whose pixels were measured, inclusive
    std::int32_t last_column = 0;
    double log_exposure = 0.0;
    double brightness = 0.0;
    double brightness_sigma = 0.0;
    double density = 0.0;
    double density_sigma = 0.0;
    bool used = false;      // false: indistinguishable from clear plate (no Baker value)
    double residual = 0.0;  // measured minus fitted density (0 for an unused step)
};

// Bits of the flags a conversion returns; they sit above the measurement's own point flags.
inline constexpr std::uint32_t kCurveOutsideWedge = 32;  // beyond the steps, within one step
inline constexpr std::uint32_t kCurveBeyondWedge = 64;   // farther: held at the one-step limit

// A brightness read through the curve.
struct CurvePoint {
    double log_exposure = 0.0;
    double intensity = 0.0;  // 10^log_exposure
    double sigma = 0.0;      // of the intensity, from the brightness's error and the fit's
    std::uint32_t flags = 0;
    // For combining points whose errors are correlated through the fit (a signal and its
    // background): d intensity / d coefficient, and the part of sigma from the brightness alone.
    std::vector<double> coefficient_gradient;
    double brightness_part = 0.0;
};

class CharacteristicCurve {
public:
    // Fits the curve to measured steps (one per entry of spec.steps, in the same order).
    // Throws ComputationError with one line for: fewer usable steps than coefficients, a step
    // no darker than a step of smaller exposure (naming both), a clear level that is not
    // positive, a fitted curve that turns back inside the wedge's range.
    static CharacteristicCurve Fit(const StepsFile& spec, const std::vector<MeasuredStep>& measured,
                                   const CurveFitSettings& settings,
                                   const WedgeProvenance& provenance);

    // The curve file's text; every real with 17 significant digits, so reading it back gives
    // the same numbers.
    std::string Text() const;
    // Parses a curve file; throws ConversionError "NAME line N: what is wrong". Identity() of the
    // result is the SHA-256 of `text`.
    static CharacteristicCurve Parse(const std::string& text, const std::string& name);
    // Writes Text() through SafeFile and sets Identity() to the digest of what was written.
    void Save(const std::string& path);
    static CharacteristicCurve Load(const std::string& path);

    // SHA-256 of the curve file (empty until saved or loaded).
    const std::string& Identity() const { return identity_; }

    int Order() const { return static_cast<int>(coefficients_.size()) - 1; }
    double Centre() const { return centre_; }
    const std::vector<double>& Coefficients() const { return coefficients_; }
    // Row-major, (Order()+1)^2 entries; scaled by the reduced chi-square when the steps scatter
    // significantly more than their own errors explain.
    const std::vector<double>& Covariance() const { return covariance_; }
    double ClearLevel() const { return clear_level_; }
    double ClearSigma() const { return clear_sigma_; }
    double ReducedChiSquare() const { return reduced_chi_square_; }
    double RmsDensity() const { return rms_density_; }
    const std::vector<CurveStep>& Steps() const { return steps_; }
    const WedgeProvenance& Provenance() const { return provenance_; }
    // How the order was chosen: "given", or "smallest AICc" with each candidate's AICc.
    const std::string& Selection() const { return selection_; }
    // Range of log E of the steps used, and how far beyond each end reading may go (one step).
    double LowLogExposure() const { return low_; }
    double HighLogExposure() const { return high_; }
    double LowLimit() const { return low_limit_; }
    double HighLimit() const { return high_limit_; }

    // omega and density at log E, from the fitted polynomial.
    double Omega(double log_exposure) const;
    double Density(double log_exposure) const;

    // A brightness (0..255 scale) with its standard error to relative intensity. A brightness at
    // or above the clear level has no density, and reads as the low limit, flagged beyond.
    CurvePoint ToIntensity(double brightness, double sigma) const;

private:
    double Slope(double log_exposure) const;
    double SolveLogExposure(double omega) const;
    std::vector<double> coefficients_;
    std::vector<double> covariance_;
    double centre_ = 0.0;
    double clear_level_ = 0.0;
    double clear_sigma_ = 0.0;
    double reduced_chi_square_ = 0.0;
    double rms_density_ = 0.0;
    double low_ = 0.0, high_ = 0.0, low_limit_ = 0.0, high_limit_ = 0.0;
    std::vector<CurveStep> steps_;
    WedgeProvenance provenance_;
    std::string selection_;
    std::string identity_;
};

}  // namespace densoscan
