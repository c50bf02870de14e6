#include "cli/cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cli/curve_command.h"
#include "cli/wavecal_command.h"
#include "core/calibration/plate_calibration.h"
#include "core/calibration/wavelength_solution.h"
#include "core/output/batch.h"
#include "core/output/plate_metadata.h"
#include "core/output/profile_file.h"
#include "core/output/profile_formats.h"
#include "core/photometry/curves.h"
#include "core/photometry/histogram.h"
#include "core/photometry/measuring_settings.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "core/platform/trace.h"
#include "core/state/program_state.h"
#include "core/version.h"
#include "core/view/straighten_deep.h"
#include "core/view/straighten_file.h"
#include "core/view/straighten_record.h"
#include "core/view/straightened_rows.h"

namespace densoscan {
namespace {

constexpr std::string_view kProgram = "densoscan-cli";

// A refusal of the command line itself (GNU: exit status 2); printed as one line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One option of a command that is not a measuring setting.
struct CommandOption {
    std::string_view option;
    std::string_view metavar;  // empty for an option without a value
    std::string_view help;
    bool repeatable = false;  // may be given more than once; every value is kept, in order
};

struct Arguments;
using CommandRun = int (*)(const Arguments&, std::ostream& out, std::ostream& err);

// A command: its synopsis and description for the help texts, its own options and whether it
// takes the measuring settings of the table.
struct Command {
    std::string_view name;
    std::string_view synopsis;     // after the command's name
    std::string_view description;  // lines of at most 74 characters
    std::vector<CommandOption> options;
    bool measuring = false;
    CommandRun run = nullptr;
};

const std::vector<Command>& Commands();

constexpr std::string_view kOtherOptions =
    "  --help, -h          print this help and exit\n"
    "  --version           print the program's name and version and exit\n";

constexpr std::string_view kNotes =
    "Options take their value as \"--name value\" or \"--name=value\". Numbers use \".\"\n"
    "as the decimal separator. Set DENSOSCAN_TRACE for diagnostic traces on stderr.\n"
    "Exit status: 0 on success, 1 when the input is refused or a command fails (the\n"
    "reason is printed on stderr), 2 when the command line is wrong.\n";

// "  --name METAVAR" padded to the help column, then the text.
std::string OptionLine(std::string_view option, std::string_view metavar, const std::string& text) {
    std::string line = "  " + std::string(option);
    if (!metavar.empty()) line += " " + std::string(metavar);
    line.resize(std::max<std::size_t>(line.size() + 1, 22), ' ');
    return line + text + "\n";
}

// The measuring settings and switches of the table, one line each.
std::string MeasuringHelp(bool with_section) {
    std::string text;
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        if (d.option.empty()) continue;
        if (d.integer == &MeasuringSettings::section_index && !with_section) continue;
        std::string what(d.help);
        if (!d.range.empty()) what += ", " + std::string(d.range);
        if (d.type != SettingDeclaration::Type::Switch) {
            // "(15 pix)", "(mA/mm, required)", "(scan width - 2)".
            std::string details = SettingDefaultText(d);
            const std::string unit(d.unit);
            if (!unit.empty() && d.required) details = unit + ", " + details;
            if (!unit.empty() && d.default_text.empty()) details += " " + unit;
            what += " (" + details + ")";
        }
        text += OptionLine(d.option, d.metavar, what);
    }
    return text;
}

std::string GlobalHelp() {
    std::string text = "Usage: " + std::string(kProgram) + " COMMAND FILE [OPTIONS]\n" + "       " +
                       std::string(kProgram) + " COMMAND --help\n\n" +
                       "Measures straightened spectrum plate scans without a window. Profile "
                       "files are\nbyte-identical to those the desktop program writes.\n\n" +
                       "Commands:\n";
    for (const Command& c : Commands()) {
        text += "  " + std::string(c.name) + " " + std::string(c.synopsis) + "\n";
        std::string_view rest = c.description;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            text += "      " + std::string(rest.substr(0, end)) + "\n";
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }
    // The calibrations, whose options "COMMAND --help" lists.
    text +=
        "  curve WEDGE --section N --steps FILE --output PLATE.curve [OPTIONS]\n"
        "      Fit the plate's characteristic curve to a scanned step wedge, print the\n"
        "      fit and its residuals and write the curve file (see curve --help).\n"
        "  wavecal ARC --section N --lines FILE --reference-wavelength L@C [OPTIONS]\n"
        "      Fit a wavelength solution to the lines of a comparison section and print\n"
        "      each line's residual; --output writes it (see wavecal --help).\n";
    text +=
        "\nMeasuring options of measure and batch (defaults are those the window has after\n"
        "Submit):\n" +
        MeasuringHelp(true) + "\nOther options:\n" + std::string(kOtherOptions) + "\n" +
        std::string(kNotes);
    return text;
}

std::string CommandHelp(const Command& c) {
    std::string text = "Usage: " + std::string(kProgram) + " " + std::string(c.name) + " " +
                       std::string(c.synopsis) + "\n\n" + std::string(c.description) + "\n";
    if (!c.options.empty()) {
        text += "\nOptions:\n";
        for (const CommandOption& o : c.options)
            text += OptionLine(o.option, o.metavar, std::string(o.help));
    }
    if (c.measuring)
        text += "\nMeasuring options (defaults are those the window has after Submit):\n" +
                MeasuringHelp(c.name == "measure");
    text += "\nOther options:\n" + std::string(kOtherOptions) + "\n" + std::string(kNotes);
    return text;
}

const Command* FindCommand(std::string_view name) {
    for (const Command& c : Commands())
        if (c.name == name) return &c;
    return nullptr;
}

// Whether a command takes the option, whether it takes a value and may be repeated.
struct OptionUse {
    bool known = false;
    bool takes_value = false;
    bool repeatable = false;
};

OptionUse UseOf(const Command& c, std::string_view option) {
    for (const CommandOption& o : c.options)
        if (o.option == option) return {true, !o.metavar.empty(), o.repeatable};
    if (const SettingDeclaration* d = SettingWithOption(option); d && c.measuring) {
        if (d->integer == &MeasuringSettings::section_index && c.name != "measure") return {};
        return {true, d->type != SettingDeclaration::Type::Switch};
    }
    return {};
}

// Any command's use of the option: what the parser needs before it knows the command.
OptionUse AnyUseOf(std::string_view option) {
    for (const Command& c : Commands())
        if (const OptionUse use = UseOf(c, option); use.known) return use;
    return {};
}

struct Arguments {
    const Command* command = nullptr;
    std::string file;
    std::map<std::string, std::string> values;                 // the last value of each option
    std::map<std::string, std::vector<std::string>> repeated;  // every value, in order
    std::set<std::string> flags;

