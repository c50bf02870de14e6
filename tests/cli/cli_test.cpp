// The command line end to end: the real program run on the synthetic sample plate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/calibration/wavelength_solution.h"
#include "core/output/profile_file.h"
#include "core/photometry/curves.h"
#include "core/photometry/histogram.h"
#include "core/photometry/measuring_settings.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/state/program_state.h"
#include "core/view/rotate.h"
#include "sample_plate.h"

namespace fs = std::filesystem;

namespace densoscan {
namespace {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_cli_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        InitChar2Table();
    }
    void TearDown() override { fs::remove_all(dir_); }

    CliRun Cli(const std::string& args) {
        const fs::path err_file = dir_ / "stderr.txt";
        const std::string cmd =
            std::string("'") + DENSOSCAN_CLI_PATH + "' " + args + " 2>'" + err_file.string() + "'";
        CliRun r;
        FILE* pipe = ::popen(cmd.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::array<char, 65536> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
        const int raw = ::pclose(pipe);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.err = ReadFile(err_file);
        return r;
    }

    // The sample plate as scanned, and the same plate straightened by the command line.
    fs::path Straightened() {
        const fs::path scan = dir_ / "plate.bmp", straight = dir_ / "plate_rot.bmp";
        SaveBitmap24(scan.string(), samples::MakeScannedPlate(300, 900));
        const CliRun r = Cli("straighten '" + scan.string() + "' --angle -1.57 --output '" +
                             straight.string() + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        return straight;
    }

    fs::path dir_;
};

TEST_F(CliTest, HelpListsEveryCommand) {
    const CliRun r = Cli("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"straighten", "measure", "batch", "histogram", "--no-dispersion"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST_F(CliTest, RefusalsGiveOneLineAndTheStatusOfTheirKind) {
    const fs::path straight = Straightened();
    const fs::path text = dir_ / "notes.bmp";
    std::ofstream(text) << "not a picture\n";
    const fs::path truncated = dir_ / "truncated.bmp";
    {
        const std::string whole = ReadFile(straight);
        std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 2);
    }
    const std::string s = "'" + straight.string() + "'";
    // A wrong command line exits with 2, refused input with 1 (as GNU programs do).
    const struct {
        std::string args;
        std::string says;
        int status;
    } cases[] = {
        {"", "no command", 2},
        {"measure", "no input file", 2},
        {"frobnicate " + s, "unknown command", 2},
        {"measure " + s + " --section 3 --dispersion 810", "Dispersion and Noise", 2},
        {"measure " + s + " --section x --dispersion 810 --noise 200", "--section", 2},
        {"measure " + s + " --section 3 --dispersion 8,1 --noise 200", "--dispersion", 2},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --bogus", "unknown option", 2},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --folder x", "does not take",
         2},
        {"measure " + s + " --section 3 --dispersion 810 --noise 300", "255", 1},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --width 0", "width", 1},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --dpi 0", "resolution", 1},
        {"measure '" + (dir_ / "missing.bmp").string() +
             "' --section 3 --dispersion 810 --noise 200",
         "missing.bmp", 1},
        {"measure '" + text.string() + "' --section 3 --dispersion 810 --noise 200", "notes.bmp",
         1},
        {"histogram '" + truncated.string() + "'", "truncated.bmp", 1},
        {"straighten " + s + " --angle abc --output x.bmp", "--angle", 2},
        {"batch " + s + " --from 3 --to 4 --folder '" + (dir_ / "nowhere").string() +
             "' --dispersion 810 --noise 200",
         "nowhere", 1},
        {"batch " + s + " --from 3 --to 4 --folder . --dispersion 810 --noise 200 --format x",
         "--format takes dat, csv or fits", 2},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --format fits",
         "fits is not written to standard output", 2},
        // Wavelengths and plate keywords.
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --wavelengths x.wcal " +
             "--reference-wavelength 4861",
         "--wavelengths and --reference-wavelength exclude each other", 2},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --reference-wavelength -5",
         "-5 Angstrom is not a positive wavelength", 1},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --reference-wavelength 4861 " +
             "--no-dispersion",
         "A reference wavelength needs the abscissae from resolution and dispersion", 1},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --wavelengths '" +
             (dir_ / "missing.wcal").string() + "'",
         "missing.wcal", 1},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --meta PLATENUM", "PLATENUM",
         1},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --meta NAXIS1=3", "NAXIS1", 1},
        {"batch " + s + " --from 3 --to 4 --folder . --dispersion 810 --noise 200 --meta DIVISOR=2",
         "DIVISOR", 1},
        {"measure " + s + " --section 3 --dispersion 810 --noise 200 --meta-file '" +
             (dir_ / "missing.txt").string() + "'",
         "missing.txt", 1},
    };
    for (const auto& c : cases) {
        const CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\nstderr: " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("densoscan-cli: ", 0), 0u) << r.err;
    }
}

