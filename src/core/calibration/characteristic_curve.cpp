/*
 * Turns a step wedge into a curve of omega = log10(10^D - 1) against log exposure, and inverts
 * that curve to give intensities with errors. The steps text becomes a list of log exposures, the
 * wedge's pixels become sums per column, the steps are located and averaged, and the fit joins the
 * two lists by position into a weighted polynomial in log E - centre. The curve can be written as
 * text and read back. Fitting and reading both refuse a polynomial that stops rising between its
 * limits, because the inversion relies on a single root there. Reading and saving set the curve's
 * identity, a hash of its text; fitting does not.
 */
#include "core/calibration/characteristic_curve.h"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>

#include "core/platform/deep_rows.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "core/platform/sha256.h"

namespace densoscan {
namespace {

constexpr double kLn10 = 2.302585092994045684;
// Highest polynomial order, shared by the caller's choice, the automatic search and the file
// reader. The messages spell out "1 to 4" and the sampling in TurningPoint is chosen for order 4,
// so a new limit touches those as well.
constexpr int kMaxOrder = 4;
// Steps and curve files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxCalibrationFileSize = 1 << 20;

// Reads a whole file in binary mode, so that the bytes which are hashed later are the bytes on
// disk. The size is tested as the data arrive, so a huge file is given up soon after the limit and
// is never held in full.
std::string ReadSmallFile(const std::string& path, const std::string& what_kind) {
    RequireRegularFileForReading(path, what_kind);
    auto failure = [&](int error) {
        return FileError(KindOfSystemError(error), "Cannot read the " + what_kind + " '" + path +
                                                       "': " + SystemReason(error));
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) throw failure(errno);
    std::string text;
    std::array<char, 65536> buffer;
    // The last chunk is normally shorter than the buffer: read then reports failure although bytes
    // have arrived, and the test on gcount keeps them. The next read delivers 0 bytes and ends the
    // loop.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxCalibrationFileSize)
            throw FileError(FileErrorKind::TooLarge,
                            "The " + what_kind + " '" + path + "' is larger than " +
                                FormatInt(kMaxCalibrationFileSize) + " bytes: not a " + what_kind);
    }
    // Reaching the end of the file sets the stream's eof and fail bits but not bad, so only a real
    // read error throws here.
    if (in.bad()) throw failure(errno);
    return text;
}

// The words are views into the line, so the text behind it must outlive them. A run of spaces and
// tabs is one separator, and a blank line gives an empty list.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Blanks at the end of a line leave start at its end; without this test they would add an
        // empty word and upset the callers' word counts.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Lines without their end (LF or CRLF), numbered from 1.
std::vector<std::string_view> Lines(std::string_view text) {
    // The views point into text. A newline at the very end adds no empty line: "a\nb\n" gives two
    // lines, while "a\n\n" gives "a" and one empty line, so the numbers agree with those of an
    // editor.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without a final newline, end is the size of the text and start moves past it, which ends
        // the loop.
        start = end + 1;
    }
    return lines;
}

// A refusal of line `line` of file `name`: "NAME line N: why".
[[noreturn]] void BadLine(const std::string& name, int line, const std::string& why) {
    throw ConversionError(name + " line " + FormatInt(line) + ": " + why);
}

// Replaces ParseReal's error by one that names the file, the line and the field. BadLine never
// returns, so no value is needed after the catch.
double LineReal(std::string_view word, const std::string& name, int line, const char* what) {
    try {
        return ParseReal(word);
    } catch (const ConversionError&) {
        BadLine(name, line, std::string(what) + " '" + std::string(word) + "' is not a number");
    }
}

std::int32_t LineInt(std::string_view word, const std::string& name, int line, const char* what) {
    try {
        return ParseInt(word);
    } catch (const ConversionError&) {
        BadLine(name, line,
                std::string(what) + " '" + std::string(word) + "' is not a whole number");
    }
}

// 17 significant digits identify a double uniquely, so a correctly rounded reading gives back the
// same number and a saved curve computes as the fitted one did. to_chars does not depend on the
// locale. The longest finite results, such as -1.2345678901234567e-308, have 24 characters and fit
// the buffer.
std::string Real17(double value) {
    char buffer[40];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

// A real for messages and the printed fit: at most 4 decimals.
std::string Short(double value) {
    return FormatReal(std::round(value * 1e4) / 1e4);
}

std::string StepName(int index, int line) {
    return "step " + FormatInt(index) + " (line " + FormatInt(line) + ")";
}

// ---- polynomial helpers --------------------------------------------------------------------

double Polynomial(const std::vector<double>& a, double u) {
    double value = 0.0;
    // Horner's rule, from the highest power down. With a = {1, 2, 3} and u = 2 the value runs 3, 3
    // * 2 + 2 = 8, 8 * 2 + 1 = 17. The comparison comes before the decrement because k is unsigned
    // and cannot go below 0.
    for (auto k = a.size(); k-- > 0;) value = value * u + a[k];
    return value;
}

// Horner's rule on the derivative, whose coefficients are k * a[k]; the loop stops before a[0],
// which contributes nothing. With a = {1, 2, 3} and u = 2 it gives 2 * 3 = 6, then 6 * 2 + 1 * 2 =
// 14.
double PolynomialSlope(const std::vector<double>& a, double u) {
    double value = 0.0;
    for (auto k = a.size(); k-- > 1;) value = value * u + static_cast<double>(k) * a[k];
    return value;
}

// The first log E in [low, high] where omega stops rising with exposure, if any. The curve is
// sampled finely enough for a polynomial of order 4 over a wedge's few units of log E.
std::optional<double> TurningPoint(const std::vector<double>& a, double centre, double low,
                                   double high) {
    constexpr int kSamples = 2000;
    for (int i = 0; i <= kSamples; ++i) {
        const double x = low + (high - low) * i / kSamples;
        // The coefficients belong to powers of x - centre, not of x. The negated comparison makes
        // a NaN slope count as a turn, so a curve with unusable coefficients is refused as well.
        if (!(PolynomialSlope(a, x - centre) > 0.0)) return x;
    }
    return std::nullopt;
}

// Defined for a density above 0 only: 0 gives minus infinity and a negative density NaN. The fit
// therefore passes only steps marked as used, and ToIntensity only a brightness below the clear
// level. A density of 1 gives log10(9) = 0.954.
double OmegaOfDensity(double density) {
    // log10(10^D - 1) without the cancellation of 10^D - 1 for small D.
    return std::log10(std::expm1(density * kLn10));
}

// The inverse of OmegaOfDensity: 0.954 gives back a density of 1. Taking 10^omega out of the
// logarithm when omega is positive keeps the remaining power below 1, so omega = 400 gives 400
// where 10^400 would overflow.
double DensityOfOmega(double omega) {
    // log10(10^omega + 1), stable for large omega.
    return omega > 0 ? omega + std::log10(1.0 + std::pow(10.0, -omega))
                     : std::log10(1.0 + std::pow(10.0, omega));
}

// One fitted polynomial, held apart from the curve so that several orders can be compared before
// one is taken over. The coefficients run from the constant term upwards.
struct Candidate {
    std::vector<double> coefficients;
    Eigen::MatrixXd covariance;  // unscaled: (A^T W A)^-1
    // Sum of the squared omega residuals, each first divided by its step's sigma.
    double chi_square = 0.0;
};

// Weighted least squares of omega against (log E - centre) by Householder QR of the weighted
// design matrix; the covariance is (R^T R)^-1.
Candidate FitOrder(const std::vector<double>& u, const std::vector<double>& omega,
                   const std::vector<double>& sigma, int order) {
    const auto n = static_cast<Eigen::Index>(u.size());
    // k counts coefficients, one more than the order. The callers make sure of at least k
    // different exposures; with fewer, R would be singular and neither the solution nor the
    // covariance would mean anything.
    const Eigen::Index k = order + 1;
    Eigen::MatrixXd design(n, k);
    Eigen::VectorXd target(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // Dividing a row and its target by the step's sigma turns the weighted problem into an
        // ordinary least-squares one. Column j of the row then holds u^j / sigma.
        const double w = 1.0 / sigma[static_cast<std::size_t>(i)];
        double power = 1.0;
        for (Eigen::Index j = 0; j < k; ++j) {
            design(i, j) = power * w;
            power *= u[static_cast<std::size_t>(i)];
        }
        target(i) = omega[static_cast<std::size_t>(i)] * w;
    }
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(design);
    // Eigen packs R into the upper triangle and keeps the Householder vectors below the diagonal;
    // the triangular view clears the latter.
    const Eigen::MatrixXd r = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
    const Eigen::VectorXd solution = qr.solve(target);
    // The covariance is built from the inverse of R, as R^-1 times its transpose. Forming A^T W A
    // instead would square the condition number and lose digits at the higher orders.
    const Eigen::MatrixXd r_inverse =
        r.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(k, k));
    Candidate c;
    c.coefficients.assign(solution.data(), solution.data() + k);
    c.covariance = r_inverse * r_inverse.transpose();
    c.chi_square = (design * solution - target).squaredNorm();
    return c;
}

