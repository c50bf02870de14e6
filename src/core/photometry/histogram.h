#pragma once
// The brightness histogram that helps to choose the noise level: the scan is sampled on a grid
// of every 20th column and row, starting at the top-left pixel.
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace densoscan {

// Sets all 257 counters to 0, then counts the rounded grey value (ties to even) of every
// sampled pixel of the BGR picture.
void CountHistogram(const cv::Mat& bgr, std::array<std::int32_t, 257>& histogram);

// The same on a picture of any depth, read row by row: the grey value is on the 0..255 scale
// (a 16-bit value v counts as v / 257), so a deeper picture's fractional grey values fall into
// the level nearest to them. An 8-bit picture gives the counts of its bitmap.
class RowSource;
void CountHistogram(RowSource& picture, std::array<std::int32_t, 257>& histogram);

// One horizontal bar of the drawn histogram: level 195 at top 0 down to level 255 at top 600,
// each 9 lines thick, from x = 99 up to (not including) end_x = 100 + count * 500 / M rounded
// with ties to even, M being the largest counter of all 257.
struct HistogramBar {
    int level = 0;
    int count = 0;
    int top = 0;
    int end_x = 0;
};
std::vector<HistogramBar> HistogramBars(const std::array<std::int32_t, 257>& histogram);

}  // namespace densoscan