// Every command has its own help, asked for before or after its name; no help line is wider
// than a terminal of 80 columns.
TEST_F(CliTest, EveryCommandHasItsOwnHelpWithinEightyColumns) {
    std::vector<std::string> helps;
    for (const std::string args : {"--help", "-h"}) {
        const CliRun r = Cli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: densoscan-cli COMMAND FILE [OPTIONS]\n", 0), 0u) << r.out;
        helps.push_back(r.out);
    }
    for (const std::string command :
         {"straighten", "measure", "batch", "histogram", "curve", "wavecal"}) {
        const CliRun after = Cli(command + " --help");
        const CliRun before = Cli("--help " + command + " x.bmp --section 3");
        EXPECT_EQ(after.status, 0);
        EXPECT_EQ(after.err, "");
        EXPECT_EQ(after.out.rfind("Usage: densoscan-cli " + command + " ", 0), 0u) << after.out;
        EXPECT_EQ(before.out, after.out);
        EXPECT_NE(after.out, helps[0]);
        helps.push_back(after.out);
    }
    EXPECT_NE(helps[3].find("--output FILE|-"), std::string::npos) << helps[3];
    EXPECT_NE(helps[3].find("--section N"), std::string::npos);
    EXPECT_EQ(helps[4].find("--section"), std::string::npos) << "batch takes no --section";
    EXPECT_EQ(helps[2].find("--dispersion"), std::string::npos) << "straighten measures nothing";
    for (const std::string& help : helps) {
        std::istringstream lines(help);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
}

// "--output -" is standard output for the text formats, the report then going to stderr as
// without --output.
TEST_F(CliTest, OutputDashIsStandardOutput) {
    const fs::path straight = Straightened();
    const std::string measure =
        "measure '" + straight.string() + "' --section 2 --dispersion 810 --noise 200 ";
    const CliRun dat_file = Cli(measure + "--output '" + (dir_ / "s2.dat").string() + "'");
    const CliRun dat = Cli(measure + "--output -");
    ASSERT_EQ(dat.status, 0) << dat.err;
    EXPECT_EQ(dat.out, ReadFile(dir_ / "s2.dat"));
    EXPECT_EQ(dat.err, dat_file.out);
    EXPECT_FALSE(fs::exists("-"));

    const CliRun csv_file = Cli(measure + "--output '" + (dir_ / "s2.csv").string() + "'");
    const CliRun csv = Cli(measure + "--output - --format csv");
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, csv_file.out);
    // The same file but for the time of writing.
    const auto without_date = [](const std::string& text) {
        const auto at = text.find("# date_utc: ");
        return at == std::string::npos ? text
                                       : text.substr(0, at) + text.substr(text.find('\n', at));
    };
    EXPECT_EQ(without_date(csv.out), without_date(ReadFile(dir_ / "s2.csv")));
    EXPECT_EQ(csv.out.rfind("# program: densoscan\n", 0), 0u);

    const CliRun fits = Cli(measure + "--output - --format fits");
    EXPECT_EQ(fits.status, 2);
    EXPECT_EQ(fits.out, "");
}

