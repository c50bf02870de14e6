/*
 * Turns the facts about a straightened picture into a small JSON file beside it, and later hands
 * them back only if they still fit the picture. On writing, the picture's size, modification time
 * and inode are taken from the file system and stored with the caller's digest, so the picture
 * must already be complete at its final path. On reading, the same three values are taken afresh
 * and compared; the picture's bytes are never read in either direction.
 */
#include "core/view/straighten_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/platform/errors.h"
#include "core/platform/safe_file.h"
#include "core/version.h"

namespace densoscan {
namespace {

using nlohmann::json;

// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kLargestRecord = 1 << 16;

struct FileIdentity {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
};

// Follows symbolic links, since stat does, so the identity is that of the target. Anything but a
// regular file gives nothing.
std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileIdentity id;
    id.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds are joined into one integer: 5 s and 7 ns become 5000000007. The
    // cast comes first so that the product is computed in 64 bits.
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    return id;
}

// Uppercase hexadecimal digits are refused too.
bool IsDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging when a FIFO without a writer lies at this path; fstat
    // then rejects it as not regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    // Type and size are checked on the open descriptor, so they belong to the very file that is
    // read, and the limit holds before memory is allocated.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= kLargestRecord) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        if (::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()))
            text = std::move(bytes);
    }
    ::close(fd);
    return text;
}

}  // namespace

std::string StraightenRecordPath(const std::string& picture) {
    return picture + ".json";
}

std::string StraightenRecordJson(const StraightenRecord& r) {
    // Without a scan name this stays null, and a digest given without a name is dropped.
    json scan = nullptr;
    if (!r.origin.scan.empty())
        scan = {
            {"name", r.origin.scan},
            {"sha256", r.origin.scan_sha256.empty() ? json(nullptr) : json(r.origin.scan_sha256)}};
    const json record = {
        {"program", r.program},
        {"program_version", r.program_version},
        {"scan", scan},
        {"angle_rad", r.origin.angle},
        {"mirror", r.origin.mirror},
        {"picture",
         {{"sha256", r.picture_sha256},
          {"size", r.picture_size},
          {"mtime_ns", r.picture_mtime_ns},
          {"inode", r.picture_inode}}},
    };
    // Names stay readable whatever their bytes: invalid UTF-8 is replaced, not refused.
    return record.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

StraightenRecord WriteStraightenRecord(const std::string& picture, const StraightenOrigin& origin,
                                       const std::string& picture_sha256) {
    const std::string path = StraightenRecordPath(picture);
    const std::optional<FileIdentity> id = IdentityOf(picture);
    if (!id)
        throw FileError("Cannot write the file \"" + path + "\": the picture \"" + picture +
                        "\" it describes cannot be read: " + SystemReason(errno));
    StraightenRecord r;
    r.origin = origin;
    r.program = "densoscan";
    r.program_version = kVersion;
    r.picture_sha256 = picture_sha256;
    r.picture_size = id->size;
    r.picture_mtime_ns = id->mtime_ns;
    r.picture_inode = id->inode;
    // The returned record holds the same values that were serialized here.
    WriteFileSafely(path, StraightenRecordJson(r), WriteMode::Replace);
    return r;
}

std::optional<StraightenRecord> DigestFromSidecar(const std::string& picture) {
    const std::optional<std::string> text = ReadSmallFile(StraightenRecordPath(picture));
    if (!text) return std::nullopt;
    // With exceptions turned off, malformed or empty text yields a discarded value instead of
    // throwing.
    const json j = json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    StraightenRecord r;
    // A missing key or a wrong type throws a json::exception, so one absent field rejects the
    // whole record.
    try {
        const json& p = j.at("picture");
        r.picture_sha256 = p.at("sha256").get<std::string>();
        r.picture_size = p.at("size").get<std::uint64_t>();
        r.picture_mtime_ns = p.at("mtime_ns").get<std::int64_t>();
        r.picture_inode = p.at("inode").get<std::uint64_t>();
        r.program = j.at("program").get<std::string>();
        r.program_version = j.at("program_version").get<std::string>();
        r.origin.angle = j.at("angle_rad").get<double>();
        r.origin.mirror = j.at("mirror").get<bool>();
        const json& scan = j.at("scan");
        // Null mirrors the writer's unnamed scan and leaves both fields empty; a named scan may
        // still have a null digest.
        if (!scan.is_null()) {
            r.origin.scan = scan.at("name").get<std::string>();
            if (!scan.at("sha256").is_null())
                r.origin.scan_sha256 = scan.at("sha256").get<std::string>();
        }
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!IsDigest(r.picture_sha256) ||
        (!r.origin.scan_sha256.empty() && !IsDigest(r.origin.scan_sha256)))
        return std::nullopt;
    // All three must agree: an edit that keeps the size still shows in the modification time.
    const std::optional<FileIdentity> now = IdentityOf(picture);
    if (!now || now->size != r.picture_size || now->mtime_ns != r.picture_mtime_ns ||
        now->inode != r.picture_inode)
        return std::nullopt;
    return r;
}

}  // namespace densoscan
