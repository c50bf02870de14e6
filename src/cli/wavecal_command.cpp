/*
 * Turns a typed command line into a wavelength solution for one arc section of a scan. Parse sorts
 * the arguments by option name without reading their numbers; Run converts them, checks the first
 * guess, reads the line list, and only then opens the picture. The section is measured, lines are
 * found in its profile, matched to the list around the guess and fitted, and the result is printed
 * and, if asked, written. A mistake at any stage travels as an exception to RunWavecalCommand,
 * which makes it one line on the error stream and status 1.
 */
#include "cli/wavecal_command.h"

#include <charconv>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/calibration/arc_lines.h"
#include "core/calibration/arc_profile.h"
#include "core/calibration/line_list.h"
#include "core/calibration/wavelength_solution.h"
#include "core/output/provenance.h"
#include "core/photometry/curves.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/state/program_state.h"

namespace densoscan {
namespace {

// The defaults quoted here are plain text. The tolerance of 5 is repeated in Run, while those for
// order, model, clip and threshold come from the settings structs, so a change there has to be
// copied here by hand.
constexpr const char* kHelp = R"(Usage: densoscan-cli wavecal ARC.bmp --section N --lines LIST
         (--dispersion D --reference-wavelength L@C
          | --reference-wavelength L1@C1 --reference-wavelength L2@C2)
         [OPTIONS] [--output PLATE.wcal]

Fits a wavelength solution to the emission lines of a comparison (arc) section
of a straightened scan, measured with the same rows, borders and characteristic
curves as a star's section, and prints each identified line with its residual.
The solution gives the air wavelength in Å of every column; --output writes it
as a .wcal file.

The first guess:
  --dispersion D               dispersion in mÅ per mm of plate (negative when
                               wavelengths fall from left to right), with
  --reference-wavelength L@C   the wavelength L Å at column C; or two of these
                               (two identified lines) without --dispersion.
Options:
  --lines FILE        line list: air wavelength in Å, optional strength and
                      label per line
  --order N           polynomial order 1 to 5 (3)
  --model M           legendre (default), poly, or hartmann (prism plates)
  --clip K            reject lines beyond K standard deviations (3; 0: no
                      clipping)
  --tolerance COLS    match a line to the list within this many columns of the
                      guess (5)
  --threshold K       find lines standing K local noise units above the
                      background (5)
  --level ROW  --width ROWS  --gap ROWS  --initial-gap ROWS  --left COL
  --right COL  --dpi DPI  --koef K  --no-char1  --no-char2
                      the section's geometry and conversions, as for measure
  --output FILE       write the solution (.wcal)
)";

// Thrown for a mistake in the typed command. It is no ConversionError, so the handlers in Real and
// Int let it through unchanged when One raises it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Gives the measuring code the dialogs it expects while running in a console: messages become
// lines on the error stream, and each request for a file or folder is answered as if the user had
// cancelled.
class ConsoleDialogs : public Dialogs {
public:
    explicit ConsoleDialogs(std::ostream& err) : err_(err) {}
    void Message(const std::string& text, const std::string&, MessageIcon) override {
        err_ << text << '\n';
    }
    std::optional<std::string> OpenFile(const std::string&) override { return std::nullopt; }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> PickFolder() override { return std::nullopt; }

private:
    // Held by reference, so the stream has to outlive this object.
    std::ostream& err_;
};

// Parse refuses an option found in neither set, so a new option needs an entry here as well as the
// code in Run that reads it. The set decides whether the next argument is consumed as its value.
const std::set<std::string> kFlags = {"--no-char1", "--no-char2"};
const std::set<std::string> kValues = {
    "--section",     "--lines", "--dispersion", "--reference-wavelength",
    "--order",       "--model", "--clip",       "--tolerance",
    "--threshold",   "--level", "--width",      "--gap",
    "--initial-gap", "--left",  "--right",      "--dpi",
    "--koef",        "--output"};

struct Arguments {
    std::string file;
    // Values in the order typed, one entry per occurrence. Parse creates a key only while adding a
    // value to it, so a key that is present has at least one, which One relies on for front().
    std::map<std::string, std::vector<std::string>> values;
    std::set<std::string> flags;

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    // For options that may occur once: absence and repetition are both errors. The reference
    // points into `values` and lasts as long as this object.
    const std::string& One(const std::string& name) const {
        const auto it = values.find(name);
        if (it == values.end()) throw UsageError("wavecal: " + name + " is required");
        if (it->second.size() > 1) throw UsageError("wavecal: " + name + " is given twice");
        return it->second.front();
    }
    // An absent option gives the fallback. A failed conversion is rethrown with the option's name
    // in front, since the number parser is given only the text.
    double Real(const std::string& name, double fallback) const {
        if (!Has(name)) return fallback;
        try {
            return ParseReal(One(name));
        } catch (const ConversionError& e) {
            throw UsageError(name + ": " + e.what());
        }
    }
    std::int32_t Int(const std::string& name, std::int32_t fallback) const {
        if (!Has(name)) return fallback;
        try {
            return ParseInt(One(name));
        } catch (const ConversionError& e) {
            throw UsageError(name + ": " + e.what());
        }
    }
};

// Splits the arguments into one picture name, flags and valued options. Options and picture may
// come in any order.
Arguments Parse(const std::vector<std::string>& args) {
    Arguments a;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Only a double dash marks an option. A negative value such as the -120 in "--dispersion
        // -120" never reaches this test, because the option before it has already consumed it.
        if (arg.rfind("--", 0) != 0) {
            positional.push_back(arg);
            continue;
        }
        std::optional<std::string> inline_value;
        // Cut at the first '=', so "--output=a=b.wcal" gives the value "a=b.wcal". The name is
        // shortened as well, so that the lookups below match both spellings.
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        if (kFlags.count(arg)) {
            if (inline_value) throw UsageError(arg + " takes no value");
            a.flags.insert(arg);
        } else if (kValues.count(arg)) {
            if (!inline_value && i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            // An inline value leaves the index alone; otherwise ++i takes the next argument and
            // keeps the loop from seeing it again.
            a.values[arg].push_back(inline_value ? *inline_value : args[++i]);
        } else {
            throw UsageError("wavecal does not take " + arg + " (see wavecal --help)");
        }
    }
    if (positional.empty()) throw UsageError("wavecal: no comparison picture given");
    if (positional.size() > 1) throw UsageError("wavecal: unexpected argument " + positional[1]);
    a.file = positional[0];
    return a;
}

// "6562.8@1234": a wavelength in Å at a column.
std::pair<double, double> WavelengthAtColumn(const std::string& text) {
    const auto at = text.find('@');
    try {
        if (at != std::string::npos)
            return {ParseReal(text.substr(0, at)), ParseReal(text.substr(at + 1))};
    } catch (const ConversionError&) {
    }
    // Reached both when there is no '@' and when either number fails to convert, so the two
    // mistakes share one message.
    throw UsageError("--reference-wavelength takes WAVELENGTH@COLUMN, such as 6562.8@1234 (not '" +
                     text + "')");
}

// The first guess as typed: the reference lines, checked before any file is read, and the
// dispersion (0 when two lines are given).
struct TypedGuess {
    std::vector<std::pair<double, double>> references;  // wavelength, column
    double dispersion = 0.0;

