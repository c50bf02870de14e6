/*
 * Checks how the brightness profile of a section of rows is measured, converted, smoothed and
 * normalised, and what is refused. Most tests build a small picture with known grey levels, wrap
 * it in a row source that counts reads, take a state from StateFor, run ComputeProfile and compare
 * with numbers worked out by hand. ComputeProfile writes the borders and smoothing it used back to
 * the state, so a second run starts from those. Before a refusal the state is filled with marker
 * values that must survive. The last tests address MeasureSection and the table of settings and
 * limits directly.
 */
#include "core/photometry/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <opencv2/core.hpp>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/photometry/curves.h"
#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/state/program_state.h"
#include "recording_dialogs.h"

namespace densoscan {
namespace {

using test_support::RecordingDialogs;

constexpr double kTight = 1e-9;
// Half a unit of the fifth decimal, for expected values that are written out with five decimals.
constexpr double kFiveDecimals = 0.5e-5;
constexpr double kStale = -12345.0;  // marks array entries a measurement must not touch

// Row access to an in-memory picture that also records which rows were read.
class CountingRowSource : public RowSource {
public:
    // Copying a cv::Mat shares the pixels, so the source sees the caller's picture. The counters
    // are sized from the member because the parameter has been moved from by then; that needs
    // `bgr_` to be declared before `reads_`, as members are initialised in the order of
    // declaration.
    explicit CountingRowSource(cv::Mat bgr) : bgr_(std::move(bgr)), reads_(bgr_.rows, 0) {}
    int Width() const override { return bgr_.cols; }
    int Height() const override { return bgr_.rows; }
    void ReadRow(int y, std::uint8_t* bgr) override {
        // A row outside the picture is counted and the buffer left as it is, so a wrong request
        // shows up in a check and not as a read beyond the pixels.
        if (y < 0 || y >= bgr_.rows) {
            ++reads_outside;
            return;
        }
        ++reads_[static_cast<std::size_t>(y)];
        const std::uint8_t* row = bgr_.ptr<std::uint8_t>(y);
        std::copy(row, row + bgr_.cols * 3, bgr);
    }
    int ReadsOfRow(int y) const { return reads_[static_cast<std::size_t>(y)]; }
    int reads_outside = 0;

private:
    cv::Mat bgr_;
    std::vector<int> reads_;
};

// A picture whose column c has the grey level columns[c] in every row.
cv::Mat GreyColumns(const std::vector<int>& columns, int rows) {
    cv::Mat m(rows, static_cast<int>(columns.size()), CV_8UC3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < m.cols; ++x) {
            const auto v = static_cast<std::uint8_t>(columns[static_cast<std::size_t>(x)]);
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    return m;
}

// The brightness of a grey pixel as the measurement computes it. The weighted sum 0.30 v + 0.59 v
// + 0.11 v need not come out as exactly v in floating point, so exact comparisons use Grey(100)
// and not 100.
double Grey(int v) {
    return GreyValue(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v),
                     static_cast<std::uint8_t>(v));
}

// Start-up defaults, with section 2 covering rows 0 .. rows - 1 and the borders on the first and
// last column, smoothing 1.
ProgramState StateFor(int rows, int left, int right) {
    ProgramState s;
    ApplyStartupDefaults(s);
    s.stage = 2;
    // With level and initial gap 0, section 2 starts on row 0, so a test can move the section by
    // setting the level alone: level 6 with 5 rows covers rows 6 to 10.
    s.level = 0;
    s.initial_gap = 0;
    s.section_gap = 1;
    s.section_index = 2;
    s.section_width = rows;
    s.left_border = left;
    s.right_border = right;
    s.smoothing = 1;
    return s;
}

// Flags under which the profile is the plain column means.
ProfileFlags RawFlags() {
    // Every switch is set, so a changed default in ProfileFlags cannot alter what the tests
    // measure.
    ProfileFlags f;
    f.use_char_rt = false;
    f.use_char_1 = false;
    f.use_char_2 = false;
    f.normalize = false;
    f.retract_noise = false;
    f.use_dispersion = false;
    f.use_cog = false;
    f.gauss = false;
    return f;
}

// The flags of the "Preview", "Save" and "Save batch" commands.
ProfileFlags StandardFlags() {
    ProfileFlags f;
    f.use_char_rt = false;
    f.use_char_1 = true;
    f.use_char_2 = true;
    f.normalize = true;
    f.retract_noise = true;
    f.use_dispersion = true;
    f.use_cog = false;
    f.gauss = false;
    return f;
}

// Fills the result arrays to their full length and gives the counts and the report recognisable
// values, so that a refused measurement that stored something can be found out.
void FillStale(ProgramState& s) {
    for (auto* a : {&s.profile_x, &s.profile_y, &s.smoothed_x, &s.smoothed_y})
        std::fill(a->begin(), a->end(), kStale);
    s.profile_count = 77;
    s.smoothed_count = 66;
    s.intensity_report = "previous";
}

// Asserts that nothing of the last measurement's results was touched.
void ExpectResultsUntouched(const ProgramState& s) {
    // The borders and the smoothing are not covered here; a test that needs them compares them
    // itself. The size of each array is asserted before its elements are indexed.
    EXPECT_EQ(s.profile_count, 77);
    EXPECT_EQ(s.smoothed_count, 66);
    EXPECT_EQ(s.intensity_report, "previous");
    for (const auto* a : {&s.profile_x, &s.profile_y, &s.smoothed_x, &s.smoothed_y}) {
        ASSERT_EQ(a->size(), static_cast<std::size_t>(kProfileCapacity));
        EXPECT_EQ((*a)[0], kStale);
        EXPECT_EQ((*a)[10], kStale);
    }
}

// ---------------------------------------------------------------------------------------------
// Intensity report

struct ReportCase {
    const char* name;
    int rows;
    std::vector<std::vector<int>> columns;  // grey level of each row, per column
    std::string report;
};

// `columns` is indexed by column first and then by row. Every inner vector needs at least `rows`
// entries, which Rows() supplies when it is given the same count.
cv::Mat PictureOfColumns(const std::vector<std::vector<int>>& columns, int rows) {
    cv::Mat m(rows, static_cast<int>(columns.size()), CV_8UC3);
    for (int x = 0; x < m.cols; ++x)
        for (int y = 0; y < rows; ++y) {
            const auto v = static_cast<std::uint8_t>(
                columns[static_cast<std::size_t>(x)][static_cast<std::size_t>(y)]);
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    return m;
}

// A `first_value` below 0, the default, means that all entries are equal; otherwise it replaces
// the first one, which needs a count of at least 1.
std::vector<int> Rows(int count, int value, int first_value = -1) {
    std::vector<int> r(static_cast<std::size_t>(count), value);
    if (first_value >= 0) r[0] = first_value;
    return r;
}

// The result arrays of a new state are written by nobody until a measurement: they must still
// read as zeros at full capacity, also where the memory served an earlier state that was filled.
TEST(ResultArrays, ANewStateHoldsZerosAtFullCapacity) {
    for (int round = 0; round < 3; ++round) {
        ProgramState s;
        for (const auto* a : {&s.profile_x, &s.profile_y, &s.smoothed_x, &s.smoothed_y}) {
            ASSERT_EQ(a->size(), static_cast<std::size_t>(kProfileCapacity));
            EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](double v) { return v == 0.0; }))
                << "round " << round;
        }
        FillStale(s);  // the next round's state may be given this memory again
    }
}

