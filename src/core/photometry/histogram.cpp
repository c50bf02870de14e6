#include "core/photometry/histogram.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/deep_rows.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {
namespace {

// Only every 20th column and row is sampled, starting with the top-left pixel.
constexpr int kGridStep = 20;

constexpr int kFirstDrawnLevel = 195;
constexpr int kLastDrawnLevel = 255;

// The level of a grey value: rounded with ties to even and held to 0..255.
void Count(double grey, std::array<std::int32_t, 257>& histogram) {
    const long long level = RoundHalfEven(grey);
    histogram[static_cast<std::size_t>(std::clamp<long long>(level, 0, 255))] += 1;
}

}  // namespace

void CountHistogram(const cv::Mat& bgr, std::array<std::int32_t, 257>& histogram) {
    if (!bgr.empty() && bgr.type() != CV_8UC3)
        throw ComputationError("The brightness histogram needs a picture of 8-bit BGR pixels");
    histogram.fill(0);
    for (int x = 0; x < bgr.cols; x += kGridStep) {
        for (int y = 0; y < bgr.rows; y += kGridStep) {
            const cv::Vec3b& px = bgr.at<cv::Vec3b>(y, x);
            Count(GreyValue(px[2], px[1], px[0]), histogram);
        }
    }
}

void CountHistogram(RowSource& picture, std::array<std::int32_t, 257>& histogram) {
    histogram.fill(0);
    const auto width = static_cast<std::size_t>(picture.Width());
    std::vector<double> grey(width);
    std::vector<std::uint8_t> saturated(width);
    for (int y = 0; y < picture.Height(); y += kGridStep) {
        ReadRowGrey(picture, y, grey.data(), saturated.data());
        for (std::size_t x = 0; x < width; x += kGridStep) Count(grey[x], histogram);
    }
}

std::vector<HistogramBar> HistogramBars(const std::array<std::int32_t, 257>& histogram) {
    // The bars are scaled to the tallest peak anywhere in the histogram, not only among the
    // drawn levels.
    const std::int32_t peak =
        std::max<std::int32_t>(0, *std::max_element(histogram.begin(), histogram.end()));
    std::vector<HistogramBar> bars;
    bars.reserve(kLastDrawnLevel - kFirstDrawnLevel + 1);
    for (int level = kFirstDrawnLevel; level <= kLastDrawnLevel; ++level) {
        HistogramBar bar;
        bar.level = level;
        bar.count = histogram[static_cast<std::size_t>(level)];
        bar.top = (level - kFirstDrawnLevel) * 10;
        bar.end_x =
            peak > 0 ? 100 + static_cast<int>(RoundHalfEven(bar.count * 500.0 / peak)) : 100;
        bars.push_back(bar);
    }
    return bars;
}

}  // namespace densoscan
