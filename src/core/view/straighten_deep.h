#pragma once
// Straightening at full depth: a 16-bit scan (or any scan) is mirrored and rotated by the very
// rule of StraightenScan (the same canvas, the same fixed-point source positions, the same 8-bit
// bilinear weights), with 16-bit values, and written as a 16-bit TIFF or FITS file, so that the
// straightened picture keeps every bit the measurement can use. A bitmap output keeps the 8-bit
// way (straighten_file.h).
#include <string>

#include "core/view/straighten_file.h"

namespace densoscan {

// Whether an output name asks for a picture at full depth: .tif, .tiff, .fits, .fit or .fts in
// any case.
bool IsDeepPictureName(const std::string& output);

// Reads the scan at input (any picture the program reads; 8-bit values v count as v * 257),
// straightens it (mirrored when flip is set, rotated by rotation_angle radians) on a white
// canvas, and writes it through SafeFile as 16-bit: a TIFF (uncompressed, little-endian, strips;
// grey when every pixel of the scan is grey, else RGB) or, for a FITS name, a FITS image (BITPIX
// 16, BZERO 32768, so the values are the unsigned 16-bit ones; rows from the bottom up; NAXIS 2
// when grey, else a third axis of red, green and blue planes). The scan is held in memory at 16
// bits (one channel while it is grey); the result is rendered and written a band of rows at a
// time. Beside the picture goes its record, as StraightenFile writes it: the scan it names is
// scan_name when given (the file the user opened, of which input is a copy), else input. An
// output that is the input is refused. Throws FileError (the reader's and the writer's messages)
// or ComputationError; on failure the output is left as it was.
StraightenedSize StraightenDeepFile(const std::string& input, const std::string& output, bool flip,
                                    double rotation_angle, const std::string& scan_name = {});

}  // namespace densoscan
