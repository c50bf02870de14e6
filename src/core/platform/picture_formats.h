#pragma once
// Picture files other than Windows bitmaps. PNG, TIFF and binary or plain PNM are read through
// the codec library, loaded when the first such file is opened; their headers are read here
// first, so that a picture over the size limit is refused before anything is decoded. JPEG and
// other lossy formats are refused: their compression changes the grey values the measurement
// reads, and a JPEG decoder fills a cut-off file with invented rows without failing.
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

namespace densoscan::formats {

// Decodes a picture file that is not a Windows bitmap (already open as fd, of file_size bytes)
// as 8- or 16-bit with 3 channels. Throws FileError with a one-line message naming the file.
cv::Mat DecodeOtherFormat(int fd, const std::string& path, std::uint64_t file_size);

}  // namespace densoscan::formats
