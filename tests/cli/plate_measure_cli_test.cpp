// densoscan-cli measure and batch with the plate's own calibration, end to end: the real program
// fits the wedge of a synthetic plate with `curve`, then measures a fogged section of the same
// plate with --curve and --background; its files name the curve by its digest and the bands by
// their rows, and every impossible request is refused in one line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../core/baker_plate.h"
#include "core/platform/bitmap.h"
#include "core/platform/sha256.h"

namespace fs = std::filesystem;

namespace densoscan {
namespace {

using test_support::BakerTruth;

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of "# key: value" in a CSV file's header; empty when absent.
std::string CsvValue(const std::string& csv, const std::string& key) {
    const std::string marker = "# " + key + ": ";
    const auto at = csv.find(marker);
    if (at == std::string::npos) return "";
    const auto begin = at + marker.size();
    return csv.substr(begin, csv.find('\n', begin) - begin);
}

std::string WithoutDate(const std::string& text) {
    const auto at = text.find("# date_utc: ");
    return at == std::string::npos ? text : text.substr(0, at) + text.substr(text.find('\n', at));
}

// A 702 x 200 plate: rows 20..49 hold a 16-step wedge in columns 0..639 and clear plate right of
// it; below row 60 the plate is fogged (0.05 D rising to 0.15 D from left to right), and the
// section rows 120..134 (section 2 with --level 120 --width 15 --initial-gap 0) add a flat
// continuum.
class PlateMeasureCli : public ::testing::Test {
protected:
    static constexpr int kWidth = 702;
    static constexpr int kHeight = 200;

    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_plate_cli_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        test_support::Scanner scan(test_support::Depth::Eight, 12);
        const std::vector<double> wedge =
            test_support::WedgePixels(truth_, test_support::SixteenSteps(), 40, 4, 30, scan);
        std::vector<double> pixels(static_cast<std::size_t>(kWidth) * kHeight);
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c) {
                const double fog =
                    truth_.Intensity(truth_.clear * std::pow(10.0, -(0.05 + 0.1 * c / 701.0)));
                double& v = pixels[static_cast<std::size_t>(r) * kWidth + c];
                if (r >= 20 && r < 50)
                    v = c < 640 ? wedge[static_cast<std::size_t>(r - 20) * 640 + c]
                                : scan(truth_.clear);
                else if (r < 60)
                    v = scan(truth_.clear);
                else if (r >= 120 && r <= 134)
                    v = scan(truth_.Brightness(std::log10(fog + kContinuum)));
                else
                    v = scan(truth_.Brightness(std::log10(fog)));
            }
        SaveBitmap24(Picture(), test_support::GreyPicture(pixels, kHeight, kWidth));
        std::string steps = "quantity log_exposure\n";
        for (double x : test_support::SixteenSteps()) steps += std::to_string(x) + "\n";
        std::ofstream(dir_ / "steps.txt") << steps;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Picture() const { return (dir_ / "plate.bmp").string(); }
    std::string Curve() const { return (dir_ / "plate.curve").string(); }
    static std::string Q(const std::string& path) { return "'" + path + "'"; }
    std::string Measure() const {
        return "measure " + Q(Picture()) +
               " --section 2 --level 120 --width 15 --initial-gap 0 --dispersion 1 --noise 200 ";
    }

