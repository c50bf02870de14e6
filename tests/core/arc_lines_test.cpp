#include "core/calibration/arc_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "core/calibration/arc_profile.h"
#include "core/calibration/line_list.h"
#include "core/photometry/curves.h"
#include "core/platform/errors.h"
#include "core/state/program_state.h"
#include "recording_dialogs.h"
#include "synthetic_arc.h"

namespace densoscan {
namespace {

// A profile: background a + b j, and Gaussian lines of given centre, height and width.
struct Line {
    double centre;
    double height;
    double width;
};

std::vector<double> Profile(int n, const std::vector<Line>& lines, double a = 10.0,
                            double b = 0.0) {
    std::vector<double> y(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        double v = a + b * j;
        for (const Line& l : lines) {
            const double d = (j - l.centre) / l.width;
            v += l.height * std::exp(-0.5 * d * d);
        }
        y[static_cast<std::size_t>(j)] = v;
    }
    return y;
}

struct CentreCase {
    double centre;
    double width;
    double slope;  // of the background, per column
};

void PrintTo(const CentreCase& c, std::ostream* os) {
    *os << "centre " << c.centre << ", width " << c.width << ", background slope " << c.slope;
}

class ArcLineCentreTest : public ::testing::TestWithParam<CentreCase> {};

// Without noise the fitted centre is the true centre wherever it falls between pixels, on a
// sloping background too.
TEST_P(ArcLineCentreTest, FindsTheCentreOfANoiseFreeLine) {
    const CentreCase c = GetParam();
    const std::vector<double> y = Profile(200, {{c.centre, 50.0, c.width}}, 10.0, c.slope);
    const std::vector<double> sigma(y.size(), 0.1);
    const std::vector<ArcLine> lines = FindArcLines(y, sigma, 1000.0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NEAR(lines[0].column, 1000.0 + c.centre, 1e-6);
    EXPECT_NEAR(lines[0].width, c.width, 1e-6);
    EXPECT_NEAR(lines[0].peak, 50.0, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Centres, ArcLineCentreTest,
                         ::testing::Values(CentreCase{100.0, 1.5, 0.0},
                                           CentreCase{100.25, 1.5, 0.0},
                                           CentreCase{100.5, 1.5, 0.05},
                                           CentreCase{100.73, 0.8, -0.05},
                                           CentreCase{99.1, 3.0, 0.02}));

// The stated error is the real scatter of the centre: over many noisy copies of the same line
// the centres' deviations divided by their errors have a standard deviation near 1.
TEST(ArcLineTest, ErrorsCoverTheScatterOfTheCentre) {
    std::mt19937 rng(20261216);
    const double noise = 1.0;
    std::normal_distribution<double> grain(0.0, noise);
    const int trials = 400;
    double sum = 0.0;
    double sum_of_squares = 0.0;
    double mean_error = 0.0;
    for (int t = 0; t < trials; ++t) {
        const double centre = 80.0 + 0.37 * t / trials;
        std::vector<double> y = Profile(160, {{centre, 30.0, 1.6}});
        for (double& v : y) v += grain(rng);
        const std::vector<ArcLine> lines =
            FindArcLines(y, std::vector<double>(y.size(), noise), 0.0);
        ASSERT_EQ(lines.size(), 1u) << "trial " << t;
        const double pull = (lines[0].column - centre) / lines[0].column_error;
        sum += pull;
        sum_of_squares += pull * pull;
        mean_error += lines[0].column_error / trials;
    }
    const double mean = sum / trials;
    const double spread = std::sqrt(sum_of_squares / trials - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.15);
    EXPECT_GT(spread, 0.88);
    EXPECT_LT(spread, 1.12);
    // The centre of a 30-sigma line 1.6 columns wide is known to a few hundredths of a column.
    EXPECT_LT(mean_error, 0.06);
}

// Lines stand out in units of the local noise of the three-column averages (here from the
// profile's own scatter, its uncertainties being unknown): a line 4 noise units of single columns
// high and 2 columns wide stands 6.4 units out there, so it is found with a threshold of 5, not
// with 10, and the grain around it gives no line.
TEST(ArcLineTest, KeepsLinesAboveTheThresholdOnly) {
    std::mt19937 rng(7);
    std::normal_distribution<double> grain(0.0, 1.0);
    std::vector<double> y = Profile(3000, {{1500.0, 4.0, 2.0}});
    for (double& v : y) v += grain(rng);
    const std::vector<double> unknown(y.size(), std::numeric_limits<double>::quiet_NaN());
    ArcLineSettings strict;
    strict.threshold = 10.0;
    EXPECT_TRUE(FindArcLines(y, unknown, 0.0, strict).empty());
    ArcLineSettings loose;
    loose.threshold = 5.0;
    const std::vector<ArcLine> found = FindArcLines(y, unknown, 0.0, loose);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_LT(std::fabs(found[0].column - 1500.0), 3 * found[0].column_error);
    EXPECT_GT(found[0].significance, 5.0);
    EXPECT_LT(found[0].significance, 10.0);
}

TEST(ArcLineTest, SeparatesNeighbouringLines) {
    const std::vector<double> y =
        Profile(300, {{140.3, 40.0, 1.5}, {149.6, 25.0, 1.5}, {200.0, 10.0, 1.5}});
    const std::vector<ArcLine> lines = FindArcLines(y, std::vector<double>(y.size(), 0.05), 0.0);
    ASSERT_EQ(lines.size(), 3u);
    // Each line's fit stops halfway to its neighbour: the other line's wing in its window
    // moves the centre by a small fraction of a column at most.
    EXPECT_NEAR(lines[0].column, 140.3, 0.02);
    EXPECT_NEAR(lines[1].column, 149.6, 0.05);
    EXPECT_NEAR(lines[2].column, 200.0, 1e-6);
}

TEST(ArcLineTest, RefusesProfilesItCannotSearch) {
    const std::vector<double> y = Profile(100, {{50.0, 10.0, 1.5}});
    EXPECT_THROW(FindArcLines(y, std::vector<double>(99, 1.0), 0.0), ComputationError);
    std::vector<double> bad = y;
    bad[30] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(FindArcLines(bad, std::vector<double>(100, 1.0), 0.0), ComputationError);
    EXPECT_THROW(FindArcLines(std::vector<double>(20, 1.0), std::vector<double>(20, 1.0), 0.0),
                 ComputationError);
}

// A comparison spectrum on a plate negative: dark lines with 8-bit grain of 3 levels, measured
// through the characteristic curves like a star's section. Every line is found where the truth
// puts it, within its stated error, and nothing else is found.
TEST(ArcLineTest, FindsTheLinesOfAScannedComparisonSpectrum) {
    InitChar2Table();
    const LineList fear = LineList::Read(DENSOSCAN_LINELISTS_DIR "/fear.dat");
    const int width = 17000;
    const test_support::Truth truth = test_support::CubicGratingTruth(width);
    const std::vector<test_support::TrueLine> truths =
        test_support::DrawLines(fear, truth, 1, width - 2, 15);
    ASSERT_EQ(truths.size(), 15u);
    const cv::Mat picture = test_support::DrawArc(width, 120, truths, 3.0, 11);
    ProgramState s;
    ApplyStartupDefaults(s);
    ApplySubmitDefaults(s, width);
    s.section_index = 2;
    test_support::RecordingDialogs dialogs;
    const auto rows = MatRowSource(picture);
    const std::optional<ArcProfile> profile = MeasureArcProfile(s, *rows, ProfileFlags{}, dialogs);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->first_column, 1.0);
    const std::vector<ArcLine> lines =
        FindArcLines(profile->values, profile->uncertainties, profile->first_column);
    ASSERT_EQ(lines.size(), truths.size());
    double chi_square = 0.0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const double pull = (lines[k].column - truths[k].column) / lines[k].column_error;
        EXPECT_LT(std::fabs(pull), 4.0) << "line " << truths[k].wavelength;
        EXPECT_LT(lines[k].column_error, 0.05) << "line " << truths[k].wavelength;
        chi_square += pull * pull;
    }
    // 15 pulls from a unit normal: chi^2 with 15 degrees of freedom stays below 37.7 in 999 of
    // 1000 cases.
    EXPECT_LT(chi_square, 37.7);
}

}  // namespace
}  // namespace densoscan