    bool Has(std::string_view name) const {
        return values.count(std::string(name)) != 0 || flags.count(std::string(name)) != 0;
    }
    const std::string& Required(std::string_view name) const {
        auto it = values.find(std::string(name));
        if (it == values.end())
            throw UsageError(std::string(command->name) + ": " + std::string(name) +
                             " is required");
        return it->second;
    }
    template <typename T>
    T Parse(std::string_view name) const {
        const std::string& text = Required(name);
        try {
            if constexpr (std::is_same_v<T, double>)
                return ParseReal(text);
            else
                return ParseInt(text);
        } catch (const ConversionError& e) {
            throw UsageError(std::string(name) + ": " + e.what());
        }
    }
};

Arguments Parse(const std::vector<std::string>& args) {
    Arguments a;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            positional.push_back(arg);
            continue;
        }
        std::optional<std::string> inline_value;
        if (auto eq = arg.find('='); eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const OptionUse use = AnyUseOf(arg);
        if (!use.known) throw UsageError("unknown option " + arg + " (see --help)");
        if (!use.takes_value) {
            if (inline_value) throw UsageError(arg + " takes no value");
            a.flags.insert(arg);
        } else {
            if (!inline_value && i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            a.values[arg] = inline_value ? *inline_value : args[++i];
            if (use.repeatable) a.repeated[arg].push_back(a.values[arg]);
        }
    }
    if (positional.empty()) throw UsageError("no command given (see --help)");
    a.command = FindCommand(positional[0]);
    if (a.command == nullptr)
        throw UsageError("unknown command " + positional[0] + " (see --help)");
    const std::string name(a.command->name);
    if (positional.size() < 2) throw UsageError(name + ": no input file given");
    if (positional.size() > 2) throw UsageError(name + ": unexpected argument " + positional[2]);
    a.file = positional[1];
    for (const auto& [option, value] : a.values)
        if (!UseOf(*a.command, option).known) throw UsageError(name + " does not take " + option);
    for (const auto& option : a.flags)
        if (!UseOf(*a.command, option).known) throw UsageError(name + " does not take " + option);
    return a;
}

// Messages a measurement would show in a box go to stderr. The window shows a caption above a
// text that may begin with it ("File already exists" and the file's name); on a console the
// caption is joined to the rest by ": " and the line names the program.
class ConsoleDialogs : public Dialogs {
public:
    explicit ConsoleDialogs(std::ostream& err) : err_(err) {}
    void Message(const std::string& text, const std::string& caption, MessageIcon) override {
        if (!caption.empty() && text.size() > caption.size() && text.rfind(caption, 0) == 0 &&
            text[caption.size()] != ':')
            err_ << kProgram << ": " << caption << ": " << text.substr(caption.size()) << '\n';
        else
            err_ << text << '\n';
    }
    std::optional<std::string> OpenFile(const std::string&) override { return std::nullopt; }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> PickFolder() override { return std::nullopt; }

private:
    std::ostream& err_;
};

// The measuring options given on the command line, read onto settings and flags. Throws
// UsageError for a missing required setting or a value that is not a number.
void ApplyMeasuringOptions(const Arguments& a, MeasuringSettings& settings, ProfileFlags& flags) {
    std::string required;
    bool missing = false;
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        if (!d.required) continue;
        required += (required.empty() ? "" : " and ") + std::string(d.option);
        missing = missing || !a.Has(d.option);
    }
    if (missing) throw UsageError("Please Set Dispersion and Noise level (" + required + ")");
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        if (d.option.empty() || !a.Has(d.option)) continue;
        switch (d.type) {
            case SettingDeclaration::Type::Integer:
                settings.*d.integer = a.Parse<std::int32_t>(d.option);
                break;
            case SettingDeclaration::Type::Real:
                settings.*d.real = a.Parse<double>(d.option);
                break;
            case SettingDeclaration::Type::Switch:
                flags.*d.flag = d.option_sets;
                break;
            case SettingDeclaration::Type::Word:
                settings.*d.word = a.Required(d.option);
                try {
                    if (d.check_word) d.check_word(settings.*d.word);
                } catch (const ConversionError& e) {
                    throw UsageError(std::string(d.option) + ": " + e.what());
                }
                if ((settings.*d.word).empty())
                    throw UsageError(std::string(d.option) + " needs a value");
                break;
        }
    }
}

