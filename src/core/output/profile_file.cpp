#include "core/output/profile_file.h"

#include <cstring>
#include <string>

#include "core/output/number_field.h"
#include "core/platform/errors.h"
#include "core/platform/safe_file.h"

namespace densoscan {
std::string ProfileFileContent(const Measurement& m) {
    std::string content;
    ProfileFileContent(m, content);
    return content;
}

void ProfileFileContent(const Measurement& m, std::string& out) {
    const std::size_t count = m.Points();
    // Every byte is written below: a string as long as this file already (the one a batch
    // hands each of its sections) is used as it is, without clearing it first.
    out.resize(count * kProfileLineBytes);
    char* line = out.data();
    for (std::size_t i = 0; i < count; ++i, line += kProfileLineBytes) {
        FormatNumberFields(m.smoothed_x[i], m.smoothed_y[i], line, line + kNumberFieldWidth + 3);
        std::memcpy(line + kNumberFieldWidth, "   ", 3);  // bytes 24 to 26 are blank
        line[kProfileLineBytes - 2] = '\r';
        line[kProfileLineBytes - 1] = '\n';
    }
}

void WriteProfileFile(const std::string& path, const Measurement& m, WriteMode mode) {
    // The whole content is formatted before the file is touched, so a value that cannot be
    // written (NaN, infinity) leaves an existing file as it was.
    WriteFileSafely(path, ProfileFileContent(m), mode);
}

constinit const ProfileWriter kDatWriter = {
    "dat",
    ".dat",
    ".DAT Files (*.dat)",
    true,
    false,
    [](const Measurement& m, const InputFileInfo&, const std::string&, std::string& out) {
        ProfileFileContent(m, out);
    }};

}  // namespace densoscan
