#pragma once
// A synthetic spectrum plate for tests, benchmarks and the README: a few horizontal spectra with
// absorption (bright) and emission (dark) lines on a fogged background, with photographic grain.
// Everything is computed from integer hashes and fixed formulas, so the same size always gives
// the same picture, byte for byte, on every machine.
#include <opencv2/core.hpp>

namespace densoscan::samples {

// The plate as the straightened scan shows it: spectra run along the rows.
cv::Mat MakeStraightenedPlate(int width, int height);

// The plate as the scanner delivered it: portrait, mirrored and turned so that the program's
// default angle (-1.57 rad, with "Flip horizontally" checked) straightens it. width x height is
// the portrait size; the straightened plate is about height x width.
cv::Mat MakeScannedPlate(int width, int height);

}  // namespace densoscan::samples
