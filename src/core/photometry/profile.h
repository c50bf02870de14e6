#pragma once
// The measurement of one section: column means of the section's rows between the borders,
// converted through the characteristic curves, less the converted noise level, given abscissae,
// smoothed and normalised. MeasureSection computes it as a value; ComputeProfile is the window's
// form, which keeps the result in the program state.
#include <string>

#include "core/photometry/measurement.h"
#include "core/photometry/measuring_settings.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "core/platform/errors.h"
#include "core/state/program_state.h"

namespace densoscan {

// A section that starts above the first row of the picture and ends below its last one. The
// window shows what() ("Invalid range: from F to L") in a box captioned "Invalid section" with
// the error icon; a batch skips the section as "invalid section".
class InvalidSectionRange : public ComputationError {
public:
    using ComputationError::ComputationError;
};

// Shows the rejection as the window does: its text in a box captioned "Invalid section" with the
// error icon.
void ReportInvalidSection(const InvalidSectionRange& rejection, Dialogs& dialogs);

// Whether a measurement computes its points' uncertainties. A measurement written only where
// they have no place (.dat) may leave them out: its values are the same to the bit, and its
// uncertainty vector stays empty.
enum class Uncertainty { Propagated, Omitted };

// Measures section settings.section_index of the picture. Throws InvalidSectionRange for a
// section that starts above the first row and ends below the last one; ComputationError with a
// plain explanation for what cannot be computed (the refusals of ValidateMeasuringSettings,
// values that are not finite numbers); SectionError for what depends on the section's own
// content (no row inside the picture, no value above 0 to normalise to or to take the centre of
// gravity of); FileError when the picture cannot be read. Reads the section's rows once and
// nothing else; safe to call on several threads with one picture.
Measurement MeasureSection(const MeasuringSettings& settings, RowSource& picture,
                           const ProfileFlags& flags,
                           Uncertainty uncertainty = Uncertainty::Propagated);

// The window's measurement of section state.section_index: MeasureSection on the state's
// settings, stored into the state by StoreMeasurement. Returns false when the section is
// rejected (InvalidSectionRange): the message has then been shown through dialogs and nothing
// else changed. Throws like MeasureSection otherwise, leaving the state as it was.
bool ComputeProfile(ProgramState& state, RowSource& picture, const ProfileFlags& flags,
                    Dialogs& dialogs);

// The same on a picture file (normally "in_rot.bmp"), opened afresh for every call.
bool ComputeProfile(ProgramState& state, const std::string& picture_path, const ProfileFlags& flags,
                    Dialogs& dialogs);

}  // namespace densoscan
