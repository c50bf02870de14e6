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
    // Four rows; the sample variance plus the quantisation floor of 1/12 grey level squared.
    const double raw = std::sqrt(SampleStd(levels) * SampleStd(levels) + 1.0 / 12) / 2.0;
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

// Every column of a wide section gets the standard error of its own rows, to the last bit: the
// columns are worked out several at a time where the processor can, and the odd ones at the end
// one by one. Among them a column of one level (no spread: the floor alone), a clipped column
// with no spread (undefined) and a clipped column with spread (defined).
TEST(ProfileUncertainty, EveryColumnHasTheStandardErrorOfItsOwnRows) {
    constexpr int kRows = 5;
    std::mt19937 random(5);
    std::uniform_int_distribution<int> level(1, 254);
    std::vector<std::vector<int>> columns(39);
    for (auto& column : columns)
        for (int y = 0; y < kRows; ++y) column.push_back(level(random));
    columns[4] = std::vector<int>(kRows, 77);
    columns[9] = std::vector<int>(kRows, 255);
    columns[10] = {255, 250, 255, 240, 255};
    columns[37] = std::vector<int>(kRows, 0);
    const cv::Mat picture = ColumnsOfRows(columns);
    ProgramState s = StateFor(kRows, static_cast<int>(columns.size()));
    s.smoothing = 1;
    auto source = MatRowSource(picture);
    RecordingDialogs dialogs;
    ASSERT_TRUE(ComputeProfile(s, *source, NoConversions(), dialogs));
    ASSERT_EQ(s.measurement.uncertainty.size(), columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        // The rows added top to bottom, as the measurement adds them.
        double sum = 0.0, squares = 0.0;
        for (int v : columns[c]) {
            sum += Grey(v);
            squares += Grey(v) * Grey(v);
        }
        const double n = kRows;
        const double spread = std::max(squares - sum * sum / n, 0.0);
        const bool clipped = std::count(columns[c].begin(), columns[c].end(), 255) +
                                 std::count(columns[c].begin(), columns[c].end(), 0) >
                             0;
        const double sigma = std::sqrt((spread / (n - 1) + 1.0 / 12.0) / n) * n / kRows;
        if (clipped && spread == 0.0)
            EXPECT_TRUE(std::isnan(s.measurement.uncertainty[c])) << "column " << c;
        else
            EXPECT_EQ(s.measurement.uncertainty[c], sigma) << "column " << c;
    }
}

// A picture of one grey value in every pixel, served at the depth asked for.
class FlatPicture : public RowSource {
public:
    FlatPicture(int width, int height, int bits, std::uint16_t value16)
        : width_(width), height_(height), bits_(bits), value16_(value16) {}
    int Width() const override { return width_; }
    int Height() const override { return height_; }
    int BitsPerChannel() const override { return bits_; }
    void ReadRow(int, std::uint8_t* bgr) override {
        std::fill(bgr, bgr + 3 * width_, static_cast<std::uint8_t>((value16_ + 128) / 257));
    }
    void ReadRow16(int, std::uint16_t* bgr) override { std::fill(bgr, bgr + 3 * width_, value16_); }

private:
    int width_, height_, bits_;
    std::uint16_t value16_;
};

