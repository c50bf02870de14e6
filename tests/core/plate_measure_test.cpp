// Measuring a section through the plate's own calibration: synthetic plates drawn from a known
// Baker curve carry a 16-step wedge and a spectrum on a fog; the curve is fitted to the wedge of
// the same picture, and MeasureSection reads the spectrum through it, less the fog of the bands
// beside the section. The results are compared with the exposures the plates were made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "baker_plate.h"
#include "core/calibration/plate_calibration.h"
#include "core/photometry/curves.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/errors.h"

namespace densoscan {
namespace {

using test_support::BakerTruth;
using test_support::Depth;
using test_support::Scanner;

// A plate `columns` wide: rows 0..29 hold the wedge (16 steps of `step` columns, clear plate to
// the right of it), the rest is fogged plate whose section rows `section` add the spectrum's
// exposure. Exposures per column: fog(c) everywhere below the wedge, fog(c) + spectrum(c) in
// the section.
struct Plate {
    static constexpr int kWedgeRows = 30;
    int columns = 0;
    int rows = 0;
    int step = 0;
    SectionRows section;
    BakerTruth truth;
    std::vector<double> pixels;

    Plate(int columns_, int rows_, int step_, SectionRows section_,
          const std::function<double(int)>& fog, const std::function<double(int)>& spectrum,
          Scanner& scan)
        : columns(columns_), rows(rows_), step(step_), section(section_) {
        const std::vector<double> wedge = test_support::WedgePixels(
            truth, test_support::SixteenSteps(), step, 2, kWedgeRows, scan);
        const int wedge_columns = 16 * step;
        pixels.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
        std::vector<double> fogged(static_cast<std::size_t>(columns)),
            exposed(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            fogged[c] = truth.Brightness(std::log10(fog(c)));
            exposed[c] = truth.Brightness(std::log10(fog(c) + spectrum(c)));
        }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                double& v = pixels[static_cast<std::size_t>(r) * columns + c];
                if (r < kWedgeRows)
                    v = c < wedge_columns ? wedge[static_cast<std::size_t>(r) * wedge_columns + c]
                                          : scan(truth.clear);
                else
                    v = scan(r >= section.first && r <= section.last ? exposed[c] : fogged[c]);
            }
    }

    // The curve fitted to this plate's wedge, the clear level measured right of it, as the curve
    // command does with the steps' columns given.
    std::shared_ptr<const CharacteristicCurve> FitCurve(RowSource& picture) const {
        const int wedge_columns = 16 * step;
        // Each step's columns given, clear of the blur at its edges, as a user gives them.
        std::string text = "quantity log_exposure\n";
        const std::vector<double> log_e = test_support::SixteenSteps();
        for (int i = 0; i < 16; ++i)
            text += std::to_string(log_e[static_cast<std::size_t>(i)]) + " " +
                    std::to_string(i * step + 3) + ":" + std::to_string((i + 1) * step - 2) + "\n";
        const StepsFile steps = ParseStepsFile(text, "steps.txt");
        const WedgeColumns wedge = ReadWedge(picture, {0, kWedgeRows - 1}, 0, wedge_columns - 1);
        const WedgeColumns clear =
            ReadWedge(picture, {0, kWedgeRows - 1}, wedge_columns + 2, columns - 1);
        const MeasuredStep clear_level = MeasureColumns(clear, wedge_columns + 2, columns - 1);
        CurveFitSettings fit;
        fit.order = 2;
        fit.clear_level = clear_level.brightness;
        fit.clear_sigma = clear_level.sigma;
        return std::make_shared<const CharacteristicCurve>(
            CharacteristicCurve::Fit(steps, FindSteps(wedge, steps), fit, WedgeProvenance{}));
    }

    cv::Mat Picture() const { return test_support::GreyPicture(pixels, rows, columns); }

    // Settings measuring `section` (section 2 from its first row) over every column, in
    // intensity as it comes: no normalisation, pixel abscissae.
    MeasuringSettings Settings(std::int32_t smoothing) const {
        MeasuringSettings s;
        s.section_index = 2;
        s.level = static_cast<std::int32_t>(section.first);
        s.initial_gap = 0;
        s.section_width = static_cast<std::int32_t>(section.last - section.first + 1);
        s.left_border = 0;
        s.right_border = columns - 1;
        s.smoothing = smoothing;
        s.noise_level = 255;
        return s;
    }
};

ProfileFlags AsItComes() {
    ProfileFlags f;
    f.normalize = false;
    f.use_dispersion = false;
    return f;
}

// The mean of `values` over the smoothing window of point i.
double WindowMean(const std::vector<double>& values, std::size_t i, int n) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) sum += values[i + static_cast<std::size_t>(k)];
    return sum / n;
}

