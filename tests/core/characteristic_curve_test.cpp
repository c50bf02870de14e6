// The characteristic curve fitted to a plate's own wedge, on synthetic plates drawn from a known
// Baker curve: the densities it recovers, the intensities of a spectrum read through it, the
// coverage of its propagated uncertainty, its file, and its refusals.
#include "core/calibration/characteristic_curve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "baker_plate.h"
#include "core/calibration/plate_calibration.h"
#include "core/platform/errors.h"
#include "core/platform/sha256.h"

namespace densoscan {
namespace {

using test_support::BakerTruth;
using test_support::Depth;
using test_support::Scanner;

// Sixteen steps of 40 columns make a wedge 640 columns wide. After the first step, each step opens
// with the 4 blurred columns, so 36 flat columns are left to find.
constexpr int kStepWidth = 40;
constexpr int kRamp = 4;
constexpr int kWedgeRows = 30;

// Goes through the real parser, so a change in the file syntax shows up here too. The two header
// lines put step n on line n + 2, which the monotonicity test relies on. std::to_string writes six
// decimals, so a finer log exposure would reach the fit rounded.
StepsFile LogExposureSteps(const std::vector<double>& log_e) {
    std::string text = "# the test wedge\nquantity log_exposure\n";
    for (double x : log_e) text += std::to_string(x) + "\n";
    return ParseStepsFile(text, "steps.txt");
}

// The mean and standard error of `count` scans of one true brightness.
MeasuredStep ScanPatch(Scanner& scan, double brightness, int count) {
    // The scans are laid out as a single row of `count` columns, so the inclusive range 0 to count
    // - 1 takes in every one of them.
    std::vector<double> pixels(static_cast<std::size_t>(count));
    for (double& v : pixels) v = scan(brightness);
    return MeasureColumns(WedgeFromPixels(pixels.data(), 1, count), 0, count - 1);
}

// A wedge and a clear-plate patch scanned, the steps found and the curve fitted.
CharacteristicCurve Calibrate(const BakerTruth& truth, Scanner& scan, int order,
                              std::vector<MeasuredStep>* steps_out = nullptr) {
    // The wedge is scanned before the clear patch, both from the caller's scanner. Swapping the
    // two would give each seed different grain, and the limits in the tests were met with this
    // order.
    const std::vector<double> log_e = test_support::SixteenSteps();
    const std::vector<double> wedge_pixels =
        test_support::WedgePixels(truth, log_e, kStepWidth, kRamp, kWedgeRows, scan);
    const int columns = kStepWidth * static_cast<int>(log_e.size());
    const WedgeColumns wedge = WedgeFromPixels(wedge_pixels.data(), kWedgeRows, columns);
    // The mean of 6000 scans has a standard error some 77 times smaller than the scatter of one
    // scan, so the clear level adds little to the error of the densities.
    const MeasuredStep clear = ScanPatch(scan, truth.clear, 6000);
    const StepsFile steps = LogExposureSteps(log_e);
    const std::vector<MeasuredStep> found = FindSteps(wedge, steps);
    // Copied out before the fit, so the caller has the steps even when Fit throws.
    if (steps_out) *steps_out = found;
    CurveFitSettings settings;
    // Order 0 leaves the choice to the fit, which then takes the order with the smallest AICc; any
    // other value passed by these tests is used as it stands.
    settings.order = order;
    settings.clear_level = clear.brightness;
    settings.clear_sigma = clear.sigma;
    return CharacteristicCurve::Fit(steps, found, settings, WedgeProvenance{});
}

struct DepthCase {
    const char* name;
    Depth depth;
    double rms_limit;  // densities recovered over 0.1..2.0 D
};

// GoogleTest finds this overload through the parameter's namespace and prints the case by name;
// without it a failure would show the struct's raw bytes.
void PrintTo(const DepthCase& c, std::ostream* os) {
    *os << c.name;
}

class DensityRecovery : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DensityRecovery, FitRecoversTheKnownDensities) {
    const BakerTruth truth;
    Scanner scan(GetParam().depth, 21);
    const CharacteristicCurve curve = Calibrate(truth, scan, 0);
    double squares = 0.0;
    int n = 0;
    // Walks the log exposure in steps of 0.001 over a range wider than needed and lets the true
    // density decide which points count. The curve is compared with the truth at the same log
    // exposure, so the result is an error in density.
    for (double x = -1.0; x <= 4.0; x += 0.001) {
        const double d = truth.Density(x);
        if (d < 0.1 || d > 2.0) continue;
        squares += std::pow(curve.Density(x) - d, 2);
        ++n;
    }
    // Guards the mean below: with no point in the density range the division would be 0 / 0. More
    // than 1000 points also means that over one unit of log exposure was compared.
    ASSERT_GT(n, 1000);
    EXPECT_LT(std::sqrt(squares / n), GetParam().rms_limit);
    // The truth is a parabola in omega: the smallest AICc must not settle for a straight line.
    EXPECT_GE(curve.Order(), 2) << curve.Selection();
    // rfind with position 0 can match only at the start, so this is a test for a prefix: the order
    // was picked by AICc and not given by the caller.
    EXPECT_EQ(curve.Selection().rfind("smallest AICc", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Depths, DensityRecovery,
                         ::testing::Values(DepthCase{"8-bit", Depth::Eight, 0.02},
                                           DepthCase{"16-bit", Depth::Sixteen, 0.005}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, so "8-bit" cannot serve here as it does in
                             // PrintTo.
                             return std::string(info.param.depth == Depth::Eight ? "Eight"
                                                                                 : "Sixteen");
                         });

TEST(CurveOrder, AStraightBakerLineIsFittedByAStraightLine) {
    BakerTruth truth;
    // Without its quadratic term the truth is a straight line in omega. Higher orders can then
    // follow only the grain, and the penalty for their extra coefficients has to outweigh that
    // gain.
    truth.a2 = 0.0;
    Scanner scan(Depth::Sixteen, 5);
    EXPECT_EQ(Calibrate(truth, scan, 0).Order(), 1);
}

TEST(StepFinding, FlatRunsLieInsideTheStepsAwayFromTheBlur) {
    const BakerTruth truth;
    Scanner scan(Depth::Eight, 3);
    std::vector<MeasuredStep> steps;
    Calibrate(truth, scan, 2, &steps);
    ASSERT_EQ(steps.size(), 16u);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The flat part of step i by construction: for i = 2 it runs from 2 * 40 + 4 = 84 to 3 *
        // 40 - 1 = 119. The first step has no neighbour on its left and so starts at column 0 with
        // no blur to skip.
        const int begin = static_cast<int>(i) * kStepWidth + (i > 0 ? kRamp : 0);
        const int end = static_cast<int>(i + 1) * kStepWidth - 1;
        EXPECT_GE(steps[i].first_column, begin) << "step " << i + 1;
        EXPECT_LE(steps[i].last_column, end) << "step " << i + 1;
        // Lying inside the step is not enough, since a run of one column would pass that. At least
        // 20 of the 40 columns must be used, which keeps the step's error small.
        EXPECT_GE(steps[i].last_column - steps[i].first_column + 1, kStepWidth / 2) << i + 1;
        // Four standard errors allow for the grain, and the fixed 0.02 keeps the test from hanging
        // on a very small sigma alone.
        EXPECT_NEAR(steps[i].brightness, truth.Brightness(test_support::SixteenSteps()[i]),
                    4 * steps[i].sigma + 0.02)
            << "step " << i + 1;
    }
}

// Narrow wedges with 8-bit grain, many plates each: every step is found inside its own columns,
// away from the blur. The dark end's grain once let the cut split a dark step in two (or across
// its neighbour) and merge the two lightest steps to pay for it, on about one plate in ten.
struct NarrowWedge {
    int step_width;
    int ramp;
    int rows;
};

void PrintTo(const NarrowWedge& c, std::ostream* os) {
    *os << c.step_width << " columns a step, " << c.ramp << " of blur, " << c.rows << " rows";
}

class NarrowWedges : public ::testing::TestWithParam<NarrowWedge> {};

TEST_P(NarrowWedges, EveryStepIsFoundInsideItsOwnColumns) {
    const BakerTruth truth;
    const NarrowWedge& c = GetParam();
    const std::vector<double> log_e = test_support::SixteenSteps();
    const StepsFile steps = LogExposureSteps(log_e);
    const int columns = c.step_width * static_cast<int>(log_e.size());
    // A fault on one plate in ten would strike about six of these 60 seeds, so it can hardly pass
    // unseen. Each seed gets a new scanner, which lets a failing plate be repeated alone from the
    // seed in the message.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        Scanner scan(Depth::Eight, seed);
        const std::vector<double> pixels =
            test_support::WedgePixels(truth, log_e, c.step_width, c.ramp, c.rows, scan);
        const WedgeColumns wedge = WedgeFromPixels(pixels.data(), c.rows, columns);
        const std::vector<MeasuredStep> found = FindSteps(wedge, steps);
        // Steps are matched to their columns by position, so a wrong count would make each later
        // comparison meaningless; the assertion ends the test for this shape.
        ASSERT_EQ(found.size(), log_e.size());
        for (int i = 0; i < static_cast<int>(found.size()); ++i) {
            const MeasuredStep& step = found[static_cast<std::size_t>(i)];
            // With 6 columns a step and 1 of blur, the second step (i = 1) may use columns 7 to
            // 11. Taking column 6 or 12 would mix in the blur or the next step.
            EXPECT_GE(step.first_column, i * c.step_width + (i > 0 ? c.ramp : 0))
                << "seed " << seed << ", step " << i + 1;
            EXPECT_LE(step.last_column, (i + 1) * c.step_width - 1)
                << "seed " << seed << ", step " << i + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StepFinding, NarrowWedges,
                         ::testing::Values(NarrowWedge{6, 1, 20}, NarrowWedge{8, 2, 30},
                                           NarrowWedge{10, 2, 20}, NarrowWedge{12, 2, 20},
                                           NarrowWedge{12, 2, 30}),
                         [](const auto& info) {
                             // Builds names such as Width6Blur1Rows20. All three numbers are
                             // needed, as two of the shapes differ only in their rows.
                             return "Width" + std::to_string(info.param.step_width) + "Blur" +
                                    std::to_string(info.param.ramp) + "Rows" +
                                    std::to_string(info.param.rows);
                         });

TEST(StepFinding, TheUsersColumnRangesAreUsedAsGiven) {
    const BakerTruth truth;
    Scanner scan(Depth::Eight, 4);
    const std::vector<double> log_e = {0.5, 1.0, 1.5};
    const std::vector<double> pixels = test_support::WedgePixels(truth, log_e, 40, 0, 10, scan);
    // The last argument numbers the first column 100, so the 120 columns are called 100 to 219 and
    // the ranges in the steps file are given in that numbering. The second step fills columns 140
    // to 179.
    const WedgeColumns wedge = WedgeFromPixels(pixels.data(), 10, 120, 100);
    const StepsFile steps = ParseStepsFile("0.5 105:130\n1.0 145:150\n1.5 200:219\n", "s");
    const std::vector<MeasuredStep> found = FindSteps(wedge, steps);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[1].first_column, 145);
    EXPECT_EQ(found[1].last_column, 150);
    // Both ends of a range belong to it: 145:150 is 6 columns, and with 10 rows that makes 60
    // pixels.
    EXPECT_EQ(found[1].pixels, 60);
    EXPECT_NEAR(found[2].brightness, truth.Brightness(1.5), 4 * found[2].sigma);
    // Column 220 is one past the last, 219, which the accepted file above uses. A range reaching
    // outside the wedge is refused and not cut to fit.
    const StepsFile outside = ParseStepsFile("0.5 105:130\n1.0 145:150\n1.5 200:220\n", "s");
    EXPECT_THROW(FindSteps(wedge, outside), ComputationError);
}

// A spectrum whose exposure runs over the wedge's range with absorption lines, scanned on the
// same plate, read through the fitted curve: every 9-column window (a smoothing window) agrees
// with the true intensity within 2.5 %.
TEST(SpectrumThroughTheCurve, IntensitiesAgreeWithTheTruth) {
    const BakerTruth truth;
    Scanner scan(Depth::Eight, 8);
    const CharacteristicCurve curve = Calibrate(truth, scan, 0);
    constexpr int kColumns = 900;
    constexpr int kRows = 60;
    constexpr int kWindow = 9;
    std::vector<double> true_intensity(kColumns), measured(kColumns);
    for (int c = 0; c < kColumns; ++c) {
        const double t = c / (kColumns - 1.0);
        // The continuum climbs from 0.4 to 2.2, inside the wedge's 0.25 to 2.35. The lines lower
        // it to about 0.70 at column 300 and 1.14 at column 620, still inside, which is why no
        // column may carry a flag.
        double log_e = 0.4 + 1.8 * t;  // continuum across the wedge's range
        log_e -= 0.3 * std::exp(-std::pow((c - 300) / 6.0, 2));
        log_e -= 0.5 * std::exp(-std::pow((c - 620) / 4.0, 2));
        true_intensity[c] = std::pow(10.0, log_e);
        double sum = 0.0, squares = 0.0;
        for (int r = 0; r < kRows; ++r) {
            const double b = scan(truth.Brightness(log_e));
            sum += b;
            squares += b * b;
        }
        const double mean = sum / kRows;
        // The bracket is the sum of squared deviations from the mean. Dividing by kRows - 1 gives
        // the variance of one scan, and by kRows again the variance of the mean, whose root is the
        // error ToIntensity expects.
        const double sigma = std::sqrt((squares - sum * mean) / (kRows - 1) / kRows);
        const CurvePoint p = curve.ToIntensity(mean, sigma);
        EXPECT_EQ(p.flags, 0u) << "column " << c;
        measured[c] = p.intensity;
    }
    double worst = 0.0;
    // Windows overlap and move one column at a time, 892 in all, so both lines are crossed at
    // every offset. Comparing sums is the same as comparing means, and nine columns bring
    // independent grain down about threefold.
    for (int c = 0; c + kWindow <= kColumns; ++c) {
        double got = 0.0, want = 0.0;
        for (int k = 0; k < kWindow; ++k) {
            got += measured[c + k];
            want += true_intensity[c + k];
        }
        worst = std::max(worst, std::fabs(got / want - 1.0));
    }
    EXPECT_LT(worst, 0.025);
}

// 400 plates, each with its own grain: the wedge fitted anew, then three brightnesses read
// through the curve. The propagated 1-sigma must cover the truth about 68 % of the time, both
// for an exact brightness (the fit's covariance alone) and for a noisy column mean (its own
// error added), and for a signal less its background.
TEST(SpectrumThroughTheCurve, PropagatedUncertaintyCoversTheTruth) {
    const BakerTruth truth;
    // One scanner serves all the plates, so its random stream runs on from each to the next.
    // Adding, removing or moving a ScanPatch call changes the draws of everything after it, and
    // with them the counts tested at the end.
    Scanner scan(Depth::Eight, 2026);
    // Log exposures near the low end, in the middle and near the high end of the wedge. The
    // curve's slope and the fit's covariance differ between them, so each is counted by itself.
    const double points[] = {0.45, 1.3, 2.1};
    const StepsFile steps = LogExposureSteps(test_support::SixteenSteps());
    int fit_only[3] = {0, 0, 0};
    int with_column[3] = {0, 0, 0};
    int net_covered = 0;
    constexpr int kRealisations = 400;
    constexpr int kColumnRows = 40;
    for (int i = 0; i < kRealisations; ++i) {
        // Each step's flat middle, 20 columns of 30 rows, scanned anew: finding the steps is
        // proved above, and costs time here.
        std::vector<MeasuredStep> measured;
        for (double x : test_support::SixteenSteps())
            measured.push_back(ScanPatch(scan, truth.Brightness(x), 600));
        const MeasuredStep clear = ScanPatch(scan, truth.clear, 2000);
        CurveFitSettings settings;
        // The order is fixed at that of the true parabola, so a miss comes from grain alone and
        // not from a curve of the wrong shape or a choice of order that changes from plate to
        // plate.
        settings.order = 2;
        settings.clear_level = clear.brightness;
        settings.clear_sigma = clear.sigma;
        const CharacteristicCurve curve =
            CharacteristicCurve::Fit(steps, measured, settings, WedgeProvenance{});
        for (int p = 0; p < 3; ++p) {
            const double b = truth.Brightness(points[p]);
            const double want = std::pow(10.0, points[p]);
            const CurvePoint exact = curve.ToIntensity(b, 0.0);
            // The interval is tested in intensity, not in its logarithm, because sigma is the
            // error of the intensity.
            if (std::fabs(exact.intensity - want) <= exact.sigma) ++fit_only[p];
            const MeasuredStep mean = ScanPatch(scan, b, kColumnRows);
            const CurvePoint column = curve.ToIntensity(mean.brightness, mean.sigma);
            if (std::fabs(column.intensity - want) <= column.sigma) ++with_column[p];
        }
        // A signal less its background, both exact brightnesses: what is left is the fit's
        // error, correlated between the two readings.
        const NetIntensity net =
            SubtractBackground(curve, truth.Brightness(1.0), 0.0, truth.Brightness(0.8), 0.0);
        // The true net value is 10 - 6.31 = 3.69. Adding the errors of the two readings as if they
        // were independent would give the wrong sigma here, and the covered share would leave its
        // band.
        if (std::fabs(net.value - (std::pow(10.0, 1.0) - std::pow(10.0, 0.8))) <= net.sigma)
            ++net_covered;
    }
    // With 400 plates a true share of 0.68 scatters by sqrt(0.68 * 0.32 / 400) = 0.023, so 0.05 is
    // a little over two standard deviations: roughly 252 to 292 plates must be covered. Sigmas
    // that are too large fail just as those too small do.
    EXPECT_NEAR(net_covered / double(kRealisations), 0.68, 0.05);
    for (int p = 0; p < 3; ++p) {
        EXPECT_NEAR(fit_only[p] / double(kRealisations), 0.68, 0.05) << "log E " << points[p];
        EXPECT_NEAR(with_column[p] / double(kRealisations), 0.68, 0.05) << "log E " << points[p];
    }
}

// Makes one 16-bit curve of order 2 for the whole suite, since scanning and fitting anew for each
// test would only cost time. The tests get it as const and must leave it unchanged, because they
// may run in any order.
class CurveUse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Scanner scan(Depth::Sixteen, 77);
        curve_ = new CharacteristicCurve(Calibrate(BakerTruth{}, scan, 2));
    }
    static void TearDownTestSuite() { delete curve_; }
    static const CharacteristicCurve& Curve() { return *curve_; }

private:
    static CharacteristicCurve* curve_;
};
// A static member needs this definition outside the class. It stays null until SetUpTestSuite
// runs, so Curve() may be called only from within the suite's tests.
CharacteristicCurve* CurveUse::curve_ = nullptr;

