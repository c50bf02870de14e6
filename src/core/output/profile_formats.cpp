/*
 * Looks up and runs the output formats through one table of pointers to their ProfileWriter
 * entries, so a choice by path, by word or by dialog reads the same list. Writing stamps the
 * current UTC time, has the chosen entry's content function build the whole text in memory, and
 * only then hands it to the file writer. The order of the table matters, since its first entry is
 * the fallback for unknown extensions and the names and dialog entries are listed in the same
 * order.
 */
#include "core/output/profile_formats.h"

#include <algorithm>
#include <cctype>

#include "core/output/profile_csv.h"
#include "core/output/profile_file.h"
#include "core/output/profile_fits.h"

namespace densoscan {
namespace {

const ProfileWriter* const kWriters[] = {&kDatWriter, &kCsvWriter, &kFitsWriter};

bool EndsWithNoCase(const std::string& text, std::string_view suffix) {
    // A path shorter than the suffix must stop here, because the subtraction below would otherwise
    // give an iterator before the start of the text.
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(),
                      text.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
                          // std::tolower is undefined for negative values other than EOF, so bytes
                          // above 127 go through unsigned char first.
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

}  // namespace

std::span<const ProfileWriter* const> ProfileWriters() {
    return kWriters;
}

const ProfileWriter& ProfileWriterForPath(const std::string& path) {
    for (const ProfileWriter* writer : kWriters)
        if (EndsWithNoCase(path, writer->extension)) return *writer;
    return *kWriters[0];
}

const ProfileWriter* ProfileWriterNamed(std::string_view name) {
    for (const ProfileWriter* writer : kWriters)
        if (writer->name == name) return writer;
    return nullptr;
}

std::string ProfileWriterNames() {
    std::string names;
    const std::size_t count = std::size(kWriters);
    for (std::size_t i = 0; i < count; ++i) {
        // The separator is written before each name but the first; with three writers, i = 1 gives
        // a comma and i = 2, the last, gives "or".
        if (i > 0) names += i + 1 == count ? " or " : ", ";
        names += kWriters[i]->name;
    }
    return names;
}

std::string SaveDialogFilter() {
    std::string filter;
    for (const ProfileWriter* writer : kWriters) {
        if (!filter.empty()) filter += ";;";
        filter += writer->dialog_filter;
    }
    return filter;
}

std::string ProfileContent(const ProfileWriter& writer, const Measurement& m,
                           const InputFileInfo& input) {
    std::string out;
    ProfileContent(writer, m, input, out);
    return out;
}

void ProfileContent(const ProfileWriter& writer, const Measurement& m, const InputFileInfo& input,
                    std::string& out) {
    writer.content(m, input, UtcNow(), out);
}

void WriteProfileAs(const ProfileWriter& writer, const std::string& path, const Measurement& m,
                    const InputFileInfo& input, WriteMode mode) {
    WriteFileSafely(path, ProfileContent(writer, m, input), mode);
}

}  // namespace densoscan