TEST(IntensityReport, RoundingAndVerdicts) {
    // The smallest column mean sets one limit on the verdict: 44 is unreliable, 45 and 64.96 are
    // acceptable, 65 is reliable. The largest counts too: with a minimum of 100, a maximum of 249
    // takes the verdict down to acceptable. Rounding to one decimal affects the range shown and
    // not the verdict.
    const ReportCase cases[] = {
        // 24 rows of 65 and one of 64: mean 64.96, shown as 65 but judged on 64.96.
        {"minimum 64.96",
         25,
         {Rows(25, 65, 64), Rows(25, 200)},
         "Intensities:[65..200]=>ACCEPTABLE"},
        {"minimum 65", 25, {Rows(25, 65), Rows(25, 200)}, "Intensities:[65..200]=>RELIABLE"},
        // One row of grey 3 in 12: exactly 0.25, a tie that goes to the even tenth.
        {"minimum 0.25",
         12,
         {Rows(12, 0, 3), Rows(12, 100)},
         "Intensities:[0.2..100]=>WARNING: UNRELIABLE INTENSITY RANGE!!!"},
        {"minimum 0.75",
         4,
         {Rows(4, 0, 3), Rows(4, 100)},
         "Intensities:[0.8..100]=>WARNING: UNRELIABLE INTENSITY RANGE!!!"},
        {"maximum 249", 3, {Rows(3, 100), Rows(3, 249)}, "Intensities:[100..249]=>ACCEPTABLE"},
        {"minimum 45", 3, {Rows(3, 45), Rows(3, 100)}, "Intensities:[45..100]=>ACCEPTABLE"},
        {"minimum 44",
         3,
         {Rows(3, 100), Rows(3, 44)},
         "Intensities:[44..100]=>WARNING: UNRELIABLE INTENSITY RANGE!!!"},
        {"white strip",
         15,
         {Rows(15, 255), Rows(15, 255), Rows(15, 255)},
         "Intensities:[255..255]=>ACCEPTABLE"},
        {"single column", 2, {Rows(2, 100)}, "Intensities:[100..100]=>RELIABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat pic = PictureOfColumns(c.columns, c.rows);
        CountingRowSource src(pic);
        // The section covers the picture exactly from the first to the last row, so no black rows
        // enter the means.
        ProgramState s = StateFor(c.rows, 0, pic.cols - 1);
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, src, RawFlags(), dialogs));
        EXPECT_EQ(s.intensity_report, c.report);
        EXPECT_TRUE(dialogs.messages.empty());
        EXPECT_EQ(s.profile_count, pic.cols);
    }
}

TEST(IntensityReport, RangeIsTakenAfterTheReflectiveCorrectionAndTheClip) {
    // 200 becomes 198.176 through the correction; 255 would become 271.47 and is clipped.
    const cv::Mat pic = GreyColumns({200, 255}, 2);
    CountingRowSource src(pic);
    ProgramState s = StateFor(2, 0, 1);
    RecordingDialogs dialogs;
    ProfileFlags f = RawFlags();
    // With the other conversions off, profile_y holds the corrected brightness itself, so the
    // correction and the clip can be read off directly.
    f.use_char_rt = true;
    ASSERT_TRUE(ComputeProfile(s, src, f, dialogs));
    EXPECT_EQ(s.intensity_report, "Intensities:[198.2..255]=>ACCEPTABLE");
    EXPECT_NEAR(s.profile_y[0], 198.176, kTight);
    EXPECT_EQ(s.profile_y[1], 255.0);
}

// ---------------------------------------------------------------------------------------------
// Column values and conversions

TEST(ColumnValues, SumsAreAddedRowByRowTopToBottom) {
    // Random pixels make the result depend on the order of the additions; the column mean must
    // be exactly the sum taken top to bottom, divided by the section width. A column is
    // saturated when any channel of any of its pixels is 0 or 255. The widths take rows in
    // whole groups of eight pixels, with and without pixels left over, and shorter than a group.
    for (const int width : {17, 1, 9, 10, 18, 40, 43}) {
        // In groups of eight, 17 = 2 x 8 + 1 and 43 = 5 x 8 + 3 leave pixels over, 40 = 5 x 8
        // leaves none, and 1 is shorter than a group.
        SCOPED_TRACE("width " + std::to_string(width));
        // A fixed seed for each width makes every run use the same pixels, so a failure can be
        // repeated.
        std::mt19937 rng(7 + width);
        // Two of the 61 values of `end` force a channel to 0 or 255, about one channel in thirty.
        // Evenly drawn bytes alone would hit an end in just 2 of 256 draws.
        std::uniform_int_distribution<int> byte(0, 255), end(0, 60);
        const auto channel = [&] {
            const int e = end(rng);  // now and then a clipped channel
            return static_cast<std::uint8_t>(e == 0 ? 0 : e == 1 ? 255 : byte(rng));
        };
        cv::Mat pic(23, width, CV_8UC3);
        for (int y = 0; y < pic.rows; ++y)
            for (int x = 0; x < pic.cols; ++x)
                pic.at<cv::Vec3b>(y, x) = cv::Vec3b(channel(), channel(), channel());
        CountingRowSource src(pic);
        ProgramState s = StateFor(23, 0, width - 1);
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, src, RawFlags(), dialogs));
        ASSERT_EQ(s.profile_count, width);
        int saturated_columns = 0;
        for (int x = 0; x < width; ++x) {
            // The expected sum starts at 0 and takes the rows in order; adding them in groups or
            // bottom up could change the last bits and fail the exact comparison below.
            double sum = 0;
            bool clipped = false;
            for (int y = 0; y < 23; ++y) {
                const cv::Vec3b p = pic.at<cv::Vec3b>(y, x);
                sum += GreyValue(p[2], p[1], p[0]);  // red, green, blue
                for (int c = 0; c < 3; ++c) clipped = clipped || p[c] == 0 || p[c] == 255;
            }
            saturated_columns += clipped ? 1 : 0;
            const auto i = static_cast<std::size_t>(x);
            EXPECT_EQ(s.profile_y[i], sum / 23) << "column " << x;
            EXPECT_EQ((s.measurement.point_flags[i] & kPointSaturated) != 0, clipped)
                << "column " << x;
        }
        // Both kinds of column occur in the wider pictures.
        if (width >= 17) {
            // Guards the test itself: if all columns were of one kind, a flag that never changed
            // would pass.
            EXPECT_GT(saturated_columns, 0);
            EXPECT_LT(saturated_columns, width);
        }
    }
}

TEST(ColumnValues, RedGreenAndBlueAreWeightedDifferently) {
    // One pure colour per column shows what grey pictures cannot: with red and blue swapped, the
    // first column would give 11 instead of 30.
    cv::Mat pic(1, 3, CV_8UC3);
    pic.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 100);  // BGR: pure red
    pic.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 100, 0);  // pure green
    pic.at<cv::Vec3b>(0, 2) = cv::Vec3b(100, 0, 0);  // pure blue
    CountingRowSource src(pic);
    ProgramState s = StateFor(1, 0, 2);
    RecordingDialogs dialogs;
    ASSERT_TRUE(ComputeProfile(s, src, RawFlags(), dialogs));
    EXPECT_NEAR(s.profile_y[0], 30, kTight);
    EXPECT_NEAR(s.profile_y[1], 59, kTight);
    EXPECT_NEAR(s.profile_y[2], 11, kTight);
}

