#pragma once
// The measurement of one section: column means of the section's rows between the borders,
// converted through the characteristic curves, less the converted noise level, given abscissae,
// smoothed and normalised. Results go into the profile arrays of the program state.
#include <string>

#include "core/photometry/measurement.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "core/state/program_state.h"

namespace densoscan {

// Refuses, with a ComputationError that explains why, settings under which no section of a
// picture `width` columns wide can be measured: a section width below 1, a noise level outside
// 0..255, a column range that is empty or longer than kProfileCapacity, a resolution of 0 with
// the dispersion, a noise cut above 100 % for the centre of gravity. A batch checks these once.
void ValidateMeasuringSettings(const ProgramState& state, const ProfileFlags& flags, int width);

// Measures section state.section_index of the picture. Returns false when the section is
// rejected (it starts above the first row and ends below the last one): the message
// "Invalid range: from F to L" (caption "Invalid section", error icon) has then been shown
// through dialogs and nothing else changed. Throws ComputationError with a plain explanation
// for what cannot be computed (section width 0, noise level outside 0..255, a column range
// longer than kProfileCapacity, no positive value to normalise to or to take the centre of
// gravity of, a resolution of 0 with dispersion) and FileError when the picture cannot be read.
// What depends on the section's own content (no row inside the picture, no value above 0) is a
// SectionError.
//
// Besides the profile arrays it fills state.measurement: the uncertainty, rows and quality flags
// of every smoothed point and the geometry and switches of the measurement.
bool ComputeProfile(ProgramState& state, RowSource& picture, const ProfileFlags& flags,
                    Dialogs& dialogs);

// Copies what a successful ComputeProfile stored in `from` (the profile arrays' points and the
// counts, the report, the effective borders and smoothing, the measurement record) into `to`,
// leaving the rest of `to` as it is: a measurement made on another state becomes `to`'s own.
// Arrays of `to` shorter than the points are lengthened to hold them; longer ones keep the rest.
void CopyMeasurement(ProgramState& to, const ProgramState& from);

// The same on a picture file (normally "in_rot.bmp"), opened afresh for every call.
bool ComputeProfile(ProgramState& state, const std::string& picture_path, const ProfileFlags& flags,
                    Dialogs& dialogs);

}  // namespace densoscan