class PlateMeasure : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitChar2Table(); }
};

// A spectrum without fog whose exposure runs over the wedge's range up to 1.9 D (where an 8-bit
// scan of a step tablet still reproduces its densities), with absorption lines, then beyond the
// wedge: every 9-column window inside the range agrees with the true intensity within 2.5 %; the
// windows half a step beyond the last step are flagged as outside the wedge, those farther as
// beyond it, and nothing else is flagged.
TEST_F(PlateMeasure, IntensitiesThroughTheFittedCurveAgreeWithTheTruth) {
    constexpr int kColumns = 1000;
    constexpr int kWindow = 9;
    const auto spectrum_log_e = [](int c) {
        if (c >= 960) return 2.9;   // beyond the wedge by more than a step
        if (c >= 920) return 0.18;  // half a step below its first step
        double x = 0.4 + 1.8 * c / 899.0;
        x -= 0.3 * std::exp(-std::pow((c - 300) / 6.0, 2));
        x -= 0.5 * std::exp(-std::pow((c - 620) / 4.0, 2));
        return std::min(x, 2.05);
    };
    std::vector<double> truth(kColumns);
    for (int c = 0; c < kColumns; ++c) truth[c] = std::pow(10.0, spectrum_log_e(c));
    Scanner scan(Depth::Eight, 31);
    // A fog of exposure 0 would have no density: a trace far below the wedge's range instead.
    const Plate plate(
        kColumns, 100, 40, {35, 94}, [](int) { return 1e-9; }, [&](int c) { return truth[c]; },
        scan);
    const cv::Mat picture = plate.Picture();
    const std::unique_ptr<RowSource> source = MatRowSource(picture);
    MeasuringSettings settings = plate.Settings(kWindow);
    settings.curve = plate.FitCurve(*source);
    ProfileFlags flags = AsItComes();
    flags.retract_noise = false;
    const Measurement m = MeasureSection(settings, *source, flags);
    ASSERT_EQ(m.smoothed_y.size(), static_cast<std::size_t>(kColumns - kWindow + 1));
    EXPECT_FALSE(m.flags.use_char_1 || m.flags.use_char_2 || m.flags.use_char_rt);
    double worst = 0.0;
    for (std::size_t i = 0; i < m.smoothed_y.size(); ++i) {
        const std::uint32_t curve_flags =
            m.point_flags[i] & (kCurveOutsideWedge | kCurveBeyondWedge);
        if (i + kWindow <= 920) {
            EXPECT_EQ(curve_flags, 0u) << "point " << i;
            worst = std::max(worst, std::fabs(m.smoothed_y[i] / WindowMean(truth, i, kWindow) - 1));
        } else if (i >= 920 && i + kWindow <= 960) {
            EXPECT_EQ(curve_flags, kCurveOutsideWedge) << "point " << i;
        } else if (i >= 960) {
            EXPECT_EQ(curve_flags, kCurveBeyondWedge) << "point " << i;
        }
        EXPECT_TRUE(std::isfinite(m.uncertainty[i])) << "point " << i;
    }
    EXPECT_LT(worst, 0.025);
}

// A plate whose fog changes by `gradient` D from its first column to its last, with a continuum
// 60 levels deep: measured with the fitted curve and both background bands, the continuum is
// unbiased within 1 % in every block of 40 columns, at both ends too; with the fixed noise level
// in its place the ends are biased.
class FoggedPlateMeasure : public PlateMeasure, public ::testing::WithParamInterface<double> {};

