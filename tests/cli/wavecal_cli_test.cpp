// "densoscan-cli wavecal" end to end: the real program on a synthetic comparison spectrum.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "../core/synthetic_arc.h"
#include "core/calibration/line_list.h"
#include "core/calibration/wavelength_solution.h"
#include "core/platform/bitmap.h"

namespace fs = std::filesystem;

namespace densoscan {
namespace {

// Runs the built command-line program through a shell and judges it by exit status, stdout, stderr
// and the solution file it writes. The suite set-up draws one synthetic arc from the real line
// list and a known dispersion curve, and keeps the drawn lines as the truth. Tests build a command
// line from that truth, run it, and compare the result with the same curve. The refusal cases
// share this fixture and expect status 1 with an error message on stderr.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Picture width in columns. The drawn arc and the truth curve it is compared with must both use
// it, or the two curves differ.
constexpr int kWidth = 17000;

class WavecalCliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test programs running at the same time out of each other's folder;
        // a leftover folder with the same id is cleared first.
        dir_ = new fs::path(fs::temp_directory_path() /
                            ("densoscan_wavecal_" + std::to_string(::getpid())));
        fs::remove_all(*dir_);
        fs::create_directories(*dir_);
        const LineList fear = LineList::Read(DENSOSCAN_LINELISTS_DIR "/fear.dat");
        truths_ = new std::vector<test_support::TrueLine>(test_support::DrawLines(
            fear, test_support::CubicGratingTruth(kWidth), 1, kWidth - 2, 15));
        SaveBitmap24((*dir_ / "arc.bmp").string(),
                     test_support::DrawArc(kWidth, 120, *truths_, 3.0, 5));
    }
    // The derived refusal suite runs this pair again for itself. The pointers may dangle in
    // between, because the next set-up assigns both before a test reads them.
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
        delete truths_;
    }

    // The pipe carries only stdout, so stderr goes to a file that each run overwrites. `args`
    // reaches the shell as it stands, so callers must quote their paths.
    static CliRun Cli(const std::string& args) {
        const fs::path err_file = *dir_ / "stderr.txt";
        const std::string cmd =
            std::string("'") + DENSOSCAN_CLI_PATH + "' " + args + " 2>'" + err_file.string() + "'";
        CliRun r;
        FILE* pipe = ::popen(cmd.c_str(), "r");
        std::array<char, 65536> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
        // Waits for the program to end, so the stderr file is complete before it is read below. An
        // end by signal leaves status -1, which matches no expected exit code.
        const int raw = ::pclose(pipe);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::ifstream in(err_file);
        r.err = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return r;
    }

    // The arc with the typed guess: the middle line's wavelength at its whole column.
    static std::string Arguments(const std::string& more) {
        // With 15 lines the index is 15 / 2 = 7, the eighth line.
        const test_support::TrueLine& middle = (*truths_)[truths_->size() / 2];
        char reference[64];
        // Rounding to a whole column puts the guess up to half a column off the true centre, as a
        // typed value would be.
        std::snprintf(reference, sizeof reference, "%.4f@%ld", middle.wavelength,
                      std::lround(middle.column));
        return "wavecal '" + (*dir_ / "arc.bmp").string() + "' --section 2 --lines '" +
               DENSOSCAN_LINELISTS_DIR "/fear.dat' --dispersion 810 --reference-wavelength " +
               reference + " " + more;
    }

    static fs::path* dir_;
    static std::vector<test_support::TrueLine>* truths_;
};

fs::path* WavecalCliTest::dir_ = nullptr;
std::vector<test_support::TrueLine>* WavecalCliTest::truths_ = nullptr;

