// What a published profile says about its points and its making, read back from the CSV file the
// way a user's script reads it: the uncertainty of sections that reach past the picture, the
// saturation flag for a single clipped colour channel, the partial flag at the picture's first
// and last rows, and the noise level against the converted noise in the provenance. Each case
// is built so that a fault in one of these shows as a wrong number in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <opencv2/core.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/output/profile_csv.h"
#include "core/output/profile_formats.h"
#include "core/photometry/measurement.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/state/program_state.h"
#include "recording_dialogs.h"

namespace densoscan {
namespace {

using test_support::RecordingDialogs;

// One point of the CSV table; the uncertainty is NaN where the field is empty.
struct CsvPoint {
    double abscissa = 0.0;
    double value = 0.0;
    double uncertainty = 0.0;
    std::int64_t rows = 0;
    std::uint32_t flags = 0;
};

struct CsvProfile {
    std::map<std::string, std::string> provenance;  // "# key: value" lines
    std::vector<CsvPoint> points;
};

double ParseReal(const std::string& field) {
    if (field.empty()) return std::nan("");
    double value = 0.0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    EXPECT_TRUE(error == std::errc() && end == field.data() + field.size()) << field;
    return value;
}

CsvProfile ParseCsv(const std::string& text) {
    CsvProfile out;
    std::istringstream lines(text);
    std::string line;
    bool header_seen = false;
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) {
            const auto colon = line.find(": ");
            if (colon != std::string::npos)
                out.provenance[line.substr(2, colon - 2)] = line.substr(colon + 2);
            continue;
        }
        if (!header_seen) {
            EXPECT_EQ(line, "abscissa,value,uncertainty,n,flags");
            header_seen = true;
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) fields.push_back(cell);
        if (line.back() == ',') fields.emplace_back();
        EXPECT_EQ(fields.size(), 5u) << line;
        if (fields.size() != 5) continue;
        out.points.push_back({ParseReal(fields[0]), ParseReal(fields[1]), ParseReal(fields[2]),
                              std::stoll(fields[3]),
                              static_cast<std::uint32_t>(std::stoul(fields[4]))});
    }
    return out;
}

// Section 2 on rows first_row .. first_row + rows - 1 of a picture `width` columns wide, every
// column measured, one point per column.
ProgramState SectionState(std::int32_t first_row, std::int32_t rows, int width) {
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
    s.smoothing = 1;
    return s;
}

// The column means as they are: no curve, no noise subtraction, no normalisation, abscissae in
// samples.
ProfileFlags Plain() {
    ProfileFlags f;
    f.use_char_1 = f.use_char_2 = f.normalize = f.retract_noise = f.use_dispersion = false;
    return f;
}

// Measures and returns the CSV file the measurement publishes.
CsvProfile MeasureToCsv(ProgramState& state, const cv::Mat& picture, const ProfileFlags& flags) {
    const auto rows = MatRowSource(picture);
    RecordingDialogs dialogs;
    EXPECT_TRUE(ComputeProfile(state, *rows, flags, dialogs));
    EXPECT_TRUE(dialogs.messages.empty());
    InputFileInfo input;
    input.name = "plate.bmp";
    input.size = 1234;
    input.sha256 = std::string(64, 'a');
    return ParseCsv(ProfileCsvContent(state.measurement, input, "2026-12-16T12:00:00"));
}

// A grey picture: pixel (x, y) is levels[y][x].
cv::Mat GreyPicture(const std::vector<std::vector<int>>& levels) {
    cv::Mat m(static_cast<int>(levels.size()), static_cast<int>(levels[0].size()), CV_8UC3);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) {
            const auto v = static_cast<std::uint8_t>(
                levels[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]);
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    return m;
}

// ---------------------------------------------------------------------------------------------
// The uncertainty of a section that reaches past the picture. Its rows outside read as black, so
// the value is the sum of the n rows inside over the section width W: (n / W) times their mean.
// Its standard uncertainty is therefore (n / W) times the standard error of that mean, s / sqrt(n),
// with s the sample standard deviation of the rows inside.

struct OutsideRowsCase {
    const char* name;
    std::int32_t first_row;
    std::int32_t section_width;
    std::int32_t rows_inside;
};

void PrintTo(const OutsideRowsCase& c, std::ostream* os) {
    *os << c.name << ": rows " << c.first_row << " to " << c.first_row + c.section_width - 1 << ", "
        << c.rows_inside << " of them inside";
}

class UncertaintyOfRowsOutside : public ::testing::TestWithParam<OutsideRowsCase> {};