TEST_P(FoggedPlateMeasure, BackgroundSubtractedContinuumIsUnbiased) {
    constexpr int kColumns = 800;
    const double gradient = GetParam();
    const BakerTruth truth;
    const auto fog = [&](int c) {
        const double density = 0.05 + gradient * c / (kColumns - 1.0);
        return truth.Intensity(truth.clear * std::pow(10.0, -density));
    };
    const double middle = truth.clear * std::pow(10.0, -(0.05 + gradient / 2));
    const double depth = truth.Intensity(middle - 60.0) - truth.Intensity(middle);
    std::vector<double> continuum(kColumns);
    for (int c = 0; c < kColumns; ++c) continuum[c] = depth * (1.0 + 0.15 * std::sin(c / 90.0));
    Scanner scan(Depth::Eight, 42);
    const Plate plate(
        kColumns, 200, 44, {85, 114}, fog, [&](int c) { return continuum[c]; }, scan);
    const cv::Mat picture = plate.Picture();
    const std::unique_ptr<RowSource> source = MatRowSource(picture);
    MeasuringSettings settings = plate.Settings(1);
    settings.curve = plate.FitCurve(*source);
    settings.background = "both";
    settings.background_gap = 10;
    settings.background_width = 20;
    const Measurement m = MeasureSection(settings, *source, AsItComes());
    ASSERT_EQ(m.smoothed_y.size(), static_cast<std::size_t>(kColumns));
    EXPECT_FALSE(m.flags.retract_noise);
    EXPECT_EQ(m.converted_noise, 0.0);
    for (int start = 0; start < kColumns; start += 40) {
        double got = 0.0, want = 0.0;
        for (int c = start; c < start + 40; ++c) {
            got += m.smoothed_y[c];
            want += continuum[c];
        }
        EXPECT_NEAR(got / want, 1.0, 0.01) << "columns " << start << " to " << start + 39;
    }
    // One noise level, the fog of the middle column, in place of the bands.
    settings.background.clear();
    settings.noise_level = middle;
    const Measurement global = MeasureSection(settings, *source, AsItComes());
    double first = 0.0, last = 0.0, first_want = 0.0, last_want = 0.0;
    for (int k = 0; k < 40; ++k) {
        first += global.smoothed_y[k];
        last += global.smoothed_y[kColumns - 1 - k];
        first_want += continuum[k];
        last_want += continuum[kColumns - 1 - k];
    }
    EXPECT_LT(first / first_want, 0.95);
    EXPECT_GT(last / last_want, 1.05);
}

INSTANTIATE_TEST_SUITE_P(Gradients, FoggedPlateMeasure, ::testing::Values(0.04, 0.10),
                         [](const auto& info) {
                             return info.param < 0.05 ? std::string("Of004D")
                                                      : std::string("Of010D");
                         });

// Whether the measurement subtracts the bands' background, and whether it normalises.
struct CoverageCase {
    const char* name;
    bool bands;
    bool normalise;
};

void PrintTo(const CoverageCase& c, std::ostream* os) {
    *os << c.name;
}

class CurveCoverage : public PlateMeasure, public ::testing::WithParamInterface<CoverageCase> {};

// 400 small plates, each with its own grain: the wedge fitted anew and the section measured
// with a 5-column smoothing window, in which every column shares the fit's error. At three
// points (log E 0.65, 1.23, 1.67) the propagated 1-sigma covers the true intensity (less the fog
// with the bands) in 68 +- 5 % of the plates. Normalised, the truth is the ratio of the true
// intensities at the point and at the divisor's point: the curve's error moves both, and the
// part they share must not count.
TEST_P(CurveCoverage, PropagatedUncertaintyCoversTheTruth) {
    constexpr int kColumns = 220;
    constexpr int kRealisations = 400;
    constexpr int kWindow = 5;
    const BakerTruth truth;
    const bool bands = GetParam().bands;
    const double fog_level = bands ? truth.Intensity(truth.clear * std::pow(10.0, -0.08)) : 1e-9;
    const auto spectrum = [](int c) { return std::pow(10.0, 0.5 + 1.6 * c / (kColumns - 1.0)); };
    std::vector<double> truth_net(static_cast<std::size_t>(kColumns));
    for (int c = 0; c < kColumns; ++c) truth_net[c] = spectrum(c) + (bands ? 0.0 : fog_level);
    const std::size_t points[] = {20, 100, 160};
    int covered[3] = {0, 0, 0};
    Scanner scan(Depth::Eight, 2027);
    for (int i = 0; i < kRealisations; ++i) {
        const Plate plate(
            kColumns, 80, 12, {50, 64}, [&](int) { return fog_level; }, spectrum, scan);
        const cv::Mat picture = plate.Picture();
        const std::unique_ptr<RowSource> source = MatRowSource(picture);
        MeasuringSettings settings = plate.Settings(kWindow);
        settings.curve = plate.FitCurve(*source);
        ProfileFlags flags = AsItComes();
        flags.retract_noise = false;
        flags.normalize = GetParam().normalise;
        if (bands) {
            settings.background = "both";
            settings.background_gap = 3;
            settings.background_width = 8;
        }
        const Measurement m = MeasureSection(settings, *source, flags);
        const double scale =
            flags.normalize
                ? WindowMean(truth_net, static_cast<std::size_t>(m.divisor_index), kWindow)
                : 1.0;
        for (int p = 0; p < 3; ++p) {
            const double want = WindowMean(truth_net, points[p], kWindow) / scale;
            if (std::fabs(m.smoothed_y[points[p]] - want) <= m.uncertainty[points[p]]) ++covered[p];
        }
    }
    for (int p = 0; p < 3; ++p)
        EXPECT_NEAR(covered[p] / double(kRealisations), 0.68, 0.05) << "point " << points[p];
}

