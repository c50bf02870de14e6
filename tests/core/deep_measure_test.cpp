// Scans of more than 8 bits are measured at full depth: one synthetic plate, flat at 30000
// counts with four dark lines 60, 120, 250 and 500 counts deep and seeded grain noise, written as
// a 16-bit TIFF, PNG, PGM and FITS file, gives one profile through every reader, recovers the
// shallowest line to within 5 % of its depth, and keeps thousands of distinct values; the same
// plate at 8 bits misjudges that line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/photometry/histogram.h"
#include "core/photometry/measurement.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/deep_rows.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 4000;
constexpr int kHeight = 100;
constexpr int kBackground = 30000;
constexpr double kGrain = 40.0;  // standard deviation of the grain noise, in counts
constexpr int kLineWidth = 32;
constexpr int kDepths[] = {60, 120, 250, 500};
constexpr int kLineAt[] = {800, 1600, 2400, 3200};

// The truth as one 16-bit grey plane.
cv::Mat Plate() {
    cv::Mat plate(kHeight, kWidth, CV_16UC1);
    std::mt19937 rng(19);
    std::normal_distribution<double> grain(0.0, kGrain);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            double v = kBackground + grain(rng);
            for (int k = 0; k < 4; ++k)
                if (x >= kLineAt[k] && x < kLineAt[k] + kLineWidth) v -= kDepths[k];
            plate.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(std::lround(v));
        }
    return plate;
}

// A FITS file of the plate as BITPIX 16 with BZERO 32768 (unsigned counts kept as they are),
// rows from the bottom up, written by hand.
void WriteFits(const std::string& path, const cv::Mat& plate) {
    const auto card = [](const std::string& key, const std::string& value) {
        std::string c = key;
        c.resize(8, ' ');
        c += "= " + std::string(20 - value.size(), ' ') + value;
        c.resize(80, ' ');
        return c;
    };
    std::string header = card("SIMPLE", "T") + card("BITPIX", "16") + card("NAXIS", "2") +
                         card("NAXIS1", std::to_string(plate.cols)) +
                         card("NAXIS2", std::to_string(plate.rows)) + card("BZERO", "32768") +
                         card("BSCALE", "1") + std::string("END").append(77, ' ');
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    std::string data;
    for (int y = plate.rows - 1; y >= 0; --y)
        for (int x = 0; x < plate.cols; ++x) {
            const auto raw = static_cast<std::uint16_t>(plate.at<std::uint16_t>(y, x) - 32768);
            data += static_cast<char>(raw >> 8);
            data += static_cast<char>(raw & 0xFF);
        }
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    std::ofstream(path, std::ios::binary) << header << data;
}

// A 16-bit grey picture in memory whose rows are given as levels. With `grey_rows` it serves
// them one level a pixel, as grey TIFF, PGM and FITS scans do; without, only as three channels.
class LevelRows final : public RowSource {
public:
    LevelRows(std::vector<std::vector<std::uint16_t>> rows, bool grey_rows)
        : rows_(std::move(rows)), grey_rows_(grey_rows) {}
    int Width() const override { return static_cast<int>(rows_[0].size()); }
    int Height() const override { return static_cast<int>(rows_.size()); }
    int BitsPerChannel() const override { return 16; }
    void ReadRow(int, std::uint8_t*) override { FAIL() << "a 16-bit row is read at 16 bits"; }
    void ReadRow16(int y, std::uint16_t* bgr) override {
        for (const std::uint16_t v : rows_[static_cast<std::size_t>(y)])
            bgr = std::fill_n(bgr, 3, v);
    }
    bool ReadGreyRow16(int y, std::uint16_t* levels) override {
        if (!grey_rows_) return false;
        const auto& row = rows_[static_cast<std::size_t>(y)];
        std::copy(row.begin(), row.end(), levels);
        return true;
    }

private:
    std::vector<std::vector<std::uint16_t>> rows_;
    bool grey_rows_;
};

