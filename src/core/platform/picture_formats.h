#pragma once
// Picture files other than Windows bitmaps. PNG, TIFF and binary or plain PNM are read through
// the codec library, loaded when the first such file is opened; their headers are read here
// first, so that a picture over the size limit is refused before anything is decoded. JPEG and
// other lossy formats are refused: their compression changes the grey values the measurement
// reads, and a JPEG decoder fills a cut-off file with invented rows without failing.
//
// Pictures of more than 8 bits per sample are read at full depth (see deep_pictures.h): 16-bit
// TIFF by strip or tile through libtiff in the codec library, PNM with a maximum value above 255
// by our own reader, 16-bit PNG decoded whole, and FITS scans by row through the FITS library.
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "core/platform/bitmap.h"

namespace densoscan::formats {

// Decodes a picture file that is not a Windows bitmap (already open as fd, of file_size bytes)
// as 8- or 16-bit with 3 channels; a picture read at full depth comes rounded to 8 bits, as its
// row source's ReadRow serves it. Throws FileError with a one-line message naming the file.
cv::Mat DecodeOtherFormat(int fd, const std::string& path, std::uint64_t file_size);

// Row access at full depth to a picture file that is not a Windows bitmap, when it is one of the
// pictures read at full depth; null for any other picture, which DecodeOtherFormat reads. The
// source keeps a descriptor of its own. Throws FileError like DecodeOtherFormat, with the same
// message for the same file.
std::unique_ptr<RowSource> OpenDeepPicture(int fd, const std::string& path,
                                           std::uint64_t file_size);

// Refuses a picture over the size limit (see bmp_reader.h), naming its size.
void CheckPictureSize(const std::string& path, std::uint64_t width, std::uint64_t height);

// Refuses a picture whose format needs a decoder library when that cannot be loaded.
[[noreturn]] void RefuseWithoutCodecs(const std::string& path, const char* format,
                                      const std::string& failure, const char* library);

}  // namespace densoscan::formats