// Corrected Akaike information criterion of a weighted fit whose weights are known up to a
// common scale (estimated from the residuals, as the covariance is).
double Aicc(double chi_square, int n, int k) {
    // A fit that passes through every point can have a chi-square of 0, whose logarithm is minus
    // infinity; the floor keeps the score finite.
    const double chi = std::max(chi_square, 1e-300);
    // k is the number of coefficients here, and n must exceed k + 1 for the last denominator to be
    // positive. With n = 10 and a chi-square of 10, two coefficients score 0 + 4 + 12 / 7 = 5.71
    // and three score 0 + 6 + 24 / 6 = 10, so a third one pays only if it brings the chi-square
    // below about 6.5.
    return n * std::log(chi / n) + 2.0 * k + 2.0 * k * (k + 1) / (n - k - 1);
}

}  // namespace

// ---- steps file ----------------------------------------------------------------------------

StepsFile ParseStepsFile(const std::string& text, const std::string& name) {
    StepsFile file;
    file.name = name;
    // The hash covers the text exactly as given, comments and line ends included, so two files
    // with the same steps can have different hashes.
    file.sha256 = Sha256Hex(text);
    bool quantity_seen = false;
    const std::vector<std::string_view> lines = Lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        std::string_view line = lines[i];
        // A # starts a comment anywhere on the line. What is left may be blank and is then
        // skipped, but the line still counts in the numbering of the messages.
        if (const auto hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        const std::vector<std::string_view> words = Words(line);
        if (words.empty()) continue;
        if (words[0] == "quantity") {
            // The quantity decides how each value is converted to log E as it is read, so it
            // cannot change once a step has been stored. Without this entry the quantity that
            // StepsFile starts with applies.
            if (quantity_seen || !file.steps.empty())
                BadLine(name, number, "'quantity' must come once, before the first step");
            if (words.size() != 2)
                BadLine(name, number,
                        "'quantity' takes one word: log_exposure, transmission or density");
            if (words[1] == "log_exposure")
                file.quantity = StepQuantity::LogExposure;
            else if (words[1] == "transmission")
                file.quantity = StepQuantity::Transmission;
            else if (words[1] == "density")
                file.quantity = StepQuantity::Density;
            else
                BadLine(name, number,
                        "unknown quantity '" + std::string(words[1]) +
                            "' (log_exposure, transmission or density)");
            quantity_seen = true;
            continue;
        }
        if (words.size() > 2)
            BadLine(name, number, "a step is a value and optionally its columns FIRST:LAST");
        StepSpec step;
        step.line = number;
        step.value = LineReal(words[0], name, number, "the step's value");
        // All quantities end up as a log E that rises with the light reaching the plate. A
        // transmission of 0.1 and a tablet density of 1 both give -1.
        switch (file.quantity) {
            case StepQuantity::LogExposure:
                step.log_exposure = step.value;
                break;
            case StepQuantity::Transmission:
                // The lower bound keeps the logarithm finite, and the negated form refuses NaN
                // too.
                if (!(step.value > 0.0 && step.value <= 1.0))
                    BadLine(name, number,
                            "a transmission must lie in 0 < T <= 1 (it is " +
                                FormatReal(step.value) + ")");
                step.log_exposure = std::log10(step.value);
                break;
            case StepQuantity::Density:
                if (step.value < 0.0)
                    BadLine(name, number,
                            "a tablet density cannot be negative (it is " + FormatReal(step.value) +
                                ")");
                step.log_exposure = -step.value;
                break;
        }
        if (words.size() == 2) {
            const auto colon = words[1].find(':');
            if (colon == std::string_view::npos)
                BadLine(name, number,
                        "the columns '" + std::string(words[1]) + "' are not FIRST:LAST");
            step.first_column = LineInt(words[1].substr(0, colon), name, number, "the column");
            step.last_column = LineInt(words[1].substr(colon + 1), name, number, "the column");
            // Both ends belong to the step, so 5:5 is a step one column wide.
            if (step.first_column < 0 || step.last_column < step.first_column)
                BadLine(name, number,
                        "the columns " + std::string(words[1]) +
                            " are not a range FIRST:LAST with 0 <= FIRST <= LAST");
            step.has_columns = true;
        }
        // Comparing with the first step is enough, since each step before this one passed the same
        // test. FindSteps depends on it: it looks at the first step alone to decide whether the
        // columns are given or must be searched for.
        if (!file.steps.empty() && step.has_columns != file.steps.front().has_columns)
            BadLine(name, number, "either every step has its columns or none has");
        file.steps.push_back(step);
    }
    // Two steps are the least that determine a straight line. Fit makes its own, stricter count,
    // of usable steps with different exposures.
    if (file.steps.size() < 2)
        throw ConversionError(name + ": a steps file needs at least 2 steps (it has " +
                              FormatInt(static_cast<long long>(file.steps.size())) + ")");
    return file;
}

StepsFile ReadStepsFile(const std::string& path) {
    return ParseStepsFile(ReadSmallFile(path, "steps file"), path);
}

// ---- the wedge -----------------------------------------------------------------------------

WedgeColumns WedgeFromPixels(const double* pixels, int rows, int columns,
                             std::int32_t first_column) {
    // Builds from pixels in memory the same sums that ReadWedge builds from a picture. The pixels
    // lie row after row without gaps, rows * columns values in all; first_column only says which
    // picture column the first of them is.
    WedgeColumns wedge;
    wedge.first_column = first_column;
    wedge.rows = rows;
    wedge.sum.assign(static_cast<std::size_t>(columns), 0.0);
    wedge.sum_of_squares.assign(static_cast<std::size_t>(columns), 0.0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            // The row is widened before the multiplication, so the index of a large picture does
            // not overflow an int.
            const double v = pixels[static_cast<std::size_t>(r) * columns + c];
            wedge.sum[static_cast<std::size_t>(c)] += v;
            wedge.sum_of_squares[static_cast<std::size_t>(c)] += v * v;
        }
    return wedge;
}

