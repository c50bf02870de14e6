// The local background beside a section: the bands' rows, the estimators, the refusal of bands
// outside the picture, and on synthetic plates with a fog gradient drawn from a known curve, a
// background-subtracted continuum that stays unbiased where one global fog level does not.
#include "core/calibration/local_background.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "baker_plate.h"
#include "core/platform/bitmap.h"
#include "core/platform/errors.h"

namespace densoscan {
namespace {

using test_support::BakerTruth;
using test_support::Depth;
using test_support::Scanner;

TEST(BackgroundBands, LieAGapAwayOnTheChosenSides) {
    const SectionRows section{100, 129};
    BackgroundBands bands;
    bands.gap = 10;
    bands.width = 5;
    const std::vector<SectionRows> both = BandRows(section, bands);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].first, 85);
    EXPECT_EQ(both[0].last, 89);
    EXPECT_EQ(both[1].first, 140);
    EXPECT_EQ(both[1].last, 144);
    bands.side = BandSide::Above;
    ASSERT_EQ(BandRows(section, bands).size(), 1u);
    EXPECT_EQ(BandRows(section, bands)[0].first, 85);
    bands.side = BandSide::Below;
    ASSERT_EQ(BandRows(section, bands).size(), 1u);
    EXPECT_EQ(BandRows(section, bands)[0].last, 144);
    bands.gap = 0;
    EXPECT_EQ(BandRows(section, bands)[0].first, 130);
    EXPECT_EQ(DescribeBands(bands), "below, gap 0, width 5, mean");
}

TEST(BackgroundBands, WordsReadBackAndUnknownWordsAreRefused) {
    for (BandSide s : {BandSide::Above, BandSide::Below, BandSide::Both})
        EXPECT_EQ(ParseBandSide(BandSideName(s)), s);
    for (BandEstimator e : {BandEstimator::Mean, BandEstimator::Median, BandEstimator::ClippedMean})
        EXPECT_EQ(ParseBandEstimator(BandEstimatorName(e)), e);
    EXPECT_THROW(ParseBandSide("left"), ConversionError);
    EXPECT_THROW(ParseBandEstimator("mode"), ConversionError);
}

// One column of 20 band pixels alternating 100 and 101, one of them replaced by a dust speck.
TEST(BackgroundEstimators, ADustSpeckMovesTheMeanOnly) {
    std::vector<double> pixels;
    for (int i = 0; i < 20; ++i) pixels.push_back(100 + i % 2);
    pixels[7] = 250;
    const struct {
        BandEstimator estimator;
        double value;
    } cases[] = {{BandEstimator::Mean, (100 * 10 + 101 * 9 + 250) / 20.0},
                 {BandEstimator::Median, 100.5},
                 {BandEstimator::ClippedMean, (100 * 10 + 101 * 9) / 19.0}};
    for (const auto& c : cases) {
        const ColumnBackground b = EstimateColumns(pixels.data(), 20, 1, c.estimator);
        EXPECT_DOUBLE_EQ(b.brightness[0], c.value) << BandEstimatorName(c.estimator);
        EXPECT_GT(b.sigma[0], 0.0);
    }
    // Without the speck: the mean's error is the standard deviation over sqrt(n); the median's
    // sqrt(pi/2) times that.
    pixels[7] = 100 + 7 % 2;
    const double sd = std::sqrt(20 * 0.25 / 19.0);
    EXPECT_NEAR(EstimateColumns(pixels.data(), 20, 1, BandEstimator::Mean).sigma[0],
                sd / std::sqrt(20.0), 1e-12);
    EXPECT_NEAR(EstimateColumns(pixels.data(), 20, 1, BandEstimator::Median).sigma[0],
                1.2533141373155003 * sd / std::sqrt(20.0), 1e-12);
    EXPECT_NEAR(EstimateColumns(pixels.data(), 20, 1, BandEstimator::ClippedMean).sigma[0],
                sd / std::sqrt(20.0), 1e-12);
}

struct OutsideCase {
    const char* name;
    SectionRows section;
    BandSide side;
    std::string says;
};

void PrintTo(const OutsideCase& c, std::ostream* os) {
    *os << c.name;
}