// The command identifies all 15 lines, prints one row per line with its residual, and writes a
// solution that follows the true dispersion curve to a twentieth of a column.
TEST_F(WavecalCliTest, SolvesAComparisonSpectrumAndPrintsTheResiduals) {
    const fs::path out = *dir_ / "plate.wcal";
    const CliRun r = Cli(Arguments("--order 3 --output '" + out.string() + "'"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("wavecal: 15 lines found, 15 identified in ", 0), 0u) << r.out;
    std::size_t rows = 0;
    // Each search resumes one character past the last hit, so every row marked as used counts
    // once.
    for (std::size_t at = r.out.find("  used "); at != std::string::npos;
         at = r.out.find("  used ", at + 1))
        ++rows;
    const WavelengthSolution s = WavelengthSolution::Read(out.string());
    EXPECT_EQ(rows, static_cast<std::size_t>(s.LinesUsed()));
    // Rejected lines still count as identified, so only the sum is fixed at 15.
    EXPECT_EQ(s.LinesUsed() + s.LinesRejected(), 15);
    EXPECT_NE(r.out.find("RMS "), std::string::npos);
    EXPECT_NE(r.out.find("(sha256 " + s.Sha256() + ")"), std::string::npos);
    EXPECT_EQ(s.Model(), WavelengthModel::Legendre);
    EXPECT_EQ(s.LineListName(), DENSOSCAN_LINELISTS_DIR "/fear.dat");
    const test_support::Truth truth = test_support::CubicGratingTruth(kWidth);
    double sum = 0.0;
    int n = 0;
    for (double x = s.FirstColumn(); x <= s.LastColumn(); x += 1.0, ++n) {
        // Dividing by the wavelength step across one column turns the error into columns: a
        // difference of 0.002 where a column spans 0.05 is 0.04 columns.
        const double error = (s.Evaluate(x) - truth(x)) / (truth(x + 0.5) - truth(x - 0.5));
        sum += error * error;
    }
    // This bounds the root mean square over the whole fitted range, so single columns may deviate
    // more.
    EXPECT_LE(std::sqrt(sum / n), 0.05);
    // The arc's provenance names the picture and the section.
    bool picture = false, section = false;
    for (const auto& [key, value] : s.ArcProvenance()) {
        picture |= key == "picture" && value == (*dir_ / "arc.bmp").string();
        section |= key == "section" && value == "2";
    }
    EXPECT_TRUE(picture);
    EXPECT_TRUE(section);
}

struct Refusal {
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string args;  // after the arc's name, or the whole command line with a leading "!"
    std::string message;
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class WavecalRefusalTest : public WavecalCliTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WavecalRefusalTest, RefusesInOneLine) {
    const std::string args = GetParam().args;
    // Without "!" the options follow a complete valid command, so "--order 6" is the only thing
    // wrong with it.
    const CliRun r = Cli(args[0] == '!' ? args.substr(1) : Arguments(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("densoscan-cli: " + GetParam().message, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, WavecalRefusalTest,
    ::testing::Values(
        Refusal{"order", "--order 6", "The order of the wavelength solution must lie between 1"},
        Refusal{"model", "--model spline", "wavecal: --model takes legendre, poly or hartmann"},
        Refusal{"reference",
                "!wavecal arc.bmp --section 2 --lines x --dispersion 810 "
                "--reference-wavelength 6562.8",
                "--reference-wavelength takes WAVELENGTH@COLUMN"},
        Refusal{"no_guess", "!wavecal arc.bmp --section 2 --lines x",
                "wavecal: the first guess needs --dispersion with one --reference-wavelength"}),
    [](const auto& info) { return std::string(info.param.name); });

// A guess far from every listed line, and a list that cannot be read.
TEST_F(WavecalCliTest, RefusesAGuessThatMatchesNothingAndAMissingList) {
    const std::string arc = (*dir_ / "arc.bmp").string();
    CliRun r = Cli("wavecal '" + arc +
                   "' --section 2 --lines '" DENSOSCAN_LINELISTS_DIR
                   "/fear.dat' --dispersion 810 --reference-wavelength 20000@8000");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("densoscan-cli: The first guess matches no line of ", 0), 0u) << r.err;
    r = Cli("wavecal '" + arc + "' --section 2 --lines '" + (*dir_ / "none.txt").string() +
            "' --dispersion 810 --reference-wavelength 3730@8000");
    EXPECT_EQ(r.status, 1);
    // Compares the whole text, including the system's reason and the closing newline, where the
    // check above compares only a prefix.
    EXPECT_EQ(r.err, "densoscan-cli: Cannot read the line list \"" + (*dir_ / "none.txt").string() +
                         "\": No such file or directory\n");
}

}  // namespace
}  // namespace densoscan
