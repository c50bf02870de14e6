#include "core/output/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/output/profile_file.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "core/view/section_rows.h"

namespace densoscan {
namespace {

SectionRows RowsOf(const ProgramState& s, std::int64_t n) {
    return SectionRowRange(s.level, s.section_width, s.section_gap, s.initial_gap, n);
}

bool WhollyOutside(const SectionRows& rows, std::int64_t height) {
    return rows.last < 0 || rows.first >= height;
}

// Section n lies wholly outside the picture; returns the last section of the run, up to `to`,
// that does too. Within each branch of the row rule (sections up to 1, sections from 2) the rows
// move by one pitch per section, so the run's end follows from the distance to the picture.
std::int64_t EndOfOutsideRun(const ProgramState& s, std::int64_t n, std::int64_t to,
                             std::int64_t height) {
    const std::int64_t branch_end = n <= 1 ? std::min<std::int64_t>(1, to) : to;
    const std::int64_t pitch = std::int64_t{s.section_width} + s.section_gap;
    const SectionRows rows = RowsOf(s, n);
    const bool above = rows.last < 0;
    // Standing still or moving away from the picture: the rest of the branch stays outside.
    if (pitch == 0 || (above && pitch < 0) || (!above && pitch > 0)) return branch_end;
    const std::int64_t step = std::abs(pitch);
    const std::int64_t distance = above ? -rows.last : rows.first - (height - 1);
    const std::int64_t still_outside = (distance + step - 1) / step - 1;
    return std::min(branch_end, n + still_outside);
}

void AddSkipped(BatchResult& result, std::int64_t first, std::int64_t last,
                const std::string& reason) {
    if (!result.skipped.empty()) {
        SkippedSections& previous = result.skipped.back();
        if (previous.reason == reason && previous.last + 1 == first) {
            previous.last = last;
            return;
        }
    }
    result.skipped.push_back({first, last, reason});
}

// "13, 14, 15" for a short run, "40..2000" for a long one.
std::string RunText(std::int64_t first, std::int64_t last) {
    if (last - first >= 3) return FormatInt(first) + ".." + FormatInt(last);
    std::string text;
    for (std::int64_t n = first; n <= last; ++n) text += (n == first ? "" : ", ") + FormatInt(n);
    return text;
}

std::string JoinSections(const std::vector<std::int64_t>& sections) {
    std::string text;
    for (std::size_t i = 0; i < sections.size(); ++i)
        text += (i == 0 ? "" : ", ") + FormatInt(sections[i]);
    return text;
}

bool NameTaken(const std::string& name) {
    struct stat info {};
    return ::lstat(name.c_str(), &info) == 0;
}

void ReportExisting(Dialogs& dialogs, const std::string& name) {
    dialogs.Message("File already exists" + name, "File already exists", MessageIcon::Warning);
}

}  // namespace

void BatchObserver::SectionStarting(std::int64_t, std::int64_t, std::int64_t) {}
void BatchObserver::SectionWritten(std::int64_t, const std::string&, const ProgramState&) {}
bool BatchObserver::CancelRequested() {
    return false;
}

std::string BatchFileName(const BatchRequest& request, std::int64_t section) {
    return request.folder + "/s" + FormatInt(section) + request.suffix +
           FormatExtension(request.format);
}

std::string BatchResult::Summary() const {
    std::string text = FormatInt(written) + " of " + FormatInt(total) + " sections written";
    if (!without_points.empty())
        text += "; " + JoinSections(without_points) + " written without points (the smoothing " +
                "window is longer than the profile)";
    if (!skipped.empty()) {
        text += "; skipped ";
        // Runs with the same reason are listed together, the reason once after them.
        for (std::size_t i = 0; i < skipped.size(); ++i) {
            text += RunText(skipped[i].first, skipped[i].last);
            const bool last_of_reason =
                i + 1 == skipped.size() || skipped[i + 1].reason != skipped[i].reason;
            if (last_of_reason) text += " (" + skipped[i].reason + ")";
            if (i + 1 < skipped.size()) text += ", ";
        }
    }
    if (!existing_file.empty()) text += "; stopped at the existing file " + existing_file;
    if (cancelled) text += "; cancelled after section " + FormatInt(last_done);
    return text;
}

BatchResult RunBatch(ProgramState& state, RowSource& picture, const ProfileFlags& flags,
                     const BatchRequest& request, Dialogs& dialogs, BatchObserver& observer) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (request.from < kMin || request.from > kMax || request.to < kMin || request.to > kMax)
        throw ComputationError("Section numbers must lie between " + FormatInt(kMin) + " and " +
                               FormatInt(kMax));
    if (request.from > request.to)
        throw ComputationError("The batch would be empty: its first section " +
                               FormatInt(request.from) + " comes after its last section " +
                               FormatInt(request.to));
    struct stat info {};
    if (::stat(request.folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw FileError("The batch cannot be written: \"" + request.folder + "\" is not a folder");
    ValidateMeasuringSettings(state, flags, picture.Width());

    BatchResult result;
    result.total = request.to - request.from + 1;
    const std::int64_t height = picture.Height();
    for (std::int64_t n = request.from; n <= request.to; ++n) {
        if (observer.CancelRequested()) {
            result.cancelled = true;
            break;
        }
        if (WhollyOutside(RowsOf(state, n), height)) {
            const std::int64_t end = EndOfOutsideRun(state, n, request.to, height);
            AddSkipped(result, n, end, "no row inside the picture");
            result.last_done = end;
            n = end;
            continue;
        }
        observer.SectionStarting(n, n - request.from + 1, result.total);
        const std::string name = BatchFileName(request, n);
        if (NameTaken(name)) {
            ReportExisting(dialogs, name);
            result.existing_file = name;
            break;
        }
        state.section_index = static_cast<std::int32_t>(n);
        result.last_done = n;
        try {
            if (!ComputeProfile(state, picture, flags, dialogs)) {
                AddSkipped(result, n, n, "invalid section");
                continue;
            }
        } catch (const SectionError& e) {
            AddSkipped(result, n, n, e.Reason());
            continue;
        }
        try {
            WriteProfileAs(request.format, name, state, request.input, WriteMode::CreateNew);
        } catch (const FileExistsError&) {
            // Another program took the name after the check above.
            ReportExisting(dialogs, name);
            result.existing_file = name;
            break;
        }
        if (state.smoothed_count < 1)
            result.without_points.push_back(n);
        else
            ++result.written;
        observer.SectionWritten(n, name, state);
    }
    return result;
}

}  // namespace densoscan
