#include "core/output/profile_file.h"

#include <string>

#include "core/output/number_field.h"
#include "core/platform/errors.h"
#include "core/platform/safe_file.h"

namespace densoscan {
std::string ProfileFileContent(const Measurement& m) {
    const std::size_t count = m.Points();
    std::string content(count * kProfileLineBytes, ' ');
    char* line = content.data();
    for (std::size_t i = 0; i < count; ++i, line += kProfileLineBytes) {
        FormatNumberField(m.smoothed_x[i], line);
        // bytes 24 to 26 stay blank
        FormatNumberField(m.smoothed_y[i], line + kNumberFieldWidth + 3);
        line[kProfileLineBytes - 2] = '\r';
        line[kProfileLineBytes - 1] = '\n';
    }
    return content;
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
    [](const Measurement& m, const InputFileInfo&, const std::string&) {
        return ProfileFileContent(m);
    }};

}  // namespace densoscan