    // ParseGuess guarantees one reference with a dispersion or two without. The two-line form
    // takes each column before its wavelength, the reverse of how the pairs are stored.
    FirstGuess For(double dpi) const {
        if (references.size() == 1)
            return FirstGuess::FromDispersion(dispersion, dpi, references[0].first,
                                              references[0].second);
        return FirstGuess::FromTwoLines(references[0].second, references[0].first,
                                        references[1].second, references[1].first);
    }
};

// Accepts exactly two combinations: a dispersion with one reference line, or two reference lines
// alone. A dispersion with two lines is refused, as the pair already fixes the scale.
TypedGuess ParseGuess(const Arguments& a) {
    TypedGuess guess;
    if (a.Has("--reference-wavelength"))
        for (const std::string& text : a.values.at("--reference-wavelength"))
            guess.references.push_back(WavelengthAtColumn(text));
    if (a.Has("--dispersion")) {
        if (guess.references.size() != 1)
            throw UsageError("wavecal: --dispersion needs one --reference-wavelength L@C");
        guess.dispersion = a.Real("--dispersion", 0.0);
    } else if (guess.references.size() != 2) {
        throw UsageError(
            "wavecal: the first guess needs --dispersion with one "
            "--reference-wavelength, or two --reference-wavelength lines");
    }
    return guess;
}

// to_chars ignores the locale, so the decimal sign is a point everywhere: Fixed(6562.8, 4) gives
// "6562.8000".
std::string Fixed(double value, int decimals) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

// Aligns to the right. Longer text is kept whole and pushes the rest of its row along.
std::string Padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

void PrintTable(const WavelengthSolution& s, std::ostream& out) {
    // The heading is spaced by hand to the widths used in the loop (10, 10, 14, 14, 13, 15, 14),
    // so a changed width needs a changed heading. Both state words fill eight characters to keep
    // the labels in line.
    out << "    column     error    wavelength        fitted   residual/A  residual/km/s  "
           "residual/col  state     label\n";
    for (const FittedLine& f : s.Lines()) {
        const Identification& id = f.identification;
        out << Padded(Fixed(id.column, 3), 10) << Padded(Fixed(id.column_error, 4), 10)
            << Padded(Fixed(id.wavelength, 4), 14) << Padded(Fixed(f.fitted, 4), 14)
            << Padded(Fixed(f.residual, 5), 13) << Padded(Fixed(f.residual_kms, 3), 15)
            << Padded(Fixed(f.residual_columns, 4), 14) << "  "
            << (f.used ? "used    " : "REJECTED") << "  " << id.label << '\n';
    }
    out << "RMS " << FormatReal(s.RmsAngstrom()) << " A (" << FormatReal(s.RmsColumns())
        << " columns) from " << s.LinesUsed() << " lines used, " << s.LinesRejected()
        << " rejected\n";
    const std::vector<std::string> names = s.CoefficientNames();
    out << WavelengthModelName(s.Model());
    if (s.Model() != WavelengthModel::Hartmann) out << " order " << s.Order();
    out << " over columns " << FormatReal(s.FirstColumn()) << " to " << FormatReal(s.LastColumn())
        << ":";
    for (std::size_t k = 0; k < names.size(); ++k)
        out << ' ' << names[k] << '=' << FormatReal(s.Coefficients()[k]);
    out << '\n';
}

int Run(const Arguments& a, std::ostream& out, std::ostream& err) {
    // The fallback 0 never gets used: a missing option is refused on the next line.
    const std::int32_t section = a.Int("--section", 0);
    if (!a.Has("--section")) throw UsageError("wavecal: --section is required");
    WavelengthFitSettings fit;
    if (a.Has("--model")) {
        const auto model = ParseWavelengthModel(a.One("--model"));
        if (!model) throw UsageError("wavecal: --model takes legendre, poly or hartmann");
        fit.model = *model;
    }
    // The struct's own value serves as the fallback, so leaving the option out keeps the library's
    // default.
    fit.order = a.Int("--order", fit.order);
    fit.clip_sigma = a.Real("--clip", fit.clip_sigma);
    ArcLineSettings finder;
    finder.threshold = a.Real("--threshold", finder.threshold);
    const double tolerance = a.Real("--tolerance", 5.0);
    const TypedGuess typed = ParseGuess(a);
    // The list first: a wrong name is found before the picture is read.
    const LineList list = LineList::Read(a.One("--lines"));

    const std::unique_ptr<RowSource> picture = OpenRowSource(a.file);
    ProgramState s;
    ApplyStartupDefaults(s);
    // Needs the picture's width, hence the opened picture. The defaults go in before the typed
    // options below, which would otherwise be overwritten.
    ApplySubmitDefaults(s, picture->Width());
    s.section_index = section;
    s.level = a.Int("--level", s.level);
    s.section_width = a.Int("--width", s.section_width);
    s.section_gap = a.Int("--gap", s.section_gap);
    s.initial_gap = a.Int("--initial-gap", s.initial_gap);
    s.left_border = a.Int("--left", s.left_border);
    s.right_border = a.Int("--right", s.right_border);
    s.resolution_dpi = a.Real("--dpi", s.resolution_dpi);
    s.custom_koef = a.Real("--koef", s.custom_koef);
    // Has to follow --dpi: a dispersion per mm becomes one per column only through the resolution.
    // At 2540 dpi a column is 0.01 mm, so 5000 mÅ/mm is 0.05 Å per column.
    const FirstGuess guess = typed.For(s.resolution_dpi);
    ProfileFlags flags;
    flags.use_char_1 = !a.flags.count("--no-char1");
    flags.use_char_2 = !a.flags.count("--no-char2");

    ConsoleDialogs dialogs(err);
    const std::optional<ArcProfile> profile = MeasureArcProfile(s, *picture, flags, dialogs);
    // No profile means status 1 without a message from here; the measurement's own messages go
    // through `dialogs`.
    if (!profile) return 1;
    const std::vector<ArcLine> lines =
        FindArcLines(profile->values, profile->uncertainties, profile->first_column, finder);
    const double first = profile->first_column;
    // The last column is inclusive: 2000 values starting at column 100 end at 2099. These bounds
    // are passed to the fit as the range of the solution.
    const double last = first + static_cast<double>(profile->values.size()) - 1;
    const IdentificationList identified = IdentifyLines(lines, list, guess, fit, tolerance);
    WavelengthSolution solution = WavelengthSolution::Fit(identified, fit, first, last);

    solution.SetLineList(list.Name(), list.Sha256());
    const InputFileInfo arc = DescribeInputFile(a.file);
    // Records what the result depends on, using the values in force after defaults and options
    // were merged, not the text typed. The profile's own entries go between the picture's and
    // those of the line search and guess.
    std::vector<std::pair<std::string, std::string>> provenance = {
        {"picture", arc.name},
        {"picture_sha256", arc.sha256},
        {"dpi", FormatReal(s.resolution_dpi)}};
    provenance.insert(provenance.end(), profile->provenance.begin(), profile->provenance.end());
    provenance.insert(provenance.end(),
                      {{"line_threshold", FormatReal(finder.threshold)},
                       {"lines_found", FormatInt(static_cast<long long>(lines.size()))},
                       {"guess", FormatReal(guess.reference_wavelength) + " A at column " +
                                     FormatReal(guess.reference_column) + ", " +
                                     FormatReal(guess.angstrom_per_column) + " A per column"},
                       {"match_tolerance_columns", FormatReal(tolerance)}});
    solution.SetArcProvenance(std::move(provenance));

    // Nothing is printed to `out` before the fit has succeeded, so an earlier error leaves it
    // empty.
    out << "wavecal: " << lines.size() << " lines found, " << identified.Size() << " identified in "
        << list.Name() << '\n';
    PrintTable(solution, out);
    if (a.Has("--output")) {
        // Comes after the table, so the fit has been shown even if writing then fails.
        solution.Write(a.One("--output"));
        out << "written " << a.One("--output") << " (sha256 " << solution.Sha256() << ")\n";
    }
    return 0;
}

}  // namespace

int RunWavecalCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Help is looked for before anything is parsed, so it works beside incomplete or mistyped
    // options.
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h") {
            out << kHelp;
            return 0;
        }
    try {
        // Inside the try, so that an exception from the table's setup is reported like the others,
        // and ahead of Run, which measures with the characteristic curves.
        InitChar2Table();
        return Run(Parse(args), out, err);
    } catch (const std::exception& e) {
        err << "densoscan-cli: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace densoscan