// The manual page and the shell completion document every measuring setting of the table: its
// option with its value's name, and the default the help states.
TEST(CliDocumentation, ManPageAndCompletionCoverTheSettingsTable) {
    const std::string page = ReadFile(fs::path(DENSOSCAN_DATA_DIR) / "densoscan-cli.1");
    const std::string completion =
        ReadFile(fs::path(DENSOSCAN_DATA_DIR) / "densoscan-cli.bash-completion");
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(completion.empty());
    const auto roff = [](std::string_view text) {
        std::string r;
        for (char c : text) r += c == '-' ? std::string("\\-") : std::string(1, c);
        return r;
    };
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        if (d.option.empty()) continue;
        SCOPED_TRACE(std::string(d.option));
        const std::regex word("(^|[ \"=|(])" + std::string(d.option) + "($|[ \n|)\"])");
        EXPECT_TRUE(std::regex_search(completion, word));
        if (d.type == SettingDeclaration::Type::Switch) {
            EXPECT_NE(page.find(roff(d.option)), std::string::npos);
            continue;
        }
        const std::string entry = ".BI " + roff(d.option) + " \" " + std::string(d.metavar) + "\"";
        const auto at = page.find(entry);
        ASSERT_NE(at, std::string::npos) << entry;
        const std::string paragraph = page.substr(at, page.find(".TP", at) - at);
        if (d.required) {
            EXPECT_NE(paragraph.find("Required"), std::string::npos) << paragraph;
        } else if (d.default_text.empty()) {
            EXPECT_NE(paragraph.find("Default " + SettingDefaultText(d) + "."), std::string::npos)
                << paragraph;
        }
    }
}

TEST_F(CliTest, StraightenWritesTheRotatedCanvas) {
    const fs::path straight = Straightened();
    const cv::Mat scan = samples::MakeScannedPlate(300, 900);
    const RotatedCanvas canvas = RotatedCanvasFor(300, 900, StraightenDegrees(-1.57));
    const cv::Mat result = LoadBitmap(straight.string());
    EXPECT_EQ(result.cols, canvas.width);
    EXPECT_EQ(result.rows, canvas.height);
    EXPECT_EQ(result.cols, 900);
    // The same two engine calls the window's Submit makes give the same bytes.
    const fs::path expected = dir_ / "expected.bmp";
    SaveBitmap24(expected.string(), StraightenScan(scan, true, -1.57));
    EXPECT_EQ(ReadFile(straight), ReadFile(expected));
}

// The profile the engine computes for the given section with the window's standard commands.
std::string EngineProfile(const fs::path& scan, int section, std::string* report) {
    ProgramState s;
    ApplyStartupDefaults(s);
    ApplySubmitDefaults(s, OpenRowSource(scan.string())->Width());
    s.section_index = section;
    s.dispersion = 810;
    s.noise_level = 235;
    s.smoothing = 5;
    struct Quiet : Dialogs {
        void Message(const std::string&, const std::string&, MessageIcon) override {}
        std::optional<std::string> OpenFile(const std::string&) override { return {}; }
        std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
            return {};
        }
        std::optional<std::string> PickFolder() override { return {}; }
    } quiet;
    ProfileFlags flags;
    flags.use_cog = true;
    if (!ComputeProfile(s, scan.string(), flags, quiet)) return "rejected";
    if (report) *report = s.intensity_report;
    return ProfileFileContent(s.measurement);
}

TEST_F(CliTest, BatchWritesEverySectionOfThePlateAsTheEngineComputesIt) {
    const fs::path straight = Straightened();
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    // Sections -3 to 14 lie inside the 301-row straightened plate, 15 to 40 below it: those are
    // skipped, not measured as black. The noise level lies above the fog, so every section
    // keeps positive values.
    const CliRun r = Cli("batch '" + straight.string() + "' --from -3 --to 40 --folder '" +
                         out.string() + "' --dispersion 810 --noise 235 --smoothing 5 --cog");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "batch: 18 of 44 sections written; skipped 15..40 (no row inside the picture)\n");
    for (int n = 15; n <= 40; ++n)
        EXPECT_FALSE(fs::exists(out / std::string("s").append(std::to_string(n)).append("n.dat")))
            << n;
    for (int n = -3; n <= 14; ++n) {
        const fs::path file = out / (std::string("s").append(std::to_string(n)).append("n.dat"));
        ASSERT_TRUE(fs::exists(file)) << file;
        const std::string content = ReadFile(file);
        EXPECT_EQ(content, EngineProfile(straight, n, nullptr)) << "section " << n;
        EXPECT_EQ(content.size() % kProfileLineBytes, 0u);
        EXPECT_EQ(content.size() / kProfileLineBytes, 898u - 5 + 1) << "section " << n;
    }
}

