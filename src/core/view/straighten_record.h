#pragma once
// The record a straightened picture carries beside it, "<picture>.json": what it was made from
// (the raw scan's name and SHA-256, the angle and the mirror), by which program, and the
// picture's own SHA-256 as it was written, with the size, modification time and inode it had
// then. A measurement of the picture takes the digest from the record instead of reading the
// whole picture again, but only while size, time and inode still match: any later change to
// the file changes at least one of them.
#include <cstdint>
#include <optional>
#include <string>

namespace densoscan {

// What a straightened picture is made from. The same four facts name a measurement taken from
// the raw scan directly.
struct StraightenOrigin {
    std::string scan;         // the raw scan's file name as it was given; empty when unknown
    std::string scan_sha256;  // 64 hexadecimal digits; empty when unknown
    double angle = 0;         // radians, as given to straighten
    bool mirror = false;      // mirrored left-right before the rotation
};

struct StraightenRecord {
    StraightenOrigin origin;
    std::string program;          // "densoscan"
    std::string program_version;  // the version the program was built as
    std::string picture_sha256;   // of the picture file's bytes, as they were written
    std::uint64_t picture_size = 0;
    std::int64_t picture_mtime_ns = 0;  // modification time, nanoseconds since 1970 (UTC)
    std::uint64_t picture_inode = 0;
};

// "<picture>.json".
std::string StraightenRecordPath(const std::string& picture);

// The record as the JSON text written beside the picture.
std::string StraightenRecordJson(const StraightenRecord& record);

// Writes the record of the picture just written (its digest given) beside it through SafeFile,
// taking size, time and inode from the file as it now is. Throws FileError naming the record.
StraightenRecord WriteStraightenRecord(const std::string& picture, const StraightenOrigin& origin,
                                       const std::string& picture_sha256);

// The record beside the picture, when there is one that describes the picture as it is now:
// same size, modification time and inode. A missing, unreadable or malformed record, or one
// that no longer matches, gives nothing (the caller then digests the picture itself).
std::optional<StraightenRecord> DigestFromSidecar(const std::string& picture);

}  // namespace densoscan