class BandOutsideThePicture : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(BandOutsideThePicture, IsRefusedInOneLine) {
    const cv::Mat picture(100, 20, CV_8UC3, cv::Scalar(200, 200, 200));
    const std::unique_ptr<RowSource> source = MatRowSource(picture);
    BackgroundBands bands;
    bands.side = GetParam().side;
    bands.gap = 3;
    bands.width = 4;
    try {
        MeasureBackground(*source, GetParam().section, 0, 19, bands);
        FAIL() << "accepted";
    } catch (const SectionError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().says);
        EXPECT_EQ(e.Reason(), "background band outside the picture");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BandOutsideThePicture,
    ::testing::Values(
        OutsideCase{"AboveTheTop",
                    {6, 20},
                    BandSide::Above,
                    "The background band above rows 6 to 20 (rows -1 to 2) reaches outside the "
                    "picture (rows 0 to 99)"},
        OutsideCase{"BothNearTheTop",
                    {6, 20},
                    BandSide::Both,
                    "The background band above rows 6 to 20 (rows -1 to 2) reaches outside the "
                    "picture (rows 0 to 99)"},
        OutsideCase{"BelowTheBottom",
                    {80, 93},
                    BandSide::Below,
                    "The background band below rows 80 to 93 (rows 97 to 100) reaches outside "
                    "the picture (rows 0 to 99)"},
        OutsideCase{"BothNearTheBottom",
                    {80, 93},
                    BandSide::Both,
                    "The background band below rows 80 to 93 (rows 97 to 100) reaches outside "
                    "the picture (rows 0 to 99)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackgroundBands, BandsInsideThePictureAtItsEdgesAreRead) {
    cv::Mat picture(100, 3, CV_8UC3, cv::Scalar(200, 200, 200));
    picture.row(0).setTo(cv::Scalar(10, 10, 10));
    picture.row(99).setTo(cv::Scalar(30, 30, 30));
    const std::unique_ptr<RowSource> source = MatRowSource(picture);
    BackgroundBands bands;
    bands.gap = 3;
    bands.width = 4;
    // Rows 0..3 above and 96..99 below, each with one odd row.
    const ColumnBackground b = MeasureBackground(*source, {7, 92}, 1, 2, bands);
    ASSERT_EQ(b.brightness.size(), 2u);
    EXPECT_EQ(b.first_column, 1);
    EXPECT_EQ(b.pixels, 8);
    EXPECT_NEAR(b.brightness[1], (6 * 200 + 10 + 30) / 8.0, 1e-9);
    bands.width = 0;
    EXPECT_THROW(MeasureBackground(*source, {7, 92}, 1, 2, bands), ComputationError);
    bands.width = 1;
    bands.side = BandSide::Above;
    EXPECT_THROW(MeasureBackground(*source, {7, 92}, 1, 2, bands), ComputationError);
}

// A plate whose fog changes across its columns, 800 columns by 200 rows. The fog is a faint
// exposure of its own (its density rises linearly by `gradient` from 0.05 D), the spectrum's
// continuum adds its exposure in rows 85..114, and the plate is scanned in 8 bits through the
// known curve. The continuum, 60 levels deep in the middle, is the truth.
struct FoggedPlate {
    static constexpr int kColumns = 800;
    static constexpr int kRows = 200;
    static constexpr SectionRows kSection{85, 114};
    BakerTruth truth;
    std::vector<double> continuum;  // true intensity per column
    std::vector<double> pixels;

    FoggedPlate(double gradient, unsigned seed) {
        Scanner scan(Depth::Eight, seed);
        std::vector<double> fog(kColumns), signal(kColumns);
        const double middle_fog =
            std::pow(10.0, truth.LogExposure(truth.clear * std::pow(10.0, -(0.05 + gradient / 2))));
        const double depth =
            std::pow(10.0, truth.LogExposure(truth.clear * std::pow(10.0, -(0.05 + gradient / 2)) -
                                             60.0)) -
            middle_fog;
        continuum.resize(kColumns);
        for (int c = 0; c < kColumns; ++c) {
            const double fog_density = 0.05 + gradient * c / (kColumns - 1.0);
            const double fog_intensity =
                std::pow(10.0, truth.LogExposure(truth.clear * std::pow(10.0, -fog_density)));
            continuum[c] = depth * (1.0 + 0.15 * std::sin(c / 90.0));
            fog[c] = truth.clear * std::pow(10.0, -fog_density);
            signal[c] = truth.Brightness(std::log10(fog_intensity + continuum[c]));
        }
        pixels.resize(static_cast<std::size_t>(kRows) * kColumns);
        for (int r = 0; r < kRows; ++r) {
            const bool in_section = r >= kSection.first && r <= kSection.last;
            for (int c = 0; c < kColumns; ++c)
                pixels[static_cast<std::size_t>(r) * kColumns + c] =
                    scan(in_section ? signal[c] : fog[c]);
        }
    }

    double SectionMean(int c) const {
        double sum = 0.0;
        for (std::int64_t r = kSection.first; r <= kSection.last; ++r)
            sum += pixels[static_cast<std::size_t>(r) * kColumns + c];
        return sum / (kSection.last - kSection.first + 1);
    }
};

struct FogCase {
    const char* name;
    double gradient;  // density change of the fog across the plate
    BandSide side;
    BandEstimator estimator;
};

void PrintTo(const FogCase& c, std::ostream* os) {
    *os << c.name;
}

class FogGradient : public ::testing::TestWithParam<FogCase> {};

// The continuum, with the local background subtracted in intensity (both converted by the true
// curve), agrees with the truth within 1 % in every block of 40 columns, at both ends too.
TEST_P(FogGradient, SubtractedContinuumIsUnbiased) {
    const FoggedPlate plate(GetParam().gradient, 42);
    const cv::Mat picture =
        test_support::GreyPicture(plate.pixels, FoggedPlate::kRows, FoggedPlate::kColumns);
    const std::unique_ptr<RowSource> source = MatRowSource(picture);
    BackgroundBands bands;
    bands.side = GetParam().side;
    bands.gap = 10;
    bands.width = 20;
    bands.estimator = GetParam().estimator;
    const ColumnBackground background =
        MeasureBackground(*source, FoggedPlate::kSection, 0, FoggedPlate::kColumns - 1, bands);

    constexpr int kBlock = 40;
    int covered = 0;
    for (int start = 0; start < FoggedPlate::kColumns; start += kBlock) {
        double net = 0.0, truth = 0.0;
        for (int c = start; c < start + kBlock; ++c) {
            net += plate.truth.Intensity(plate.SectionMean(c)) -
                   plate.truth.Intensity(background.brightness[c]);
            truth += plate.continuum[c];
        }
        EXPECT_NEAR(net / truth, 1.0, 0.01) << "columns " << start << " to " << start + kBlock - 1;
    }
    // The propagated error of each column's background covers the true fog brightness.
    for (int c = 0; c < FoggedPlate::kColumns; ++c) {
        const double fog =
            plate.truth.clear *
            std::pow(10.0, -(0.05 + GetParam().gradient * c / (FoggedPlate::kColumns - 1.0)));
        if (std::fabs(background.brightness[c] - fog) <= background.sigma[c]) ++covered;
    }
    EXPECT_NEAR(covered / double(FoggedPlate::kColumns), 0.68, 0.06);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FogGradient,
    ::testing::Values(
        FogCase{"Gradient004BothMean", 0.04, BandSide::Both, BandEstimator::Mean},
        FogCase{"Gradient010BothMean", 0.10, BandSide::Both, BandEstimator::Mean},
        FogCase{"Gradient010AboveClipped", 0.10, BandSide::Above, BandEstimator::ClippedMean},
        FogCase{"Gradient004BelowClipped", 0.04, BandSide::Below, BandEstimator::ClippedMean}),
    [](const auto& info) { return std::string(info.param.name); });

// The same plates with one fog level for the whole plate, as the global noise level does: the
// ends are biased by far more than 1 %, which is what the local background removes.
TEST(FogGradient, OneGlobalLevelIsBiasedAtTheEnds) {
    for (double gradient : {0.04, 0.10}) {
        const FoggedPlate plate(gradient, 43);
        const double global = plate.truth.clear * std::pow(10.0, -(0.05 + gradient / 2));
        double first = 0.0, last = 0.0, first_truth = 0.0, last_truth = 0.0;
        for (int k = 0; k < 40; ++k) {
            const int end = FoggedPlate::kColumns - 1 - k;
            first += plate.truth.Intensity(plate.SectionMean(k)) - plate.truth.Intensity(global);
            last += plate.truth.Intensity(plate.SectionMean(end)) - plate.truth.Intensity(global);
            first_truth += plate.continuum[k];
            last_truth += plate.continuum[end];
        }
        EXPECT_LT(first / first_truth - 1.0, -0.05) << gradient;
        EXPECT_GT(last / last_truth - 1.0, 0.05) << gradient;
    }
}

}  // namespace
}  // namespace densoscan