// Every column of the picture as one section, the column means and their uncertainties
// without any conversion.
Measurement MeasureColumns(RowSource& picture) {
    MeasuringSettings settings;
    settings.section_index = 2;
    settings.level = 0;
    settings.initial_gap = 0;
    settings.section_width = picture.Height();
    settings.left_border = 0;
    settings.right_border = picture.Width() - 1;
    settings.smoothing = 1;
    ProfileFlags raw;
    raw.use_char_1 = false;
    raw.use_char_2 = false;
    raw.normalize = false;
    raw.retract_noise = false;
    raw.use_dispersion = false;
    return MeasureSection(settings, picture, raw, Uncertainty::Propagated);
}

// The whole plate as one section, its column means without any conversion.
Measurement MeasureWholePlate(const std::string& path) {
    const auto picture = OpenRowSource(path);
    return MeasureColumns(*picture);
}

// Rows served as grey levels are added straight from the levels (without a division for each
// pixel); they must give the very numbers the three channels give, for every level: each level
// alone in a column of a one-row picture (its mean is its grey value), then the levels three to a
// column, for the sums of squares behind the uncertainties and the saturation at both ends.
TEST(DeepMeasureLevels, GreyLevelsGiveTheNumbersOfTheirChannelsForEveryLevel) {
    for (const int first : {0, 32768}) {
        SCOPED_TRACE("levels from " + std::to_string(first));
        // 32768 levels and three more columns, so that the last ones are not a group of four.
        std::vector<std::uint16_t> row;
        for (int v = first; v < first + 32768; ++v) row.push_back(static_cast<std::uint16_t>(v));
        row.insert(row.end(), {0, 65535, 257});
        std::vector<std::uint16_t> reversed(row.rbegin(), row.rend());
        std::vector<std::uint16_t> shuffled = row;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(first + 1));
        for (const auto& rows :
             {std::vector<std::vector<std::uint16_t>>{row},
              std::vector<std::vector<std::uint16_t>>{row, reversed, shuffled}}) {
            LevelRows levels(rows, true), channels(rows, false);
            const Measurement a = MeasureColumns(levels), b = MeasureColumns(channels);
            ASSERT_EQ(a.profile_y.size(), row.size());
            if (rows.size() == 1) {
                for (std::size_t x = 0; x < row.size(); ++x)
                    ASSERT_EQ(a.profile_y[x], GreyValue16(row[x], row[x], row[x])) << row[x];
            }
            ASSERT_EQ(a.profile_y, b.profile_y);
            ASSERT_EQ(a.point_flags, b.point_flags);
            ASSERT_EQ(a.uncertainty.size(), b.uncertainty.size());
            for (std::size_t x = 0; x < a.uncertainty.size(); ++x)
                ASSERT_TRUE(a.uncertainty[x] == b.uncertainty[x] ||
                            (std::isnan(a.uncertainty[x]) && std::isnan(b.uncertainty[x])))
                    << x;
        }
    }
}

// The depth of line k in counts: the mean of the background columns (clear of every line by
// kLineWidth) less the mean of the line's columns, on the 0..255 scale times 257.
double LineDepth(const std::vector<double>& profile, int k) {
    double background = 0.0, line = 0.0;
    int n_background = 0;
    for (int x = 0; x < kWidth; ++x) {
        bool clear = true;
        for (int at : kLineAt) clear = clear && (x < at - kLineWidth || x >= at + 2 * kLineWidth);
        if (clear) {
            background += profile[static_cast<std::size_t>(x)];
            ++n_background;
        }
    }
    for (int x = kLineAt[k]; x < kLineAt[k] + kLineWidth; ++x)
        line += profile[static_cast<std::size_t>(x)];
    return (background / n_background - line / kLineWidth) * 257.0;
}

std::size_t Distinct(const std::vector<double>& values) {
    return std::set<double>(values.begin(), values.end()).size();
}

