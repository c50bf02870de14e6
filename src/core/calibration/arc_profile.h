#pragma once
// The profile of a comparison (arc) section, measured like a star's section so that its columns
// are the star's columns: the same rows, borders and characteristic curves.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/photometry/measurement.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "core/state/program_state.h"

namespace densoscan {

struct ArcProfile {
    double first_column = 0.0;  // the column of values[0]
    std::vector<double> values;
    std::vector<double> uncertainties;  // one standard deviation per value
    // Where it was measured: section, rows, columns, conversions.
    std::vector<std::pair<std::string, std::string>> provenance;
};

// Measures section settings.section_index of the picture through ComputeProfile with the
// characteristic curves `flags` asks for, but without what would move or blur a line or is
// meaningless for one: no smoothing, no noise subtraction, no normalisation, no abscissae in
// units of the dispersion. Returns nothing when the section is rejected (the message has been
// shown through dialogs); throws as ComputeProfile.
std::optional<ArcProfile> MeasureArcProfile(const ProgramState& settings, RowSource& picture,
                                            const ProfileFlags& flags, Dialogs& dialogs);

}  // namespace densoscan
