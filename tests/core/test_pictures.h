#pragma once
// Pictures for the engine's tests.
#include <cstdint>
#include <opencv2/core.hpp>
#include <random>

namespace densoscan::test_support {

// Every byte random: any mix-up of rows, columns or channels shows.
inline cv::Mat RandomPicture(int width, int height, unsigned seed) {
    cv::Mat m(height, width, CV_8UC3);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x)
            m.ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(rng());
    return m;
}

}  // namespace densoscan::test_support