TEST_P(UncertaintyOfRowsOutside, IsTheStandardErrorScaledByTheShareOfRowsInside) {
    const OutsideRowsCase& c = GetParam();
    // Eight rows; three columns with different spreads, and a constant one.
    const std::vector<std::vector<int>> levels = {
        {100, 50, 200, 90}, {110, 70, 180, 90}, {100, 40, 190, 90}, {120, 80, 170, 90},
        {100, 60, 210, 90}, {130, 50, 160, 90}, {100, 90, 200, 90}, {140, 30, 220, 90},
    };
    const int height = static_cast<int>(levels.size());
    ProgramState s = SectionState(c.first_row, c.section_width, 4);
    const CsvProfile csv = MeasureToCsv(s, GreyPicture(levels), Plain());
    ASSERT_EQ(csv.points.size(), 4u);
    EXPECT_EQ(csv.provenance.at("rows_inside"), std::to_string(c.rows_inside));

    const int first = std::max(c.first_row, 0);
    const int last = std::min(c.first_row + c.section_width - 1, height - 1);
    ASSERT_EQ(last - first + 1, c.rows_inside);
    for (std::size_t x = 0; x < 4; ++x) {
        SCOPED_TRACE("column " + std::to_string(x));
        double sum = 0.0;
        for (int y = first; y <= last; ++y) sum += levels[static_cast<std::size_t>(y)][x];
        const double n = c.rows_inside;
        const double mean = sum / n;
        double squares = 0.0;
        for (int y = first; y <= last; ++y) {
            const double d = levels[static_cast<std::size_t>(y)][x] - mean;
            squares += d * d;
        }
        // The sample variance plus the quantisation floor of a twelfth of a grey level squared.
        const double standard_error = std::sqrt((squares / (n - 1) + 1.0 / 12) / n);
        const double share = n / c.section_width;
        const CsvPoint& p = csv.points[x];
        EXPECT_NEAR(p.value, share * mean, 1e-9 * mean);
        EXPECT_NEAR(p.uncertainty, share * standard_error, 1e-9 * (1 + standard_error));
        EXPECT_EQ(p.rows, c.rows_inside);
    }
}

