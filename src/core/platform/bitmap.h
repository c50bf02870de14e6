#pragma once
// Bitmap files. In memory a picture is a cv::Mat of 8-bit BGR pixels (CV_8UC3).
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace densoscan {

// Loads a picture as 8-bit BGR: any Windows bitmap the program reads itself (see bmp_reader.h),
// and PNG, TIFF and PNM through the codec library. Only regular files are opened; a picture
// over the size limit is refused from its header, before anything is decoded. Throws FileError
// with one line naming the file and what is wrong: missing or unreadable, not a regular file,
// not a picture, a format or bitmap variant that is not read, damaged, truncated, too large.
cv::Mat LoadBitmap(const std::string& path);

// Writes an uncompressed 24-bit Windows bitmap (bottom-up rows, padded to 4 bytes).
// Written through SafeFile: a failure leaves an existing file as it was. Throws FileError with
// the system's reason.
void SaveBitmap24(const std::string& path, const cv::Mat& bgr);

// Grey value of a pixel on the 0..255 scale.
inline double GreyValue(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return 0.3 * red + 0.59 * green + 0.11 * blue;
}

// Rows of a picture, one at a time. The measurement needs only the rows of one section, so for
// uncompressed bitmaps (which include every bitmap the program writes), 16-bit TIFF, binary PNM
// and FITS scans only those rows are read from the file; any other picture is decoded whole,
// once, when the source is opened.
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // Copies row y (0 = top) as Width() BGR triplets into bgr. y must lie inside the picture.
    // Throws FileError when the file cannot be read. Several threads may read rows at once.
    virtual void ReadRow(int y, std::uint8_t* bgr) = 0;

    // Bits per colour channel in the file: 8, or 16 for a picture read at full depth (16-bit
    // TIFF, PNG and PNM, and FITS scans). ReadRow serves such a picture rounded to 8 bits.
    virtual int BitsPerChannel() const { return 8; }
    // Copies row y as Width() BGR triplets at full depth: a 16-bit value as it is, an 8-bit value
    // v as v * 257 (so that v16 / 257 gives it back exactly). Same conditions as ReadRow.
    virtual void ReadRow16(int y, std::uint16_t* bgr);
    // For a picture read row by row whose pixels are grey by its format (a 16-bit grey TIFF or
    // PGM, a FITS scan of one plane), copies row y as Width() levels, what ReadRow16 gives for
    // each of the three channels, and returns true; returns false, copying nothing, for any
    // other picture. Same conditions as ReadRow.
    virtual bool ReadGreyRow16(int /*y*/, std::uint16_t* /*levels*/) { return false; }
    // Rows first .. last - 1 are about to be read, by one thread or several: a source that
    // computes its rows may prepare for them at once. A hint only: any row may still be read,
    // and the rows are the same either way. Called before the reading starts, never during it.
    virtual void WillRead(int /*first*/, int /*last*/) {}
    // What the file's header says about the plate (a FITS scan's keywords such as PLATENUM,
    // EMULSION, DATE-OBS), as keyword and value in the header's order; empty for other files.
    virtual std::vector<std::pair<std::string, std::string>> Keywords() const { return {}; }
};

// Opens a picture file for row access. Throws FileError like LoadBitmap, with the same message
// for the same file.
std::unique_ptr<RowSource> OpenRowSource(const std::string& path);

// Row access to a picture already in memory (kept by reference; it must outlive the source).
std::unique_ptr<RowSource> MatRowSource(const cv::Mat& bgr);

}  // namespace densoscan
