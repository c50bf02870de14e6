#pragma once
// Pictures made from a sample of a file's rows: the preview of the open dialog and the parts of
// the straightened scan the window shows. Only the rows that are shown are read, so a large scan
// is previewed or displayed at a cost proportional to the pixels on screen.
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/platform/bitmap.h"

namespace densoscan {

// The pixels (xs[i], ys[j]) of the picture behind source as an 8-bit BGR picture of ys.size()
// rows and xs.size() columns. Every index must lie inside the picture. A row repeated in ys is
// read once. Throws FileError when the file cannot be read.
cv::Mat SampleRows(RowSource& source, const std::vector<int>& xs, const std::vector<int>& ys);

// The part shown of the picture behind source scaled by view_scale with ScaleNearest's rule:
// the displayed pixels in shown (display coordinates; what falls outside the displayed picture
// is left out).
cv::Mat ScaleNearestPart(RowSource& source, double view_scale, const cv::Rect& shown);

struct Thumbnail {
    cv::Mat picture;  // 8-bit BGR, within the requested box, never larger than the picture
    int width = 0;    // the picture's own size in pixels
    int height = 0;
};

// A preview of the picture file at path, scaled down (never up) to fit max_width x max_height,
// each preview pixel the nearest picture pixel. Throws FileError like OpenRowSource.
Thumbnail MakeThumbnail(const std::string& path, int max_width, int max_height);

}  // namespace densoscan