TEST_F(CliTest, MeasureFindsTheStrongEmissionLineAtItsColumn) {
    const fs::path straight = Straightened();
    const fs::path file = dir_ / "s.dat";
    // Section 1 (rows 83-97) runs through the middle of the first spectrum.
    const CliRun r = Cli("measure '" + straight.string() +
                         "' --section 1 --dispersion 810 --noise 200 "
                         "--no-dispersion --output '" +
                         file.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Intensities:[", 0), 0u) << r.out;
    // Without --output the same lines go to stdout and the report to stderr.
    const CliRun piped = Cli("measure '" + straight.string() +
                             "' --section=1 --dispersion=810 "
                             "--noise=200 --no-dispersion");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, ReadFile(file));
    EXPECT_EQ(piped.err, r.out);

    // Dark on the plate is bright in the profile: the emission line at 52 % of the width is the
    // profile's maximum, and normalisation makes it exactly 1.
    std::istringstream lines(ReadFile(file));
    double x, y, best_x = -1, best_y = -1;
    while (lines >> x >> y)
        if (y > best_y) best_y = y, best_x = x;
    EXPECT_DOUBLE_EQ(best_y, 1.0);
    EXPECT_NEAR(best_x + 1, 0.52 * 900, 4);  // abscissa 0 is column left_border = 1
}

TEST_F(CliTest, BatchStopsAtAnExistingFileAndSkipsRejectedSections) {
    const fs::path straight = Straightened();
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    std::ofstream(out / "s5n.dat") << "keep me";
    const CliRun r = Cli("batch '" + straight.string() + "' --from 3 --to 26 --folder '" +
                         out.string() + "' --dispersion 810 --noise 200");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err.rfind("densoscan-cli: File already exists: " + (out / "s5n.dat").string() + "\n", 0),
        0u)
        << r.err;
    EXPECT_TRUE(fs::exists(out / "s3n.dat"));
    EXPECT_TRUE(fs::exists(out / "s4n.dat"));
    EXPECT_FALSE(fs::exists(out / "s6n.dat"));
    EXPECT_EQ(ReadFile(out / "s5n.dat"), "keep me");

    // A section taller than the picture at both ends is rejected with its message and skipped;
    // section 3 (rows 0 to 399, a pitch of 7 rows) is measured.
    const fs::path out2 = dir_ / "out2";
    fs::create_directories(out2);
    const CliRun tall =
        Cli("batch '" + straight.string() + "' --from 2 --to 3 --folder '" + out2.string() +
            "' --suffix v --level -10 --width 400 --gap -393 --dispersion 810 "
            "--noise 200");
    EXPECT_EQ(tall.status, 0) << tall.err;
    EXPECT_EQ(tall.err,
              "Invalid range: from -7 to 392\nbatch: 1 of 2 sections written; skipped 2 (invalid "
              "section)\n");
    EXPECT_FALSE(fs::exists(out2 / "s2v.dat"));
    EXPECT_TRUE(fs::exists(out2 / "s3v.dat"));
}