TEST(ColumnValues, EachRowOfTheSectionInsideThePictureIsReadOnce) {
    const cv::Mat pic = GreyColumns({10, 20, 30}, 12);
    // The section has 5 rows and the picture 12: level 6 gives rows 6 to 10, level 9 gives rows 9
    // to 13 cut to 11, and level -2 gives rows -2 to 2 cut to start at 0.
    const struct {
        int level;  // section 2 starts here (initial gap 0)
        int first_read, last_read;
    } cases[] = {{6, 6, 10}, {9, 9, 11}, {-2, 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        CountingRowSource src(pic);
        ProgramState s = StateFor(5, 0, 2);
        s.level = c.level;
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, src, RawFlags(), dialogs));
        for (int y = 0; y < 12; ++y)
            EXPECT_EQ(src.ReadsOfRow(y), (y >= c.first_read && y <= c.last_read) ? 1 : 0) << y;
        // Rows outside the picture are taken as black without asking the source for them, so a
        // source need not handle such row numbers.
        EXPECT_EQ(src.reads_outside, 0);
    }
}

TEST(ColumnValues, StandardChainWithDefaultNoiseLevel) {
    // Brightness 200 -> Char1 63.0128 -> Char2(7.9 * 63.0128) = 10.71293; noise level 255
    // converts to Char2(948) = 0.
    InitChar2Table();
    const cv::Mat pic = GreyColumns({200, 200}, 3);
    CountingRowSource src(pic);
    ProgramState s = StateFor(3, 0, 1);
    RecordingDialogs dialogs;
    ProfileFlags f = StandardFlags();
    // Normalising would turn the value into 1 and hide the number under test. The noise
    // subtraction stays on, but takes off 0.
    f.normalize = false;
    f.use_dispersion = false;
    ASSERT_TRUE(ComputeProfile(s, src, f, dialogs));
    EXPECT_NEAR(s.profile_y[0], 10.71293, kFiveDecimals);
    EXPECT_EQ(s.intensity_report, "Intensities:[200..200]=>RELIABLE");
}

TEST(ColumnValues, WhiteStripWithStandardFlags) {
    const cv::Mat pic = GreyColumns(std::vector<int>(6, 255), 15);
    ProfileFlags f = StandardFlags();
    f.normalize = false;
    {
        CountingRowSource src(pic);
        ProgramState s = StateFor(15, 0, 5);
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, src, f, dialogs));
        EXPECT_EQ(s.intensity_report, "Intensities:[255..255]=>ACCEPTABLE");
        ASSERT_EQ(s.profile_count, 6);
        // Exactly 0: the brightness 255 and the noise level 255 go through the same conversion,
        // and both give 0.
        for (int j = 0; j < 6; ++j) EXPECT_EQ(s.profile_y[static_cast<std::size_t>(j)], 0.0);
    }
    {
        // With normalisation, as the standard commands ask, the all-zero profile has no maximum
        // to divide by: refused, and nothing stored.
        CountingRowSource src(pic);
        ProgramState s = StateFor(15, 0, 5);
        FillStale(s);
        RecordingDialogs dialogs;
        EXPECT_THROW(ComputeProfile(s, src, StandardFlags(), dialogs), ComputationError);
        ExpectResultsUntouched(s);
    }
}

TEST(NoiseLevel, ConvertedThroughBothCurvesAndSubtracted) {
    InitChar2Table();
    // The second and third cases show the correction acting on the noise level as well: it lowers
    // 200 to 198.176, and a darker level converts to a larger value, 11.08936 instead of 10.71293.
    const struct {
        const char* name;
        bool use_char_rt;
        double noise_level;
        double converted;
    } cases[] = {
        {"default 255", false, 255, 0.0},
        {"200", false, 200, 10.71293},
        {"200 with the reflective correction", true, 200, 11.08936},
        {"0", false, 0, 181.89274},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A white strip converts to Char2(948) = 0 whatever the correction (it is clipped at
        // 255), so the profile is minus the converted noise level. The curves of the noise level
        // apply even though those of the columns are switched off here.
        const cv::Mat pic = GreyColumns({255}, 2);
        CountingRowSource src(pic);
        ProgramState s = StateFor(2, 0, 0);
        s.noise_level = c.noise_level;
        RecordingDialogs dialogs;
        ProfileFlags f = RawFlags();
        f.use_char_rt = c.use_char_rt;
        f.use_char_1 = true;
        f.use_char_2 = true;
        f.retract_noise = true;
        ASSERT_TRUE(ComputeProfile(s, src, f, dialogs));
        EXPECT_NEAR(s.profile_y[0], -c.converted, kFiveDecimals);
    }
}

TEST(NoiseLevel, OutsideTheBrightnessRangeIsRefused) {
    // NaN has to be in the list: it compares false with both limits, so a check for "below 0 or
    // above 255" would let it through.
    const double cases[] = {-0.5, 255.5, 1000, std::numeric_limits<double>::quiet_NaN()};
    for (double level : cases) {
        SCOPED_TRACE(level);
        const cv::Mat pic = GreyColumns({100, 100}, 2);
        CountingRowSource src(pic);
        ProgramState s = StateFor(2, 0, 1);
        s.noise_level = level;
        FillStale(s);
        RecordingDialogs dialogs;
        ProfileFlags f = RawFlags();
        f.retract_noise = true;
        // try and catch instead of EXPECT_THROW, so that the message can be looked at as well.
        // ADD_FAILURE records that nothing was thrown and lets the remaining levels run.
        try {
            ComputeProfile(s, src, f, dialogs);
            ADD_FAILURE() << "no error";
        } catch (const ComputationError& e) {
            EXPECT_NE(std::string(e.what()).find("0..255"), std::string::npos) << e.what();
        }
        ExpectResultsUntouched(s);
        // Without noise subtraction the level is not used and nothing is refused.
        f.retract_noise = false;
        EXPECT_TRUE(ComputeProfile(s, src, f, dialogs));
    }
}

TEST(SectionWidth, ZeroOrNegativeIsRefused) {
    // The column sum is divided by the width, so 0 would divide by zero, and a negative width has
    // no rows. The refusal is an exception and not a message box, unlike that of a section around
    // the whole picture.
    for (int width : {0, -3}) {
        SCOPED_TRACE(width);
        const cv::Mat pic = GreyColumns({100, 100}, 5);
        CountingRowSource src(pic);
        ProgramState s = StateFor(5, 0, 1);
        s.section_width = width;
        FillStale(s);
        RecordingDialogs dialogs;
        EXPECT_THROW(ComputeProfile(s, src, RawFlags(), dialogs), ComputationError);
        ExpectResultsUntouched(s);
        EXPECT_TRUE(dialogs.messages.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Column range

TEST(ColumnRange, BordersAreNormalisedAndWrittenBack) {
    // Two rules apply. A left border not left of the right one becomes 0, even when the two are
    // equal; a right border beyond the picture becomes the last column. Both can act together:
    // 3000 and 2000 in 1000 columns give 0 to 999. The count is right - left + 1, so 1 to 999 are
    // 999 columns.
    const struct {
        const char* name;
        int left, right;
        int image_width;
        int left_after, right_after, count;
    } cases[] = {
        {"left not left of right", 500, 400, 1000, 0, 400, 401},
        {"equal borders", 10, 10, 1000, 0, 10, 11},
        {"right beyond the image", 1, 5000, 1000, 1, 999, 999},
        {"both adjusted", 3000, 2000, 1000, 0, 999, 1000},
        {"inside", 2, 7, 1000, 2, 7, 6},
    };
    std::vector<int> columns(1000);
    // Neighbouring columns differ, so a profile shifted by one column is noticed. The grey levels
    // repeat after 256, which the expected value below follows: column 400 has 400 % 256 = 144.
    for (int c = 0; c < 1000; ++c) columns[static_cast<std::size_t>(c)] = c % 256;
    const cv::Mat pic = GreyColumns(columns, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingRowSource src(pic);
        ProgramState s = StateFor(1, c.left, c.right);
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, src, RawFlags(), dialogs));
        EXPECT_EQ(s.left_border, c.left_after);
        EXPECT_EQ(s.right_border, c.right_after);
        ASSERT_EQ(s.profile_count, c.count);
        // Point j is column left_border + j.
        for (int j : {0, c.count / 2, c.count - 1})
            EXPECT_EQ(s.profile_y[static_cast<std::size_t>(j)], Grey((c.left_after + j) % 256))
                << "point " << j;
    }
}

TEST(ColumnRange, ColumnsLeftOfThePictureReadAsBlack) {
    const cv::Mat pic = GreyColumns({100, 100, 100, 100}, 2);
    CountingRowSource src(pic);
    // A left border below 0 is kept and not set to 0, so the profile has 6 points for the columns
    // -2 to 3, and point j is still column left + j.
    ProgramState s = StateFor(2, -2, 3);
    RecordingDialogs dialogs;
    ASSERT_TRUE(ComputeProfile(s, src, RawFlags(), dialogs));
    ASSERT_EQ(s.profile_count, 6);
    EXPECT_EQ(s.profile_y[0], 0.0);
    EXPECT_EQ(s.profile_y[1], 0.0);
    for (int j = 2; j < 6; ++j) EXPECT_EQ(s.profile_y[static_cast<std::size_t>(j)], Grey(100));
    // The black points take part in the range: they bring its minimum down to 0, and the verdict
    // with it.
    EXPECT_EQ(s.intensity_report, "Intensities:[0..100]=>WARNING: UNRELIABLE INTENSITY RANGE!!!");
}

TEST(ColumnRange, LongerThanTheArraysIsRefused) {
    // Wider than the arrays, so that the right border is not cut to the picture before the length
    // is judged.
    const int width = kProfileCapacity + 3;
    const cv::Mat pic = GreyColumns(std::vector<int>(static_cast<std::size_t>(width), 100), 1);
    {
        CountingRowSource src(pic);
        ProgramState s = StateFor(1, 0, kProfileCapacity);  // one column too many
        FillStale(s);
        RecordingDialogs dialogs;
        EXPECT_THROW(ComputeProfile(s, src, RawFlags(), dialogs), ComputationError);
        ExpectResultsUntouched(s);
        EXPECT_EQ(s.left_border, 0);
        EXPECT_EQ(s.right_border, kProfileCapacity);
    }
    {
        CountingRowSource src(pic);
        ProgramState s = StateFor(1, 0, kProfileCapacity - 1);  // exactly full
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, src, RawFlags(), dialogs));
        EXPECT_EQ(s.profile_count, kProfileCapacity);
        EXPECT_EQ(s.profile_y[kProfileCapacity - 1], Grey(100));
    }
}

