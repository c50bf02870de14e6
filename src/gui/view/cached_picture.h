#pragma once
// A picture read from a working file and reused while the file is unchanged on disk (same size,
// modification time and path), so that a refresh does not decode a large scan again.
#include <opencv2/core.hpp>
#include <string>

namespace densoscan::gui {

class CachedPicture {
public:
    // The picture in the file, read again only when the file has changed since the last read.
    // Throws FileError like LoadBitmap; after a failure nothing is kept.
    const cv::Mat& Load(const std::string& path);
    // The program has just written picture to path: keep it instead of reading the file back.
    void Remember(const std::string& path, const cv::Mat& picture);
    void Forget();

private:
    std::string key_;
    cv::Mat picture_;
};

}  // namespace densoscan::gui