TEST(ProfileUncertainty, QuantisationFloorIsATwelfthOfTheSquaredLevelStep) {
    // Rows without any spread: the stated error is the quantisation floor alone, step^2 / 12 per
    // pixel over the rows, with the step of one grey level of the picture's own depth on the
    // 0..255 scale.
    struct Case {
        const char* name;
        int bits;
        std::uint16_t value16;
        double step;
    };
    for (const Case& c :
         {Case{"8-bit", 8, 120 * 257, 1.0}, Case{"16-bit", 16, 30001, 1.0 / 257.0}}) {
        SCOPED_TRACE(c.name);
        FlatPicture picture(6, 9, c.bits, c.value16);
        ProgramState s = StateFor(9, 6);
        ProfileFlags f = NoConversions();
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, picture, f, dialogs));
        const double expected = std::sqrt(c.step * c.step / 12.0 / 9.0);
        for (double sigma : s.measurement.uncertainty)
            EXPECT_NEAR(sigma, expected, 1e-9 * expected);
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
        {"window 2", 2, 0, {S, S, S, S, 0, 0, 0}, 4},
        {"window 3", 3, 0, {S, S, S, S, 0, 0}, 4},
        {"window 5", 5, 0, {S, S, S, S}, 4},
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
        bool touches_quiet = false;
        for (std::size_t k = i; k < i + 5; ++k)
            touches_quiet |= NoisyPlate::Quiet(static_cast<int>(k));
        if (touches_quiet) {
            // The noise-free block states the quantisation floor, which its rounding to constant
            // whole levels does not show; compare only windows whose every column is noisy.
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

TEST(ProfileUncertainty, NoMeasuredPointStatesZero) {
    // A low-grain plate: most columns constant over their rows, some with a single level more;
    // column 3 white and column 9 black in every row (all pixels saturated). Normalised, the black
    // column would be the divisor and leave every point undefined, so there it is grey.
    std::vector<std::vector<int>> columns;
    for (int c = 0; c < 16; ++c) {
        std::vector<int> rows(6, 110 + 4 * c);
        if (c % 4 == 1) rows[2] += 1;
        columns.push_back(rows);
    }
    columns[3].assign(6, 255);
    struct Case {
        const char* name;
        bool normalize;
        bool char_rt;
    };
    for (const Case& c : {Case{"standard chain", false, false}, Case{"normalised", true, false},
                          Case{"reflective, clipped at 255", false, true}}) {
        SCOPED_TRACE(c.name);
        for (int window : {1, 3}) {
            SCOPED_TRACE("window " + std::to_string(window));
            std::vector<std::vector<int>> cols = columns;
            if (!c.normalize) cols[9].assign(6, 0);
            const cv::Mat picture = ColumnsOfRows(cols);
            ProgramState s = StateFor(6, 16);
            s.smoothing = window;
            s.noise_level = 250;
            ProfileFlags f;
            f.normalize = c.normalize;
            f.use_char_rt = c.char_rt;
            auto source = MatRowSource(picture);
            RecordingDialogs dialogs;
            ASSERT_TRUE(ComputeProfile(s, *source, f, dialogs));
            const Measurement& m = s.measurement;
            int undefined = 0;
            for (std::size_t i = 0; i < m.uncertainty.size(); ++i) {
                const bool covers_white =
                    static_cast<int>(i) <= 3 && 3 < static_cast<int>(i) + window;
                const bool covers_black =
                    !c.normalize && static_cast<int>(i) <= 9 && 9 < static_cast<int>(i) + window;
                if (covers_white || covers_black) {
                    EXPECT_TRUE(std::isnan(m.uncertainty[i])) << "point " << i;
                    EXPECT_NE(m.point_flags[i] & kPointUnmeasured, 0u) << "point " << i;
                    ++undefined;
                    continue;
                }
                EXPECT_EQ(m.point_flags[i] & kPointUnmeasured, 0u) << "point " << i;
                if (static_cast<std::int64_t>(i) == m.divisor_index) {
                    // The reference point is exactly 1 by construction.
                    EXPECT_EQ(m.uncertainty[i], 0.0);
                    continue;
                }
                EXPECT_GT(m.uncertainty[i], 0.0) << "point " << i << " value " << m.smoothed_y[i];
            }
            EXPECT_GT(undefined, 0);
        }
    }
}

TEST(ProfileUncertainty, DivisorIsRecordedAndFlagsItsPointsWhenSuspect) {
    // Eight columns, the darkest (the largest value) at column 5.
    std::vector<std::vector<int>> columns(8, std::vector<int>{150, 152, 151, 149});
    columns[5] = {60, 62, 61, 63};
    struct Case {
        const char* name;
        int first_row;
        int saturate_row;  // -1: no saturated pixel
        bool suspect;
    };
    for (const Case& c : {Case{"clean", 0, -1, false}, Case{"saturated divisor", 0, 1, true},
                          Case{"partial divisor", -1, -1, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<int>> cols = columns;
        if (c.saturate_row >= 0) cols[5][static_cast<std::size_t>(c.saturate_row)] = 0;
        const cv::Mat picture = ColumnsOfRows(cols);
        ProgramState s = StateFor(4, 8, c.first_row);
        ProfileFlags f;  // the standard chain, normalised
        auto source = MatRowSource(picture);
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, *source, f, dialogs));
        const Measurement& m = s.measurement;
        EXPECT_EQ(m.divisor_index, 5);
        EXPECT_EQ(m.smoothed_y[5], 1.0);
        EXPECT_EQ(m.uncertainty[5], 0.0);
        EXPECT_GT(m.divisor, 0.0);
        EXPECT_EQ(m.divisor_abscissa, m.smoothed_x[5]);
        EXPECT_GT(m.divisor_uncertainty, 0.0);
        for (std::uint32_t flag : m.point_flags)
            EXPECT_EQ((flag & kPointDivisorSuspect) != 0, c.suspect);
    }
}

TEST(ProfileUncertainty, KernelAndCorrelationOfNeighbours) {
    const cv::Mat picture = ColumnsOfRows(std::vector<std::vector<int>>(20, {150, 152, 151}));
    for (bool gauss : {false, true}) {
        SCOPED_TRACE(gauss ? "Gaussian" : "box");
        ProgramState s = StateFor(3, 20);
        s.smoothing = 5;
        ProfileFlags f = NoConversions();
        f.use_dispersion = true;
        f.gauss = gauss;
        auto source = MatRowSource(picture);
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, *source, f, dialogs));
        const Measurement& m = s.measurement;
        ASSERT_EQ(m.smoothing_weights.size(), 5u);
        ASSERT_EQ(m.correlation_lags.size(), 4u);
        // Gaussian weights exp(-d^2 / (2 dx)^2) at d = -2 dx .. 2 dx; the box's are equal.
        std::vector<double> w(5);
        double sum = 0.0;
        for (int k = 0; k < 5; ++k)
            sum += w[static_cast<std::size_t>(k)] =
                gauss ? std::exp(-(k - 2.0) * (k - 2.0) / 4.0) : 1.0;
        for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(m.smoothing_weights[k], w[k] / sum, 1e-12);
        double squares = 0.0;
        for (double v : w) squares += v * v;
        for (std::size_t lag = 1; lag < 5; ++lag) {
            double product = 0.0;
            for (std::size_t k = 0; k + lag < 5; ++k) product += w[k] * w[k + lag];
            EXPECT_NEAR(m.correlation_lags[lag - 1], product / squares, 1e-12) << lag;
        }
        if (!gauss) {
            EXPECT_NEAR(m.correlation_lags[0], 0.8, 1e-14);
        }
    }
}