TEST(ColumnRange, EmptyRangeIsRefusedNamingBothBordersAndTheWidth) {
    // The left border lies beyond the picture: the right border would be cut below it. Nothing
    // may be measured, and the borders must stay as they are (a later measurement would
    // otherwise fall back to the whole width).
    const cv::Mat pic = GreyColumns({100, 100, 100}, 2);
    CountingRowSource src(pic);
    // Left 10 is smaller than right 20, so the rule that resets the left border to 0 does not
    // apply. The cut would take the right border to 2, and 10 to 2 holds no column.
    ProgramState s = StateFor(2, 10, 20);
    s.intensity_report = "before";
    RecordingDialogs dialogs;
    try {
        ComputeProfile(s, src, StandardFlags(), dialogs);
        FAIL() << "an empty column range was measured";
    } catch (const ComputationError& e) {
        EXPECT_STREQ(e.what(),
                     "No column lies between the left border 10 and the right border 20 (the "
                     "picture is 3 columns wide)");
    }
    EXPECT_EQ(s.left_border, 10);
    EXPECT_EQ(s.right_border, 20);
    EXPECT_EQ(s.intensity_report, "before");
    // The sum is 0 only if no row was asked for at all: the refusal comes before the picture is
    // read.
    EXPECT_EQ(src.reads_outside + src.ReadsOfRow(0) + src.ReadsOfRow(1), 0);
}

// ---------------------------------------------------------------------------------------------
// Section rows