// The measuring settings of submitted (a state after the startup defaults and Submit on the
// scan, as the window has them), with the options applied.
MeasuringSettings SettingsFor(const Arguments& a, const ProgramState& submitted,
                              ProfileFlags& flags) {
    MeasuringSettings settings = MeasuringSettingsOf(submitted);
    ApplyMeasuringOptions(a, settings, flags);
    if (a.Has("--reference-wavelength"))
        settings.reference_wavelength = a.Parse<double>("--reference-wavelength");
    ReadPlateCalibration(settings);
    return settings;
}

// Refuses a wrong command line before any file is read.
void CheckMeasuringOptions(const Arguments& a) {
    MeasuringSettings settings;
    ProfileFlags flags;
    ApplyMeasuringOptions(a, settings, flags);
}

const ProfileWriter& NamedFormat(const Arguments& a) {
    const ProfileWriter* format = ProfileWriterNamed(a.Required("--format"));
    if (!format)
        throw UsageError(std::string(a.command->name) + ": --format takes " + ProfileWriterNames());
    return *format;
}

int Straighten(const Arguments& a, std::ostream&, std::ostream&) {
    const double angle = a.Parse<double>("--angle");
    const std::string& out = a.Required("--output");
    // A TIFF or FITS output keeps the scan's full depth.
    if (IsDeepPictureName(out))
        StraightenDeepFile(a.file, out, !a.Has("--no-flip"), angle);
    else
        StraightenFile(a.file, out, !a.Has("--no-flip"), angle);
    return 0;
}

// The picture a measurement reads: the file itself or, with --angle, the straightening of the
// raw scan, sampled row by row exactly as straighten would write it (raw names the scan).
struct Picture {
    std::unique_ptr<RowSource> rows;
    std::optional<StraightenOrigin> raw;
};

Picture OpenPicture(const Arguments& a) {
    if (!a.Has("--angle")) {
        if (a.Has("--no-flip"))
            throw UsageError(std::string(a.command->name) + ": --no-flip needs --angle");
        return {OpenRowSource(a.file), std::nullopt};
    }
    const double angle = a.Parse<double>("--angle");
    std::unique_ptr<StraightenedRowSource> rows =
        OpenStraightenedRowSource(a.file, angle, !a.Has("--no-flip"));
    const StraightenOrigin origin = rows->Origin();
    return {std::move(rows), origin};
}