// A plate with known grain on every column: a ramp over the bright half of the grey scale (the
// curves' steep part), a linear stretch, and a dark Gaussian line that holds the maximum, all
// with 3 grey levels of independent noise per pixel, rounded to whole levels.
class GrainyPlate : public RowSource {
public:
    static constexpr int kWidth = 130;
    static constexpr int kLine = 95;
    GrainyPlate(int height, std::uint64_t seed) : height_(height), rng_(seed) {}
    int Width() const override { return kWidth; }
    int Height() const override { return height_; }
    void ReadRow(int, std::uint8_t* bgr) override {
        for (int c = 0; c < kWidth; ++c) {
            const double level = std::round(Base(c) + 3.0 * normal_(rng_));
            const auto v = static_cast<std::uint8_t>(std::clamp(level, 1.0, 254.0));
            bgr[3 * c] = bgr[3 * c + 1] = bgr[3 * c + 2] = v;
        }
    }
    static double Base(int c) {
        const double ramp = c < 70 ? 225.0 - 2.0 * c : 85.0 + 1.0 * (c - 70);
        const double d = (c - kLine) / 2.5;
        return ramp - 90.0 * std::exp(-d * d / 2);
    }

private:
    int height_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_;
};

struct CoverageCase {
    const char* name;
    int window;
    bool gauss;
};

