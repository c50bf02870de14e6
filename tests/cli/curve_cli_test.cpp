// densoscan-cli curve end to end: the real program fits a synthetic wedge drawn from a known
// Baker curve, prints the fit and writes a curve file that reads back with its provenance.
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
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../core/baker_plate.h"
#include "core/calibration/characteristic_curve.h"
#include "core/platform/bitmap.h"
#include "core/platform/sha256.h"

namespace fs = std::filesystem;

namespace densoscan {
namespace {

using test_support::BakerTruth;

// What one run of the program left behind. The status stays -1 unless the process started by popen
// ended by exiting, so a run cut short by a signal cannot pass for status 0 or 1.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A path in single quotes for the shell.
std::string Quoted(const std::string& path) {
    return std::string(1, '\'').append(path).append(1, '\'');
}

// Reads the bytes unchanged, because the tests hash them with SHA-256. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 702 x 120 plate: rows 20..49 (section 2 with --level 20 --width 30 --initial-gap 0) hold a
// 16-step wedge in columns 0..639 and clear plate in 640..701; the rest is clear plate too.
class CurveCli : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders. A folder left by an earlier run under the same id is removed first.
        dir_ = fs::temp_directory_path() /
               ("densoscan_curve_cli_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        SaveBitmap24(Picture(),
                     test_support::GreyPicture(Plate(test_support::Depth::Eight), 120, 702));
        std::string steps = "# the wedge, lightest step first\nquantity log_exposure\n";
        for (double x : test_support::SixteenSteps()) steps += std::to_string(x) + "\n";
        std::ofstream(Steps()) << steps;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The plate's brightness values, row by row, scanned at `depth`.
    std::vector<double> Plate(test_support::Depth depth) const {
        test_support::Scanner scan(depth, 11);
        const std::vector<double> wedge =
            test_support::WedgePixels(truth_, test_support::SixteenSteps(), 40, 4, 30, scan);
        std::vector<double> pixels(120 * 702);
        // Both arrays are row by row but differ in width and origin: the wedge is 640 wide and its
        // row 0 is plate row 20. Pixel (21, 5) is plate element 21 * 702 + 5 = 14747 and takes
        // wedge element 1 * 640 + 5 = 645.
        for (int r = 0; r < 120; ++r)
            for (int c = 0; c < 702; ++c)
                pixels[static_cast<std::size_t>(r) * 702 + c] =
                    r >= 20 && r < 50 && c < 640 ? wedge[static_cast<std::size_t>(r - 20) * 640 + c]
                                                 : scan(truth_.clear);
        return pixels;
    }

    // RMS of the curve's densities against the truth over 0.1..2.0 D.
    double DensityRms(const CharacteristicCurve& curve) const {
        double squares = 0.0;
        int n = 0;
        for (double x = 0.0; x <= 3.0; x += 0.01) {
            const double d = truth_.Density(x);
            // The range is chosen by the true density, not the fitted one, so a poor fit cannot
            // drop its own worst points from the mean. If no point fell in the range, 0 / 0 would
            // give NaN and the callers' EXPECT_LT would fail.
            if (d < 0.1 || d > 2.0) continue;
            squares += std::pow(curve.Density(x) - d, 2);
            ++n;
        }
        return std::sqrt(squares / n);
    }

    std::string Picture() const { return (dir_ / "wedge.bmp").string(); }
    std::string Steps() const { return (dir_ / "steps.txt").string(); }
    std::string Curve() const { return (dir_ / "plate.curve").string(); }
    std::string Geometry() const {
        return Quoted(Picture()) + " --section 2 --level 20 --width 30 --initial-gap 0";
    }