    CliRun Cli(const std::string& args) const {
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

    void FitCurve() const {
        const CliRun r = Cli("curve " + Q(Picture()) +
                             " --section 2 --level 20 --width 30 --initial-gap 0 --columns 0:639 "
                             "--clear-columns 650:700 --steps " +
                             Q((dir_ / "steps.txt").string()) + " --output " + Q(Curve()));
        ASSERT_EQ(r.status, 0) << r.err;
    }

    static constexpr double kContinuum = 6.0;  // in the wedge's relative exposure
    BakerTruth truth_;
    fs::path dir_;
};

// The CSV of a measurement through the fitted curve less the bands' fog: the flat continuum
// comes back unnormalised within 1 % in every block of 50 columns, whatever the fog gradient,
// and the header names the curve by its digest and the bands by their rows.
TEST_F(PlateMeasureCli, ContinuumThroughTheCurveLessTheBandsAndItsProvenance) {
    FitCurve();
    const std::string csv_path = (dir_ / "s2.csv").string();
    const CliRun r = Cli(Measure() + "--curve " + Q(Curve()) +
                         " --background both --background-gap 10 --background-width 20 "
                         "--no-normalize --no-dispersion --output " +
                         Q(csv_path));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string csv = ReadFile(csv_path);
    EXPECT_EQ(CsvValue(csv, "characteristic_curve"), Curve());
    EXPECT_EQ(CsvValue(csv, "curve_sha256"), Sha256Hex(ReadFile(Curve())));
    EXPECT_EQ(CsvValue(csv, "background"), "both");
    EXPECT_EQ(CsvValue(csv, "background_rows"), "90..109, 145..164");
    EXPECT_EQ(CsvValue(csv, "background_estimator"), "mean");
    EXPECT_EQ(CsvValue(csv, "use_char_1"), "false");
    EXPECT_EQ(CsvValue(csv, "retract_noise"), "false");
    EXPECT_NE(CsvValue(csv, "flags").find("64 beyond the wedge"), std::string::npos);

    // The data rows: x, y, uncertainty, rows, flags.
    std::istringstream lines(csv);
    std::string line;
    std::vector<double> y;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#' || !std::isdigit(static_cast<unsigned char>(line[0])))
            continue;
        std::istringstream fields(line);
        std::string x, value;
        std::getline(fields, x, ',');
        std::getline(fields, value, ',');
        y.push_back(std::stod(value));
    }
    ASSERT_EQ(y.size(), 700u);  // columns 1 to 700, the borders after Submit
    for (std::size_t start = 0; start + 50 <= y.size(); start += 50) {
        double sum = 0.0;
        for (std::size_t c = start; c < start + 50; ++c) sum += y[c];
        EXPECT_NEAR(sum / 50 / kContinuum, 1.0, 0.01) << "columns from " << start + 1;
    }
}

// Without a background side or a curve, the band settings change nothing: the same bytes as
// the measurement without them, in .dat and in CSV.
TEST_F(PlateMeasureCli, BandSettingsAloneLeaveTheProfileAsItWas) {
    const std::string bands =
        "--background-gap 3 --background-width 4 --background-estimator median ";
    for (const std::string format : {"dat", "csv"}) {
        const CliRun plain = Cli(Measure() + "--format " + format);
        const CliRun with = Cli(Measure() + bands + "--format " + format);
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_EQ(with.status, 0) << with.err;
        EXPECT_EQ(WithoutDate(with.out), WithoutDate(plain.out)) << format;
        EXPECT_EQ(plain.out.find("background"), std::string::npos);
    }
}

struct Refusal {
    const char* name;
    std::string args;          // after the measure command's own arguments
    int status;                // 1: input refused, 2: command line
    const char* message_part;  // in the one line on stderr
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class PlateMeasureRefusal : public PlateMeasureCli,
                            public ::testing::WithParamInterface<Refusal> {};

TEST_P(PlateMeasureRefusal, InOneLine) {
    std::ofstream(dir_ / "bad.curve") << "densoscan_curve 1\ntransform baker\norder two\n";
    const std::string args = std::string(GetParam().args);
    std::string expanded;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args.compare(i, 5, "$DIR/") == 0) {
            expanded += dir_.string() + "/";
            i += 4;
        } else {
            expanded += args[i];
        }
    }
    const CliRun r = Cli(Measure() + expanded);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(GetParam().message_part), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlateMeasureRefusal,
    ::testing::Values(
        Refusal{"MalformedCurve", "--curve $DIR/bad.curve", 1, "bad.curve line 3"},
        Refusal{"MissingCurve", "--curve $DIR/none.curve", 1, "none.curve"},
        Refusal{"BandAboveThePicture", "--background above --background-gap 150", 1,
                "The background band above rows 120 to 134 (rows -40 to -31) reaches outside "
                "the picture (rows 0 to 199)"},
        Refusal{"BandBelowThePicture", "--background both --background-width 70", 1,
                "The background band below rows 120 to 134"},
        Refusal{"UnknownSide", "--background sideways", 2,
                "--background: 'sideways' is not a background side (above, below or both)"},
        Refusal{"UnknownEstimator", "--background both --background-estimator mode", 2,
                "'mode' is not a background estimator"},
        Refusal{"NarrowBand", "--background both --background-width 0", 1,
                "A background band must be at least 1 row wide (it is 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The profile is never written over the curve it was measured with.
TEST_F(PlateMeasureCli, TheOutputIsNeverTheCurve) {
    FitCurve();
    const std::string before = ReadFile(Curve());
    const CliRun r =
        Cli(Measure() + "--curve " + Q(Curve()) + " --output " + Q(Curve()) + " --format csv");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("which would be lost"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(Curve()), before);
}

// A batch measures every section through the same curve, each file naming it.
TEST_F(PlateMeasureCli, BatchMeasuresEverySectionThroughTheCurve) {
    FitCurve();
    const CliRun r = Cli("batch " + Q(Picture()) +
                         " --from 2 --to 3 --level 120 --width 15 --initial-gap 0 --dispersion 1 "
                         "--noise 200 --format csv --folder " +
                         Q(dir_.string()) + " --curve " + Q(Curve()) + " --background below");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"s2n.csv", "s3n.csv"}) {
        const std::string csv = ReadFile(dir_ / name);
        EXPECT_EQ(CsvValue(csv, "curve_sha256"), Sha256Hex(ReadFile(Curve()))) << name;
        EXPECT_EQ(CsvValue(csv, "background"), "below") << name;
    }
}

}  // namespace
}  // namespace densoscan
