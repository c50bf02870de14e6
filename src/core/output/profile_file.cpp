#include "core/output/profile_file.h"

#include <algorithm>
#include <string>

#include "core/output/number_field.h"
#include "core/platform/errors.h"
#include "core/platform/safe_file.h"

namespace densoscan {
namespace {

// Number of valid points, checked against the arrays so that a count that does not match them
// can never make the writer read outside its data.
std::size_t PointCount(const ProgramState& state) {
    if (state.smoothed_count < 1) return 0;
    const auto count = static_cast<std::size_t>(state.smoothed_count);
    if (count > state.smoothed_x.size() || count > state.smoothed_y.size())
        throw ComputationError("The profile cannot be written: it claims " +
                               std::to_string(state.smoothed_count) +
                               " points, more than its arrays hold");
    return count;
}

}  // namespace

std::string ProfileFileContent(const ProgramState& state) {
    const std::size_t count = PointCount(state);
    std::string content(count * kProfileLineBytes, ' ');
    char* line = content.data();
    for (std::size_t i = 0; i < count; ++i, line += kProfileLineBytes) {
        FormatNumberField(state.smoothed_x[i], line);
        // bytes 24 to 26 stay blank
        FormatNumberField(state.smoothed_y[i], line + kNumberFieldWidth + 3);
        line[kProfileLineBytes - 2] = '\r';
        line[kProfileLineBytes - 1] = '\n';
    }
    return content;
}

void WriteProfileFile(const std::string& path, const ProgramState& state, WriteMode mode) {
    // The whole content is formatted before the file is touched, so a value that cannot be
    // written (NaN, infinity) leaves an existing file as it was.
    WriteFileSafely(path, ProfileFileContent(state), mode);
}

}  // namespace densoscan
