/*
 * Builds small or partial pictures from a picture file by reading just the rows that are needed. A
 * request is first turned into two index lists, the columns and the rows to take. SampleRows then
 * fetches the rows one at a time into a single buffer and copies out the chosen pixels.
 * MakeThumbnail computes its own lists to fit a box, while ScaleNearestPart gets them from
 * DisplayedIndices.
 */
#include "core/view/thumbnail.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/platform/errors.h"
#include "core/view/rotate.h"

namespace densoscan {

cv::Mat SampleRows(RowSource& source, const std::vector<int>& xs, const std::vector<int>& ys) {
    const int width = source.Width();
    const int height = source.Height();
    // Checked up front, because the copy loop below adds xs[i] * 3 to the row pointer without a
    // test of its own.
    for (const int x : xs) {
        if (x < 0 || x >= width)
            throw ComputationError("Column " + std::to_string(x) + " lies outside the picture of " +
                                   std::to_string(width) + " columns");
    }
    cv::Mat out(static_cast<int>(ys.size()), static_cast<int>(xs.size()), CV_8UC3);
    // With no rows or no columns asked for, nothing is read.
    if (out.empty()) return out;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    int row_held = -1;
    for (std::size_t j = 0; j < ys.size(); ++j) {
        const int y = ys[j];
        if (y < 0 || y >= height)
            throw ComputationError("Row " + std::to_string(y) + " lies outside the picture of " +
                                   std::to_string(height) + " rows");
        std::uint8_t* dst = out.ptr<std::uint8_t>(static_cast<int>(j));
        // For ys = 4, 4, 7 the second 4 is copied from the output row above, so two rows are read.
        // Only neighbouring repeats are caught here.
        if (j > 0 && y == ys[j - 1]) {
            std::memcpy(dst, out.ptr<std::uint8_t>(static_cast<int>(j - 1)), xs.size() * 3);
            continue;
        }
        if (y != row_held) {
            source.ReadRow(y, row.data());
            row_held = y;
        }
        for (std::size_t i = 0; i < xs.size(); ++i, dst += 3) {
            const std::uint8_t* p = row.data() + static_cast<std::size_t>(xs[i]) * 3;
            dst[0] = p[0];
            dst[1] = p[1];
            dst[2] = p[2];
        }
    }
    return out;
}

cv::Mat ScaleNearestPart(RowSource& source, double view_scale, const cv::Rect& shown) {
    const std::vector<int> xs = DisplayedIndices(source.Width(), view_scale, shown.x, shown.width);
    const std::vector<int> ys =
        DisplayedIndices(source.Height(), view_scale, shown.y, shown.height);
    if (xs.empty() || ys.empty()) return {};
    return SampleRows(source, xs, ys);
}

Thumbnail MakeThumbnail(const std::string& path, int max_width, int max_height) {
    const auto source = OpenRowSource(path);
    Thumbnail t;
    t.width = source->Width();
    t.height = source->Height();
    // The size is already filled in, so a caller still learns it when the picture stays empty.
    if (t.width < 1 || t.height < 1 || max_width < 1 || max_height < 1) return t;
    const double scale = std::min({1.0, static_cast<double>(max_width) / t.width,
                                   static_cast<double>(max_height) / t.height});
    // The scaled size, at least one pixel each way and never beyond the box.
    const int w = std::clamp(ScaledLength(t.width, scale), 1, max_width);
    const int h = std::clamp(ScaledLength(t.height, scale), 1, max_height);
    std::vector<int> xs(static_cast<std::size_t>(w)), ys(static_cast<std::size_t>(h));
    // Each preview pixel takes the picture pixel under its centre.
    for (int i = 0; i < w; ++i)
        xs[static_cast<std::size_t>(i)] =
            std::min(t.width - 1, static_cast<int>((i + 0.5) * t.width / w));
    // For a height of 1000 and h = 4 this gives rows 125, 375, 625 and 875. The min keeps rounding
    // from ever reaching t.height.
    for (int j = 0; j < h; ++j)
        ys[static_cast<std::size_t>(j)] =
            std::min(t.height - 1, static_cast<int>((j + 0.5) * t.height / h));
    t.picture = SampleRows(*source, xs, ys);
    return t;
}

}  // namespace densoscan
