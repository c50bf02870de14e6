// The command line measures a 16-bit scan at full depth: a grainy 16-bit plate gives the same
// profile file from its TIFF and its PNG, with far more distinct values than the same plate
// rounded to 8 bits.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/bitmap.h"

namespace fs = std::filesystem;

namespace densoscan {
namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 40;

// Flat at 30000 counts with grain of 60 counts and a line 60 counts deep.
cv::Mat Plate16() {
    cv::Mat plate(kHeight, kWidth, CV_16UC1);
    std::mt19937 rng(1919);
    std::normal_distribution<double> grain(0.0, 60.0);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            plate.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(
                std::lround(30000 + grain(rng) - (x >= 2000 && x < 2032 ? 60 : 0)));
    return plate;
}

struct CliRun {
    int status = -1;
    std::string out;
};

CliRun Cli(const std::string& command, const fs::path& picture, const std::string& options) {
    const std::string cmd = std::string("'") + DENSOSCAN_CLI_PATH + "' " + command + " '" +
                            picture.string() + "'" + options;
    CliRun r;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// The distinct profile values of a .dat file: the second number of every line of two numbers.
std::size_t DistinctValues(const std::string& dat) {
    std::set<double> values;
    std::istringstream lines(dat);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        double x = 0.0, y = 0.0;
        if (fields >> x >> y) values.insert(y);
    }
    return values.size();
}

TEST(DeepMeasureCli, SixteenBitScanKeepsItsDepth) {
    const fs::path dir =
        fs::temp_directory_path() / ("densoscan_deep_measure_cli_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const cv::Mat plate = Plate16();
    ASSERT_TRUE(cv::imwrite((dir / "plate16.tif").string(), plate));
    ASSERT_TRUE(cv::imwrite((dir / "plate16.png").string(), plate));
    cv::Mat grey8, bgr8;
    plate.convertTo(grey8, CV_8U, 1.0 / 257.0);
    cv::merge(std::vector<cv::Mat>{grey8, grey8, grey8}, bgr8);
    SaveBitmap24((dir / "plate8.bmp").string(), bgr8);

    const std::string section = " --section 2 --level 0 --initial-gap 0 --width " +
                                std::to_string(kHeight) +
                                " --dispersion 810 --noise 200 --no-noise --output -";
    const CliRun tiff = Cli("measure", dir / "plate16.tif", section);
    const CliRun png = Cli("measure", dir / "plate16.png", section);
    const CliRun bmp = Cli("measure", dir / "plate8.bmp", section);
    const CliRun histogram = Cli("histogram", dir / "plate16.tif", "");
    fs::remove_all(dir);
    ASSERT_EQ(tiff.status, 0);
    ASSERT_EQ(png.status, 0);
    ASSERT_EQ(bmp.status, 0);
    EXPECT_EQ(tiff.out, png.out);
    EXPECT_GT(DistinctValues(tiff.out), 1000u);
    EXPECT_LT(DistinctValues(bmp.out), 100u);

    // The histogram counts each sampled pixel at the level nearest to v / 257.
    std::array<int, 256> truth{};
    for (int y = 0; y < kHeight; y += 20)
        for (int x = 0; x < kWidth; x += 20)
            truth[static_cast<std::size_t>(
                std::nearbyint(plate.at<std::uint16_t>(y, x) / 257.0))] += 1;
    std::string expected;
    for (int level = 0; level <= 255; ++level)
        expected += std::to_string(level) + ' ' + std::to_string(truth[level]) + '\n';
    ASSERT_EQ(histogram.status, 0);
    EXPECT_EQ(histogram.out, expected);
}

}  // namespace
}  // namespace densoscan