// The wavelength solution of --wavelengths, read and checked against the points the settings
// give on a scan of this width, before anything is measured; null without the option.
std::shared_ptr<const WavelengthSolution> WavelengthsFor(const Arguments& a,
                                                         const MeasuringSettings& settings,
                                                         int scan_width) {
    if (!a.Has("--wavelengths")) return nullptr;
    const std::string& path = a.values.at("--wavelengths");
    if (settings.reference_wavelength != 0.0)
        throw UsageError(std::string(a.command->name) +
                         ": --wavelengths and --reference-wavelength exclude each other");
    auto solution = std::make_shared<const WavelengthSolution>(WavelengthSolution::Read(path));
    const ColumnRange columns = EffectiveColumns(settings, scan_width);
    const double half = (std::max<std::int32_t>(settings.smoothing, 1) - 1) / 2.0;
    if (columns.Count() > 2 * half)
        RequireSolutionCovers(*solution, path, columns.left + half, columns.right - half);
    return solution;
}

// The keywords of the scan's own header (a FITS scan's plate description) as plate keywords. A
// keyword the program writes itself, a structural one or one that is not a plain FITS keyword is
// left out: the scan describes the plate, not the profile.
std::vector<PlateKeyword> ScanKeywords(const RowSource& scan,
                                       const std::set<std::string>& reserved) {
    std::vector<PlateKeyword> out;
    for (const auto& [key, value] : scan.Keywords()) {
        if (reserved.count(key) || IsStructuralFitsKeyword(key)) continue;
        try {
            out.push_back(ParsePlateAssignment(key + "=" + value));
        } catch (const ConversionError&) {
            // Not a FITS keyword of 8 characters (a HIERARCH name): left out.
        }
    }
    return out;
}

// What the command line adds to the description of the picture: the wavelength solution and
// the plate's keywords (the scan's header first, then --meta-file, then every --meta in order, a
// later one replacing an earlier one), checked before anything is measured.
InputFileInfo PublishingAdditions(const Arguments& a, const MeasuringSettings& settings,
                                  const RowSource& scan) {
    InputFileInfo additions;
    additions.wavelengths = WavelengthsFor(a, settings, scan.Width());
    if (additions.wavelengths) additions.wavelengths_path = a.values.at("--wavelengths");
    const std::set<std::string> reserved = ReservedFitsKeywords(additions);
    std::vector<PlateKeyword> entries = ScanKeywords(scan, reserved);
    if (a.Has("--meta-file")) {
        const std::vector<PlateKeyword> file = ReadPlateMetadataFile(a.values.at("--meta-file"));
        entries.insert(entries.end(), file.begin(), file.end());
    }
    if (const auto meta = a.repeated.find("--meta"); meta != a.repeated.end())
        for (const std::string& text : meta->second) entries.push_back(ParsePlateAssignment(text));
    additions.plate = MergePlateMetadata(entries, reserved);
    return additions;
}

// The picture as the provenance of CSV and FITS names it, with the command line's additions.
// A raw scan is digested and named as what the sections were straightened from; a straightened
// picture whose record still matches it takes the digest and the origin from the record; any
// other file is digested.
InputFileInfo DescribeForPublishing(const std::string& file, std::optional<StraightenOrigin> raw,
                                    const InputFileInfo& additions) {
    InputFileInfo input = DescribeInputFile(file);
    if (raw) {
        raw->scan_sha256 = input.sha256;
        input.straightened_from = raw;
    }
    input.wavelengths = additions.wavelengths;
    input.wavelengths_path = additions.wavelengths_path;
    input.plate = additions.plate;
    return input;
}