// What a script must not mistake for success: an empty or reversed range, a batch of sections
// that all lie outside the picture (however many), settings no section can get past.
TEST_F(CliTest, BatchRefusalsAreFailures) {
    const fs::path straight = Straightened();
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const std::string base = "batch '" + straight.string() + "' --folder '" + out.string() +
                             "' --dispersion 810 --noise 200 ";
    const struct {
        const char* options;
        const char* err;
    } cases[] = {
        {"--from 5 --to 2", "densoscan-cli: batch: --from 5 comes after --to 2\n"},
        {"--from 30 --to 2147483647",
         "batch: 0 of 2147483618 sections written; skipped 30..2147483647 (no row inside the "
         "picture)\n"},
        {"--from 3 --to 26 --left 2000 --right 3000",
         "densoscan-cli: No column lies between the left border 2000 and the right border 3000 "
         "(the picture is 900 columns wide)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const CliRun r = Cli(base + c.options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(fs::is_empty(out));
    }
}

// A failed write never costs the file that was there: straightening a copy of a scan onto the
// scan on a "full disk" (a file size limit) keeps the scan, and an output naming a device is
// refused without touching it.
TEST_F(CliTest, FailedWritesKeepWhatWasThere) {
    const fs::path scan = dir_ / "plate.bmp";
    SaveBitmap24(scan.string(), samples::MakeScannedPlate(300, 900));
    const std::string before = ReadFile(scan);
    // The input is a copy beside the test's folder: an output may not be its own input.
    const fs::path copy = dir_.string() + "_input.bmp";
    fs::copy_file(scan, copy, fs::copy_options::overwrite_existing);
    const fs::path err_file = dir_ / "stderr.txt";
    const std::string cmd = "ulimit -f 100; exec '" + std::string(DENSOSCAN_CLI_PATH) +
                            "' straighten '" + copy.string() + "' --angle -1.57 --output '" +
                            scan.string() + "' 2>'" + err_file.string() + "'";
    const int raw = std::system(cmd.c_str());
    fs::remove(copy);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_EQ(ReadFile(err_file),
              "densoscan-cli: Cannot write the file \"" + scan.string() + "\": File too large\n");
    EXPECT_EQ(ReadFile(scan), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

    const fs::path device = dir_ / "disk";
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "device node not tested (mknod needs root)";
    const CliRun r =
        Cli("straighten '" + scan.string() + "' --angle -1.57 --output '" + device.string() + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "densoscan-cli: Cannot write the file \"" + device.string() +
                         "\": it is a device, not a regular file\n");
    EXPECT_TRUE(fs::is_character_file(device));
}

TEST_F(CliTest, HistogramCountsTheSamplingGrid) {
    const fs::path scan = dir_ / "plate.bmp";
    SaveBitmap24(scan.string(), samples::MakeScannedPlate(300, 900));
    const CliRun r = Cli("histogram '" + scan.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    int level, count, expected_level = 0;
    long total = 0;
    while (lines >> level >> count) {
        EXPECT_EQ(level, expected_level++);
        total += count;
    }
    EXPECT_EQ(expected_level, 256);
    EXPECT_EQ(total, 15 * 45);  // columns 0, 20, ..., 280 and rows 0, 20, ..., 880
}

// Every file of the bitmap corpus through the command line: whatever the loader refuses, the
// program refuses with exit status 1 and exactly the loader's message as its one line on stderr
// (no library diagnostics before it); whatever the loader reads, the program reads silently.
TEST_F(CliTest, BitmapCorpusIsReadOrRefusedInOneLine) {
    const fs::path corpus = DENSOSCAN_BMPSUITE_DIR;
    ASSERT_TRUE(fs::is_directory(corpus)) << "the bitmap corpus is missing at " << corpus;
    int files = 0;
    for (const char* folder : {"g", "q", "b"})
        for (const auto& entry : fs::directory_iterator(corpus / folder)) {
            const std::string path = entry.path().string();
            SCOPED_TRACE(path);
            ++files;
            std::string refusal;
            std::array<std::int32_t, 257> histogram{};
            try {
                CountHistogram(LoadBitmap(path), histogram);
            } catch (const FileError& e) {
                refusal = e.what();
            }
            const CliRun r = Cli("histogram '" + path + "'");
            if (refusal.empty()) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                std::string expected;
                for (int level = 0; level <= 255; ++level)
                    expected +=
                        std::to_string(level) + " " + std::to_string(histogram[level]) + "\n";
                EXPECT_EQ(r.out, expected);
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "densoscan-cli: " + refusal + "\n");
                EXPECT_EQ(r.out, "");
            }
        }
    EXPECT_GT(files, 80);
}

TEST_F(CliTest, InputThatCannotBeMeasuredIsRefusedInOneLine) {
    const fs::path fifo = dir_ / "fifo.bmp", folder = dir_ / "folder.bmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    // A JPEG cut in half: a JPEG decoder would invent the missing rows.
    const fs::path jpeg = dir_ / "cut.jpg";
    {
        const fs::path whole = dir_ / "whole.jpg";
        ASSERT_TRUE(cv::imwrite(whole.string(), samples::MakeScannedPlate(300, 900)));
        const std::string bytes = ReadFile(whole);
        std::ofstream(jpeg, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    // The header of a PNG of 32000 x 32000 pixels, which would take gigabytes to decode.
    const fs::path huge = dir_ / "huge.png";
    {
        const unsigned char header[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0,
                                        13,   'I', 'H', 'D', 'R',  0,    0,    0x7D, 0, 0, 0,
                                        0x7D, 0,   8,   0,   0,    0,    0,    0,    0, 0, 0};
        std::ofstream(huge, std::ios::binary)
            .write(reinterpret_cast<const char*>(header), sizeof header);
    }
    const fs::path cut_png = dir_ / "cut.png";
    {
        const fs::path whole = dir_ / "whole.png";
        ASSERT_TRUE(cv::imwrite(whole.string(), samples::MakeScannedPlate(300, 900)));
        const std::string bytes = ReadFile(whole);
        std::ofstream(cut_png, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    }
    const std::string measuring = " --section 3 --dispersion 810 --noise 200";
    const struct {
        fs::path file;
        std::string says;
    } cases[] = {
        {fifo, "it is a FIFO, not a picture file"},
        {folder, "it is a directory, not a picture file"},
        {jpeg, "JPEG pictures are not read"},
        {huge,
         "the picture is too large (32000 x 32000 pixels; the program reads at most 500 "
         "megapixels"},
        {cut_png, "the PNG file is damaged or truncated"},
    };
    for (const auto& c : cases)
        for (const std::string command : {"measure", "batch", "histogram", "straighten"}) {
            std::string args = command + " '" + c.file.string() + "'";
            if (command == "measure") args += measuring;
            if (command == "batch")
                args += " --from 3 --to 4 --folder '" + dir_.string() +
                        "' --dispersion 810 --noise 200";
            if (command == "straighten")
                args += " --angle -1.57 --output '" + (dir_ / "out.bmp").string() + "'";
            // The program runs under a timeout (the first command only fills the fixture's
            // slot for the program's path): a reader that blocks on the FIFO is stopped with
            // status 124.
            const CliRun r = Cli("--help >/dev/null; timeout 20 '" DENSOSCAN_CLI_PATH "' " + args);
            EXPECT_EQ(r.status, 1) << args;
            const std::string starts =
                "densoscan-cli: Cannot read the picture \"" + c.file.string() + "\": " + c.says;
            EXPECT_EQ(r.err.substr(0, starts.size()), starts) << args;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << "\n" << r.err;
        }
    EXPECT_FALSE(fs::exists(dir_ / "out.bmp"));
}

// A copy of the program without its plugin libraries beside it (nor an installation or build
// tree around it) still reads and writes everything of its own, and says which library a PNG
// picture or a FITS file needs.
TEST_F(CliTest, MissingPluginLibrariesAreNamed) {
    const fs::path straight = Straightened();
    fs::create_directories(dir_ / "bin");
    const fs::path copy = dir_ / "bin" / "densoscan-cli";
    fs::copy_file(DENSOSCAN_CLI_PATH, copy);
    const std::string run = "--help >/dev/null; '" + copy.string() + "' ";
    const std::string measure =
        "measure '" + straight.string() + "' --section 3 --dispersion 810 --noise 200 --output '";

    CliRun r = Cli(run + measure + (dir_ / "s3n.dat").string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    r = Cli(run + measure + (dir_ / "s3n.fits").string() + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "densoscan-cli: FITS files need the library libdensoscan_fits.so, which cannot be "
              "loaded (not found)\n");
    EXPECT_FALSE(fs::exists(dir_ / "s3n.fits"));

    const fs::path png = dir_ / "plate.png";
    ASSERT_TRUE(cv::imwrite(png.string(), samples::MakeScannedPlate(30, 90)));
    r = Cli(run + "histogram '" + png.string() + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("PNG pictures need the decoder library libdensoscan_codecs.so, which "
                         "cannot be loaded (not found)"),
              std::string::npos)
        << r.err;
}

// A solution over columns first..last from five lines of a linear dispersion, written to path.
fs::path WriteSolution(const fs::path& path, double first, double last) {
    std::vector<Identification> lines;
    for (int k = 0; k < 5; ++k) {
        const double column = first + (last - first) * k / 4.0;
        lines.push_back({column, 0.05, 6500.0 + 0.0042 * column, "line"});
    }
    WavelengthFitSettings fit;
    fit.order = 1;
    fit.clip_sigma = 0.0;
    const WavelengthSolution solution =
        WavelengthSolution::Fit(IdentificationList(lines), fit, first, last);
    solution.Write(path.string());
    return path;
}

// The publishing options leave the .dat as it is, refuse a solution that does not cover the
// points, and carry the plate keywords and the straightening into both formats.
TEST_F(CliTest, PublishingOptionsAddToCsvAndFitsOnly) {
    const fs::path straight = Straightened();
    const std::string measure = "measure '" + straight.string() +
                                "' --section 2 --dispersion 810 --noise 200 --smoothing 3 ";
    ASSERT_EQ(Cli(measure + "--output '" + (dir_ / "plain.dat").string() + "'").status, 0);
    const fs::path covering = WriteSolution(dir_ / "whole.wcal", 0, 899);
    const std::string options = "--reference-wavelength 6562.8 --meta PLATENUM=1234 ";
    for (const std::string& extra :
         {options, "--wavelengths '" + covering.string() + "' --meta 'OBJECT=Vega'"}) {
        const CliRun r = Cli(measure + extra + " --output '" + (dir_ / "x.dat").string() + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir_ / "x.dat"), ReadFile(dir_ / "plain.dat")) << extra;
    }

    // The points of columns 2..897 lie partly outside a solution of columns 100..899.
    const fs::path narrow = WriteSolution(dir_ / "narrow.wcal", 100, 899);
    const CliRun outside = Cli(measure + "--wavelengths '" + narrow.string() + "' --output '" +
                               (dir_ / "y.csv").string() + "'");
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.err.find("covers the columns 100 to 899; the profile's points lie at 2 to "
                               "897"),
              std::string::npos)
        << outside.err;
    EXPECT_FALSE(fs::exists(dir_ / "y.csv"));

    // Plate keywords from a file and the command line, the later one winning; a name outside
    // ASCII kept in the CSV and escaped in FITS.
    const fs::path meta = dir_ / "plate.txt";
    std::ofstream(meta) << "# plate archive\nPLATENUM = 77\nEMULSION = 'IIa-O' / the emulsion\n";
    for (const char* ext : {".csv", ".fits"}) {
        const CliRun r = Cli(measure + "--meta-file '" + meta.string() +
                             "' --meta PLATENUM=1234 --meta 'OBJECT=\xce\xb1 Lyr' --output '" +
                             (dir_ / (std::string("m") + ext)).string() + "'");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string csv = ReadFile(dir_ / "m.csv");
    for (const std::string& line : std::vector<std::string>{
             "# PLATENUM: 1234\n", "# EMULSION: IIa-O\n", "# OBJECT: \xce\xb1 Lyr\n",
             "# input_sha256_from: straighten record\n",
             "# straightened_from: " + (dir_ / "plate.bmp").string() + "\n",
             "# straighten_angle: -1.5700000000000001\n", "# straighten_mirror: true\n"})
        EXPECT_NE(csv.find(line), std::string::npos) << line << csv;
    EXPECT_EQ(csv.find("PLATENUM: 77"), std::string::npos);
    const std::string fits = ReadFile(dir_ / "m.fits");
    EXPECT_NE(fits.find("PLATENUM=                 1234"), std::string::npos);
    EXPECT_NE(fits.find("OBJECT  = '\\u03B1 Lyr'         / plate keyword (escaped: \\uXXXX, "
                        "\\xHH, \\\\)"),
              std::string::npos);
    EXPECT_NE(fits.find("STRMIRR =                    T"), std::string::npos);

    // A batch adds the same to each of its files as measure does.
    const std::string wavelengths = "--wavelengths '" + covering.string() + "' --meta PLATENUM=9 ";
    ASSERT_EQ(Cli(measure + wavelengths + "--output '" + (dir_ / "one.csv").string() + "'").status,
              0);
    fs::create_directories(dir_ / "batch");
    const CliRun batch = Cli("batch '" + straight.string() +
                             "' --from 2 --to 3 --dispersion 810 --noise 200 --smoothing 3 "
                             "--format csv --folder '" +
                             (dir_ / "batch").string() + "' " + wavelengths);
    ASSERT_EQ(batch.status, 0) << batch.err;
    const auto without_date = [](const std::string& text) {
        const auto at = text.find("# date_utc: ");
        return text.substr(0, at) + text.substr(text.find('\n', at));
    };
    const std::string one = ReadFile(dir_ / "one.csv");
    EXPECT_NE(one.find("# abscissa_unit: Angstrom\n"), std::string::npos);
    EXPECT_NE(one.find("# PLATENUM: 9\n"), std::string::npos);
    EXPECT_EQ(without_date(ReadFile(dir_ / "batch" / "s2n.csv")), without_date(one));
}

// A FITS scan's header cards, 80 characters each; numbers right-aligned to column 30.
std::string FitsCard(const std::string& key, const std::string& value) {
    std::string card = key;
    card.resize(8, ' ');
    card += "= " + (value.front() == '\'' ? value : std::string(20 - value.size(), ' ') + value);
    card.resize(80, ' ');
    return card;
}

// The plate keywords of a FITS scan's header reach the CSV and FITS provenance; the user's own
// win, and the keywords the program writes itself stay the program's.
TEST_F(CliTest, FitsScanKeywordsReachTheProvenance) {
    const int width = 60, height = 40;
    std::string header;
    for (const std::string& card :
         {FitsCard("SIMPLE", "T"), FitsCard("BITPIX", "8"), FitsCard("NAXIS", "2"),
          FitsCard("NAXIS1", std::to_string(width)), FitsCard("NAXIS2", std::to_string(height)),
          FitsCard("PLATENUM", "'B 1234'"), FitsCard("OBJECT", "'M 31 field'"),
          FitsCard("EXPTIME", "1200"), FitsCard("DATE", "'1999-01-01T00:00:00'"),
          FitsCard("PROGRAM", "'scanner software'"), std::string("END").append(77, ' ')})
        header += card;
    header.resize(2880, ' ');
    std::string data;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) data += static_cast<char>(x == 30 ? 60 : 150 + (x + y) % 7);
    data.resize(2880, '\0');
    const fs::path scan = dir_ / "scan.fits";
    std::ofstream(scan, std::ios::binary) << header << data;
    const fs::path csv = dir_ / "s.csv";
    const CliRun r = Cli("measure '" + scan.string() +
                         "' --section 2 --level 10 --width 5 --dispersion 810 --noise 200 "
                         "--meta OBJECT=M31 --output '" +
                         csv.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = ReadFile(csv);
    for (const char* line :
         {"# PLATENUM: B 1234\n", "# OBJECT: M31\n", "# EXPTIME: 1200\n", "# program: densoscan\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    for (const char* line : {"1999-01-01", "scanner software", "M 31 field"})
        EXPECT_EQ(text.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace densoscan
