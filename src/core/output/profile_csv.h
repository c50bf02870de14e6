#pragma once
// CSV, for publishing: "# key: value" lines of provenance, a header line, then per point
// abscissa, value, uncertainty, n and flags.
#include <string>

#include "core/output/profile_formats.h"

namespace densoscan {

// Reals with 17 significant digits and "." whatever the locale; an undefined uncertainty is an
// empty field. Throws ComputationError when m holds no point data.
std::string ProfileCsvContent(const Measurement& m, const InputFileInfo& input,
                              const std::string& utc);
// The same into out, replacing what it held.
void ProfileCsvContent(const Measurement& m, const InputFileInfo& input, const std::string& utc,
                       std::string& out);

extern const ProfileWriter kCsvWriter;

}  // namespace densoscan