int Measure(const Arguments& a, std::ostream& out, std::ostream& err) {
    CheckMeasuringOptions(a);
    const std::int32_t section = a.Parse<std::int32_t>("--section");
    // "-" (or no --output) is standard output, which takes the text formats.
    const bool to_stdout = !a.Has("--output") || a.values.at("--output") == "-";
    const ProfileWriter& format = a.Has("--format") ? NamedFormat(a)
                                  : to_stdout       ? *ProfileWriters().front()
                                                    : ProfileWriterForPath(a.values.at("--output"));
    if (to_stdout && !format.text)
        throw UsageError("measure: " + std::string(format.name) +
                         " is not written to standard output; name a file with --output");
    // One opening serves the scan's width and the measurement: a picture that is not an
    // uncompressed bitmap is decoded whole, and only once.
    const Picture picture = OpenPicture(a);
    RowSource* scan = picture.rows.get();
    ProfileFlags flags;
    ProgramState submitted;
    ApplyStartupDefaults(submitted);
    ApplySubmitDefaults(submitted, scan->Width());
    MeasuringSettings settings = SettingsFor(a, submitted, flags);
    settings.section_index = section;
    const InputFileInfo additions = PublishingAdditions(a, settings, *scan);
    AnnounceSectionRows(*scan, settings, section, section);
    Measurement m;
    try {
        m = MeasureSection(settings, *scan, flags);
    } catch (const InvalidSectionRange& e) {
        err << e.what() << '\n';
        return 1;
    }
    const InputFileInfo input = format.needs_input
                                    ? DescribeForPublishing(a.file, picture.raw, additions)
                                    : InputFileInfo{};
    if (to_stdout) {
        out << ProfileContent(format, m, input);
        err << m.report << '\n';
    } else {
        const std::string& path = a.values.at("--output");
        RequireOutputIsNotInput(path, {a.file, settings.curve_file});
        WriteProfileAs(format, path, m, input);
        out << m.report << '\n';
    }
    return 0;
}

// Lists each file written on stdout with its intensity report.
class ConsoleBatchObserver : public BatchObserver {
public:
    explicit ConsoleBatchObserver(std::ostream& out) : out_(out) {}
    void SectionWritten(std::int64_t, const std::string& file, const Measurement& m) override {
        out_ << file << ' ' << m.report << '\n';
    }

private:
    std::ostream& out_;
};

