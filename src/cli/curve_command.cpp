/*
 * Fits a characteristic curve to a scanned step wedge, saves it and prints the fit as a table.
 * Parse only sorts the words of the command line into a picture name and a map of option texts;
 * numbers are converted when Run asks for them through CurveArguments. Run checks the required
 * options, the order and the clear-plate choice before it opens the picture, whose width the
 * defaults need. It then fills a WedgeFit, lets FitWedge compute the curve and hands the result to
 * PrintFit. Failures travel as exceptions up to RunCurveCommand.
 */
#include "cli/curve_command.h"

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/calibration/characteristic_curve.h"
#include "core/calibration/plate_calibration.h"
#include "core/output/provenance.h"
#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "core/state/program_state.h"
#include "core/view/section_rows.h"

namespace densoscan {
namespace {

constexpr const char* kUsage =
    R"(Usage: densoscan-cli curve WEDGE.bmp --section N --steps STEPS.txt
         --output PLATE.curve [OPTIONS]

Fits the plate's characteristic curve to a step wedge scanned on it: finds the
steps along the section (or takes their column ranges from the steps file),
converts each step's mean brightness to a density D = -log10(b / clear), and
fits Baker's omega = log10(10^D - 1) against the steps' log exposure by weighted
least squares. Prints the fit, its RMS and every step's residual, and writes the
curve file for measure --curve.

Options:
  --section N          the section across the wedge (rows as measure finds them)
  --steps FILE         the steps file: "quantity log_exposure|transmission|
                       density", then one value per step in the wedge's order,
                       each optionally with FIRST:LAST columns
  --output FILE        the curve file to write
  --order K            polynomial order 1 to 4 (default: the order of smallest
                       AICc)
  --columns A:B        the wedge's columns (default: the measuring borders,
                       1 to width - 2)
  --clear B            the clear-plate brightness, given (0..255 scale)
  --clear-columns A:B  measure it in these columns of the wedge's rows
  --clear-section M    measure it in section M (with --clear-columns, in those
                       columns; else in the wedge's columns)
  --level ROW --width ROWS --gap ROWS --initial-gap ROWS
                       the section geometry, as for measure (100, 15, 1, 3)
)";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parse takes a value for each name in this list, so a switch without a value added here would
// swallow the next word. The help text in kUsage is kept by hand and has to change along with it.
const char* const kOptions[] = {"--section", "--steps", "--output",        "--order",
                                "--columns", "--clear", "--clear-columns", "--clear-section",
                                "--level",   "--width", "--gap",           "--initial-gap"};

// Values stay as typed until a getter converts them, so a malformed number is reported only when
// Run reaches that option. Real and Range look the name up with at(), which throws
// std::out_of_range for an absent option: call Has first. Int takes a fallback instead.
struct CurveArguments {
    std::string picture;
    std::map<std::string, std::string> values;

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    const std::string& Required(const std::string& name) const {
        const auto it = values.find(name);
        if (it == values.end()) throw UsageError("curve: " + name + " is required");
        return it->second;
    }
    std::int32_t Int(const std::string& name, std::int32_t fallback) const {
        if (!Has(name)) return fallback;
        try {
            return ParseInt(values.at(name));
        } catch (const ConversionError& e) {
            throw UsageError(name + ": " + e.what());
        }
    }
    double Real(const std::string& name) const {
        try {
            return ParseReal(values.at(name));
        } catch (const ConversionError& e) {
            throw UsageError(name + ": " + e.what());
        }
    }
    // "A:B", inclusive.
    std::pair<std::int32_t, std::int32_t> Range(const std::string& name) const {
        const std::string& text = values.at(name);
        const auto colon = text.find(':');
        try {
            // The empty ConversionError only jumps to the handler below, so a missing colon, a bad
            // number and a reversed range share one message. "120:480" gives {120, 480} and "7:7"
            // is a single column, while "480:120" and "120" are refused.
            if (colon == std::string::npos) throw ConversionError("");
            const std::int32_t a = ParseInt(text.substr(0, colon));
            const std::int32_t b = ParseInt(text.substr(colon + 1));
            if (a > b) throw ConversionError("");
            return {a, b};
        } catch (const ConversionError&) {
            throw UsageError(name + ": '" + text + "' is not a column range FIRST:LAST");
        }
    }
};

CurveArguments Parse(const std::vector<std::string>& args) {
    CurveArguments a;
    std::vector<std::string> positional;
    // Starts at 1 because args[0] is the command's own name, which RunCli leaves in place for this
    // command.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg.rfind("--", 0) != 0) {
            positional.push_back(arg);
            continue;
        }
        std::optional<std::string> value;
        // Splits at the first "=", so a value may itself contain one: "--steps=a=b.txt" yields
        // "a=b.txt".
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        bool known = false;
        for (const char* option : kOptions) known = known || arg == option;
        if (!known) throw UsageError("curve does not take " + arg + " (see curve --help)");
        if (!value) {
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            // The next word is taken whatever it looks like, so a negative number can be a value.
            // Advancing i keeps it from being read again as a picture name.
            value = args[++i];
        }
        // A repeated option replaces its earlier value.
        a.values[arg] = *value;
    }
    if (positional.empty()) throw UsageError("curve: no wedge picture given");
    if (positional.size() > 1) throw UsageError("curve: unexpected argument " + positional[1]);
    a.picture = positional[0];
    return a;
}