TEST(ProfileSectionRows, PartlyOrWhollyOutsideIsMeasuredWithBlackRows) {
    // The sum of the rows inside is divided by the full width: rows -2 to 3 have 4 inside, which
    // gives 120 x 4 / 6 = 80; rows 7 to 12 have 3, which gives 60. A section that ends exactly on
    // both edges of the picture is still a normal one.
    const struct {
        const char* name;
        int level;  // section 2 starts here (initial gap 0)
        int width;
        double mean;  // of a picture 10 rows high, all rows grey 120
    } cases[] = {
        {"two rows above the top", -2, 6, Grey(120) * 4 / 6},
        {"three rows below the bottom", 7, 6, Grey(120) * 3 / 6},
        {"whole picture", 0, 10, Grey(120)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat pic = GreyColumns({120, 120}, 10);
        CountingRowSource src(pic);
        ProgramState s = StateFor(c.width, 0, 1);
        s.level = c.level;
        RecordingDialogs dialogs;
        ASSERT_TRUE(ComputeProfile(s, src, RawFlags(), dialogs));
        EXPECT_TRUE(dialogs.messages.empty());
        EXPECT_EQ(src.reads_outside, 0);
        ASSERT_EQ(s.profile_count, 2);
        EXPECT_NEAR(s.profile_y[0], c.mean, kTight);
        EXPECT_NEAR(s.profile_y[1], c.mean, kTight);
    }
}

TEST(ProfileSectionRows, SectionWhollyOutsideThePictureIsRefusedAsSectionError) {
    // Black rows that do not exist would make a flat profile out of nothing.
    const struct {
        int level;  // section 2 starts here (initial gap 0)
        const char* message;
    } cases[] = {
        {-20,
         "Section 2 has no row inside the picture: its rows -20 to -16 lie outside rows 0 "
         "to 9"},
        {10, "Section 2 has no row inside the picture: its rows 10 to 14 lie outside rows 0 to 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const cv::Mat pic = GreyColumns({120, 120}, 10);
        CountingRowSource src(pic);
        ProgramState s = StateFor(5, 0, 1);
        s.level = c.level;
        RecordingDialogs dialogs;
        try {
            ComputeProfile(s, src, RawFlags(), dialogs);
            FAIL() << "a section outside the picture was measured";
        } catch (const SectionError& e) {
            EXPECT_STREQ(e.what(), c.message);
            // Reason() leaves out the section number and the rows that what() names.
            EXPECT_EQ(e.Reason(), "no row inside the picture");
        }
        EXPECT_EQ(s.profile_count, 0);
    }
}

TEST(ProfileSectionRows, SectionAroundTheWholePictureIsRejected) {
    const cv::Mat pic = GreyColumns({120, 120}, 5);
    // Rejected are sections that stick out at both ends of the picture, whose rows are 0 to 4. The
    // last rows are -3 + 11 - 1 = 7 and -1 + 7 - 1 = 5; section 1 is counted upwards from the
    // level, so its first row is 5 - 20 + 1 = -14.
    const struct {
        int level, width, index;
        const char* message;
    } cases[] = {
        {-3, 11, 2, "Invalid range: from -3 to 7"},
        {-1, 7, 2, "Invalid range: from -1 to 5"},
        // Section 1 with initial gap 0 ends on the level row.
        {5, 20, 1, "Invalid range: from -14 to 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CountingRowSource src(pic);
        // A measurement that went ahead would change the left border from 1 to 0 and the smoothing
        // from 0 to 1, so their old values below prove that it stopped first.
        ProgramState s = StateFor(c.width, 1, 1);
        s.level = c.level;
        s.section_index = c.index;
        s.smoothing = 0;
        FillStale(s);
        RecordingDialogs dialogs;
        // A rejected section is reported by false and a message box; the other refusals in these
        // tests are exceptions.
        EXPECT_FALSE(ComputeProfile(s, src, StandardFlags(), dialogs));
        ASSERT_EQ(dialogs.messages.size(), 1u);
        EXPECT_EQ(dialogs.messages[0].text, c.message);
        EXPECT_EQ(dialogs.messages[0].caption, "Invalid section");
        EXPECT_EQ(dialogs.messages[0].icon, MessageIcon::Error);
        ExpectResultsUntouched(s);
        EXPECT_EQ(s.left_border, 1);  // not normalised
        EXPECT_EQ(s.smoothing, 0);    // not raised
        EXPECT_EQ(src.reads_outside, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Abscissae, smoothing and normalisation on the profile 0, 10, 20, 10, 0

class FivePointProfile : public ::testing::Test {
protected:
    // The picture is one row high, so each column mean is the grey level itself.
    FivePointProfile() : pic_(GreyColumns({0, 10, 20, 10, 0}, 1)), state_(StateFor(1, 0, 4)) {
        state_.resolution_dpi = 4800;
        state_.dispersion = 810;
        state_.noise_cut_percent = 10;
    }
    // Reads the picture anew for each run, so a test may exchange `pic_` between runs, and has to
    // set the right border too if the width grows. The borders and the smoothing stay in `state_`
    // from one run to the next.
    bool Run(const ProfileFlags& f) {
        CountingRowSource src(pic_);
        return ComputeProfile(state_, src, f, dialogs_);
    }
    // The array keeps its full capacity; the first `profile_count` elements are the ones that
    // belong to the profile.
    std::vector<double> ProfileX() const {
        return {state_.profile_x.begin(), state_.profile_x.begin() + state_.profile_count};
    }
    cv::Mat pic_;
    ProgramState state_;
    RecordingDialogs dialogs_;
};

TEST_F(FivePointProfile, Abscissae) {
    const double col = 25.4 * 810 / 4800;  // 4.28625 per column
    // The centre of gravity of 0, 10, 20, 10, 0 is (1 x 10 + 2 x 20 + 3 x 10) / 40 = 2, so column
    // 2 gets abscissa 0 and column 0 gets -2 x 4.28625 = -8.5725.
    const struct {
        const char* name;
        bool use_dispersion, use_cog;
        std::vector<double> x;
    } cases[] = {
        {"dispersion and centre of gravity", true, true, {-8.5725, -4.28625, 0, 4.28625, 8.5725}},
        {"dispersion alone", true, false, {0, 4.28625, 8.5725, 12.85875, 17.145}},
        {"index", false, false, {0, 1, 2, 3, 4}},
        {"centre of gravity without dispersion has no effect", false, true, {0, 1, 2, 3, 4}},
    };
    EXPECT_DOUBLE_EQ(col, 4.28625);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileFlags f = RawFlags();
        f.use_dispersion = c.use_dispersion;
        f.use_cog = c.use_cog;
        ASSERT_TRUE(Run(f));
        const std::vector<double> x = ProfileX();
        ASSERT_EQ(x.size(), c.x.size());
        for (std::size_t j = 0; j < x.size(); ++j) EXPECT_NEAR(x[j], c.x[j], kTight) << j;
        // With window 1 the smoothed points are the profile points.
        ASSERT_EQ(state_.smoothed_count, 5);
        for (std::size_t j = 0; j < x.size(); ++j) {
            EXPECT_EQ(state_.smoothed_x[j], x[j]);
            EXPECT_EQ(state_.smoothed_y[j], state_.profile_y[j]);
        }
    }
}

TEST_F(FivePointProfile, CentreOfGravityIgnoresValuesBelowTheNoiseCut) {
    // The centre of gravity is taken over the samples at or above the cut, a percentage of the
    // largest value.
    pic_ = GreyColumns({0, 10, 20, 10, 0, 0, 30}, 1);
    // The picture now has 7 columns; with the border left at 4 the value 30 would not be measured.
    state_.right_border = 6;
    // In the first case the threshold is 10 % of 30 = 3, the centre 260 / 70 = 3.714, and point 0
    // lies at -3.714 x 4.28625 = -15.92. At 50 % the two tens drop out and the centre moves to 220
    // / 50 = 4.4.
    const struct {
        double cut;
        double g;
    } cases[] = {
        {10, (1 * 10 + 2 * 20 + 3 * 10 + 6 * 30) / 70.0},  // threshold 3: 10, 20, 10, 30
        {50, (2 * 20 + 6 * 30) / 50.0},                    // threshold 15: 20 and 30
        {99, 6.0},                                         // threshold 29.7: only the 30
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        state_.noise_cut_percent = c.cut;
        ProfileFlags f = RawFlags();
        f.use_dispersion = true;
        f.use_cog = true;
        ASSERT_TRUE(Run(f));
        EXPECT_NEAR(state_.profile_x[0], -c.g * 4.28625, 1e-6);
    }
}

TEST_F(FivePointProfile, SampleExactlyAtTheNoiseCutCounts) {
    // Maximum 200 and a cut of 50 %: the threshold is exactly 100, and the sample of 100 counts.
    pic_ = GreyColumns({0, 100, 200, 0}, 1);
    state_.right_border = 3;
    state_.noise_cut_percent = 50;
    // Checks the tie itself: if rounding made the threshold differ from the brightness of 100 in
    // the last bit, the test would no longer be about equality.
    ASSERT_EQ(50 * Grey(200) * 0.01, Grey(100));
    ProfileFlags f = RawFlags();
    f.use_dispersion = true;
    f.use_cog = true;
    ASSERT_TRUE(Run(f));
    // With the sample of 100 left out, the centre would be 2 instead of 500 / 300 = 1.667.
    const double g = (1 * 100 + 2 * 200) / 300.0;
    EXPECT_NEAR(state_.profile_x[0], -g * 4.28625, 1e-9);
}

TEST_F(FivePointProfile, Smoothing) {
    // A window of n turns 5 points into 5 - n + 1, each at the mean abscissa of its window. Box 3
    // in the middle: (10 + 20 + 10) / 3 = 13.33. Gauss 3 weighs the ends with exp(-1) = 0.3679:
    // (3.679 + 20 + 3.679) / 1.7358 = 15.76. In a window of 2 both points lie equally far from the
    // mean, so their weights are equal.
    const struct {
        const char* name;
        bool gauss;
        bool use_dispersion;
        double dispersion;
        int window;
        std::vector<double> x, y;
    } cases[] = {
        {"box 3", false, false, 810, 3, {1, 2, 3}, {10, 13.333333333333, 10}},
        {"Gauss 3", true, false, 810, 3, {1, 2, 3}, {10, 15.761168, 10}},
        {"box 5", false, false, 810, 5, {2}, {8}},
        {"Gauss 2 is the plain mean", true, false, 810, 2, {0.5, 1.5, 2.5, 3.5}, {5, 15, 15, 5}},
        {"Gauss 1 is the profile", true, false, 810, 1, {0, 1, 2, 3, 4}, {0, 10, 20, 10, 0}},
        {"Gauss 3 with dispersion",
         true,
         true,
         810,
         3,
         {4.28625, 8.5725, 12.85875},
         {10, 15.761168, 10}},
        // A dispersion of 0 puts every abscissa at 0: no spread for the weights, plain mean.
        {"Gauss 3 with all abscissae equal",
         true,
         true,
         0,
         3,
         {0, 0, 0},
         {10, 13.333333333333, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state_.smoothing = c.window;
        // Stretching the abscissae by the dispersion does not change the Gaussian values, since
        // the weights come from distances relative to the window: 15.761168 is expected with and
        // without it.
        state_.dispersion = c.dispersion;
        ProfileFlags f = RawFlags();
        f.gauss = c.gauss;
        f.use_dispersion = c.use_dispersion;
        ASSERT_TRUE(Run(f));
        ASSERT_EQ(state_.smoothed_count, static_cast<int>(c.x.size()));
        for (std::size_t i = 0; i < c.x.size(); ++i) {
            EXPECT_NEAR(state_.smoothed_x[i], c.x[i], 1e-9) << "x " << i;
            EXPECT_NEAR(state_.smoothed_y[i], c.y[i], 1e-5) << "y " << i;
        }
    }
}

TEST_F(FivePointProfile, GaussianWeightsAreExpMinusOneAtTheEnds) {
    state_.smoothing = 3;
    ProfileFlags f = RawFlags();
    f.gauss = true;
    ASSERT_TRUE(Run(f));
    const double w = std::exp(-1.0);
    EXPECT_NEAR(state_.smoothed_y[1], (Grey(10) * w + Grey(20) + Grey(10) * w) / (1 + 2 * w),
                1e-12);
}

TEST_F(FivePointProfile, NormaliseToExactlyOne) {
    for (bool gauss : {false, true}) {
        SCOPED_TRACE(gauss);
        state_.smoothing = 3;
        ProfileFlags f = RawFlags();
        f.gauss = gauss;
        ASSERT_TRUE(Run(f));
        // Copied, because the second run overwrites the smoothed values in the state.
        const std::vector<double> plain(state_.smoothed_y.begin(), state_.smoothed_y.begin() + 3);
        f.normalize = true;
        ASSERT_TRUE(Run(f));
        // The largest value is divided by itself, which gives exactly 1 in floating point;
        // multiplying by a reciprocal might not.
        EXPECT_EQ(state_.smoothed_y[1], 1.0);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(state_.smoothed_y[static_cast<std::size_t>(i)],
                        plain[static_cast<std::size_t>(i)] / plain[1], 1e-15);
    }
}

TEST_F(FivePointProfile, SmoothingBelowOneIsUsedAsOneAndKept) {
    for (int window : {0, -4}) {
        state_.smoothing = window;
        ASSERT_TRUE(Run(RawFlags()));
        EXPECT_EQ(state_.smoothing, 1);
        EXPECT_EQ(state_.smoothed_count, 5);
        EXPECT_NEAR(state_.smoothed_y[2], 20, kTight);
    }
}

TEST_F(FivePointProfile, WindowLongerThanTheProfileGivesNoPoints) {
    for (int window : {6, 8, 500}) {
        SCOPED_TRACE(window);
        FillStale(state_);
        state_.smoothing = window;
        ProfileFlags f = RawFlags();
        f.normalize = true;  // nothing to normalise: not an error
        f.gauss = true;
        ASSERT_TRUE(Run(f));
        // The count follows the formula below 0: windows of 6, 8 and 500 give 0, -2 and -494. Code
        // that uses `smoothed_count` has to take 0 or less as no points, and must test it before
        // turning it into an unsigned size.
        EXPECT_EQ(state_.smoothed_count, 5 - window + 1);
        EXPECT_EQ(state_.smoothing, window);
        EXPECT_EQ(state_.profile_count, 5);
        EXPECT_EQ(state_.smoothed_y[0], kStale);  // no point written
    }
}

TEST_F(FivePointProfile, ResultsBeyondTheCountsAreLeftAlone) {
    FillStale(state_);
    state_.smoothing = 3;
    ASSERT_TRUE(Run(RawFlags()));
    // There are five profile points and, with window 3, three smoothed ones, so the indices 5 and
    // 3 are the first ones behind the results.
    EXPECT_EQ(state_.profile_y[5], kStale);
    EXPECT_EQ(state_.profile_x[5], kStale);
    EXPECT_EQ(state_.smoothed_y[3], kStale);
    EXPECT_EQ(state_.smoothed_x[3], kStale);
}

// What cannot be computed is refused before any result is stored.
TEST_F(FivePointProfile, RefusalsLeaveTheResultsUntouched) {
    // A cut of 101 % puts the threshold at 20.2, above the maximum of 20. In the last case 25.4 /
    // 1e-300 x 1e300 exceeds the range of a double and becomes infinite. The all-zero profiles are
    // a matter of the section's content and count as section errors; the other cases come from the
    // settings.
    const struct {
        const char* name;
        std::vector<int> columns;
        bool normalize, use_dispersion, use_cog;
        double dpi, dispersion, noise_cut;
        const char* message;  // the start of the refusal; it must say what is really wrong
        bool section_error;   // depends on this section's content (a batch skips it)
    } cases[] = {
        {"normalise an all-zero profile",
         {0, 0, 0, 0, 0},
         true,
         false,
         false,
         4800,
         810,
         10,
         "The profile cannot be normalised: it has no value above 0",
         true},
        {"centre of gravity of an all-zero profile",
         {0, 0, 0, 0, 0},
         false,
         true,
         true,
         4800,
         810,
         10,
         "The centre of gravity cannot be found: the profile has no value above 0",
         true},
        {"centre of gravity with a cut above every value",
         {0, 10, 20, 10, 0},
         false,
         true,
         true,
         4800,
         810,
         101,
         "The noise cut of 101 % lies above the profile's maximum: it leaves no value",
         false},
        {"resolution 0",
         {0, 10, 20, 10, 0},
         false,
         true,
         false,
         0,
         810,
         10,
         "The resolution is 0 dpi",
         false},
        {"resolution 0 with centre of gravity",
         {0, 10, 20, 10, 0},
         false,
         true,
         true,
         0,
         810,
         10,
         "The resolution is 0 dpi",
         false},
        {"abscissa overflows",
         {0, 10, 20, 10, 0},
         false,
         true,
         false,
         1e-300,
         1e300,
         10,
         "The profile cannot be computed: the abscissa is not a finite number",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pic_ = GreyColumns(c.columns, 1);
        state_.left_border = 4;  // a measurement that went through would store 0 here
        state_.right_border = 2;
        state_.smoothing = 0;
        state_.resolution_dpi = c.dpi;
        state_.dispersion = c.dispersion;
        state_.noise_cut_percent = c.noise_cut;
        FillStale(state_);
        ProfileFlags f = RawFlags();
        f.normalize = c.normalize;
        f.use_dispersion = c.use_dispersion;
        f.use_cog = c.use_cog;
        try {
            Run(f);
            ADD_FAILURE() << "not refused";
        } catch (const ComputationError& e) {
            // rfind with position 0 tests for a prefix, so the rest of a message can change
            // without touching the table.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            // The cast yields null for an error that is not a SectionError, so the check works
            // both ways: trouble with the content must have that type, and trouble with the
            // settings must not.
            EXPECT_EQ(dynamic_cast<const SectionError*>(&e) != nullptr, c.section_error);
        }
        ExpectResultsUntouched(state_);
        EXPECT_EQ(state_.smoothing, 0);
        EXPECT_EQ(state_.left_border, 4);
        EXPECT_EQ(state_.right_border, 2);
    }
}

// ---------------------------------------------------------------------------------------------
// Picture files

TEST(ProfileFromFile, SameResultAsFromMemory) {
    const cv::Mat pic = GreyColumns({10, 60, 200, 250, 30}, 7);
    const auto path = std::filesystem::temp_directory_path() /
                      ("densoscan_profile_test_" + std::to_string(::getpid()) + ".bmp");
    SaveBitmap24(path.string(), pic);
    ProgramState from_file = StateFor(5, 0, 4);
    ProgramState from_memory = StateFor(5, 0, 4);
    from_file.level = from_memory.level = 1;
    from_file.noise_level = from_memory.noise_level = 200;
    RecordingDialogs dialogs;
    const ProfileFlags f = StandardFlags();
    ASSERT_TRUE(ComputeProfile(from_file, path.string(), f, dialogs));
    const auto mem = MatRowSource(pic);
    ASSERT_TRUE(ComputeProfile(from_memory, *mem, f, dialogs));
    // Removed before the comparisons, so that a failed ASSERT there leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_EQ(from_file.smoothed_count, 5);
    EXPECT_EQ(from_file.intensity_report, from_memory.intensity_report);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(from_file.smoothed_y[i], from_memory.smoothed_y[i]);
        EXPECT_EQ(from_file.smoothed_x[i], from_memory.smoothed_x[i]);
    }
}

TEST(ProfileFromFile, MissingFileIsAFileError) {
    ProgramState s = StateFor(5, 0, 4);
    FillStale(s);
    RecordingDialogs dialogs;
    EXPECT_THROW(ComputeProfile(s, "/nonexistent/densoscan/in_rot.bmp", StandardFlags(), dialogs),
                 FileError);
    ExpectResultsUntouched(s);
}

// ---------------------------------------------------------------------------------------------
// The measurement as a value, and the table of measuring settings

// MeasureSection reads its settings from the value it is given, not from any state, and the
// window's wrapper stores exactly that value: arrays, counts, report and the borders and
// smoothing the measurement used.
TEST(MeasureSection, IsTheValueTheWindowStores) {
    const cv::Mat pic = GreyColumns({0, 30, 90, 200, 90, 30, 0, 10}, 6);
    MeasuringSettings settings;
    settings.level = 0;
    settings.initial_gap = 0;
    settings.section_index = 2;
    settings.section_width = 6;
    settings.left_border = 20;  // not left of the right border: falls back to 0
    settings.right_border = 9;  // cut to the last column
    settings.smoothing = 0;     // used as 1
    settings.dispersion = 810;
    settings.noise_level = 250;
    CountingRowSource src(pic);
    const Measurement m = MeasureSection(settings, src, StandardFlags());
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.settings.left_border, 0);
    EXPECT_EQ(m.settings.right_border, 7);
    EXPECT_EQ(m.settings.smoothing, 1);
    EXPECT_EQ(m.settings.dispersion, 810);
    // Eight columns and a window of 1 give 8 smoothed points. The vectors of a Measurement are as
    // long as the results, unlike the arrays of the state, which keep their full capacity.
    ASSERT_EQ(m.smoothed_count, 8);
    ASSERT_EQ(m.profile_y.size(), 8u);
    ASSERT_EQ(m.smoothed_y.size(), 8u);

    // The normalisation divisor is the largest smoothed value before normalising (dark is
    // bright in the profile: the black columns 0 and 6, the first of them).
    EXPECT_EQ(m.divisor_index, 0);
    EXPECT_EQ(m.divisor_abscissa, m.smoothed_x[0]);
    EXPECT_EQ(m.smoothed_y[0], 1.0);
    // Exactly 1 as well: equal columns go through the same arithmetic, so their values agree to
    // the last bit.
    EXPECT_EQ(m.smoothed_y[6], 1.0);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_LE(m.smoothed_y[i], 1.0) << i;
    // profile_y stays unnormalised. With a window of 1, the smoothed value times the divisor has
    // to give it back; the tolerance is scaled by the divisor because the rounding error grows
    // with it.
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_NEAR(m.smoothed_y[i] * m.divisor, m.profile_y[i], 1e-12 * m.divisor) << i;

    ProgramState state = StateFor(6, 20, 9);
    state.smoothing = 0;
    state.dispersion = 810;
    state.noise_level = 250;
    RecordingDialogs dialogs;
    CountingRowSource again(pic);
    ASSERT_TRUE(ComputeProfile(state, again, StandardFlags(), dialogs));
    EXPECT_EQ(state.left_border, 0);
    EXPECT_EQ(state.right_border, 7);
    EXPECT_EQ(state.smoothing, 1);
    EXPECT_EQ(state.intensity_report, m.report);
    EXPECT_EQ(state.profile_count, 8);
    EXPECT_EQ(state.smoothed_count, 8);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(state.smoothed_x[i], m.smoothed_x[i]) << i;
        EXPECT_EQ(state.smoothed_y[i], m.smoothed_y[i]) << i;
        EXPECT_EQ(state.profile_y[i], m.profile_y[i]) << i;
    }
    // The same values, an undefined one (NaN: the divisor here is a black column, its spread
    // hidden by the clip) in the same places.
    ASSERT_EQ(state.measurement.uncertainty.size(), m.uncertainty.size());
    for (std::size_t i = 0; i < m.uncertainty.size(); ++i) {
        const double a = state.measurement.uncertainty[i], b = m.uncertainty[i];
        EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << i << ": " << a << " " << b;
    }
}

TEST(MeasureSection, WithoutNormalisationTheDivisorIsOne) {
    const cv::Mat pic = GreyColumns({10, 20, 30}, 2);
    MeasuringSettings settings = MeasuringSettingsOf(StateFor(2, 0, 2));
    CountingRowSource src(pic);
    const Measurement m = MeasureSection(settings, src, RawFlags());
    // A divisor of 1 lets values be multiplied back in the same way as after normalising; the
    // index -1 says that no point supplied it.
    EXPECT_EQ(m.divisor, 1.0);
    EXPECT_EQ(m.divisor_index, -1);
}

// A rejected section is a typed refusal, whose text is the window's message.
TEST(MeasureSection, RejectionIsTyped) {
    const cv::Mat pic = GreyColumns({120, 120}, 5);
    // The 11 rows from level -3 reach to -3 + 11 - 1 = 7, around a picture of 5 rows.
    // ComputeProfile reports such a section with a message box and false; from MeasureSection it
    // reaches the caller as an exception.
    MeasuringSettings settings = MeasuringSettingsOf(StateFor(11, 1, 1));
    settings.level = -3;
    CountingRowSource src(pic);
    try {
        MeasureSection(settings, src, StandardFlags());
        FAIL() << "not rejected";
    } catch (const InvalidSectionRange& e) {
        EXPECT_STREQ(e.what(), "Invalid range: from -3 to 7");
    }
}

// The table's defaults are the window's after Submit; the window and the command line start
// from the same ApplySubmitDefaults.
TEST(MeasuringSettingsTable, DefaultsAreThoseOfSubmit) {
    ProgramState state;
    ApplyStartupDefaults(state);
    state.section_width = 40;  // whatever the start, Submit sets the section geometry
    ApplySubmitDefaults(state, 300);
    const MeasuringSettings submitted = MeasuringSettingsOf(state);
    MeasuringSettings defaults;
    // The default settings cannot know the width of the picture; Submit for 300 columns takes 298.
    defaults.right_border = 298;
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        if (d.type == SettingDeclaration::Type::Switch) {
            // An option switches away from the default.
            if (!d.option.empty()) {
                // `option_sets` is the value that the option gives the switch. If it were the
                // default already, the option would do nothing.
                EXPECT_EQ(ProfileFlags{}.*d.flag, !d.option_sets) << d.key;
            }
            continue;
        }
        if (d.type == SettingDeclaration::Type::Word) {
            EXPECT_EQ(submitted.*d.word, defaults.*d.word) << d.key;
            continue;
        }
        EXPECT_EQ(SettingValue(d, submitted), SettingValue(d, defaults)) << d.key;
        // An empty `default_text` means that the text is printed from the default value; an entry
        // with its own wording is not compared.
        if (d.default_text.empty()) {
            EXPECT_EQ(SettingDefaultText(d), FormatReal(SettingValue(d, defaults))) << d.key;
        }
    }
    EXPECT_EQ(state.max_border, 298);
    EXPECT_EQ(state.stage, 2);
    // Setting and reading back every setting is the identity.
    MeasuringSettings odd;
    // Each setting gets a value of its own, counted up from 3, so two settings swapped in the copy
    // cannot go unnoticed. The added 0.25 shows up a real number that passed through an integer.
    double v = 3;
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        if (d.type == SettingDeclaration::Type::Integer) odd.*d.integer = static_cast<int>(v++);
        if (d.type == SettingDeclaration::Type::Real) odd.*d.real = (v++) + 0.25;
        if (d.type == SettingDeclaration::Type::Word) odd.*d.word = "word " + FormatReal(v++);
    }
    ProgramState other;
    ApplyMeasuringSettings(other, odd);
    const MeasuringSettings back = MeasuringSettingsOf(other);
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        if (d.type == SettingDeclaration::Type::Word) {
            EXPECT_EQ(back.*d.word, odd.*d.word) << d.key;
        } else if (d.type != SettingDeclaration::Type::Switch) {
            EXPECT_EQ(SettingValue(d, back), SettingValue(d, odd)) << d.key;
        }
    }
}

// Every setting and switch is declared once, with its own keys and option.
TEST(MeasuringSettingsTable, EveryKeyAndOptionOnce) {
    std::set<std::string_view> keys, fits_keys, options;
    int integers = 0, reals = 0, switches = 0, words = 0;
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        EXPECT_TRUE(keys.insert(d.key).second) << d.key;
        EXPECT_TRUE(fits_keys.insert(d.fits_key).second) << d.fits_key;
        EXPECT_LE(d.fits_key.size(), 8u) << d.key;
        if (!d.option.empty()) {
            EXPECT_TRUE(options.insert(d.option).second) << d.option;
            // Addresses are compared, because the lookup must return the table's own entry.
            EXPECT_EQ(SettingWithOption(d.option), &d);
        }
        EXPECT_FALSE(d.help.empty()) << d.key;
        // An entry counts only if its type and the matching member pointer agree, so a declaration
        // with the wrong kind of pointer makes a total fall short. A new field needs an entry in
        // the table and a higher total below.
        integers += d.type == SettingDeclaration::Type::Integer && d.integer != nullptr;
        reals += d.type == SettingDeclaration::Type::Real && d.real != nullptr;
        switches += d.type == SettingDeclaration::Type::Switch && d.flag != nullptr;
        words += d.type == SettingDeclaration::Type::Word && d.word != nullptr;
    }
    // MeasuringSettings has 10 integers, 5 reals and 3 words (the curve's pointer is read from
    // its file), ProfileFlags 8 switches.
    EXPECT_EQ(integers, 10);
    EXPECT_EQ(reals, 5);
    EXPECT_EQ(switches, 8);
    EXPECT_EQ(words, 3);
    EXPECT_EQ(SettingWithOption("--bogus"), nullptr);
}

// Each limit of the table refuses exactly what it declares, with its own message, and only
// under the switches it applies to.
struct LimitCase {
    const char* option;
    // Except for the resolution, `accepted` is the limit itself (1, 255, 0 and 100), so a
    // comparison that wrongly leaves out the limit is noticed. For the resolution 0 is refused,
    // while -300 passes.
    double accepted, refused;
    ProfileFlags applies, not_applies;  // switches under which the limit holds, and does not
    const char* message;
};
// GoogleTest finds the function by argument-dependent lookup, which is why it stands in the
// namespace of LimitCase; without it a parameter would be printed as raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.option << " " << c.refused;
}

class SettingLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SettingLimits, RefuseWhatTheDeclarationRefuses) {
    const LimitCase& c = GetParam();
    const SettingDeclaration* d = SettingWithOption(c.option);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->accepts, nullptr);
    EXPECT_FALSE(d->range.empty());
    // All other settings have to be valid, otherwise a refusal could come from a limit other than
    // the one under test.
    MeasuringSettings s = MeasuringSettingsOf(StateFor(3, 0, 4));
    s.noise_level = 200;
    // Writes the number into the field that the option's declaration points to. An integer field
    // would lose a fraction, so limits like 255.5 make sense for real settings alone.
    const auto set = [&](double v) {
        if (d->type == SettingDeclaration::Type::Integer)
            s.*d->integer = static_cast<std::int32_t>(v);
        else
            s.*d->real = v;
    };
    set(c.accepted);
    EXPECT_NO_THROW(ValidateMeasuringSettings(s, c.applies, 5));
    set(c.refused);
    try {
        ValidateMeasuringSettings(s, c.applies, 5);
        ADD_FAILURE() << "not refused";
    } catch (const ComputationError& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    // A limit that holds under some switches only is not checked under the others.
    if (d->applies != nullptr) {
        // `s` still holds the refused value here, so it is the change of switches alone that lets
        // it pass. A limit without `applies` holds under all switches, so `not_applies` of the
        // --width case is not used.
        EXPECT_NO_THROW(ValidateMeasuringSettings(s, c.not_applies, 5));
    }
}

