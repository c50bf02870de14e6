#pragma once
// Straightening from file to file without holding either picture whole: the scan is sampled
// where it lies in a read-only mapping of its file, and the result is rendered a strip of rows at
// a time, in file order, by every core, each strip written at its place in the file by the
// thread that rendered it. The bytes are exactly those of SaveBitmap24(StraightenScan(...)).
#include <functional>
#include <opencv2/core.hpp>
#include <string>

#include "core/view/rotate.h"

namespace densoscan {

struct StraightenedSize {
    int width = 0;
    int height = 0;
};

// Reads the scan at input, straightens it (mirrored when flip is set, rotated by rotation_angle
// radians) and writes the uncompressed 24-bit bitmap at output through SafeFile. An uncompressed
// 24-bit bitmap is sampled in place, either row order; any other picture is read with LoadBitmap
// first. Throws FileError (the messages of LoadBitmap and of the writer) or ComputationError;
// on failure the output file is left as it was.
StraightenedSize StraightenFile(const std::string& input, const std::string& output, bool flip,
                                double rotation_angle);

// The same for a scan already in memory (8-bit grey, BGR or BGRA).
StraightenedSize StraightenToFile(const cv::Mat& scan, const std::string& output, bool flip,
                                  double rotation_angle);

// Writes what the renderer produces as an uncompressed 24-bit bottom-up bitmap at output.
// before_commit, when given, runs after the last strip and may refuse the result by throwing:
// the output file is then left as it was.
void WriteStraightenedBitmap(const StraightenRenderer& renderer, const std::string& output,
                             const std::function<void()>& before_commit = {});

}  // namespace densoscan
