#include "cli/cli.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/wavecal_command.h"
#include "core/output/batch.h"
#include "core/output/profile_file.h"
#include "core/output/profile_formats.h"
#include "core/photometry/curves.h"
#include "core/photometry/histogram.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/trace.h"
#include "core/state/program_state.h"
#include "core/version.h"
#include "core/view/rotate.h"
#include "core/view/straighten_file.h"

namespace densoscan {
namespace {

constexpr const char* kHelp = R"(Usage: densoscan-cli COMMAND FILE [OPTIONS]

Measures straightened spectrum plate scans without a window. Profile files are byte-identical to
those the desktop program writes.

Commands:
  straighten IN.bmp --angle RAD [--no-flip] --output OUT.bmp
      Mirror (unless --no-flip) and rotate a scan as Submit does, and write it as a 24-bit bitmap.
  measure SCAN.bmp --section N --dispersion D --noise L [OPTIONS] [--output FILE.dat]
      Measure one section of a straightened scan. Prints the intensity report on stdout and writes
      the profile file; without --output the profile goes to stdout and the report to stderr.
      FILE.csv and FILE.fits are written in those formats, with uncertainties, quality flags and
      provenance; any other name gets the .dat text format.
  batch SCAN.bmp --from A --to B --folder DIR [--suffix n] [--format dat|csv|fits] ...
      Measure sections A to B into DIR/s<n><suffix>.dat (.csv, .fits with --format). A section that cannot be measured (rejected,
      no row inside the picture, nothing above 0 to normalise) is skipped; an existing file ends
      the batch ("File already exists") and is never replaced. A summary goes to stderr; the exit
      status is 1 when the batch stopped at an existing file or wrote no file.
  histogram IN.bmp
      Print "level count" for every brightness level 0 to 255 (20-pixel sampling grid).

Measuring options (defaults are those the window has after Submit):
  --level ROW         level row (100)            --width ROWS        section width (15)
  --gap ROWS          gap between sections (1)   --initial-gap ROWS  gap at the level row (3)
  --left COL          left border (1)            --right COL         right border (scan width - 2)
  --dpi DPI           scan resolution (4800)     --smoothing N       smoothing window (1)
  --noise-cut PCT     centre-of-gravity cut (10) --koef K            Char_2 coefficient (7.9)
  --gauss             Gaussian smoothing weights --cog               centre abscissae on the centre of gravity
  --no-char1 --no-char2 --no-noise --no-normalize --no-dispersion
                      switch single conversions off (as the developer tools do)

Other options:
  --help, -h          print this help and exit
  --version           print the program's name and version and exit

Options take their value as "--name value" or "--name=value". Numbers use "." as the decimal
separator. Set DENSOSCAN_TRACE to see diagnostic traces on stderr.
Exit status: 0 on success, 1 when the input is refused (the reason is printed on stderr).
)";

// A refusal of the command line itself; printed as one line, exit status 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Messages a measurement would show in a box go to stderr.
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
    std::ostream& err_;
};

const std::set<std::string> kFlagOptions = {"--no-flip",      "--gauss",        "--cog",
                                            "--no-char1",     "--no-char2",     "--no-noise",
                                            "--no-normalize", "--no-dispersion"};
const std::set<std::string> kValueOptions = {
    "--angle",  "--output", "--section",   "--dispersion", "--noise", "--from",        "--to",
    "--folder", "--suffix", "--level",     "--width",      "--gap",   "--initial-gap", "--left",
    "--right",  "--dpi",    "--smoothing", "--noise-cut",  "--koef",  "--format"};

