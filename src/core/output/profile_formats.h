#pragma once
// The registry of profile writers. A profile leaves the program as the fixed 51-byte text file
// (".dat", the default) or, for publishing, as CSV (".csv") or FITS (".fits"), which add per
// point the uncertainty, the rows behind it and quality flags, and the provenance of the
// measurement. Each format is one entry, declared beside its content function
// (profile_file.h, profile_csv.h, profile_fits.h); the command line's --format, the window's
// Save dialog and the choice by file name all come from this list.
#include <span>
#include <string>
#include <string_view>

#include "core/output/provenance.h"
#include "core/photometry/measurement.h"
#include "core/platform/safe_file.h"

namespace densoscan {

struct ProfileWriter {
    std::string_view name;           // --format's word: "dat"
    std::string_view extension;      // ".dat"; a file name ending so (any case) picks the format
    std::string_view dialog_filter;  // the Save dialog's entry: ".DAT Files (*.dat)"
    bool text = false;               // plain text, which may go to standard output
    bool needs_input = false;        // the content describes the picture (InputFileInfo)
    // The whole file into out, replacing what out held (its storage is used again, so a batch
    // that hands each section the same string touches no new memory); utc is the time of
    // writing. Throws as the format documents; out is then unspecified.
    void (*content)(const Measurement& m, const InputFileInfo& input, const std::string& utc,
                    std::string& out) = nullptr;
};

// Every writer, the default (.dat) first.
std::span<const ProfileWriter* const> ProfileWriters();

// The writer whose extension ends the path, in any letter case; the default for any other
// extension (or none), as it always was.
const ProfileWriter& ProfileWriterForPath(const std::string& path);

// The writer of that --format word; nullptr for any other.
const ProfileWriter* ProfileWriterNamed(std::string_view name);

// "dat, csv or fits", for messages and help.
std::string ProfileWriterNames();

// The Save dialog's filter: every writer's entry, joined by ";;".
std::string SaveDialogFilter();

// The whole file, the time of writing taken now.
std::string ProfileContent(const ProfileWriter& writer, const Measurement& m,
                           const InputFileInfo& input);
// The same into out, replacing what it held.
void ProfileContent(const ProfileWriter& writer, const Measurement& m, const InputFileInfo& input,
                    std::string& out);

// Writes the profile through SafeFile; the whole content is built first, so a refusal leaves an
// existing file as it was. Throws FileError (FileExistsError for CreateNew) and whatever the
// format's content function throws (ComputationError when a publishing format finds no point
// data).
void WriteProfileAs(const ProfileWriter& writer, const std::string& path, const Measurement& m,
                    const InputFileInfo& input, WriteMode mode = WriteMode::Replace);

}  // namespace densoscan