TEST_F(CurveUse, ReadingBeyondTheWedgeIsFlaggedAndHeldAtOneStep) {
    const BakerTruth truth;
    const CharacteristicCurve& curve = Curve();
    // The sixteen steps run from 0.25 to 2.35, 0.14 apart. The curve may be read one such step
    // beyond either end, which sets the limits at 0.11 and 2.49.
    EXPECT_DOUBLE_EQ(curve.LowLogExposure(), 0.25);
    EXPECT_NEAR(curve.LowLimit(), 0.25 - 0.14, 1e-12);
    EXPECT_NEAR(curve.HighLimit(), 2.35 + 0.14, 1e-12);

    const CurvePoint inside = curve.ToIntensity(truth.Brightness(1.0), 0.1);
    EXPECT_EQ(inside.flags, 0u);
    EXPECT_NEAR(inside.log_exposure, 1.0, 0.01);
    EXPECT_GT(inside.sigma, 0.0);

    // Half a step beyond the last step: extrapolated, close to the truth, flagged.
    const CurvePoint near = curve.ToIntensity(truth.Brightness(2.42), 0.1);
    EXPECT_EQ(near.flags, kCurveOutsideWedge);
    EXPECT_NEAR(near.log_exposure, 2.42, 0.03);
    const CurvePoint near_low = curve.ToIntensity(truth.Brightness(0.18), 0.1);
    EXPECT_EQ(near_low.flags, kCurveOutsideWedge);

    // Farther: held at the limit, never extrapolated beyond one step.
    for (double brightness : {truth.Brightness(3.0), 0.0, -1.0}) {
        const CurvePoint far = curve.ToIntensity(brightness, 0.1);
        EXPECT_EQ(far.flags, kCurveBeyondWedge) << brightness;
        EXPECT_DOUBLE_EQ(far.log_exposure, curve.HighLimit()) << brightness;
        EXPECT_TRUE(std::isfinite(far.sigma));
    }
    // The bright side ends at the low limit. A log exposure of -0.5 lies well below 0.11, and at
    // the clear level itself no density is left to turn into an exposure.
    for (double brightness : {truth.Brightness(-0.5), curve.ClearLevel(), 255.0}) {
        const CurvePoint far = curve.ToIntensity(brightness, 0.1);
        EXPECT_EQ(far.flags, kCurveBeyondWedge) << brightness;
        EXPECT_DOUBLE_EQ(far.log_exposure, curve.LowLimit()) << brightness;
        EXPECT_TRUE(std::isfinite(far.sigma));
    }
}

