// Cost of measuring one section in memory: a batch of a quarter-turned 12000 x 16000 scan
// measures 16008 columns of 15 rows a section. With the uncertainty (what CSV and FITS write)
// and without it (what .dat writes).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <random>

#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"

namespace {

void BM_MeasureSection(benchmark::State& state) {
    const bool propagate = state.range(0) != 0;
    // Rows of a plate: a slowly varying spectrum with grain noise, grey in all three channels.
    cv::Mat picture(200, 16010, CV_8UC3);
    std::mt19937 random(3);
    std::normal_distribution<double> grain(0.0, 6.0);
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x) {
            const double level = 170 + 60 * std::sin(x / 700.0) + grain(random);
            const auto v = static_cast<std::uint8_t>(std::clamp(level, 0.0, 255.0));
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    const std::unique_ptr<densoscan::RowSource> source = densoscan::MatRowSource(picture);
    densoscan::MeasuringSettings settings;
    settings.section_index = 3;
    settings.right_border = 16008;
    settings.dispersion = 810;
    settings.noise_level = 200;
    settings.smoothing = 5;
    densoscan::ProfileFlags flags;
    flags.gauss = true;
    const densoscan::Uncertainty uncertainty =
        propagate ? densoscan::Uncertainty::Propagated : densoscan::Uncertainty::Omitted;
    for (auto _ : state) {
        densoscan::Measurement m = densoscan::MeasureSection(settings, *source, flags, uncertainty);
        benchmark::DoNotOptimize(m.smoothed_y.data());
    }
    state.SetItemsProcessed(state.iterations() * 16008);  // columns
}
BENCHMARK(BM_MeasureSection)->ArgName("uncertainty")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