struct Arguments {
    std::string command;
    std::string file;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    const std::string& Required(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end()) throw UsageError(command + ": " + name + " is required");
        return it->second;
    }
    double Real(const std::string& name, double fallback) const {
        return Has(name) ? ParseOption<double>(name) : fallback;
    }
    std::int32_t Int(const std::string& name, std::int32_t fallback) const {
        return Has(name) ? ParseOption<std::int32_t>(name) : fallback;
    }
    double RequiredReal(const std::string& name) const {
        Required(name);
        return ParseOption<double>(name);
    }
    std::int32_t RequiredInt(const std::string& name) const {
        Required(name);
        return ParseOption<std::int32_t>(name);
    }
    template <typename T>
    T ParseOption(const std::string& name) const {
        try {
            if constexpr (std::is_same_v<T, double>)
                return ParseReal(values.at(name));
            else
                return ParseInt(values.at(name));
        } catch (const ConversionError& e) {
            throw UsageError(name + ": " + e.what());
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
        if (kFlagOptions.count(arg)) {
            if (inline_value) throw UsageError(arg + " takes no value");
            a.flags.insert(arg);
        } else if (kValueOptions.count(arg)) {
            if (inline_value) {
                a.values[arg] = *inline_value;
            } else {
                if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
                a.values[arg] = args[++i];
            }
        } else {
            throw UsageError("unknown option " + arg + " (see --help)");
        }
    }
    if (positional.empty()) throw UsageError("no command given (see --help)");
    a.command = positional[0];
    if (positional.size() < 2) throw UsageError(a.command + ": no input file given");
    if (positional.size() > 2)
        throw UsageError(a.command + ": unexpected argument " + positional[2]);
    a.file = positional[1];
    return a;
}

void CheckAllowed(const Arguments& a, const std::set<std::string>& allowed) {
    for (const auto& [name, value] : a.values)
        if (!allowed.count(name)) throw UsageError(a.command + " does not take " + name);
    for (const auto& name : a.flags)
        if (!allowed.count(name)) throw UsageError(a.command + " does not take " + name);
}

const std::set<std::string> kMeasuringOptions = {
    "--dispersion",  "--noise",    "--level",        "--width",        "--gap",
    "--initial-gap", "--left",     "--right",        "--dpi",          "--smoothing",
    "--noise-cut",   "--koef",     "--gauss",        "--cog",          "--no-char1",
    "--no-char2",    "--no-noise", "--no-normalize", "--no-dispersion"};

std::set<std::string> With(std::set<std::string> base, std::initializer_list<const char*> more) {
    for (const char* m : more) base.insert(m);
    return base;
}

// The program state as the window has it after Submit, with the options applied.
ProgramState MeasuringState(const Arguments& a, int scan_width) {
    ProgramState s;
    ApplyStartupDefaults(s);
    ApplySubmitDefaults(s, scan_width);
    if (!a.Has("--dispersion") || !a.Has("--noise"))
        throw UsageError("Please Set Dispersion and Noise level (--dispersion and --noise)");
    s.level = a.Int("--level", s.level);
    s.section_width = a.Int("--width", s.section_width);
    s.section_gap = a.Int("--gap", s.section_gap);
    s.initial_gap = a.Int("--initial-gap", s.initial_gap);
    s.left_border = a.Int("--left", s.left_border);
    s.right_border = a.Int("--right", s.right_border);
    s.resolution_dpi = a.Real("--dpi", s.resolution_dpi);
    s.dispersion = a.Real("--dispersion", s.dispersion);
    s.noise_level = a.Real("--noise", s.noise_level);
    s.smoothing = a.Int("--smoothing", s.smoothing);
    s.noise_cut_percent = a.Real("--noise-cut", s.noise_cut_percent);
    s.custom_koef = a.Real("--koef", s.custom_koef);
    return s;
}

ProfileFlags MeasuringFlags(const Arguments& a) {
    ProfileFlags f;
    f.use_char_rt = false;
    f.use_char_1 = !a.flags.count("--no-char1");
    f.use_char_2 = !a.flags.count("--no-char2");
    f.normalize = !a.flags.count("--no-normalize");
    f.retract_noise = !a.flags.count("--no-noise");
    f.use_dispersion = !a.flags.count("--no-dispersion");
    f.use_cog = a.flags.count("--cog") != 0;
    f.gauss = a.flags.count("--gauss") != 0;
    return f;
}

int Straighten(const Arguments& a, std::ostream&) {
    CheckAllowed(a, {"--angle", "--no-flip", "--output"});
    const double angle = a.RequiredReal("--angle");
    const std::string& out = a.Required("--output");
    StraightenFile(a.file, out, !a.flags.count("--no-flip"), angle);
    return 0;
}