// Gives the mean brightness of an inclusive range of picture columns and the standard error of
// that mean. The sums per column suffice for this, so different ranges can be tried without
// reading the pixels again.
MeasuredStep MeasureColumns(const WedgeColumns& wedge, std::int32_t first_column,
                            std::int32_t last_column) {
    // Picture columns become indices into the sums: on a wedge that begins at column 100, column
    // 105 is index 5.
    const std::int32_t from = first_column - wedge.first_column;
    const std::int32_t to = last_column - wedge.first_column;
    if (from < 0 || to >= wedge.Count() || from > to)
        throw ComputationError("Columns " + FormatInt(first_column) + " to " +
                               FormatInt(last_column) + " do not lie on the wedge (columns " +
                               FormatInt(wedge.first_column) + " to " +
                               FormatInt(wedge.first_column + wedge.Count() - 1) + ")");
    MeasuredStep step;
    step.first_column = first_column;
    step.last_column = last_column;
    // Widened to 64 bits before the multiplication, as columns times rows can exceed 32 bits.
    step.pixels = std::int64_t{to - from + 1} * wedge.rows;
    double sum = 0.0;
    double squares = 0.0;
    for (std::int32_t c = from; c <= to; ++c) {
        sum += wedge.sum[static_cast<std::size_t>(c)];
        squares += wedge.sum_of_squares[static_cast<std::size_t>(c)];
    }
    const auto n = static_cast<double>(step.pixels);
    if (step.pixels < 2)
        throw ComputationError("Columns " + FormatInt(first_column) + " to " +
                               FormatInt(last_column) +
                               " hold fewer than 2 pixels: no standard error");
    step.brightness = sum / n;
    // The squared deviations from the mean add up to squares - sum * mean. The pixels 10 and 12
    // give 244 - 22 * 11 = 2, a variance of 2 / 1 and a standard error of sqrt(2 / 2) = 1.
    // Rounding can push the difference slightly below 0 for nearly equal pixels, and the square
    // root would then be NaN.
    const double variance = std::max(0.0, (squares - sum * step.brightness) / (n - 1));
    // Pixels that all read the same still leave the mean uncertain by the rounding of the
    // finest depth a brightness has (a 16-bit scan's 1/257), so no step weighs infinitely.
    constexpr double kFinestRounding = 1.0 / (257.0 * 3.4641016151377544);
    // 3.4641 is sqrt(12): a value rounded to steps of 1/257 has a standard deviation of
    // 1/257/sqrt(12), about 0.0011. As sigma is thus above 0, the fit can divide by it.
    step.sigma = std::max(std::sqrt(variance / n), kFinestRounding);
    return step;
}

// Reads the wedge's rows one at a time and keeps two sums per column, so memory does not grow with
// the height of the wedge.
WedgeColumns ReadWedge(RowSource& picture, const SectionRows& rows, std::int32_t first_column,
                       std::int32_t last_column) {
    if (rows.first < 0 || rows.last >= picture.Height() || rows.first > rows.last)
        throw SectionError("The wedge's rows " + FormatInt(rows.first) + " to " +
                               FormatInt(rows.last) + " do not lie inside the picture (rows 0 to " +
                               FormatInt(picture.Height() - 1) + ")",
                           "wedge outside the picture");
    if (first_column < 0 || last_column >= picture.Width() || first_column > last_column)
        throw ComputationError(
            "The wedge's columns " + FormatInt(first_column) + " to " + FormatInt(last_column) +
            " do not lie inside the picture (columns 0 to " + FormatInt(picture.Width() - 1) + ")");
    WedgeColumns wedge;
    wedge.first_column = first_column;
    wedge.rows = static_cast<std::int32_t>(rows.last - rows.first + 1);
    const auto columns = static_cast<std::size_t>(last_column - first_column + 1);
    wedge.sum.assign(columns, 0.0);
    wedge.sum_of_squares.assign(columns, 0.0);
    // Read at the picture's own depth: a 16-bit scan keeps its fine steps of brightness.
    std::vector<double> grey(static_cast<std::size_t>(picture.Width()));
    // Both buffers span the full width of the picture and are indexed by picture column, which is
    // why first_column is added when the wedge's part is picked out.
    std::vector<std::uint8_t> saturated(grey.size());
    for (std::int64_t r = rows.first; r <= rows.last; ++r) {
        ReadRowGrey(picture, static_cast<int>(r), grey.data(), saturated.data());
        for (std::size_t c = 0; c < columns; ++c) {
            const double v = grey[static_cast<std::size_t>(first_column) + c];
            wedge.sum[c] += v;
            wedge.sum_of_squares[c] += v * v;
        }
    }
    return wedge;
}

