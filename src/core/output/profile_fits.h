#pragma once
// FITS, for publishing: a primary 1-D array of the values with its WCS followed by the 1-D
// images UNCERT and MASK (when the abscissae are evenly spaced or come from a wavelength
// solution; otherwise no primary data and neither image), then a binary table "PROFILE" with
// the columns abscissa, value, uncertainty, n and flags; the provenance as header keywords of
// the primary HDU and the table.
#include <string>

#include "core/output/profile_formats.h"

namespace densoscan {

// Built in memory by the FITS library, loaded on first use. Throws FileError when the library
// cannot be loaded or refuses, ComputationError when m holds no point data.
std::string ProfileFitsContent(const Measurement& m, const InputFileInfo& input,
                               const std::string& utc);
// The same into out, whose memory is reused (a batch hands each section the string of an
// earlier one).
void ProfileFitsContent(const Measurement& m, const InputFileInfo& input, const std::string& utc,
                        std::string& out);

extern const ProfileWriter kFitsWriter;

}  // namespace densoscan
