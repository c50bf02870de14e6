#pragma once
// Pictures read at full depth: sources of 16-bit rows for 16-bit TIFF, PNG and PNM and for FITS
// scans. Each is opened by picture_formats.cpp once the file's header has been read and its size
// checked against the limits. Every function throws FileError with one line naming the file.
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "core/platform/bitmap.h"

namespace densoscan::formats {

// A source of 16-bit rows. ReadRow gives each value v rounded to the nearest 8-bit value,
// (v + 128) / 257 (never a tie), exactly what the whole-picture loader makes of it.
class DeepRowSource : public RowSource {
public:
    int BitsPerChannel() const override { return 16; }
    void ReadRow(int y, std::uint8_t* bgr) override;
    void ReadRow16(int y, std::uint16_t* bgr) override;
    bool ReadGreyRow16(int y, std::uint16_t* levels) override;

protected:
    // Row y, which lies inside the picture.
    virtual void Read16(int y, std::uint16_t* bgr) = 0;
    // Row y as one level a pixel when the picture is grey by its format; false otherwise.
    virtual bool ReadGrey16(int /*y*/, std::uint16_t* /*levels*/) { return false; }
};

// Where a PNM file's samples begin, and their maximum value.
struct PnmLayout {
    char kind = '5';  // the digit of the magic number: 2 and 5 grey, 3 and 6 colour
    std::uint32_t maxval = 255;
    std::uint64_t data_offset = 0;
};

// A PNM picture of maximum value maxval above 255, of the given size. Each sample s becomes
// (s * 65535 + maxval / 2) / maxval, rounded down: s * 65535 / maxval rounded to the nearest
// integer, halves up, so 0 stays 0, maxval becomes 65535 and maxval 65535 keeps every value.
// A sample above maxval is refused as damaged. Binary rows are read from the file when asked
// for; the plain (text) form is read whole when opened.
std::unique_ptr<RowSource> OpenPnm16(int fd, const std::string& path, std::uint64_t file_size,
                                     int width, int height, const PnmLayout& layout);

// A 16-bit TIFF picture of the given size through the codec library, by strip or tile.
std::unique_ptr<RowSource> OpenTiff16(int fd, const std::string& path, std::uint64_t file_size,
                                      int width, int height);

// A decoded 16-bit BGR picture (CV_16UC3), kept in memory.
std::unique_ptr<RowSource> MemoryRowSource16(cv::Mat picture);

// A FITS scan through the FITS library (see fits_picture.cpp for what is read and how its values
// are scaled).
std::unique_ptr<RowSource> OpenFitsPicture(int fd, const std::string& path,
                                           std::uint64_t file_size);

}  // namespace densoscan::formats