INSTANTIATE_TEST_SUITE_P(Sections, UncertaintyOfRowsOutside,
                         ::testing::Values(OutsideRowsCase{"AllInside", 0, 8, 8},
                                           OutsideRowsCase{"TwoRowsAbove", -2, 6, 4},
                                           OutsideRowsCase{"FiveRowsAbove", -5, 8, 3},
                                           OutsideRowsCase{"ThreeRowsBelow", 3, 8, 5},
                                           OutsideRowsCase{"HalfBelow", 4, 8, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Saturation: a pixel with any one colour channel at 0 or 255 marks its point, whatever the
// other channels and the grey value say; channels at 1 and 254 do not.

struct ChannelCase {
    const char* name;
    int channel;  // 0 blue, 1 green, 2 red, as the picture stores them
    int level;
    bool saturated;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
    static const char* const kNames[] = {"blue", "green", "red"};
    *os << kNames[c.channel] << " channel at " << c.level
        << " in a grey 120 picture: " << (c.saturated ? "saturated" : "not saturated");
}

class SingleChannelSaturation : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(SingleChannelSaturation, FlagsThePointOfThatColumnOnly) {
    const ChannelCase& c = GetParam();
    cv::Mat picture(4, 3, CV_8UC3, cv::Scalar(120, 120, 120));
    picture.at<cv::Vec3b>(2, 1)[c.channel] = static_cast<std::uint8_t>(c.level);
    ProgramState s = SectionState(0, 4, 3);
    const CsvProfile csv = MeasureToCsv(s, picture, Plain());
    ASSERT_EQ(csv.points.size(), 3u);
    const std::uint32_t marked = c.saturated ? kPointSaturated : 0u;
    EXPECT_EQ(csv.points[0].flags, 0u);
    EXPECT_EQ(csv.points[1].flags, marked);
    EXPECT_EQ(csv.points[2].flags, 0u);

    // A smoothing window that covers the column carries the flag into every point it makes.
    ProgramState wide = SectionState(0, 4, 3);
    wide.smoothing = 2;
    const CsvProfile smoothed = MeasureToCsv(wide, picture, Plain());
    ASSERT_EQ(smoothed.points.size(), 2u);
    EXPECT_EQ(smoothed.points[0].flags, marked);
    EXPECT_EQ(smoothed.points[1].flags, marked);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, SingleChannelSaturation,
    ::testing::Values(ChannelCase{"BlueAt0", 0, 0, true}, ChannelCase{"BlueAt255", 0, 255, true},
                      ChannelCase{"GreenAt0", 1, 0, true}, ChannelCase{"GreenAt255", 1, 255, true},
                      ChannelCase{"RedAt0", 2, 0, true}, ChannelCase{"RedAt255", 2, 255, true},
                      ChannelCase{"BlueAt1", 0, 1, false}, ChannelCase{"GreenAt254", 1, 254, false},
                      ChannelCase{"RedAt254", 2, 254, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The partial flag at the picture's edges: a section that ends on the first or last row is
// whole; one row further it is partial.

struct EdgeCase {
    const char* name;
    std::int32_t first_row;
    bool partial;
    std::int32_t rows_inside;
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name << ": 4 rows from row " << c.first_row << " of a 10-row picture, "
        << (c.partial ? "partial" : "whole");
}

class PartialAtTheEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(PartialAtTheEdges, FlagsExactlyTheSectionsThatReachPastARow) {
    const EdgeCase& c = GetParam();
    const cv::Mat picture(10, 3, CV_8UC3, cv::Scalar(100, 100, 100));
    ProgramState s = SectionState(c.first_row, 4, 3);
    const CsvProfile csv = MeasureToCsv(s, picture, Plain());
    ASSERT_EQ(csv.points.size(), 3u);
    EXPECT_EQ(csv.provenance.at("first_row"), std::to_string(c.first_row));
    EXPECT_EQ(csv.provenance.at("last_row"), std::to_string(c.first_row + 3));
    EXPECT_EQ(csv.provenance.at("rows_inside"), std::to_string(c.rows_inside));
    for (const CsvPoint& p : csv.points) {
        EXPECT_EQ(p.flags, c.partial ? kPointPartial : 0u);
        EXPECT_EQ(p.rows, c.rows_inside);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PartialAtTheEdges,
                         ::testing::Values(EdgeCase{"OnTheFirstRow", 0, false, 4},
                                           EdgeCase{"OneRowAbove", -1, true, 3},
                                           EdgeCase{"OnTheLastRow", 6, false, 4},
                                           EdgeCase{"OneRowBelow", 7, true, 3},
                                           EdgeCase{"InTheMiddle", 3, false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The provenance keeps the noise level as the user set it and, apart, the converted noise that
// was subtracted: the difference between the values measured without and with the subtraction.

TEST(NoiseInTheProvenance, TheSettingAndTheSubtractedConstantEachUnderTheirOwnKey) {
    cv::Mat picture(4, 5, CV_8UC3);
    for (int x = 0; x < 5; ++x) picture.col(x).setTo(cv::Scalar::all(140 + 10 * x));
    ProfileFlags with_noise;  // the standard chain without normalisation
    with_noise.normalize = false;
    with_noise.use_dispersion = false;
    ProfileFlags without_noise = with_noise;
    without_noise.retract_noise = false;

    ProgramState a = SectionState(0, 4, 5);
    a.noise_level = 200;
    const CsvProfile subtracted = MeasureToCsv(a, picture, with_noise);
    ProgramState b = SectionState(0, 4, 5);
    b.noise_level = 200;
    const CsvProfile kept = MeasureToCsv(b, picture, without_noise);
    ASSERT_EQ(subtracted.points.size(), 5u);
    ASSERT_EQ(kept.points.size(), 5u);

    const double difference = kept.points[0].value - subtracted.points[0].value;
    for (std::size_t x = 1; x < 5; ++x)
        EXPECT_NEAR(kept.points[x].value - subtracted.points[x].value, difference, 1e-9);
    // The conversion moves the noise level far from itself, so the two keys cannot agree by
    // chance.
    ASSERT_GT(std::fabs(difference - 200.0), 1.0);

    for (const CsvProfile* csv : {&subtracted, &kept})
        EXPECT_EQ(ParseReal(csv->provenance.at("noise_level")), 200.0);
    EXPECT_NEAR(ParseReal(subtracted.provenance.at("converted_noise")), difference, 1e-9);
    EXPECT_EQ(subtracted.provenance.at("retract_noise"), "true");
    // Nothing subtracted: the converted noise is 0, the setting still recorded.
    EXPECT_EQ(ParseReal(kept.provenance.at("converted_noise")), 0.0);
    EXPECT_EQ(kept.provenance.at("retract_noise"), "false");
}

}  // namespace
}  // namespace densoscan