int Batch(const Arguments& a, std::ostream& out, std::ostream& err) {
    CheckMeasuringOptions(a);
    BatchRequest request;
    request.from = a.Parse<std::int32_t>("--from");
    request.to = a.Parse<std::int32_t>("--to");
    request.folder = a.Required("--folder");
    request.suffix = a.Has("--suffix") ? a.values.at("--suffix") : "n";
    if (a.Has("--format")) request.format = &NamedFormat(a);
    if (request.from > request.to)
        throw ComputationError("batch: --from " + FormatInt(request.from) + " comes after --to " +
                               FormatInt(request.to));
    struct stat info {};
    if (::stat(request.folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw FileError("batch: no such folder: " + request.folder);
    const Picture picture = OpenPicture(a);
    ProfileFlags flags;
    ProgramState s;
    ApplyStartupDefaults(s);
    ApplySubmitDefaults(s, picture.rows->Width());
    const MeasuringSettings settings = SettingsFor(a, s, flags);
    ApplyMeasuringSettings(s, settings);
    const InputFileInfo additions = PublishingAdditions(a, settings, *picture.rows);
    // The digest of the picture is made beside the measuring, which does not need it.
    if (request.format->needs_input)
        request.pending_input = std::async(std::launch::async, DescribeForPublishing,
                                           std::string(a.file), picture.raw, additions)
                                    .share();
    ConsoleDialogs dialogs(err);
    ConsoleBatchObserver observer(out);
    const BatchResult result = RunBatch(s, *picture.rows, flags, request, dialogs, observer);
    err << "batch: " << result.Summary() << '\n';
    // A batch that stopped at an existing file, or wrote nothing at all, has failed.
    const bool wrote_any =
        result.written + static_cast<std::int64_t>(result.without_points.size()) > 0;
    return result.existing_file.empty() && wrote_any ? 0 : 1;
}

int Histogram(const Arguments& a, std::ostream& out, std::ostream&) {
    std::array<std::int32_t, 257> histogram{};
    // Row by row at the picture's depth: a 16-bit scan is counted on the 0..255 scale.
    CountHistogram(*OpenRowSource(a.file), histogram);
    for (int level = 0; level <= 255; ++level) out << level << ' ' << histogram[level] << '\n';
    return 0;
}

// A command's own options followed by those measure and batch share: the published files'
// wavelengths and plate keywords, and the raw scan's straightening.
std::vector<CommandOption> WithSharedOptions(std::vector<CommandOption> own) {
    own.insert(
        own.end(),
        {{"--reference-wavelength", "A", "air wavelength at abscissa 0, Angstrom (CSV, FITS)"},
         {"--wavelengths", "FILE.wcal", "air wavelengths of a wavelength solution (CSV, FITS)"},
         {"--meta", "KEY=VALUE", "a plate keyword for CSV and FITS (repeatable)", true},
         {"--meta-file", "FILE", "plate keywords: KEY = VALUE lines or a FITS header"},
         {"--angle", "RAD", "SCAN is a raw scan: measure its straightening by RAD"},
         {"--no-flip", "", "with --angle: do not mirror the scan before rotating"}});
    return own;
}

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"straighten",
         "IN.bmp --angle RAD [--no-flip] --output OUT.bmp",
         "Mirror (unless --no-flip) and rotate a scan as Submit does, and write it\n"
         "as a 24-bit bitmap, or at 16 bits when OUT is named .tif or .fits.",
         {{"--angle", "RAD", "rotation angle in radians (required)"},
          {"--no-flip", "", "do not mirror the scan before rotating it"},
          {"--output", "OUT.bmp", "the straightened picture to write (required)"}},
         false,
         Straighten},
        {"measure",
         "SCAN.bmp --section N --dispersion D --noise L\n"
         "       [OPTIONS] [--output FILE|-] [--format F]",
         "Measure one section of a straightened scan. With --output FILE the profile\n"
         "is written to FILE (FILE.csv and FILE.fits in those formats, with\n"
         "uncertainties, quality flags and provenance; any other name gets the .dat\n"
         "text format) and the intensity report goes to stdout. Without --output,\n"
         "or with --output -, the profile goes to stdout (.dat, or CSV with\n"
         "--format csv) and the report to stderr. With --angle, SCAN is the raw\n"
         "scan: the section's rows are sampled from it as straighten would write\n"
         "them, with the same result as straighten followed by measure.",
         WithSharedOptions(
             {{"--output", "FILE|-", "the profile file to write; - for standard output"},
              {"--format", "F", "dat, csv or fits (default: by the name of --output)"}}),
         true, Measure},
        {"batch",
         "SCAN.bmp --from A --to B --folder DIR\n"
         "       [--suffix S] [--format F] --dispersion D --noise L [OPTIONS]",
         "Measure sections A to B into DIR/s<A><S>.dat (.csv, .fits with --format).\n"
         "A section that cannot be measured (rejected, no row inside the picture,\n"
         "nothing above 0 to normalise) is skipped; an existing file ends the batch\n"
         "(\"File already exists\") and is never replaced. A summary goes to stderr;\n"
         "the exit status is 1 when the batch stopped at an existing file or wrote\n"
         "no file. With --angle, SCAN is the raw scan, straightened on the fly\n"
         "row by row as in measure.",
         WithSharedOptions({{"--from", "A", "first section (required)"},
                            {"--to", "B", "last section (required)"},
                            {"--folder", "DIR", "an existing folder for the files (required)"},
                            {"--suffix", "S", "text after the section number (n)"},
                            {"--format", "F", "dat, csv or fits (dat)"}}),
         true, Batch},
        {"histogram",
         "IN.bmp",
         "Print \"level count\" for every brightness level 0 to 255 (20-pixel sampling\n"
         "grid).",
         {},
         false,
         Histogram},
    };
    return commands;
}

// The help asked for: the command's own when a command is named before or after it.
std::string HelpFor(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        if (const Command* c = FindCommand(arg)) return CommandHelp(*c);
    return GlobalHelp();
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!args.empty() && args[0] == "curve") return RunCurveCommand(args, out, err);
    if (!args.empty() && args[0] == "wavecal")
        return RunWavecalCommand({args.begin() + 1, args.end()}, out, err);
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            // curve and wavecal print their own help also when it is asked for first.
            for (const std::string& name : args) {
                if (FindCommand(name)) break;
                if (name == "curve" || name == "wavecal") return RunCli({name, arg}, out, err);
            }
            out << HelpFor(args);
            return 0;
        }
        if (arg == "--version") {
            out << kProgram << " " << kVersion << '\n';
            return 0;
        }
    }
    TraceSink previous;
    if (std::getenv("DENSOSCAN_TRACE"))
        previous = SetTraceSink([&err](const std::string& line) { err << line << '\n'; });
    int status = 1;
    try {
        InitChar2Table();
        const Arguments a = Parse(args);
        status = a.command->run(a, out, err);
    } catch (const UsageError& e) {
        err << kProgram << ": " << e.what() << '\n';
        status = 2;
    } catch (const std::exception& e) {
        err << kProgram << ": " << e.what() << '\n';
        status = 1;
    }
    if (std::getenv("DENSOSCAN_TRACE")) SetTraceSink(previous);
    return status;
}

}  // namespace densoscan
