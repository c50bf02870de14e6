// The same straightening done with OpenCV alone, as a user would script it: read the scan, mirror
// it, one bilinear affine warp onto the rotated canvas with white corners, write the bitmap.
// OpenCV's warp refuses pictures of 32767 pixels or more a side, so larger canvases are warped
// in tiles, each from the part of the scan it needs.
//   opencv_straighten IN OUT ANGLE_RADIANS FLIP(0|1)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "core/view/rotate.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: opencv_straighten IN OUT ANGLE FLIP\n");
        return 2;
    }
    cv::Mat scan = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (scan.empty()) return 1;
    if (std::atoi(argv[4]) != 0) cv::flip(scan, scan, 1);
    const float degs = densoscan::StraightenDegrees(std::atof(argv[3]));
    const densoscan::RotatedCanvas canvas = densoscan::RotatedCanvasFor(scan.cols, scan.rows, degs);
    // Destination = C + R(degs)(source + (dx, dy) - C), as the program places the scan.
    cv::Mat m =
        cv::getRotationMatrix2D(cv::Point2f(canvas.width / 2.0f, canvas.height / 2.0f), -degs, 1.0);
    m.at<double>(0, 2) += m.at<double>(0, 0) * canvas.dx + m.at<double>(0, 1) * canvas.dy;
    m.at<double>(1, 2) += m.at<double>(1, 0) * canvas.dx + m.at<double>(1, 1) * canvas.dy;
    const cv::Scalar white(255, 255, 255);
    cv::Mat out;
    constexpr int kLimit = 32767;
    if (canvas.width < kLimit && canvas.height < kLimit && scan.cols < kLimit &&
        scan.rows < kLimit) {
        cv::warpAffine(scan, out, m, cv::Size(canvas.width, canvas.height), cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, white);
    } else {
        out.create(canvas.height, canvas.width, CV_8UC3);
        cv::Mat inverse;
        cv::invertAffineTransform(m, inverse);
        constexpr int kTile = 8192;
        for (int ty = 0; ty < canvas.height; ty += kTile) {
            for (int tx = 0; tx < canvas.width; tx += kTile) {
                const cv::Rect tile(tx, ty, std::min(kTile, canvas.width - tx),
                                    std::min(kTile, canvas.height - ty));
                // The part of the scan the tile's corners come from, with a margin for the
                // bilinear neighbours.
                double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
                for (int cy : {tile.y, tile.y + tile.height})
                    for (int cx : {tile.x, tile.x + tile.width}) {
                        const double sx = inverse.at<double>(0, 0) * cx +
                                          inverse.at<double>(0, 1) * cy + inverse.at<double>(0, 2);
                        const double sy = inverse.at<double>(1, 0) * cx +
                                          inverse.at<double>(1, 1) * cy + inverse.at<double>(1, 2);
                        x0 = std::min(x0, sx);
                        x1 = std::max(x1, sx);
                        y0 = std::min(y0, sy);
                        y1 = std::max(y1, sy);
                    }
                const int rx0 = std::clamp(static_cast<int>(std::floor(x0)) - 2, 0, scan.cols);
                const int ry0 = std::clamp(static_cast<int>(std::floor(y0)) - 2, 0, scan.rows);
                const int rx1 = std::clamp(static_cast<int>(std::ceil(x1)) + 3, 0, scan.cols);
                const int ry1 = std::clamp(static_cast<int>(std::ceil(y1)) + 3, 0, scan.rows);
                cv::Mat dst = out(tile);
                if (rx1 <= rx0 || ry1 <= ry0) {
                    dst.setTo(white);
                    continue;
                }
                cv::Mat local = m.clone();
                local.at<double>(0, 2) += m.at<double>(0, 0) * rx0 + m.at<double>(0, 1) * ry0 - tx;
                local.at<double>(1, 2) += m.at<double>(1, 0) * rx0 + m.at<double>(1, 1) * ry0 - ty;
                cv::warpAffine(scan(cv::Rect(rx0, ry0, rx1 - rx0, ry1 - ry0)), dst, local,
                               tile.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, white);
            }
        }
    }
    return cv::imwrite(argv[2], out) ? 0 : 1;
}
