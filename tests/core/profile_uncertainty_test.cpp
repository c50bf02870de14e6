// The uncertainty, rows and quality flags that a measurement gives every smoothed point: exact
// cases for the propagation through each conversion, the flags, and a Monte-Carlo check that
// the propagated uncertainty is the scatter that repeated measurements of a noisy plate show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/photometry/curve_slopes.h"
#include "core/photometry/curves.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/state/program_state.h"
#include "recording_dialogs.h"

namespace densoscan {
namespace {

using test_support::RecordingDialogs;

// Section 2 on rows `first_row` .. first_row + rows - 1, every column of a `width`-wide picture.
ProgramState StateFor(int rows, int width, int first_row = 0) {
    ProgramState s;
    ApplyStartupDefaults(s);
    s.stage = 2;
    s.level = first_row;
    s.initial_gap = 0;
    s.section_gap = 1;
    s.section_index = 2;
    s.section_width = rows;
    s.left_border = 0;
    s.right_border = width - 1;
    s.dispersion = 810;
    s.noise_level = 200;
    return s;
}

ProfileFlags NoConversions() {
    ProfileFlags f;
    f.use_char_1 = f.use_char_2 = f.normalize = f.retract_noise = f.use_dispersion = false;
    return f;
}

double Grey(int v) {
    const auto b = static_cast<std::uint8_t>(v);
    return GreyValue(b, b, b);
}

// Column c holds rows[c] from top to bottom, each pixel grey.
cv::Mat ColumnsOfRows(const std::vector<std::vector<int>>& columns) {
    const int height = static_cast<int>(columns[0].size());
    cv::Mat m(height, static_cast<int>(columns.size()), CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < m.cols; ++x) {
            const auto v = static_cast<std::uint8_t>(
                columns[static_cast<std::size_t>(x)][static_cast<std::size_t>(y)]);
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    return m;
}

double SampleStd(const std::vector<int>& levels) {
    double mean = 0.0;
    for (int v : levels) mean += Grey(v);
    mean /= static_cast<double>(levels.size());
    double sq = 0.0;
    for (int v : levels) sq += (Grey(v) - mean) * (Grey(v) - mean);
    return std::sqrt(sq / static_cast<double>(levels.size() - 1));
}

TEST(ProfileUncertainty, ColumnMeanStandardErrorThroughEachConversion) {
    const std::vector<int> levels = {120, 124, 121, 127};
    const cv::Mat picture = ColumnsOfRows({levels, levels});
    const double raw = SampleStd(levels) / 2.0;  // four rows
    double mean = 0.0;
    for (int v : levels) mean += Grey(v);
    mean /= 4.0;

    struct Case {
        const char* name;
        bool char1, char2;
        double expected;
    };
    const double slope1 = Char1Slope(mean);
    const double koef = 7.9;
    const Case cases[] = {
        {"none", false, false, raw},
        {"Char1", true, false, raw * slope1},
        {"Char2 of the brightness", false, true, raw * std::fabs(koef * Char2Slope(koef * mean))},
        {"Char1 then Char2", true, true,
         raw * slope1 * std::fabs(koef * Char2Slope(koef * Char1(mean)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramState s = StateFor(4, 2);
        ProfileFlags f = NoConversions();
        f.use_char_1 = c.char1;
        f.use_char_2 = c.char2;
        auto source = MatRowSource(picture);
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, *source, f, dialogs));
        ASSERT_EQ(s.measurement.uncertainty.size(), 2u);
        EXPECT_NEAR(s.measurement.uncertainty[0], c.expected, 1e-12 * (1 + c.expected));
        EXPECT_EQ(s.measurement.rows[0], 4);
        EXPECT_EQ(s.measurement.point_flags[0], 0u);
    }
}

TEST(ProfileUncertainty, SlopesFollowTheInterpolationSegment) {
    // On a knot the segment that starts there; 255 uses the last step.
    EXPECT_DOUBLE_EQ(Char1Slope(81.0), Char1Table(82) - Char1Table(81));
    EXPECT_DOUBLE_EQ(Char1Slope(80.999), Char1Table(81) - Char1Table(80));
    EXPECT_DOUBLE_EQ(Char1Slope(255.0), Char1Table(255) - Char1Table(254));
    const double* t = Char2Table();
    EXPECT_DOUBLE_EQ(Char2Slope(10.0), (t[91 + 2] - t[91 + 1]) / 10.0);
    EXPECT_DOUBLE_EQ(Char2Slope(9.999), (t[91 + 1] - t[91 + 0]) / 10.0);
    EXPECT_EQ(Char2Slope(-1.0), 0.0);
    EXPECT_EQ(Char2Slope(1000.0), 0.0);
    // The slope is the derivative of the curve itself away from the knots.
    for (double x : {3.3, 77.7, 150.25, 254.5}) {
        const double h = 1e-6;
        EXPECT_NEAR(Char1Slope(x), (Char1(x + h) - Char1(x - h)) / (2 * h), 1e-6) << x;
    }
    for (double x : {5.0, 333.3, 871.0}) {
        const double h = 1e-6;
        EXPECT_NEAR(Char2Slope(x), (Char2(x + h) - Char2(x - h)) / (2 * h), 1e-6) << x;
    }
}

TEST(ProfileUncertainty, FlagsAndRowsOfEveryPoint) {
    // Columns: 0 plain, 1 with a pixel at 255, 2 plain, 3 with a pixel at 0, 4-7 plain.
    std::vector<std::vector<int>> columns(8, std::vector<int>{150, 152, 151, 149});
    columns[1][2] = 255;
    columns[3][0] = 0;
    const cv::Mat picture = ColumnsOfRows(columns);
    struct Case {
        const char* name;
        int window;
        int first_row;  // the section starts here; rows above the picture are outside it
        std::vector<std::uint32_t> flags;
        std::int32_t rows;
    };
    const std::uint32_t S = kPointSaturated, P = kPointPartial;
    const Case cases[] = {
        {"window 1", 1, 0, {0, S, 0, S, 0, 0, 0, 0}, 4},
        {"window 3", 3, 0, {S, S, S, S, 0, 0}, 4},
        // The pixel at 255 lies in row 2, outside the two rows measured here.
        {"two rows above the picture", 1, -2, {P, P, P, S | P, P, P, P, P}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramState s = StateFor(4, 8, c.first_row);
        s.smoothing = c.window;
        ProfileFlags f = NoConversions();
        auto source = MatRowSource(picture);
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, *source, f, dialogs));
        EXPECT_EQ(s.measurement.point_flags, c.flags);
        for (std::int32_t n : s.measurement.rows) EXPECT_EQ(n, c.rows);
    }
}

TEST(ProfileUncertainty, UndefinedBelowTwoRowsAndFlaggedBelowNoise) {
    // One row of the section inside the picture: no spread to estimate.
    const cv::Mat picture = ColumnsOfRows({{150, 150}, {200, 200}, {120, 120}});
    ProgramState s = StateFor(4, 3, -3);
    ProfileFlags f = NoConversions();
    auto source = MatRowSource(picture);
    RecordingDialogs dialogs;
    ASSERT_TRUE(ComputeProfile(s, *source, f, dialogs));
    for (double u : s.measurement.uncertainty) EXPECT_TRUE(std::isnan(u));
    for (std::int32_t n : s.measurement.rows) EXPECT_EQ(n, 1);

    // The standard chain without normalisation; a noise level between the columns' brightness
    // leaves the brighter columns (lower intensity) below 0.
    ProgramState t = StateFor(2, 3);
    t.noise_level = 160;
    ProfileFlags g;
    g.normalize = false;
    auto source2 = MatRowSource(picture);
    ASSERT_TRUE(ComputeProfile(t, *source2, g, dialogs));
    for (int i = 0; i < t.smoothed_count; ++i)
        EXPECT_EQ((t.measurement.point_flags[static_cast<std::size_t>(i)] & kPointBelowNoise) != 0,
                  t.smoothed_y[static_cast<std::size_t>(i)] < 0)
            << i;
    EXPECT_NE(t.measurement.point_flags[1] & kPointBelowNoise, 0u);
    EXPECT_EQ(t.measurement.point_flags[2] & kPointBelowNoise, 0u);
}

// A plate with known grain: column c has the mean grey level Base(c) and independent Gaussian
// noise of Sigma(c) per pixel, rounded to whole levels. A block of dark, noise-free columns holds
// the profile's maximum, so normalisation divides by an exact number, as the model assumes.
class NoisyPlate : public RowSource {
public:
    static constexpr int kWidth = 140;
    NoisyPlate(int height, std::uint64_t seed) : height_(height), rng_(seed) {}
    int Width() const override { return kWidth; }
    int Height() const override { return height_; }
    void ReadRow(int, std::uint8_t* bgr) override {
        for (int c = 0; c < kWidth; ++c) {
            const double level = std::round(Base(c) + Sigma(c) * normal_(rng_));
            const auto v = static_cast<std::uint8_t>(std::clamp(level, 1.0, 254.0));
            bgr[3 * c] = bgr[3 * c + 1] = bgr[3 * c + 2] = v;
        }
    }
    static bool Quiet(int c) { return c >= 60 && c < 80; }
    static double Base(int c) { return Quiet(c) ? 90.0 : 160.0 + 35.0 * std::sin(c / 7.0); }
    static double Sigma(int c) { return Quiet(c) ? 0.0 : 2.0 + (c % 3); }

private:
    int height_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_;
};

struct MonteCarloCase {
    const char* name;
    bool gauss;
    bool normalize;
};

void PrintTo(const MonteCarloCase& c, std::ostream* os) {
    *os << c.name << " (" << (c.gauss ? "Gaussian" : "box") << " smoothing, "
        << (c.normalize ? "normalised" : "not normalised") << ")";
}

class ProfileMonteCarlo : public testing::TestWithParam<MonteCarloCase> {};

TEST_P(ProfileMonteCarlo, PropagatedUncertaintyIsTheScatterOfRepeatedMeasurements) {
    constexpr int kRows = 15;
    constexpr int kRealisations = 1200;
    ProgramState s = StateFor(kRows, NoisyPlate::kWidth);
    s.smoothing = 5;
    ProfileFlags f;  // the standard chain: Char1, Char2, noise subtraction, dispersion
    f.gauss = GetParam().gauss;
    f.normalize = GetParam().normalize;
    NoisyPlate plate(kRows, 20261216);
    RecordingDialogs dialogs;

    // values[i][r]: point i in realisation r.
    std::vector<std::vector<double>> values;
    std::vector<double> variance_sum;
    for (int r = 0; r < kRealisations; ++r) {
        ASSERT_TRUE(ComputeProfile(s, plate, f, dialogs));
        const auto points = static_cast<std::size_t>(s.smoothed_count);
        if (r == 0) values.assign(points, {}), variance_sum.assign(points, 0.0);
        for (std::size_t i = 0; i < points; ++i) {
            values[i].push_back(s.smoothed_y[i]);
            variance_sum[i] += s.measurement.uncertainty[i] * s.measurement.uncertainty[i];
        }
    }
    int compared = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        double mean = 0.0;
        for (double y : values[i]) mean += y;
        mean /= kRealisations;
        double squares = 0.0;
        for (double y : values[i]) squares += (y - mean) * (y - mean);
        const double scatter = std::sqrt(squares / (kRealisations - 1));
        const double propagated = std::sqrt(variance_sum[i] / kRealisations);
        if (propagated == 0.0) {
            // Windows wholly inside the noise-free block: the same value every time.
            EXPECT_EQ(*std::min_element(values[i].begin(), values[i].end()),
                      *std::max_element(values[i].begin(), values[i].end()))
                << "point " << i;
            continue;
        }
        ++compared;
        EXPECT_NEAR(scatter / propagated, 1.0, 0.10)
            << "point " << i << ": scatter " << scatter << ", propagated " << propagated;
    }
    EXPECT_GT(compared, 100);
}

INSTANTIATE_TEST_SUITE_P(Smoothing, ProfileMonteCarlo,
                         testing::Values(MonteCarloCase{"BoxRaw", false, false},
                                         MonteCarloCase{"BoxNormalised", false, true},
                                         MonteCarloCase{"GaussRaw", true, false},
                                         MonteCarloCase{"GaussNormalised", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace densoscan