int Measure(const Arguments& a, std::ostream& out, std::ostream& err) {
    CheckAllowed(a, With(kMeasuringOptions, {"--section", "--output"}));
    // One opening serves the scan's width and the measurement: a picture that is not an
    // uncompressed bitmap is decoded whole, and only once.
    const std::unique_ptr<RowSource> scan = OpenRowSource(a.file);
    ProgramState s = MeasuringState(a, scan->Width());
    s.section_index = a.RequiredInt("--section");
    ConsoleDialogs dialogs(err);
    if (!ComputeProfile(s, *scan, MeasuringFlags(a), dialogs)) return 1;
    if (a.Has("--output")) {
        const std::string& path = a.values.at("--output");
        const ProfileFormat format = FormatForPath(path);
        WriteProfileAs(format, path, s,
                       format == ProfileFormat::Dat ? InputFileInfo{} : DescribeInputFile(a.file));
        out << s.intensity_report << '\n';
    } else {
        out << ProfileFileContent(s);
        err << s.intensity_report << '\n';
    }
    return 0;
}

// Lists each file written on stdout with its intensity report.
class ConsoleBatchObserver : public BatchObserver {
public:
    explicit ConsoleBatchObserver(std::ostream& out) : out_(out) {}
    void SectionWritten(std::int64_t, const std::string& file, const ProgramState& state) override {
        out_ << file << ' ' << state.intensity_report << '\n';
    }

private:
    std::ostream& out_;
};

int Batch(const Arguments& a, std::ostream& out, std::ostream& err) {
    CheckAllowed(a,
                 With(kMeasuringOptions, {"--from", "--to", "--folder", "--suffix", "--format"}));
    BatchRequest request;
    request.from = a.RequiredInt("--from");
    request.to = a.RequiredInt("--to");
    request.folder = a.Required("--folder");
    request.suffix = a.Has("--suffix") ? a.values.at("--suffix") : "n";
    if (a.Has("--format")) {
        const auto format = ParseFormatName(a.values.at("--format"));
        if (!format) throw UsageError("batch: --format takes dat, csv or fits");
        request.format = *format;
    }
    if (request.from > request.to)
        throw UsageError("batch: --from " + FormatInt(request.from) + " comes after --to " +
                         FormatInt(request.to));
    if (!std::filesystem::is_directory(request.folder))
        throw UsageError("batch: no such folder: " + request.folder);
    const std::unique_ptr<RowSource> picture = OpenRowSource(a.file);
    ProgramState s = MeasuringState(a, picture->Width());
    // The digest of the picture is made beside the measuring, which does not need it.
    if (request.format != ProfileFormat::Dat)
        request.pending_input =
            std::async(std::launch::async, DescribeInputFile, std::string(a.file)).share();
    ConsoleDialogs dialogs(err);
    ConsoleBatchObserver observer(out);
    const BatchResult result = RunBatch(s, *picture, MeasuringFlags(a), request, dialogs, observer);
    err << "batch: " << result.Summary() << '\n';
    // A batch that stopped at an existing file, or wrote nothing at all, has failed.
    const bool wrote_any =
        result.written + static_cast<std::int64_t>(result.without_points.size()) > 0;
    return result.existing_file.empty() && wrote_any ? 0 : 1;
}

int Histogram(const Arguments& a, std::ostream& out) {
    CheckAllowed(a, {});
    ProgramState s;
    CountHistogram(LoadBitmap(a.file), s.histogram);
    for (int level = 0; level <= 255; ++level) out << level << ' ' << s.histogram[level] << '\n';
    return 0;
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!args.empty() && args[0] == "wavecal")
        return RunWavecalCommand({args.begin() + 1, args.end()}, out, err);
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            out << kHelp;
            return 0;
        }
        if (arg == "--version") {
            out << "densoscan-cli " << kVersion << '\n';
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
        if (a.command == "straighten")
            status = Straighten(a, out);
        else if (a.command == "measure")
            status = Measure(a, out, err);
        else if (a.command == "batch")
            status = Batch(a, out, err);
        else if (a.command == "histogram")
            status = Histogram(a, out);
        else
            throw UsageError("unknown command " + a.command + " (see --help)");
    } catch (const std::exception& e) {
        err << "densoscan-cli: " << e.what() << '\n';
        status = 1;
    }
    if (std::getenv("DENSOSCAN_TRACE")) SetTraceSink(previous);
    return status;
}

}  // namespace densoscan
