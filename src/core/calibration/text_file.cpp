/*
 * Loads a whole file into one string, refusing it when it is not a regular file or exceeds the
 * size limit, and reports failures as FileError with the path in the message.
 */
#include "core/calibration/text_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"

namespace densoscan {

std::string ReadTextFile(const std::string& path, const std::string& what_kind,
                         std::uint64_t limit) {
    RequireRegularFileForReading(path, what_kind);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FileError("Cannot read the " + what_kind + " \"" + path +
                        "\": " + std::strerror(errno));
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > limit)
        throw FileError("Cannot read the " + what_kind + " \"" + path + "\": it is larger than " +
                        FormatInt(static_cast<long long>(limit)) + " bytes");
    in.seekg(0, std::ios::beg);
    std::string text(static_cast<std::size_t>(size), '\0');
    // read() fails when fewer than `size` bytes arrive, so a file cut after its size was taken is
    // refused instead of returned with a tail of zero bytes.
    if (!in.read(text.data(), size))
        throw FileError("Cannot read the " + what_kind + " \"" + path +
                        "\": the file became shorter while it was read");
    return text;
}

}  // namespace densoscan