// Rounds to the given decimals, then pads with zeros: 1.5 with 3 decimals is scaled to 1500,
// divided back to 1.5 and written as "1.500".
std::string Fixed(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    std::string text = FormatReal(std::round(value * scale) / scale);
    // Pad to the decimals so that columns line up.
    auto dot = text.find('.');
    // Zeros appended after an exponent would corrupt the number, so such text is returned
    // unpadded.
    if (text.find('E') != std::string::npos) return text;
    if (dot == std::string::npos) {
        text += '.';
        dot = text.size() - 1;
    }
    while (static_cast<int>(text.size() - dot - 1) < decimals) text += '0';
    return text;
}

// Aligns to the right. Text longer than the width is kept whole and pushes the rest of its line
// over rather than losing digits.
std::string Padded(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

void PrintFit(const CharacteristicCurve& curve, std::ostream& out) {
    const int k = curve.Order() + 1;
    out << "Characteristic curve: Baker transform omega = log10(10^D - 1), D = -log10(b / "
        << Fixed(curve.ClearLevel(), 3) << ")\n";
    out << "order " << curve.Order() << " (" << curve.Selection() << ")\n";
    out << "omega = sum a_k u^k, u = log E - " << Fixed(curve.Centre(), 6) << '\n';
    // The covariance is a k by k matrix stored flat, so j * k + j picks the diagonal. For order 2,
    // k is 3 and the variances of a0, a1 and a2 sit at 0, 4 and 8; their square roots are the
    // printed errors.
    for (int j = 0; j < k; ++j)
        out << "  a" << j << " = " << Fixed(curve.Coefficients()[static_cast<std::size_t>(j)], 6)
            << " +- "
            << Fixed(std::sqrt(curve.Covariance()[static_cast<std::size_t>(j * k + j)]), 6) << '\n';
    int used = 0;
    for (const CurveStep& s : curve.Steps()) used += s.used ? 1 : 0;
    out << "RMS " << Fixed(curve.RmsDensity(), 4) << " D over " << used << " steps, reduced "
        << "chi-square " << Fixed(curve.ReducedChiSquare(), 3) << '\n';
    // These widths must match the ones in the loop below, or the headings drift away from their
    // columns.
    out << Padded("step", 4) << Padded("line", 6) << Padded("columns", 12) << Padded("log E", 10)
        << Padded("brightness", 12) << Padded("+-", 7) << Padded("density", 10) << Padded("+-", 8)
        << Padded("residual", 11) << '\n';
    for (const CurveStep& s : curve.Steps()) {
        out << Padded(FormatInt(s.index), 4) << Padded(FormatInt(s.line), 6)
            << Padded(FormatInt(s.first_column) + "-" + FormatInt(s.last_column), 12)
            << Padded(Fixed(s.log_exposure, 4), 10) << Padded(Fixed(s.brightness, 3), 12)
            << Padded(Fixed(s.brightness_sigma, 3), 7) << Padded(Fixed(s.density, 4), 10)
            << Padded(Fixed(s.density_sigma, 4), 8);
        if (s.used) {
            const std::string residual = Fixed(s.residual, 4);
            // A negative residual brings its own minus sign. The padding goes before the sign, so
            // both cases fill 11 characters: "0.0123" has 6, which leaves 5 for the blanks and the
            // plus.
            const char* sign = s.residual >= 0 ? "+" : "";
            out << Padded(sign, 11 - residual.size()) << residual << '\n';
        } else
            out << "  not used: cannot be told from clear plate\n";
    }
    out << "log E " << Fixed(curve.LowLogExposure(), 4) << " to "
        << Fixed(curve.HighLogExposure(), 4) << "; read to " << Fixed(curve.LowLimit(), 4)
        << " and " << Fixed(curve.HighLimit(), 4) << " (one step beyond, flagged), no farther\n";
}

int Run(const CurveArguments& a, std::ostream& out) {
    // Called only for its exception: without it, the fallback of 0 on the next line would quietly
    // select section 0.
    a.Required("--section");
    const std::int32_t section = a.Int("--section", 0);
    const StepsFile steps = ReadStepsFile(a.Required("--steps"));
    const std::string& output = a.Required("--output");
    RequireOutputIsNotInput(output, {a.picture, a.values.at("--steps")});
    // 0 stands for an order left out and passes the range check; FitWedge receives it unchanged.
    const int order = a.Int("--order", 0);
    if (order < 0 || order > 4) throw UsageError("--order: the order must be 1 to 4");
    const bool clear_given = a.Has("--clear");
    const bool clear_measured = a.Has("--clear-columns") || a.Has("--clear-section");
    // Equal flags mean that neither source of the clear level was given or that both were; exactly
    // one is accepted.
    if (clear_given == clear_measured)
        throw UsageError(
            "curve: give the clear-plate level with --clear B, or where to measure it with "
            "--clear-columns A:B and/or --clear-section M");

    const std::unique_ptr<RowSource> picture = OpenRowSource(a.picture);
    // The defaults come first and the geometry options after them, so that an option replaces the
    // default and not the other way round.
    ProgramState s;
    ApplyStartupDefaults(s);
    ApplySubmitDefaults(s, picture->Width());
    s.level = a.Int("--level", s.level);
    s.section_width = a.Int("--width", s.section_width);
    s.section_gap = a.Int("--gap", s.section_gap);
    s.initial_gap = a.Int("--initial-gap", s.initial_gap);
    if (s.section_width < 2)
        throw UsageError("--width: a wedge section needs at least 2 rows (it is " +
                         FormatInt(s.section_width) + ")");
    // Captures s by reference and reads the geometry at each call, so the options above must
    // already be applied. The wedge and the clear section share this geometry and differ only in
    // their number.
    auto rows_of = [&](std::int32_t n) {
        return SectionRowRange(s.level, s.section_width, s.section_gap, s.initial_gap, n);
    };
    const std::pair<std::int32_t, std::int32_t> columns =
        a.Has("--columns") ? a.Range("--columns")
                           : std::pair<std::int32_t, std::int32_t>{s.left_border, s.right_border};

    const SectionRows rows = rows_of(section);
    WedgeFit fit;
    fit.picture = a.picture;
    fit.steps = steps;
    fit.section = section;
    fit.rows = rows;
    fit.first_column = columns.first;
    fit.last_column = columns.second;
    fit.clear_given = clear_given;
    if (clear_given) {
        fit.clear_level = a.Real("--clear");
    } else {
        // Whichever of the two clear options is missing falls back to the wedge's own value. With
        // --section 2, --clear-columns 10:40 alone measures those columns in section 2, while
        // --clear-section 5 alone measures the wedge's columns in the rows of section 5.
        fit.clear_section = a.Int("--clear-section", section);
        fit.clear_rows = rows_of(fit.clear_section);
        const auto clear_columns = a.Has("--clear-columns") ? a.Range("--clear-columns") : columns;
        fit.clear_first_column = clear_columns.first;
        fit.clear_last_column = clear_columns.second;
    }
    fit.order = order;
    CharacteristicCurve curve = FitWedge(*picture, fit);
    // Saving precedes printing, so if the write throws, no fit and no "wrote" line appear on the
    // output.
    curve.Save(output);
    PrintFit(curve, out);
    out << "wrote " << output << " (SHA-256 " << curve.Identity() << ")\n";
    return 0;
}

}  // namespace

int RunCurveCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Help is looked for among all words before parsing, so it also works beside an incomplete or
    // wrong command line.
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h") {
            out << kUsage;
            return 0;
        }
    // RunCli calls this function outside its own try block, so an exception not caught here would
    // escape from RunCli as well.
    try {
        return Run(Parse(args), out);
    } catch (const std::exception& e) {
        err << "densoscan-cli: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace densoscan