// Returns one measured step for each step of the file. With given columns they come in the file's
// order, otherwise from left to right over the wedge. Fit pairs the two lists by index, so a file
// without columns has to list its steps in the order in which they lie from left to right.
std::vector<MeasuredStep> FindSteps(const WedgeColumns& wedge, const StepsFile& steps) {
    const auto count = static_cast<int>(steps.steps.size());
    std::vector<MeasuredStep> found;
    if (steps.steps.front().has_columns) {
        for (const StepSpec& s : steps.steps)
            found.push_back(MeasureColumns(wedge, s.first_column, s.last_column));
        return found;
    }
    // Least-squares cut of the wedge into `count` flat runs, by dynamic programming over prefix
    // sums. The cut is made on the logarithm of the brightness, a density, in which a wedge's
    // steps are about evenly spaced: on the brightness itself the large steps of the light end
    // would outweigh the small ones of the dark end, and the cut would rather isolate the blur
    // between two light steps than separate two dark ones. No run may be shorter than three
    // quarters of a step of an evenly divided wedge (rounded up): a run found between two blurs
    // of at most a sixth of a step each (what the trimming below takes off) is never shorter.
    // On the logarithmic scale the grain of an 8-bit dark step (column means scattering by some
    // 0.1 over 30 rows) outweighs the few hundredths of a density between the lightest steps of
    // the toe; runs of half a step let the cut spend a run on that grain, splitting a narrow
    // dark step in two or across its neighbour, and pay for it by merging two light steps. A
    // wide wedge is cut on blocks of columns; the trimming of every run's edges is at least one
    // block, so the block's doubt about where an edge lies never reaches a step's pixels.
    const int columns = wedge.Count();
    // Each run must keep at least 3 columns, so that one is left after a column is trimmed from
    // either side.
    if (columns < 3 * count)
        throw ComputationError("The wedge is " + FormatInt(columns) +
                               " columns wide: too narrow for " + FormatInt(count) +
                               " steps of at least 3 columns each");
    // The width is divided by 600 and rounded up, which keeps the number of bins at 600 or fewer
    // and so bounds the triple loop below. A wedge of 1000 columns gets blocks of 2 and 500 bins.
    const int block = std::max(1, (columns + 599) / 600);
    const int bins = columns / block;  // the last block takes the remainder
    std::vector<double> prefix(static_cast<std::size_t>(bins) + 1, 0.0);
    std::vector<double> prefix_squares(prefix.size(), 0.0);
    std::vector<int> bin_start(static_cast<std::size_t>(bins) + 1);
    for (int b = 0; b < bins; ++b) {
        bin_start[static_cast<std::size_t>(b)] = b * block;
        // With 1301 columns the block is 3 and there are 433 bins; the last one starts at column
        // 1296 and takes 5 columns instead of 3.
        const int end = b == bins - 1 ? columns : (b + 1) * block;
        // The floor of 0.1 stands in for the mean of a black column, whose logarithm would
        // otherwise be minus infinity and spoil the prefix sums from there on.
        double mean_sum = 0.0;
        for (int c = b * block; c < end; ++c)
            mean_sum +=
                std::log(std::max(wedge.sum[static_cast<std::size_t>(c)] / wedge.rows, 0.1));
        const double mean = mean_sum / (end - b * block);
        // A bin counts by its number of columns, so the wider last bin carries its full share.
        // Scatter within a bin is averaged away and does not enter the cost.
        const double weight = end - b * block;
        // Entry b holds the total of the bins before b, so the total of a run is the difference of
        // two entries.
        prefix[static_cast<std::size_t>(b) + 1] =
            prefix[static_cast<std::size_t>(b)] + weight * mean;
        prefix_squares[static_cast<std::size_t>(b) + 1] =
            prefix_squares[static_cast<std::size_t>(b)] + weight * mean * mean;
    }
    bin_start[static_cast<std::size_t>(bins)] = columns;
    // This is 3 * columns / (4 * count) rounded up, but at least 3. For 300 columns and 10 steps
    // an even step has 30 columns, and the shortest run allowed is (900 + 39) / 40 = 23.
    const int min_columns = static_cast<int>(std::max<std::int64_t>(
        3, (std::int64_t{3} * columns + std::int64_t{4} * count - 1) / (std::int64_t{4} * count)));
    const int min_bins = std::max(1, (min_columns + block - 1) / block);
    // Rounding the shortest run up to whole blocks can ask for more bins than there are, which the
    // test on columns above does not notice.
    if (bins < count * min_bins)
        throw ComputationError("The wedge is too narrow for " + FormatInt(count) + " steps");
    // The weighted sum of squared deviations of a run from its own mean, in constant time from the
    // prefix sums. Two bins of one column with the values 1 and 3 cost 10 - 4 * 4 / 2 = 2. The run
    // must not be empty, as w divides.
    auto cost = [&](int from, int to) {  // bins [from, to)
        const double w =
            bin_start[static_cast<std::size_t>(to)] - bin_start[static_cast<std::size_t>(from)];
        const double s =
            prefix[static_cast<std::size_t>(to)] - prefix[static_cast<std::size_t>(from)];
        return prefix_squares[static_cast<std::size_t>(to)] -
               prefix_squares[static_cast<std::size_t>(from)] - s * s / w;
    };
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const auto width = static_cast<std::size_t>(bins) + 1;
    // Entry k * width + end is the lowest cost of cutting the first `end` bins into k runs, and
    // infinity marks what cannot be reached. The same entry of cut remembers where the last of
    // those runs begins.
    std::vector<double> best(static_cast<std::size_t>(count + 1) * width, kInfinity);
    std::vector<int> cut(best.size(), 0);
    // No bins in no runs cost nothing. It is the only finite entry of row 0, so the first run has
    // to begin at bin 0.
    best[0] = 0.0;
    // The bounds on end and start leave min_bins for each run already placed and for each of the
    // count - k still to come, so no cut is tried that could not be completed.
    for (int k = 1; k <= count; ++k)
        for (int end = k * min_bins; end <= bins - (count - k) * min_bins; ++end)
            for (int start = (k - 1) * min_bins; start <= end - min_bins; ++start) {
                const double before =
                    best[static_cast<std::size_t>(k - 1) * width + static_cast<std::size_t>(start)];
                if (before == kInfinity) continue;
                const double total = before + cost(start, end);
                auto& slot =
                    best[static_cast<std::size_t>(k) * width + static_cast<std::size_t>(end)];
                // The strict comparison settles equal costs in favour of the earliest start, which
                // makes the result repeatable.
                if (total < slot) {
                    slot = total;
                    cut[static_cast<std::size_t>(k) * width + static_cast<std::size_t>(end)] =
                        start;
                }
            }
    // The cuts are followed backwards: the start of run k is the end of run k - 1. The walk ends
    // with edges[0] = 0, the only start that run 1 can have.
    std::vector<int> edges(static_cast<std::size_t>(count) + 1);
    edges[static_cast<std::size_t>(count)] = bins;
    for (int k = count; k >= 1; --k)
        edges[static_cast<std::size_t>(k) - 1] =
            cut[static_cast<std::size_t>(k) * width +
                static_cast<std::size_t>(edges[static_cast<std::size_t>(k)])];
    for (int k = 0; k < count; ++k) {
        const int first = bin_start[static_cast<std::size_t>(edges[static_cast<std::size_t>(k)])];
        const int last =
            bin_start[static_cast<std::size_t>(edges[static_cast<std::size_t>(k) + 1])] - 1;
        const int run = last - first + 1;
        // A sixth of the run, rounded up, is taken off each side to drop the blur between steps: a
        // run of 30 columns loses 5 on each side and 20 are measured.
        int trim = std::max((run + 5) / 6, block > 1 ? block : 0);
        // Keeps at least one column. With blocks of 2, a run of 4 columns would lose all of them;
        // the trim then falls to (4 - 1) / 2 = 1 and 2 columns remain.
        if (run - 2 * trim < 1) trim = (run - 1) / 2;
        found.push_back(MeasureColumns(wedge, wedge.first_column + first + trim,
                                       wedge.first_column + last - trim));
    }
    return found;
}

// ---- the fit -------------------------------------------------------------------------------

