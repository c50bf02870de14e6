#pragma once
// The stand-in for a straightened plate that the batch benchmarks measure: 40000 x 2000 pixels of
// column structure plus per-pixel grain, written once per folder name under the temporary folder.
#include <cstdint>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>

#include "core/platform/bitmap.h"

namespace densoscan::bench {

inline constexpr int kPlateWidth = 40000, kPlateHeight = 2000;

inline std::filesystem::path WriteBenchPlate(const std::string& folder) {
    const std::filesystem::path p = std::filesystem::temp_directory_path() / folder / "in_rot.bmp";
    std::filesystem::create_directories(p.parent_path());
    cv::Mat m(kPlateHeight, kPlateWidth, CV_8UC3);
    std::uint32_t h = 12345;
    for (int y = 0; y < kPlateHeight; ++y) {
        auto* row = m.ptr<cv::Vec3b>(y);
        for (int x = 0; x < kPlateWidth; ++x) {
            h = h * 1664525u + 1013904223u;
            const int v = 120 + (x * 7 % 97) + static_cast<int>(h >> 28) - (y % 200 < 60 ? 50 : 0);
            row[x] = cv::Vec3b(v, v, v);
        }
    }
    SaveBitmap24(p.string(), m);
    return p;
}

}  // namespace densoscan::bench