INSTANTIATE_TEST_SUITE_P(Cases, CurveCoverage,
                         ::testing::Values(CoverageCase{"CurveOnly", false, false},
                                           CoverageCase{"CurveLessBands", true, false},
                                           CoverageCase{"CurveNormalised", false, true},
                                           CoverageCase{"CurveLessBandsNormalised", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixed tables with background bands: the fog converted through Char_1 and Char_2 like the
// signal and subtracted; a plate without fog beside the section leaves the column as it is.
TEST_F(PlateMeasure, BandsWithTheFixedTablesSubtractTheConvertedFog) {
    cv::Mat picture(60, 50, CV_8UC3, cv::Scalar(200, 200, 200));
    picture.rowRange(20, 35).setTo(cv::Scalar(120, 120, 120));
    const std::unique_ptr<RowSource> source = MatRowSource(picture);
    MeasuringSettings settings;
    settings.section_index = 2;
    settings.level = 20;
    settings.initial_gap = 0;
    settings.right_border = 48;
    settings.noise_level = 200;
    ProfileFlags flags = AsItComes();
    const Measurement global = MeasureSection(settings, *source, flags);
    settings.background = "both";
    settings.background_gap = 2;
    settings.background_width = 5;
    const Measurement local = MeasureSection(settings, *source, flags);
    ASSERT_EQ(local.smoothed_y.size(), global.smoothed_y.size());
    for (std::size_t i = 0; i < local.smoothed_y.size(); ++i)
        EXPECT_NEAR(local.smoothed_y[i], global.smoothed_y[i], 1e-9 * global.smoothed_y[i]);
    EXPECT_TRUE(local.flags.use_char_1 && local.flags.use_char_2);
}

// Refusals, each in one line: a band outside the picture, a side or an estimator that is not
// a word the program knows, a curve named but not read.
TEST_F(PlateMeasure, ImpossibleCalibrationsAreRefusedInOneLine) {
    const cv::Mat picture(60, 50, CV_8UC3, cv::Scalar(200, 200, 200));
    const std::unique_ptr<RowSource> source = MatRowSource(picture);
    MeasuringSettings settings;
    settings.section_index = 2;
    settings.level = 5;
    settings.initial_gap = 0;
    settings.right_border = 48;
    settings.background = "above";
    const auto message = [&](auto&& expect_type) {
        try {
            MeasureSection(settings, *source, AsItComes());
        } catch (const std::exception& e) {
            expect_type(e);
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    std::string text = message(
        [](const std::exception& e) { EXPECT_NE(dynamic_cast<const SectionError*>(&e), nullptr); });
    EXPECT_EQ(text,
              "The background band above rows 5 to 19 (rows -15 to -6) reaches outside the "
              "picture (rows 0 to 59)");
    settings.background = "sideways";
    text = message([](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const ComputationError*>(&e), nullptr);
    });
    EXPECT_EQ(text, "'sideways' is not a background side (above, below or both)");
    settings.background = "below";
    settings.background_estimator = "mode";
    text = message([](const std::exception&) {});
    EXPECT_EQ(text, "'mode' is not a background estimator (mean, median or clipped)");
    settings.background_estimator = "median";
    settings.background_width = 0;
    text = message([](const std::exception&) {});
    EXPECT_EQ(text, "A background band must be at least 1 row wide (it is 0)");
    settings.background_width = 10;
    settings.curve_file = "plate.curve";
    text = message([](const std::exception&) {});
    EXPECT_EQ(text, "The characteristic curve \"plate.curve\" has not been read");
}

}  // namespace
}  // namespace densoscan