CharacteristicCurve CharacteristicCurve::Fit(const StepsFile& spec,
                                             const std::vector<MeasuredStep>& measured,
                                             const CurveFitSettings& settings,
                                             const WedgeProvenance& provenance) {
    // From here on measured[i] and spec.steps[i] are taken to be the same step, so the lengths
    // must agree.
    if (measured.size() != spec.steps.size())
        throw ComputationError(
            "The wedge gave " + FormatInt(static_cast<long long>(measured.size())) +
            " steps for the " + FormatInt(static_cast<long long>(spec.steps.size())) +
            " of the steps file");
    if (!(settings.clear_level > 0.0 && std::isfinite(settings.clear_level)))
        throw ComputationError("The clear-plate level " + FormatReal(settings.clear_level) +
                               " is not a positive brightness");
    // An order of 0 is accepted and asks for the automatic choice below.
    if (settings.order < 0 || settings.order > kMaxOrder)
        throw ComputationError("The order of the curve must be 1 to 4 (it is " +
                               FormatInt(settings.order) + ")");
    CharacteristicCurve curve;
    curve.clear_level_ = settings.clear_level;
    curve.clear_sigma_ = settings.clear_sigma;
    curve.provenance_ = provenance;

    // Densities, and which steps stand out from clear plate far enough to have a Baker value.
    for (std::size_t i = 0; i < measured.size(); ++i) {
        CurveStep s;
        s.index = static_cast<int>(i) + 1;
        s.line = spec.steps[i].line;
        s.log_exposure = spec.steps[i].log_exposure;
        s.first_column = measured[i].first_column;
        s.last_column = measured[i].last_column;
        s.brightness = measured[i].brightness;
        s.brightness_sigma = measured[i].sigma;
        // A brightness of 0 or less has no logarithm. Such a step stays in the list with
        // CurveStep's initial density, but still takes part in the test for monotonic brightness.
        if (s.brightness > 0.0) {
            // With a clear level of 200, a step of brightness 20 has the density log10(10) = 1. An
            // error of 0.2 in that brightness becomes 0.2 / 20 / 2.3026 = 0.0043 in density.
            s.density = std::log10(settings.clear_level / s.brightness);
            // The clear level's own error is left out: it shifts every step's density and every
            // density read through the curve alike, and cancels between them.
            s.density_sigma = s.brightness_sigma / s.brightness / kLn10;
            // A step whose density is not 3 standard errors above 0 has no usable Baker value:
            // 10^D - 1 is then as likely negative as not.
            s.used = s.density > 3.0 * s.density_sigma;
        }
        curve.steps_.push_back(s);
    }

    // More exposure must never give a brighter step, beyond the two steps' errors.
    std::vector<std::size_t> by_exposure(curve.steps_.size());
    // Indices are sorted and not the steps themselves, which keep the file's order for the
    // messages and the curve file. The steps may thus be listed in any order of exposure.
    std::iota(by_exposure.begin(), by_exposure.end(), 0);
    std::stable_sort(by_exposure.begin(), by_exposure.end(), [&](std::size_t a, std::size_t b) {
        return curve.steps_[a].log_exposure < curve.steps_[b].log_exposure;
    });
    for (std::size_t j = 1; j < by_exposure.size(); ++j) {
        const CurveStep& lighter = curve.steps_[by_exposure[j - 1]];
        const CurveStep& step = curve.steps_[by_exposure[j]];
        // Two steps of equal exposure have no required order of brightness.
        if (step.log_exposure == lighter.log_exposure) continue;
        // Three standard errors of the difference of two means: errors of 0.3 and 0.4 combine to
        // 0.5 and allow a rise of 1.5.
        const double tolerance = 3.0 * std::hypot(step.brightness_sigma, lighter.brightness_sigma);
        if (step.brightness > lighter.brightness + tolerance)
            throw ComputationError(
                "The wedge is not monotonic: " + StepName(step.index, step.line) + ", log E " +
                Short(step.log_exposure) + ", is brighter (" + Short(step.brightness) + ") than " +
                StepName(lighter.index, lighter.line) + ", log E " + Short(lighter.log_exposure) +
                " (" + Short(lighter.brightness) +
                "); check the order of the steps, their columns and the section");
    }

    std::vector<double> x, omega, sigma;
    for (const CurveStep& s : curve.steps_)
        if (s.used) {
            x.push_back(s.log_exposure);
            omega.push_back(OmegaOfDensity(s.density));
            const double ten_d = std::pow(10.0, s.density);
            // The density's error times d omega / dD = 10^D / (10^D - 1). The factor is 1.11 at D
            // = 1 but 4.86 at D = 0.1, so steps close to clear plate weigh little. The divisor is
            // positive because a used step has a density above 0.
            sigma.push_back(s.density_sigma * ten_d / (ten_d - 1.0));
        }
    const int n = static_cast<int>(x.size());
    // Repeated exposures add weight but do not fix the shape of the curve, so the number of
    // coefficients is held against the different exposures: -1, -1 and 0 count as two.
    std::vector<double> distinct = x;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const int unused = static_cast<int>(curve.steps_.size()) - n;
    const std::string unused_note =
        unused == 0 ? std::string()
                    : " (" + FormatInt(unused) + " of the " +
                          FormatInt(static_cast<long long>(curve.steps_.size())) +
                          " steps cannot be told from clear plate)";
    // For the automatic choice the requirement is that of a straight line, the order it falls back
    // on.
    const int needed = std::max(settings.order, 1) + 1;
    if (static_cast<int>(distinct.size()) < needed)
        throw ComputationError("A curve of order " + FormatInt(std::max(settings.order, 1)) +
                               " has " + FormatInt(needed) + " coefficients but the wedge gives " +
                               FormatInt(static_cast<long long>(distinct.size())) +
                               " usable steps of different exposure" + unused_note);

    curve.low_ = distinct.front();
    curve.high_ = distinct.back();
    // The curve may be used for one step spacing beyond the outermost usable steps. Exposures
    // running -2, -1.7 ... -0.2, 0 give the limits -2.3 and 0.2. Two different exposures are
    // needed here, which the test above has secured.
    curve.low_limit_ = curve.low_ - (distinct[1] - distinct[0]);
    curve.high_limit_ = curve.high_ + (distinct.back() - distinct[distinct.size() - 2]);
    double weight_sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The centre is the mean log E weighted by 1 / sigma^2. Measured from there the powers of
        // u stay small, and for a straight line the errors of the two coefficients are
        // uncorrelated.
        curve.centre_ += x[i] / (sigma[i] * sigma[i]);
        weight_sum += 1.0 / (sigma[i] * sigma[i]);
    }
    curve.centre_ /= weight_sum;
    std::vector<double> u(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) u[i] = x[i] - curve.centre_;

    // Returns the turning point itself, so a result that tests as true means that the curve is not
    // monotonic.
    auto monotonic = [&](const Candidate& c) {
        return TurningPoint(c.coefficients, curve.centre_, curve.low_limit_, curve.high_limit_);
    };
    Candidate chosen;
    int order = settings.order;
    // An order chosen by the caller is either kept or refused; it is never replaced by another.
    if (order > 0) {
        chosen = FitOrder(u, omega, sigma, order);
        if (const auto turn = monotonic(chosen))
            throw ComputationError("The fitted curve of order " + FormatInt(order) +
                                   " turns back at log E " + Short(*turn) +
                                   ", inside the wedge's range: choose a lower order");
        curve.selection_ = "given";
    } else {
        // The candidates need one residual degree of freedom beyond the AICc's correction.
        const int highest = std::min(kMaxOrder, std::min(n, static_cast<int>(distinct.size())) - 3);
        double best = std::numeric_limits<double>::infinity();
        std::string scores;
        for (int k = 1; k <= highest; ++k) {
            Candidate c = FitOrder(u, omega, sigma, k);
            // An order that turns back cannot win whatever its chi-square, but it is still listed
            // in the text that records the selection.
            if (monotonic(c)) {
                scores += (scores.empty() ? "" : ", ") + FormatInt(k) + ": turns back";
                continue;
            }
            const double score = Aicc(c.chi_square, n, k + 1);
            scores += (scores.empty() ? "" : ", ") + FormatInt(k) + ": " + Short(score);
            // The strict comparison gives a tie to the lower order. Until a candidate is accepted,
            // order stays 0, which the test after the loop looks for.
            if (score < best) {
                best = score;
                chosen = std::move(c);
                order = k;
            }
        }
        // Only two or three different exposures lead here, since fewer were refused above.
        if (highest < 1) {
            // Too few steps to compare orders: the straight line is the only choice.
            order = 1;
            chosen = FitOrder(u, omega, sigma, 1);
            if (const auto turn = monotonic(chosen))
                throw ComputationError("The fitted straight line falls at log E " + Short(*turn) +
                                       ": the wedge's steps do not darken with exposure");
            scores = "too few steps to compare orders";
        }
        if (order == 0)
            throw ComputationError(
                "Every fitted curve of order 1 to 4 turns back inside the wedge's range");
        curve.selection_ = "smallest AICc (" + scores + ")";
    }

    const int k = order + 1;
    const int dof = n - k;
    // Without spare degrees of freedom there is no scatter to judge, so the value is 0 and the
    // covariance stays unscaled. With 8 of them the threshold used below is 1 + 1.645 * 0.5 =
    // 1.82.
    curve.reduced_chi_square_ = dof > 0 ? chosen.chi_square / dof : 0.0;
    // When the steps scatter about the curve more than their pixel statistics say (neighbouring
    // pixels are correlated, the wedge itself is not perfect), the scatter sets the errors: the
    // covariance is scaled by the reduced chi-square once that lies above its 95th percentile
    // for the degrees of freedom (approximately 1 + 1.645 sqrt(2 / dof)). Below it the scatter is
    // what the steps' own errors explain, and scaling would only widen honest errors.
    const double scale = dof > 0 && curve.reduced_chi_square_ > 1.0 + 1.645 * std::sqrt(2.0 / dof)
                             ? curve.reduced_chi_square_
                             : 1.0;
    curve.coefficients_ = chosen.coefficients;
    // Stored row by row, element (r, c) at r * k + c. ToIntensity, Text and Parse use the same
    // layout.
    curve.covariance_.resize(static_cast<std::size_t>(k * k));
    for (int r = 0; r < k; ++r)
        for (int c = 0; c < k; ++c)
            curve.covariance_[static_cast<std::size_t>(r * k + c)] =
                chosen.covariance(r, c) * scale;

    double squares = 0.0;
    for (CurveStep& s : curve.steps_)
        if (s.used) {
            // Density evaluates the curve itself, so the centre and the coefficients must be in
            // place before this loop. A positive residual is a step darker than the curve.
            s.residual = s.density - curve.Density(s.log_exposure);
            squares += s.residual * s.residual;
        }
    // Divided by the number of used steps, not by the degrees of freedom: this describes the
    // scatter and is not an error estimate. At least two steps are used, so n is not 0.
    curve.rms_density_ = std::sqrt(squares / n);
    return curve;
}