ProfileFlags Flags(bool noise, bool dispersion, bool cog) {
    ProfileFlags f;
    f.retract_noise = noise;
    f.use_dispersion = dispersion;
    f.use_cog = cog;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingLimits,
    ::testing::Values(
        LimitCase{"--width", 1, 0, Flags(true, true, false), Flags(true, true, false),
                  "Section width must be at least 1 row (it is 0)"},
        LimitCase{"--noise", 255, 255.5, Flags(true, true, false), Flags(false, true, false),
                  "Noise level 255.5 lies outside the brightness range 0..255"},
        LimitCase{"--noise", 0, -0.5, Flags(true, true, false), Flags(false, true, false),
                  "Noise level -0.5 lies outside the brightness range 0..255"},
        LimitCase{"--dpi", -300, 0, Flags(true, true, false), Flags(true, false, false),
                  "The resolution is 0 dpi: the abscissae in units of the dispersion cannot be "
                  "computed"},
        LimitCase{"--noise-cut", 100, 100.5, Flags(true, true, true), Flags(true, true, false),
                  "The noise cut of 100.5 % lies above the profile's maximum: it leaves no value "
                  "for the centre of gravity"}),
    [](const auto& info) {
        // Names of test cases may contain only letters, digits and underscores and must be unique.
        // Skipping the two leading dashes, adding the index and replacing the inner dash turns
        // "--noise-cut" into "noise_cut_4", and keeps the two --noise cases apart as "noise_1" and
        // "noise_2".
        std::string name = std::string(info.param.option + 2) + "_" + std::to_string(info.index);
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

}  // namespace
}  // namespace densoscan