// Signal and background of the same brightness: nothing is left, and neither is the fit's
// error, which the two readings share; only the two brightnesses' own errors remain.
TEST_F(CurveUse, ABackgroundLikeTheSignalLeavesOnlyTheBrightnessErrors) {
    const CharacteristicCurve& curve = Curve();
    const NetIntensity net = SubtractBackground(curve, 120.0, 0.3, 120.0, 0.4);
    const CurvePoint signal = curve.ToIntensity(120.0, 0.3);
    const CurvePoint fog = curve.ToIntensity(120.0, 0.4);
    // Exactly zero, with no tolerance: both readings have the same brightness and go through the
    // same curve, so their intensities are the same double.
    EXPECT_EQ(net.value, 0.0);
    EXPECT_EQ(net.flags, 0u);
    EXPECT_NEAR(net.sigma, std::hypot(signal.brightness_part, fog.brightness_part), 1e-12);
    EXPECT_GT(signal.sigma, signal.brightness_part);  // the fit's part, cancelled above
    // A background beyond the wedge passes its flag on.
    EXPECT_EQ(SubtractBackground(curve, 120.0, 0.3, 255.0, 0.4).flags, kCurveBeyondWedge);
}

TEST_F(CurveUse, TheFileReadsBackExactlyAndIsIdentifiedByItsDigest) {
    const CharacteristicCurve& curve = Curve();
    const std::string text = curve.Text();
    const CharacteristicCurve back = CharacteristicCurve::Parse(text, "plate.curve");
    EXPECT_EQ(back.Text(), text);
    EXPECT_EQ(back.Identity(), Sha256Hex(text));
    // Equality without a tolerance means the file has to carry enough digits to restore each
    // double. A shorter format would shift the intensities read through a loaded curve slightly
    // and would change its digest.
    EXPECT_EQ(back.Coefficients(), curve.Coefficients());
    EXPECT_EQ(back.Covariance(), curve.Covariance());
    EXPECT_EQ(back.Centre(), curve.Centre());
    EXPECT_EQ(back.ClearLevel(), curve.ClearLevel());
    for (double b : {3.0, 40.0, 120.0, 200.0}) {
        const CurvePoint a = curve.ToIntensity(b, 0.2);
        const CurvePoint c = back.ToIntensity(b, 0.2);
        EXPECT_EQ(a.intensity, c.intensity) << b;
        EXPECT_EQ(a.sigma, c.sigma) << b;
    }
    // The process id keeps test processes running at the same time from overwriting or removing
    // one another's file.
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("densoscan_curve_" + std::to_string(::getpid()) + ".curve");
    // A copy is saved, so the curve shared by the suite is left alone. Saving and loading must
    // both end at the digest of the same text.
    CharacteristicCurve saved = curve;
    saved.Save(path.string());
    const CharacteristicCurve loaded = CharacteristicCurve::Load(path.string());
    std::filesystem::remove(path);
    EXPECT_EQ(saved.Identity(), Sha256Hex(text));
    EXPECT_EQ(loaded.Identity(), saved.Identity());
}