// The range is not checked. Outside the two limits the polynomial is extrapolated and may fall
// again, which nothing has tested.
double CharacteristicCurve::Omega(double log_exposure) const {
    return Polynomial(coefficients_, log_exposure - centre_);
}

double CharacteristicCurve::Density(double log_exposure) const {
    return DensityOfOmega(Omega(log_exposure));
}

double CharacteristicCurve::Slope(double log_exposure) const {
    return PolynomialSlope(coefficients_, log_exposure - centre_);
}

// Omega rises with log E between the limits (checked when the curve was fitted or read), so the
// root is bracketed; Newton steps that leave the bracket fall back to bisection.
double CharacteristicCurve::SolveLogExposure(double omega) const {
    // The omega asked for must lie between the values at the two limits, as ToIntensity makes sure
    // before it calls. Otherwise the search would close in on a limit and return that.
    double low = low_limit_;
    double high = high_limit_;
    double x = 0.5 * (low + high);
    for (int i = 0; i < 200; ++i) {
        const double f = Omega(x) - omega;
        if (f == 0.0) return x;
        // Omega rises with x, so a negative f puts the root to the right of x. One end of the
        // bracket moves to x in each round, also when the Newton step is taken.
        if (f < 0.0)
            low = x;
        else
            high = x;
        double next = x - f / Slope(x);
        // The negated test also catches the infinite or NaN step that a zero slope would give.
        if (!(next > low && next < high)) next = 0.5 * (low + high);
        // The tolerance is a few units in the last place of x; the added 1 keeps it from shrinking
        // to nothing near x = 0. The bound of 200 rounds ends the search should this never be met.
        if (std::fabs(next - x) <= 1e-15 * (1.0 + std::fabs(x))) return next;
        x = next;
    }
    return x;
}

// Reads an intensity through the curve and adds two errors in quadrature: that of the brightness,
// given as sigma, and that of the coefficients. Beyond the limits log E is held at the nearer
// limit and flagged. dx_db then stays 0, so sigma adds nothing and the result carries the error of
// the curve alone.
CurvePoint CharacteristicCurve::ToIntensity(double brightness, double sigma) const {
    CurvePoint p;
    const auto k = coefficients_.size();
    p.coefficient_gradient.assign(k, 0.0);
    double dx_db = 0.0;  // d log E / d brightness
    // At or above the clear level there is no positive density, so the point goes to the lowest
    // exposure. The negated comparison sends a NaN brightness the same way.
    if (!(brightness < clear_level_)) {
        p.log_exposure = low_limit_;
        p.flags = kCurveBeyondWedge;
    } else if (!(brightness > 0.0)) {
        // A brightness of 0 or less would mean an infinite density, so the point goes to the
        // highest exposure.
        p.log_exposure = high_limit_;
        p.flags = kCurveBeyondWedge;
    } else {
        const double density = std::log10(clear_level_ / brightness);
        const double omega = OmegaOfDensity(density);
        // These two comparisons leave only an omega strictly between the values at the limits,
        // which is the bracket that SolveLogExposure needs.
        if (omega <= Omega(low_limit_)) {
            p.log_exposure = low_limit_;
            p.flags = kCurveBeyondWedge;
        } else if (omega >= Omega(high_limit_)) {
            p.log_exposure = high_limit_;
            p.flags = kCurveBeyondWedge;
        } else {
            p.log_exposure = SolveLogExposure(omega);
            // Between an outermost step and its limit the curve is still solved, but the result is
            // an extrapolation and gets a flag of its own.
            if (p.log_exposure < low_ || p.log_exposure > high_) p.flags = kCurveOutsideWedge;
            const double ten_d = std::pow(10.0, density);
            // The chain rule: dD / db is -1 / (b ln 10) and d omega / dD is 10^D / (10^D - 1).
            // Dividing by the curve's slope then gives d log E / db. It is negative, as a brighter
            // plate means less exposure, hence the absolute value taken below.
            const double domega_db = -(ten_d / (ten_d - 1.0)) / (brightness * kLn10);
            dx_db = domega_db / Slope(p.log_exposure);
        }
    }
    p.intensity = std::pow(10.0, p.log_exposure);
    const double di_dx = p.intensity * kLn10;
    // log E solves P(log E - centre; a) = omega, so d log E / d a_j = -u^j / P'(u).
    const double u = p.log_exposure - centre_;
    // The slope divides here for clamped points too. Both ends of the range are among the points
    // at which TurningPoint demanded a positive slope.
    const double slope = Slope(p.log_exposure);
    double power = 1.0;
    for (std::size_t j = 0; j < k; ++j, power *= u)
        p.coefficient_gradient[j] = -di_dx * power / slope;
    p.brightness_part = std::fabs(di_dx * dx_db) * sigma;
    // The double sum adds g^T C g, with g the gradient and C the covariance. The off-diagonal
    // terms matter, since the coefficients come from one fit and their errors are correlated.
    double variance = p.brightness_part * p.brightness_part;
    for (std::size_t r = 0; r < k; ++r)
        for (std::size_t c = 0; c < k; ++c)
            variance +=
                p.coefficient_gradient[r] * covariance_[r * k + c] * p.coefficient_gradient[c];
    // Rounding in the double sum can leave a tiny negative variance, whose root would be NaN.
    p.sigma = std::sqrt(std::max(variance, 0.0));
    return p;
}

