#pragma once
// A batch: sections `from` to `to` of one picture, each measured as a single section is and
// written to its own new file in one folder. The window's "Save batch" and the command line's
// `batch` both run this loop, so they skip, stop and report alike.
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "core/output/profile_formats.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "core/state/program_state.h"

namespace densoscan {

struct BatchRequest {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::string folder;
    std::string suffix;  // between the section number and ".dat" ("n" in the window's box)
    const ProfileWriter* format = ProfileWriters().front();
    InputFileInfo input;  // the picture, for the provenance of CSV and FITS files
    // When valid, the description of the picture is still being made (the digest of a large
    // picture takes a while): it takes the place of `input`, and the batch measures sections
    // meanwhile, waiting for it only where a file's content needs it.
    std::shared_future<InputFileInfo> pending_input;
};

// folder + "/s" + section + suffix + the format's extension (".dat" by default).
std::string BatchFileName(const BatchRequest& request, std::int64_t section);

// What the front end shows while the batch runs. Every method has a do-nothing default.
class BatchObserver {
public:
    virtual ~BatchObserver() = default;
    // Before section `section` is measured; position counts 1 to total.
    virtual void SectionStarting(std::int64_t section, std::int64_t position, std::int64_t total);
    // After the file of a section was written with measurement m (the state holds it too).
    virtual void SectionWritten(std::int64_t section, const std::string& file,
                                const Measurement& m);
    // Asked before every section: true ends the batch there; what was written stays.
    virtual bool CancelRequested();
};

// Sections from `first` to `last` that were not written, and why.
struct SkippedSections {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::string reason;
};

struct BatchResult {
    std::int64_t total = 0;    // sections asked for
    std::int64_t written = 0;  // files written with at least one point
    // Files written without a point (a smoothing window longer than the profile).
    std::vector<std::int64_t> without_points;
    std::vector<SkippedSections> skipped;
    std::string existing_file;  // the batch stopped at this existing name
    bool cancelled = false;
    std::int64_t last_done = 0;  // the last section handled before a cancel

    // One line for the status bar and the command line:
    // "21 of 24 sections written; skipped 13, 14, 15 (no value above 0)".
    std::string Summary() const;
};

// Runs the batch on a picture opened once. Sections are measured and their files' contents built
// on worker threads (the picture's ReadRow is called from several threads at once), while the
// calling thread takes the results in section order: it alone calls the observer and dialogs,
// checks names and writes files, so the batch skips, stops and reports as a loop over the
// sections would; measurements made ahead of a stop are discarded. On return the state holds the
// last section handled, as after measuring it alone. Before the first section it refuses, with a
// ComputationError or FileError explaining why, what no section could get past: `from` above
// `to`, a folder that is not a folder, settings that ValidateMeasuringSettings refuses.
// A section rejected by MeasureSection (InvalidSectionRange; its message box shown through dialogs)
// or refused for its own content (SectionError) is skipped and the batch goes on; a run of sections
// that lie wholly outside the picture is skipped at once, however long. An existing name (a
// dangling link too) shows "File already exists" through dialogs and ends the batch; a file is
// never replaced, also when another process creates the name meanwhile. Any other error propagates.
// Tells the picture (RowSource::WillRead) which of its rows sections from .. to (from <= to)
// will read with these settings. RunBatch does so itself; a single measurement may.
void AnnounceSectionRows(RowSource& picture, const MeasuringSettings& settings, std::int64_t from,
                         std::int64_t to);

BatchResult RunBatch(ProgramState& state, RowSource& picture, const ProfileFlags& flags,
                     const BatchRequest& request, Dialogs& dialogs, BatchObserver& observer);

}  // namespace densoscan