void PrintTo(const CoverageCase& c, std::ostream* os) {
    *os << c.name << " (" << (c.gauss ? "Gaussian" : "box") << " window of " << c.window
        << ", normalised, noise on every column)";
}

class NormalisedCoverage : public testing::TestWithParam<CoverageCase> {};

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (at - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const double n = static_cast<double>(a.size());
    double ma = 0.0, mb = 0.0;
    for (std::size_t r = 0; r < a.size(); ++r) ma += a[r], mb += b[r];
    ma /= n;
    mb /= n;
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t r = 0; r < a.size(); ++r) {
        sab += (a[r] - ma) * (b[r] - mb);
        saa += (a[r] - ma) * (a[r] - ma);
        sbb += (b[r] - mb) * (b[r] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

TEST_P(NormalisedCoverage, StatedUncertaintyIsTheScatterIncludingTheDivisor) {
    constexpr int kRows = 15;
    constexpr int kRealisations = 400;
    ProgramState s = StateFor(kRows, GrainyPlate::kWidth);
    s.smoothing = GetParam().window;
    ProfileFlags f;  // the standard chain: Char1, Char2, noise subtraction, dispersion
    f.gauss = GetParam().gauss;
    f.normalize = true;
    GrainyPlate plate(kRows, 20261216 + static_cast<std::uint64_t>(GetParam().window));
    RecordingDialogs dialogs;

    std::vector<std::vector<double>> values;
    std::vector<std::vector<double>> raw;  // times the divisor: the values before normalisation
    std::vector<double> variance_sum;
    std::int64_t reference = -1;
    std::vector<double> recorded_lags;
    for (int r = 0; r < kRealisations; ++r) {
        ASSERT_TRUE(ComputeProfile(s, plate, f, dialogs));
        const Measurement& m = s.measurement;
        if (r == 0) {
            values.assign(m.uncertainty.size(), {});
            raw.assign(m.uncertainty.size(), {});
            variance_sum.assign(m.uncertainty.size(), 0.0);
            reference = m.divisor_index;
            recorded_lags = m.correlation_lags;
        }
        // The line is sharp enough for the maximum to stay on one point.
        ASSERT_EQ(m.divisor_index, reference);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i].push_back(m.smoothed_y[i]);
            raw[i].push_back(m.smoothed_y[i] * m.divisor);
            variance_sum[i] += m.uncertainty[i] * m.uncertainty[i];
        }
    }
    ASSERT_EQ(recorded_lags.size(), static_cast<std::size_t>(GetParam().window - 1));
    if (!recorded_lags.empty()) {
        // The correlation of neighbouring points before normalisation, the smoothing's own.
        std::vector<double> correlations;
        for (std::size_t i = 0; i + 1 < raw.size(); ++i)
            correlations.push_back(Correlation(raw[i], raw[i + 1]));
        EXPECT_NEAR(Quantile(correlations, 0.5), recorded_lags[0], 0.05);
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (static_cast<std::int64_t>(i) == reference) continue;
        double mean = 0.0;
        for (double y : values[i]) mean += y;
        mean /= kRealisations;
        double squares = 0.0;
        for (double y : values[i]) squares += (y - mean) * (y - mean);
        const double scatter = std::sqrt(squares / (kRealisations - 1));
        const double stated = std::sqrt(variance_sum[i] / kRealisations);
        ASSERT_GT(stated, 0.0) << "point " << i;
        ratios.push_back(scatter / stated);
    }
    ASSERT_GT(ratios.size(), 100u);
    const double median = Quantile(ratios, 0.5);
    EXPECT_GE(median, 0.95);
    EXPECT_LE(median, 1.05);
    EXPECT_GE(Quantile(ratios, 0.05), 0.85);
    EXPECT_LE(Quantile(ratios, 0.95), 1.15);
}

INSTANTIATE_TEST_SUITE_P(Smoothing, NormalisedCoverage,
                         testing::Values(CoverageCase{"Box1", 1, false},
                                         CoverageCase{"Box9", 9, false},
                                         CoverageCase{"Gauss9", 9, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace densoscan
