#pragma once
// Straightening from file to file without holding either picture whole: the scan is sampled
// where it lies in a read-only mapping of its file, and the result is rendered a strip of rows at
// a time, in file order, by every core, each strip written at its place in the file by the
// thread that rendered it. The bytes are exactly those of SaveBitmap24(StraightenScan(...)).
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "core/view/rotate.h"
#include "core/view/straighten_record.h"

namespace densoscan {

struct StraightenedSize {
    int width = 0;
    int height = 0;
    StraightenRecord record;  // as written beside the picture
};

// Reads the scan at input, straightens it (mirrored when flip is set, rotated by rotation_angle
// radians) and writes the uncompressed 24-bit bitmap at output through SafeFile, and beside it
// its record (straighten_record.h) naming the scan, its SHA-256 (read on a thread of its own
// meanwhile), the angle and the mirror. An uncompressed 24-bit bitmap is sampled in place,
// either row order; any other picture is read with LoadBitmap first. Throws FileError (the
// messages of LoadBitmap and of the writer) or ComputationError; a failure before the picture is
// complete leaves the output file as it was. A record that cannot be written after the picture
// throws FileError naming it; an older record beside the picture then no longer matches it (see
// DigestFromSidecar), so no stale digest is ever taken.
StraightenedSize StraightenFile(const std::string& input, const std::string& output, bool flip,
                                double rotation_angle);

// The same for a scan already in memory (8-bit grey, BGR or BGRA). scan_path, when given, is the
// file the scan was read from: the record names it with its SHA-256; otherwise the record leaves
// the scan unnamed.
StraightenedSize StraightenToFile(const cv::Mat& scan, const std::string& output, bool flip,
                                  double rotation_angle, const std::string& scan_path = {});

// Writes what the renderer produces as an uncompressed 24-bit bottom-up bitmap at output and
// returns the SHA-256 of the file's bytes (64 hexadecimal digits), digested as the strips go
// out. before_commit, when given, runs after the last strip and may refuse the result by
// throwing: the output file is then left as it was.
std::string WriteStraightenedBitmap(const StraightenRenderer& renderer, const std::string& output,
                                    const std::function<void()>& before_commit = {});

// How CopyRegion reads the file: Auto reads a region narrower than half the scan's rows row by
// row through an io_uring ring where it can, and anything else in runs of whole rows; ByRows and
// ByRuns take one way only (ByRows throws FileError where the ring cannot read the rows), so
// that tests can compare the two.
enum class RegionReading { Auto, ByRows, ByRuns };

// A scan opened for straightening the way StraightenFile reads it: an uncompressed 24-bit bitmap
// sampled where it lies in a read-only mapping of its file, any other picture decoded by
// LoadBitmap. Throws FileError like LoadBitmap, with the same message for the same file.
class ScanForStraightening {
public:
    // With populate set, a mapped scan is brought into memory whole at once (straightening reads
    // all of it); a reader of a part of it leaves it unset and copies that part with CopyRegion.
    explicit ScanForStraightening(const std::string& path, bool populate = true);
    ScanForStraightening(const ScanForStraightening&) = delete;
    ScanForStraightening& operator=(const ScanForStraightening&) = delete;
    ~ScanForStraightening();

    // Valid while this object lives.
    const ScanPixels& Pixels() const;
    // Throws FileError when another program shortened the file while it was being sampled:
    // whatever was computed from it since it was opened must be thrown away.
    void RequireUnchanged() const;
    // For a scan sampled in place from its file: copies the region's pixels, row r of the region
    // to dst + r * dst_step, read from the file (faster than touching the scattered pages of the
    // mapping one by one), and returns true. Returns false, copying nothing, for a decoded scan,
    // which is in memory already. Throws FileError when the file can no longer be read as it was
    // when opened.
    bool CopyRegion(const ScanRegion& region, std::uint8_t* dst, std::ptrdiff_t dst_step,
                    RegionReading how = RegionReading::Auto) const;

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

}  // namespace densoscan
