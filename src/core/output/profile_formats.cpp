#include "core/output/profile_formats.h"

#include <algorithm>
#include <cctype>

#include "core/output/profile_file.h"

namespace densoscan {
namespace {

bool EndsWithNoCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(),
                      text.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

}  // namespace

const char* FormatExtension(ProfileFormat format) {
    switch (format) {
        case ProfileFormat::Csv:
            return ".csv";
        case ProfileFormat::Fits:
            return ".fits";
        case ProfileFormat::Dat:
            break;
    }
    return ".dat";
}

ProfileFormat FormatForPath(const std::string& path) {
    if (EndsWithNoCase(path, ".csv")) return ProfileFormat::Csv;
    if (EndsWithNoCase(path, ".fits")) return ProfileFormat::Fits;
    return ProfileFormat::Dat;
}

std::optional<ProfileFormat> ParseFormatName(std::string_view name) {
    if (name == "dat") return ProfileFormat::Dat;
    if (name == "csv") return ProfileFormat::Csv;
    if (name == "fits") return ProfileFormat::Fits;
    return std::nullopt;
}

std::string ProfileContent(ProfileFormat format, const ProgramState& state,
                           const InputFileInfo& input) {
    switch (format) {
        case ProfileFormat::Csv:
            return ProfileCsvContent(state, input, UtcNow());
        case ProfileFormat::Fits:
            return ProfileFitsContent(state, input, UtcNow());
        case ProfileFormat::Dat:
            break;
    }
    return ProfileFileContent(state);
}

void WriteProfileAs(ProfileFormat format, const std::string& path, const ProgramState& state,
                    const InputFileInfo& input, WriteMode mode) {
    // The whole content is built before the file is touched, so a refusal leaves an existing
    // file as it was.
    WriteFileSafely(path, ProfileContent(format, state, input), mode);
}

}  // namespace densoscan