    // Runs the curve command through the shell, so paths in args must already be quoted. popen
    // pipes back only stdout; stderr goes to a file in the test's folder, which each run
    // overwrites.
    CliRun Cli(const std::string& args) {
        const fs::path err_file = dir_ / "stderr.txt";
        const std::string cmd = std::string("'") + DENSOSCAN_CLI_PATH + "' curve " + args + " 2>'" +
                                err_file.string() + "'";
        CliRun r;
        FILE* pipe = ::popen(cmd.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::array<char, 65536> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
        // pclose waits for the process to end, so the stderr file is complete when it is read
        // below. It returns a wait status, not the exit code: on Linux, exit code 1 arrives as 256
        // and WEXITSTATUS turns it back into 1.
        const int raw = ::pclose(pipe);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.err = ReadFile(err_file);
        return r;
    }

    BakerTruth truth_;
    fs::path dir_;
};

TEST_F(CurveCli, FitsTheWedgeAndWritesACurveWithItsProvenance) {
    // The wedge ends at column 639 and the clear plate fills 640 to 701, so the clear level is
    // measured on 650 to 700, away from both the last step and the picture's edge.
    const CliRun r = Cli(Geometry() + " --columns 0:639 --clear-columns 650:700 --steps '" +
                         Steps() + "' --output '" + Curve() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("order "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RMS "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("smallest AICc"), std::string::npos) << r.out;
    // One line per step with its columns and residual, in the order of the steps file (lines 3
    // to 18).
    std::istringstream lines(r.out);
    std::string line;
    int step = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        int index = 0, file_line = 0;
        // Skips lines that do not begin with two integers or do not carry the next expected step
        // number. A missing or misplaced step therefore stops the count, and the check for 16
        // after the loop fails.
        if (!(words >> index >> file_line) || index != step + 1) continue;
        EXPECT_EQ(file_line, index + 2) << line;
        int first = 0, last = 0;
        char dash = 0;
        double log_e, b, sb, d, sd, residual;
        // Reading the separator into a char lets a range such as 84-119 parse as two positive
        // numbers; otherwise the second would be read as -119.
        ASSERT_TRUE(words >> first >> dash >> last >> log_e >> b >> sb >> d >> sd >> residual)
            << line;
        // The columns found lie on the step, clear of the blur from the step before.
        EXPECT_GE(first, (index - 1) * 40 + (index > 1 ? 4 : 0)) << line;
        // Step 3 covers columns 80 to 119, so its range must start at 84 or later and end by 119.
        // Step 1 has no step before it and may start at 0.
        EXPECT_LE(last, index * 40 - 1) << line;
        EXPECT_LT(std::fabs(residual), 0.05) << line;
        ++step;
    }
    EXPECT_EQ(step, 16) << r.out;

    const std::string text = ReadFile(Curve());
    const CharacteristicCurve curve = CharacteristicCurve::Load(Curve());
    EXPECT_NE(r.out.find("wrote " + Curve() + " (SHA-256 " + Sha256Hex(text) + ")"),
              std::string::npos)
        << r.out;
    // The loaded curve's identity must be the digest of the file's exact bytes, the same one the
    // program printed, so a curve can be matched to its file later.
    EXPECT_EQ(curve.Identity(), Sha256Hex(text));
    const WedgeProvenance& p = curve.Provenance();
    EXPECT_EQ(p.picture, Picture());
    EXPECT_EQ(p.picture_sha256, Sha256Hex(ReadFile(Picture())));
    EXPECT_EQ(p.steps_file, Steps());
    EXPECT_EQ(p.steps_sha256, Sha256Hex(ReadFile(Steps())));
    EXPECT_EQ(p.section, 2);
    EXPECT_EQ(p.first_row, 20);
    // The last row is inclusive: 20 + 30 - 1 = 49.
    EXPECT_EQ(p.last_row, 49);
    EXPECT_EQ(p.first_column, 0);
    EXPECT_EQ(p.last_column, 639);
    EXPECT_EQ(p.clear_source, "measured in section 2, rows 20 to 49, columns 650 to 700");
    EXPECT_NEAR(curve.ClearLevel(), truth_.clear, 0.3);
    // The curve read back is the plate's: densities within 0.02 D over 0.1..2.0 D.
    EXPECT_LT(DensityRms(curve), 0.02);
}

// The same plate scanned in 16 bits and saved as PNG: read at full depth, the curve recovers the
// densities within 0.005 D.
TEST_F(CurveCli, ASixteenBitScanIsReadAtFullDepth) {
    const std::vector<double> pixels = Plate(test_support::Depth::Sixteen);
    cv::Mat deep(120, 702, CV_16UC3);
    for (int r = 0; r < 120; ++r)
        for (int c = 0; c < 702; ++c) {
            // The factor 257 is 65535 / 255 and stretches the 8-bit scale over 16 bits: 250
            // becomes 64250, and 100.5 becomes 25829 instead of losing its fraction. Brightness
            // must stay within 0 to 255, or the cast would wrap around.
            const auto v = static_cast<std::uint16_t>(
                std::lround(pixels[static_cast<std::size_t>(r) * 702 + c] * 257.0));
            deep.at<cv::Vec3w>(r, c) = cv::Vec3w(v, v, v);
        }
    const std::string png = (dir_ / "wedge16.png").string();
    ASSERT_TRUE(cv::imwrite(png, deep));
    const CliRun r = Cli(Quoted(png) +
                         " --section 2 --level 20 --width 30 --initial-gap 0 --columns 0:639 "
                         "--clear-columns 650:700 --steps " +
                         Quoted(Steps()) + " --output " + Quoted(Curve()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(DensityRms(CharacteristicCurve::Load(Curve())), 0.005);
}

TEST_F(CurveCli, AGivenOrderAndClearLevelAreUsedAsGiven) {
    // The columns are given here as --columns=0:639, so the form with an equals sign is exercised
    // as well as the one with a space.
    const CliRun r = Cli(Geometry() + " --columns=0:639 --clear 250 --order 3 --steps '" + Steps() +
                         "' --output '" + Curve() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const CharacteristicCurve curve = CharacteristicCurve::Load(Curve());
    EXPECT_EQ(curve.Order(), 3);
    EXPECT_EQ(curve.Selection(), "given");
    // Exact equality is right here because 250 is taken from the command line and has an exact
    // double value; the measured clear level in the first test needs a tolerance.
    EXPECT_EQ(curve.ClearLevel(), 250.0);
    EXPECT_EQ(curve.Provenance().clear_source, "given");
}

TEST_F(CurveCli, HelpDescribesTheCommand) {
    // Help is a success: the text is looked for on stdout and the status is 0, although no picture
    // or steps are given.
    const CliRun r = Cli("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"--steps", "--clear-columns", "--order", "Baker"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST_F(CurveCli, RefusalsAreOneLineWithStatus1) {
    const std::string steps = "--steps " + Quoted(Steps());
    const std::string output = " --output " + Quoted(Curve());
    const fs::path reversed = dir_ / "reversed.txt";
    {
        std::vector<double> log_e = test_support::SixteenSteps();
        std::reverse(log_e.begin(), log_e.end());
        std::ofstream out(reversed);
        for (double x : log_e) out << x << '\n';
    }
    const fs::path malformed = dir_ / "malformed.txt";
    std::ofstream(malformed) << "0.25\n0.39\n0.53 x\n";
    const fs::path three = dir_ / "three.txt";
    // Each step brings its own column range. Three points cannot fix the four coefficients of an
    // order 3 curve, which is the refusal expected below.
    std::ofstream(three) << "0.25 10:30\n0.39 50:70\n0.53 90:110\n";
    // Complete except for --steps and --output, so a case built on it is refused for what it adds,
    // leaves out or points to.
    const std::string wedge = Geometry() + " --columns 0:639 --clear 250 ";
    const struct {
        std::string args;
        std::string says;
    } cases[] = {
        {Geometry() + " --clear 250" + output, "--steps is required"},
        {wedge + steps, "--output is required"},
        {Quoted(Picture()) + " --clear 250 " + steps + output, "--section is required"},
        {Geometry() + " " + steps + output, "--clear B"},
        {wedge + "--clear-columns 650:700 " + steps + output, "--clear B"},
        {wedge + "--order 5 " + steps + output, "--order"},
        {wedge + "--bogus 1 " + steps + output, "does not take --bogus"},
        {Geometry() + " --columns 0-639 --clear 250 " + steps + output, "--columns"},
        {wedge + "--steps " + Quoted(malformed.string()) + output, "malformed.txt line 3"},
        {wedge + "--steps " + Quoted(reversed.string()) + output,
         "not monotonic: step 15 (line 15)"},
        {wedge + "--order 3 --steps '" + three.string() + "'" + output, "has 4 coefficients"},
        {wedge + "--steps " + Quoted((dir_ / "none.txt").string()) + output, "none.txt"},
        {Geometry() + " --clear 250 " + steps + " --output " + Quoted(Picture()),
         "which would be lost"},
        {Quoted(Picture()) + " --section 9 --level 20 --width 30 --clear 250 " + steps + output,
         "rows 240 to 269"},
    };
    // Each case needs its own words somewhere in stderr, exactly one line break and the program's
    // name at the very start; rfind with position 0 matches only there. Section 9 would need rows
    // 240 to 269, but the picture ends at row 119.
    for (const auto& c : cases) {
        const CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\nstderr: " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("densoscan-cli: ", 0), 0u) << r.err;
    }
    // One check after the loop covers every case that names this output, since a curve written by
    // any of them would still be there.
    EXPECT_FALSE(fs::exists(Curve()));
}

}  // namespace
}  // namespace densoscan