class DeepMeasure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("densoscan_deep_measure_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const cv::Mat plate = Plate();
        ASSERT_TRUE(cv::imwrite((dir_ / "plate16.tif").string(), plate));
        ASSERT_TRUE(cv::imwrite((dir_ / "plate16.png").string(), plate));
        ASSERT_TRUE(cv::imwrite((dir_ / "plate16.pgm").string(), plate));
        WriteFits((dir_ / "plate16.fits").string(), plate);
        // The same plate as an 8-bit scanner would give it: every value rounded to v / 257.
        cv::Mat grey8, bgr8;
        plate.convertTo(grey8, CV_8U, 1.0 / 257.0);
        cv::merge(std::vector<cv::Mat>{grey8, grey8, grey8}, bgr8);
        SaveBitmap24((dir_ / "plate8.bmp").string(), bgr8);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static std::string PathOf(const std::string& name) { return (dir_ / name).string(); }

    static fs::path dir_;
};
fs::path DeepMeasure::dir_;

TEST_F(DeepMeasure, EveryReaderGivesTheFullDepthProfile) {
    const Measurement tiff = MeasureWholePlate(PathOf("plate16.tif"));
    ASSERT_EQ(tiff.profile_y.size(), static_cast<std::size_t>(kWidth));
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(LineDepth(tiff.profile_y, k), kDepths[k], 0.05 * kDepths[k]) << kDepths[k];
    EXPECT_GT(Distinct(tiff.profile_y), 1000u);
    for (const char* other : {"plate16.png", "plate16.pgm", "plate16.fits"}) {
        SCOPED_TRACE(other);
        const Measurement m = MeasureWholePlate(PathOf(other));
        ASSERT_EQ(m.profile_y.size(), tiff.profile_y.size());
        for (std::size_t x = 0; x < m.profile_y.size(); ++x)
            ASSERT_NEAR(m.profile_y[x], tiff.profile_y[x], 1e-9) << x;
        EXPECT_EQ(m.report, tiff.report);
    }
}

TEST_F(DeepMeasure, AnEightBitScanLosesTheShallowestLine) {
    const Measurement m = MeasureWholePlate(PathOf("plate8.bmp"));
    ASSERT_EQ(m.profile_y.size(), static_cast<std::size_t>(kWidth));
    // 60 counts are a quarter of an 8-bit level: rounding makes the line's depth wrong by more
    // than half of it, and the profile keeps only a few levels.
    EXPECT_GT(std::abs(LineDepth(m.profile_y, 0) - kDepths[0]), 0.5 * kDepths[0]);
    EXPECT_LT(Distinct(m.profile_y), 200u);
}

// The noise histogram of a 16-bit scan counts each sampled pixel at the level nearest to v / 257;
// an 8-bit scan read row by row gives the counts of its bitmap.
TEST_F(DeepMeasure, HistogramOnTheEightBitScale) {
    const cv::Mat plate = Plate();
    std::array<std::int32_t, 257> truth{};
    for (int y = 0; y < kHeight; y += 20)
        for (int x = 0; x < kWidth; x += 20)
            truth[static_cast<std::size_t>(
                std::nearbyint(plate.at<std::uint16_t>(y, x) / 257.0))] += 1;
    ASSERT_GT(truth[116], 0);  // the plate's values straddle two levels
    ASSERT_GT(truth[117], 0);
    for (const char* name : {"plate16.tif", "plate16.fits"}) {
        std::array<std::int32_t, 257> h{};
        CountHistogram(*OpenRowSource(PathOf(name)), h);
        EXPECT_EQ(h, truth) << name;
    }
    std::array<std::int32_t, 257> rows{}, bitmap{};
    CountHistogram(*OpenRowSource(PathOf("plate8.bmp")), rows);
    CountHistogram(LoadBitmap(PathOf("plate8.bmp")), bitmap);
    EXPECT_EQ(rows, bitmap);
}

}  // namespace
}  // namespace densoscan