// ---- the curve file ------------------------------------------------------------------------

namespace {

// Written as the first line and compared as a whole by Parse, so a change here makes Parse refuse
// the files saved before it.
constexpr const char* kMagic = "densoscan_curve 1";

// A name on one line of the curve file: line breaks would end it early.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = '?';
    return text.empty() ? "-" : text;
}

// Undoes only the "-" that stands for an empty name; a line break that OneLine replaced by "?"
// stays replaced.
std::string FromOneLine(std::string_view text) {
    return text == "-" ? std::string() : std::string(text);
}

}  // namespace

// Writes what Parse reads back. The entry "order" has to precede the coefficients and the
// covariance, and "steps" the step lines, because Parse checks their number against those entries.
// The identity is the hash of this text, so any change of wording, even in a # line, gives the
// same curve a new identity.
std::string CharacteristicCurve::Text() const {
    std::ostringstream out;
    const int k = Order() + 1;
    out << kMagic << '\n';
    out << "# A characteristic curve fitted to a step wedge: density D = -log10(b / clear_level)\n"
           "# of brightness b, Baker's omega = log10(10^D - 1) = sum_k a_k (log E - centre)^k.\n";
    out << "transform baker\n";
    out << "order " << Order() << '\n';
    out << "selection " << selection_ << '\n';
    out << "centre " << Real17(centre_) << '\n';
    out << "clear_level " << Real17(clear_level_) << '\n';
    out << "clear_sigma " << Real17(clear_sigma_) << '\n';
    out << "coefficients";
    for (double a : coefficients_) out << ' ' << Real17(a);
    out << '\n';
    for (int r = 0; r < k; ++r) {
        out << "covariance";
        for (int c = 0; c < k; ++c)
            out << ' ' << Real17(covariance_[static_cast<std::size_t>(r * k + c)]);
        out << '\n';
    }
    out << "reduced_chi_square " << Real17(reduced_chi_square_) << '\n';
    out << "rms_density " << Real17(rms_density_) << '\n';
    out << "log_exposure_range " << Real17(low_) << ' ' << Real17(high_) << '\n';
    out << "log_exposure_limits " << Real17(low_limit_) << ' ' << Real17(high_limit_) << '\n';
    out << "wedge_picture " << OneLine(provenance_.picture) << '\n';
    out << "wedge_sha256 " << OneLine(provenance_.picture_sha256) << '\n';
    out << "steps_file " << OneLine(provenance_.steps_file) << '\n';
    out << "steps_sha256 " << OneLine(provenance_.steps_sha256) << '\n';
    out << "wedge_section " << provenance_.section << '\n';
    out << "wedge_rows " << provenance_.first_row << ' ' << provenance_.last_row << '\n';
    out << "wedge_columns " << provenance_.first_column << ' ' << provenance_.last_column << '\n';
    out << "clear_source " << OneLine(provenance_.clear_source) << '\n';
    out << "steps " << steps_.size() << '\n';
    out << "# step index, steps-file line, first and last column, log E, brightness, its error,"
           " density, its error, used, residual density\n";
    // Each line holds the key and 11 fields, which Parse takes by position; a change of order or
    // number has to be made in both places.
    for (const CurveStep& s : steps_)
        out << "step " << s.index << ' ' << s.line << ' ' << s.first_column << ' ' << s.last_column
            << ' ' << Real17(s.log_exposure) << ' ' << Real17(s.brightness) << ' '
            << Real17(s.brightness_sigma) << ' ' << Real17(s.density) << ' '
            << Real17(s.density_sigma) << ' ' << (s.used ? 1 : 0) << ' ' << Real17(s.residual)
            << '\n';
    return out.str();
}

