#pragma once
// The straightened picture read straight from the raw scan: each row is sampled on demand from
// the scan through the very sampler straighten writes with, so a measurement gets exactly the
// bytes it would read from the straightened file, without that file being written or read.
// Only the rows a measurement asks for (and their neighbours in a band) are ever computed.
#include <memory>
#include <string>

#include "core/platform/bitmap.h"
#include "core/view/straighten_record.h"

namespace densoscan {

class StraightenedRowSource : public RowSource {
public:
    // The raw scan's name, the angle and the mirror. The scan's digest is left empty: a
    // measurement that publishes it digests the scan on a thread of its own.
    virtual const StraightenOrigin& Origin() const = 0;
};

// Opens the scan at path as StraightenFile reads it (mapped in place when it is an uncompressed
// 24-bit bitmap, else decoded by LoadBitmap) and gives the rows of its straightening, mirrored
// when flip is set and rotated by rotation_angle radians: row y is byte for byte row y of the
// file StraightenFile(path, ..., flip, rotation_angle) writes. Throws FileError like LoadBitmap,
// ComputationError for an angle or size straighten refuses. ReadRow may be called from several
// threads at once; it throws ComputationError for a row outside the picture and FileError when
// the scan was shortened by another program while it was read.
std::unique_ptr<StraightenedRowSource> OpenStraightenedRowSource(const std::string& path,
                                                                 double rotation_angle, bool flip);

}  // namespace densoscan