// ---- refusals ------------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::string text;
    std::string says;  // part of the one-line message
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class StepsFileRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StepsFileRefusal, NamesTheLineInOneLine) {
    try {
        ParseStepsFile(GetParam().text, "steps.txt");
        // Reached only when the parser accepts the text. An exception of another type is not
        // caught below and fails the test as well, so the type is part of what is checked.
        FAIL() << "accepted";
    } catch (const ConversionError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(GetParam().says), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepsFileRefusal,
    ::testing::Values(
        RefusalCase{"NotANumber", "# wedge\n0.1\n0,2\n0.3\n",
                    "steps.txt line 3: the step's value '0,2'"},
        RefusalCase{"UnknownQuantity", "quantity exposure\n0.1\n0.2\n", "line 1: unknown quantity"},
        RefusalCase{"LateQuantity", "0.1\nquantity density\n0.2\n", "line 2"},
        RefusalCase{"Transmission", "quantity transmission\n0.5\n1.5\n", "line 3: a transmission"},
        RefusalCase{"NegativeDensity", "quantity density\n0.5\n-0.1\n", "line 3"},
        RefusalCase{"BackwardRange", "0.1 10:5\n0.2 11:20\n", "line 1: the columns 10:5"},
        RefusalCase{"RangeNotNumbers", "0.1 1:5\n0.2 6:x\n", "line 2: the column 'x'"},
        RefusalCase{"RangeWithoutColon", "0.1 1-5\n0.2 6:9\n", "line 1"},
        RefusalCase{"SomeWithoutRange", "0.1 1:5\n0.2\n0.3 10:12\n", "line 2: either every step"},
        RefusalCase{"ExtraWord", "0.1 1:5 7\n", "line 1: a step is a value"},
        RefusalCase{"OneStep", "# one\n0.1\n", "at least 2 steps"}),
    [](const auto& info) { return std::string(info.param.name); });

class CurveFileRefusal : public ::testing::TestWithParam<RefusalCase> {
protected:
    // The static text is made on the first call and copied out afterwards, so the wedge is scanned
    // and fitted once for all the cases and each case can edit its own copy.
    static std::string GoodText() {
        Scanner scan(Depth::Sixteen, 9);
        static const std::string text = Calibrate(BakerTruth{}, scan, 2).Text();
        return text;
    }
};

// Replaces the first line starting with `key` by `line` (or removes it when line is empty).
std::string WithLine(std::string text, const std::string& key, const std::string& line) {
    // The key must stand at the start of a line after the first; for a missing key npos + 1 wraps
    // to 0 and the first line is replaced instead. Only the first match changes, so "covariance"
    // means the first of its rows, and "steps " needs its space to match the count line.
    const std::size_t at = text.find("\n" + key) + 1;
    const std::size_t end = text.find('\n', at) + 1;
    return text.replace(at, end - at, line.empty() ? "" : line + "\n");
}

TEST_P(CurveFileRefusal, NamesTheLineInOneLine) {
    std::string text = GoodText();
    // Cases are written against the good file; "KEY=>LINE" replaces the line of KEY.
    const std::string& edit = GetParam().text;
    // Without an arrow the case is a complete file of its own. Otherwise the key ends at the arrow
    // and the new line starts two characters later; nothing after the arrow removes the line.
    const auto arrow = edit.find("=>");
    text = arrow == std::string::npos
               ? edit
               : WithLine(text, edit.substr(0, arrow), edit.substr(arrow + 2));
    try {
        CharacteristicCurve::Parse(text, "plate.curve");
        FAIL() << "accepted";
    } catch (const ConversionError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(GetParam().says), std::string::npos) << message;
        // The message must begin with the file's name and a line number, even where the fault is a
        // missing row or a wrong count that belongs to no single line.
        EXPECT_EQ(message.rfind("plate.curve line ", 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// The good curve has order 2, hence three coefficients, a covariance of 3 by 3 and 16 steps, and
// the counts in the cases rest on that. Some cases replace the reduced_chi_square line merely to
// make room for an extra entry, such as a second centre or a fourth covariance row.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurveFileRefusal,
    ::testing::Values(
        RefusalCase{"NotACurve", "order 2\n", "line 1: not a characteristic curve"},
        RefusalCase{"BadCoefficient", "coefficients=>coefficients 0.1 x 0.2",
                    "line 10: a coefficient 'x' is not a number"},
        RefusalCase{"TooFewCoefficients", "coefficients=>coefficients 0.1 0.2",
                    "line 10: 'coefficients' takes 3 numbers"},
        RefusalCase{"Transform", "transform=>transform kaiser", "line 4: the only transform"},
        RefusalCase{"Order", "order=>order 7", "line 5: the order must be 1 to 4"},
        RefusalCase{"Unknown", "rms_density=>rms_dens 0.1", "unknown entry 'rms_dens'"},
        RefusalCase{"Twice", "reduced_chi_square=>centre 1", "'centre' is given twice"},
        RefusalCase{"Asymmetric", "covariance=>covariance 1 2 3", "not symmetric"},
        RefusalCase{"MissingCovarianceRow", "reduced_chi_square=>covariance 1 0 0",
                    "more covariance rows than coefficients"},
        RefusalCase{"FirstCovarianceRowMissing", "covariance=>", "covariance"},
        RefusalCase{"TurnsBack", "coefficients=>coefficients 0.3 -1.6 0", "turns back"},
        RefusalCase{"StepFields", "step 3=>step 3 5 0.53 1 1 2 3 1 0", "a step line has 11 fields"},
        RefusalCase{"StepCount", "steps =>steps 17", "declares 17 steps but 16"},
        RefusalCase{"StepLine", "step 3=>step 3 5 92 107 0.53 x 1 2 3 1 0",
                    "the step's brightness 'x'"},
        RefusalCase{"NegativeClear", "clear_level=>clear_level -3", "positive brightness"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fit's own refusals: each names the step or the count at fault, in one line.
TEST(CurveFitRefusal, FewerStepsThanCoefficients) {
    const BakerTruth truth;
    const StepsFile steps = LogExposureSteps({0.5, 1.0, 1.5});
    std::vector<MeasuredStep> measured;
    // No wedge is scanned here: the steps carry their true brightness with a stated error of 0.05,
    // so a refusal can come only from the number of steps.
    for (double x : {0.5, 1.0, 1.5}) measured.push_back({0, 0, 100, truth.Brightness(x), 0.05});
    CurveFitSettings settings;
    settings.order = 3;
    settings.clear_level = truth.clear;
    try {
        CharacteristicCurve::Fit(steps, measured, settings, {});
        FAIL() << "accepted";
    } catch (const ComputationError& e) {
        EXPECT_STREQ(e.what(),
                     "A curve of order 3 has 4 coefficients but the wedge gives 3 usable steps of "
                     "different exposure");
    }
    // Order 2 has three coefficients, just as many as there are steps. The fit must accept this
    // limiting case even though no degrees of freedom remain.
    settings.order = 2;
    EXPECT_EQ(CharacteristicCurve::Fit(steps, measured, settings, {}).Order(), 2);
}

TEST(CurveFitRefusal, ANonMonotonicWedgeNamesTheStep) {
    const BakerTruth truth;
    const std::vector<double> log_e = test_support::SixteenSteps();
    const StepsFile steps = LogExposureSteps(log_e);
    std::vector<MeasuredStep> measured;
    for (double x : log_e) measured.push_back({0, 0, 1000, truth.Brightness(x), 0.05});
    // Indices 6 and 7 are steps 7 and 8. After the swap step 8 is brighter than step 7 despite its
    // greater exposure, by far more than the errors of 0.05.
    std::swap(measured[6].brightness, measured[7].brightness);
    CurveFitSettings settings;
    settings.clear_level = truth.clear;
    try {
        CharacteristicCurve::Fit(steps, measured, settings, {});
        FAIL() << "accepted";
    } catch (const ComputationError& e) {
        const std::string message = e.what();
        // Step 8 sits on line 10 of the steps file (two header lines).
        EXPECT_NE(message.find("not monotonic: step 8 (line 10)"), std::string::npos) << message;
        EXPECT_NE(message.find("step 7 (line 9)"), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos);
    }
    // Within the steps' errors an inversion is grain, not a wrong wedge.
    std::swap(measured[6].brightness, measured[7].brightness);
    // The swap above restored the order; now step 8 is brighter than step 7 by only 0.1. The error
    // of their difference is hypot(0.05, 0.05) = 0.07, so this is about 1.4 sigma and must pass.
    measured[7].brightness = measured[6].brightness + 0.1;
    EXPECT_NO_THROW(CharacteristicCurve::Fit(steps, measured, settings, {}));
}

TEST(CurveFitRefusal, StepsLikeClearPlateAreLeftOutAndCounted) {
    const BakerTruth truth;
    // The first two exposures are so weak that their brightness differs from the clear plate by
    // less than the errors, which leaves three usable steps.
    const StepsFile steps = LogExposureSteps({-3.0, -2.5, 0.5, 1.0, 1.5});
    std::vector<MeasuredStep> measured;
    for (double x : {-3.0, -2.5, 0.5, 1.0, 1.5})
        measured.push_back({0, 0, 1000, truth.Brightness(x), 0.05});
    CurveFitSettings settings;
    settings.clear_level = truth.clear;
    settings.order = 2;
    const CharacteristicCurve curve = CharacteristicCurve::Fit(steps, measured, settings, {});
    // Steps left out of the fit stay in the list with `used` false, so indices still match the
    // steps file. The range of the curve begins at the first used step, 0.5, and not at -3.0.
    EXPECT_FALSE(curve.Steps()[0].used);
    EXPECT_FALSE(curve.Steps()[1].used);
    EXPECT_TRUE(curve.Steps()[2].used);
    EXPECT_DOUBLE_EQ(curve.LowLogExposure(), 0.5);
    // Order 3 needs four usable steps and only three are left. The message has to give the count
    // of steps left out, or a user who listed five would not see why they are too few.
    settings.order = 3;
    try {
        CharacteristicCurve::Fit(steps, measured, settings, {});
        FAIL() << "accepted";
    } catch (const ComputationError& e) {
        EXPECT_NE(std::string(e.what()).find("(2 of the 5 steps cannot be told from clear plate)"),
                  std::string::npos)
            << e.what();
    }
}

TEST(StepsFile, QuantitiesBecomeLogExposures) {
    const StepsFile t = ParseStepsFile("quantity transmission\n1\n0.1 # ten percent\n", "s");
    EXPECT_DOUBLE_EQ(t.steps[0].log_exposure, 0.0);
    EXPECT_DOUBLE_EQ(t.steps[1].log_exposure, -1.0);
    EXPECT_EQ(t.steps[1].line, 3);
    // A density is the negative logarithm of a transmission, so 1.25 becomes -1.25. The carriage
    // returns check that Windows line ends do not become part of a value.
    const StepsFile d = ParseStepsFile("quantity density\r\n0.05\r\n1.25\r\n", "s");
    EXPECT_DOUBLE_EQ(d.steps[1].log_exposure, -1.25);
    // Without a quantity line the values are log exposures already. The leading blank line and the
    // repeated spaces must be ignored.
    const StepsFile l = ParseStepsFile("\n  0.3   4:9\n0.6 10:20\n", "s");
    EXPECT_EQ(l.quantity, StepQuantity::LogExposure);
    EXPECT_TRUE(l.steps[0].has_columns);
    EXPECT_EQ(l.steps[0].first_column, 4);
    EXPECT_EQ(l.steps[1].last_column, 20);
}

}  // namespace
}  // namespace densoscan