// Rebuilds a curve from its text without fitting anything: the residuals, the chi-square and the
// RMS are taken as written. What it does check is what the other methods depend on, namely the
// sizes, a symmetric covariance, limits that enclose the steps and a curve that rises between
// them.
CharacteristicCurve CharacteristicCurve::Parse(const std::string& text, const std::string& name) {
    CharacteristicCurve curve;
    const std::vector<std::string_view> lines = Lines(text);
    if (lines.empty() || lines[0] != kMagic)
        BadLine(
            name, 1,
            std::string("not a characteristic curve file (it must begin with '") + kMagic + "')");
    std::map<std::string, int> seen;  // key -> line
    int order = -1;
    std::size_t declared_steps = 0;
    bool steps_declared = false;
    std::vector<std::vector<double>> covariance_rows;
    // Demands exactly count numbers after the key, so callers can index the result without a
    // further check.
    auto reals = [&](const std::vector<std::string_view>& words, int number, std::size_t count,
                     const char* what) {
        if (words.size() != count + 1)
            BadLine(name, number,
                    "'" + std::string(words[0]) + "' takes " +
                        FormatInt(static_cast<long long>(count)) + " number" +
                        (count == 1 ? "" : "s"));
        std::vector<double> values;
        for (std::size_t i = 1; i < words.size(); ++i)
            values.push_back(LineReal(words[i], name, number, what));
        return values;
    };
    // Names and paths may contain blanks, so they are taken from the line as it stands and not put
    // together from words.
    auto rest = [](std::string_view line, std::string_view key) {
        std::string_view value = line.substr(key.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        return value;
    };
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        const std::string_view line = lines[i];
        const std::vector<std::string_view> words = Words(line);
        // Here # marks a comment only at the start of a line, unlike in the steps file, so a path
        // that contains # is read whole.
        if (words.empty() || words[0].front() == '#') continue;
        const std::string key(words[0]);
        // These two keys repeat by design and are counted on their own; any other key may come
        // once.
        if (key != "covariance" && key != "step") {
            if (seen.count(key))
                BadLine(
                    name, number,
                    "'" + key + "' is given twice (first on line " + FormatInt(seen[key]) + ")");
            seen[key] = number;
        }
        if (key == "transform") {
            if (words.size() != 2 || words[1] != "baker")
                BadLine(name, number, "the only transform read is 'baker'");
        } else if (key == "order") {
            if (words.size() != 2) BadLine(name, number, "'order' takes one number");
            order = LineInt(words[1], name, number, "the order");
            if (order < 1 || order > kMaxOrder)
                BadLine(name, number, "the order must be 1 to 4 (it is " + FormatInt(order) + ")");
        } else if (key == "selection") {
            curve.selection_ = std::string(rest(line, key));
        } else if (key == "centre") {
            curve.centre_ = reals(words, number, 1, "the centre")[0];
        } else if (key == "clear_level") {
            curve.clear_level_ = reals(words, number, 1, "the clear level")[0];
            // The negated comparison refuses NaN as well as 0 and negative levels.
            if (!(curve.clear_level_ > 0.0))
                BadLine(name, number, "the clear level must be a positive brightness");
        } else if (key == "clear_sigma") {
            curve.clear_sigma_ = reals(words, number, 1, "the clear level's error")[0];
            if (curve.clear_sigma_ < 0.0) BadLine(name, number, "an error cannot be negative");
        } else if (key == "coefficients") {
            // An order below 0 means that none has been read yet, and the number of coefficients
            // to expect is unknown.
            if (order < 0) BadLine(name, number, "'coefficients' must come after 'order'");
            curve.coefficients_ =
                reals(words, number, static_cast<std::size_t>(order + 1), "a coefficient");
        } else if (key == "covariance") {
            if (order < 0) BadLine(name, number, "'covariance' must come after 'order'");
            if (covariance_rows.size() == static_cast<std::size_t>(order + 1))
                BadLine(name, number, "more covariance rows than coefficients");
            covariance_rows.push_back(
                reals(words, number, static_cast<std::size_t>(order + 1), "a covariance"));
            // Each new row is compared with the rows above it, so every pair has been compared
            // once the last row is in. Exact equality can be asked because equal doubles are
            // written as equal text.
            const std::size_t r = covariance_rows.size() - 1;
            if (!(covariance_rows[r][r] >= 0.0))
                BadLine(name, number, "a variance on the covariance's diagonal is negative");
            for (std::size_t c = 0; c < r; ++c)
                if (covariance_rows[r][c] != covariance_rows[c][r])
                    BadLine(name, number, "the covariance is not symmetric");
        } else if (key == "reduced_chi_square") {
            curve.reduced_chi_square_ = reals(words, number, 1, "the reduced chi-square")[0];
        } else if (key == "rms_density") {
            curve.rms_density_ = reals(words, number, 1, "the RMS")[0];
        } else if (key == "log_exposure_range") {
            const auto v = reals(words, number, 2, "a log E");
            curve.low_ = v[0];
            curve.high_ = v[1];
            if (!(curve.low_ < curve.high_)) BadLine(name, number, "the log E range is empty");
        } else if (key == "log_exposure_limits") {
            const auto v = reals(words, number, 2, "a log E limit");
            curve.low_limit_ = v[0];
            curve.high_limit_ = v[1];
        } else if (key == "wedge_picture") {
            curve.provenance_.picture = FromOneLine(rest(line, key));
        } else if (key == "wedge_sha256") {
            curve.provenance_.picture_sha256 = FromOneLine(rest(line, key));
        } else if (key == "steps_file") {
            curve.provenance_.steps_file = FromOneLine(rest(line, key));
        } else if (key == "steps_sha256") {
            curve.provenance_.steps_sha256 = FromOneLine(rest(line, key));
        } else if (key == "clear_source") {
            curve.provenance_.clear_source = FromOneLine(rest(line, key));
        } else if (key == "wedge_section") {
            if (words.size() != 2) BadLine(name, number, "'wedge_section' takes one number");
            curve.provenance_.section = LineInt(words[1], name, number, "the section");
        } else if (key == "wedge_rows" || key == "wedge_columns") {
            if (words.size() != 3) BadLine(name, number, "'" + key + "' takes two numbers");
            const std::int32_t a = LineInt(words[1], name, number, "the first");
            const std::int32_t b = LineInt(words[2], name, number, "the last");
            if (key == "wedge_rows") {
                curve.provenance_.first_row = a;
                curve.provenance_.last_row = b;
            } else {
                curve.provenance_.first_column = a;
                curve.provenance_.last_column = b;
            }
        } else if (key == "steps") {
            if (words.size() != 2) BadLine(name, number, "'steps' takes one number");
            const std::int32_t count = LineInt(words[1], name, number, "the number of steps");
            if (count < 2) BadLine(name, number, "a wedge has at least 2 steps");
            declared_steps = static_cast<std::size_t>(count);
            steps_declared = true;
        } else if (key == "step") {
            if (!steps_declared) BadLine(name, number, "'step' lines must come after 'steps'");
            if (words.size() != 12) BadLine(name, number, "a step line has 11 fields");
            // Tested before the step is stored, so the list never grows beyond the number
            // declared. Too few lines are noticed only after the loop.
            if (curve.steps_.size() == declared_steps)
                BadLine(name, number, "more step lines than 'steps' declares");
            CurveStep s;
            s.index = LineInt(words[1], name, number, "the step's index");
            s.line = LineInt(words[2], name, number, "the step's line");
            s.first_column = LineInt(words[3], name, number, "the step's first column");
            s.last_column = LineInt(words[4], name, number, "the step's last column");
            s.log_exposure = LineReal(words[5], name, number, "the step's log E");
            s.brightness = LineReal(words[6], name, number, "the step's brightness");
            s.brightness_sigma = LineReal(words[7], name, number, "the brightness error");
            s.density = LineReal(words[8], name, number, "the step's density");
            s.density_sigma = LineReal(words[9], name, number, "the density error");
            if (words[10] != "0" && words[10] != "1")
                BadLine(name, number, "the step's 'used' field must be 0 or 1");
            s.used = words[10] == "1";
            s.residual = LineReal(words[11], name, number, "the step's residual");
            curve.steps_.push_back(s);
        } else {
            BadLine(name, number, "unknown entry '" + key + "'");
        }
    }
    const int last = static_cast<int>(lines.size());
    // Entries outside this list, such as the selection and the provenance, may be absent and keep
    // their initial values. Covariance rows and step lines are not recorded in seen, so they are
    // counted separately below.
    for (const char* required : {"transform", "order", "centre", "clear_level", "coefficients",
                                 "log_exposure_range", "log_exposure_limits", "steps"})
        if (!seen.count(required))
            BadLine(name, last, std::string("the file ends without '") + required + "'");
    if (covariance_rows.size() != static_cast<std::size_t>(order + 1))
        BadLine(name, last,
                "the covariance has " + FormatInt(static_cast<long long>(covariance_rows.size())) +
                    " rows, not " + FormatInt(order + 1));
    if (curve.steps_.size() != declared_steps)
        BadLine(name, last,
                "'steps' declares " + FormatInt(static_cast<long long>(declared_steps)) +
                    " steps but " + FormatInt(static_cast<long long>(curve.steps_.size())) +
                    " step lines follow");
    // The negated form also refuses a NaN limit, which would leave the solver without a bracket.
    if (!(curve.low_limit_ <= curve.low_ && curve.high_ <= curve.high_limit_))
        BadLine(name, seen["log_exposure_limits"],
                "the log E limits do not enclose the range of the steps");
    for (const auto& row : covariance_rows)
        curve.covariance_.insert(curve.covariance_.end(), row.begin(), row.end());
    // The same test as after a fit, repeated because the numbers in a file need not come from one.
    // SolveLogExposure would otherwise have no single root to find.
    if (const auto turn =
            TurningPoint(curve.coefficients_, curve.centre_, curve.low_limit_, curve.high_limit_))
        BadLine(name, seen["coefficients"],
                "the curve turns back at log E " + Short(*turn) + ", inside its limits");
    // Hashed from the text as given, so a file that was saved and not touched since gets the
    // identity that Save had set.
    curve.identity_ = Sha256Hex(text);
    return curve;
}

// The text is made once and used for both the file and the hash, so the two agree. The identity is
// set after the write; if that throws, the old one stays.
void CharacteristicCurve::Save(const std::string& path) {
    const std::string text = Text();
    WriteFileSafely(path, text, WriteMode::Replace);
    identity_ = Sha256Hex(text);
}

CharacteristicCurve CharacteristicCurve::Load(const std::string& path) {
    return Parse(ReadSmallFile(path, "curve file"), path);
}

}  // namespace densoscan
