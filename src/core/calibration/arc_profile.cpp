/*
 * Measures a section by handing altered copies of the caller's state and flags to ComputeProfile,
 * then packs the values, their errors and a record of the measurement into an ArcProfile. A
 * section that ComputeProfile rejects gives an empty result.
 */
#include "core/calibration/arc_profile.h"

#include "core/photometry/profile.h"
#include "core/platform/numbers.h"

namespace densoscan {

std::optional<ArcProfile> MeasureArcProfile(const ProgramState& settings, RowSource& picture,
                                            const ProfileFlags& flags, Dialogs& dialogs) {
    // ComputeProfile leaves its results in the state it is given, so the work is done on a copy
    // and the caller's settings stay as they were.
    ProgramState state = settings;
    state.smoothing = 1;
    ProfileFlags arc = flags;
    arc.normalize = false;
    arc.retract_noise = false;
    arc.use_dispersion = false;
    arc.use_cog = false;
    arc.gauss = false;
    if (!ComputeProfile(state, picture, arc, dialogs)) return std::nullopt;
    // Only the first profile_count entries of profile_y are taken as the profile.
    const auto count = static_cast<std::size_t>(state.profile_count);
    ArcProfile profile;
    profile.first_column = state.left_border;
    profile.values.assign(state.profile_y.begin(),
                          state.profile_y.begin() + static_cast<std::ptrdiff_t>(count));
    profile.uncertainties = state.measurement.uncertainty;
    const Measurement& r = state.measurement;
    profile.provenance = {
        {"section", FormatInt(r.settings.section_index)},
        {"rows", FormatInt(r.first_row) + " " + FormatInt(r.last_row)},
        {"columns", FormatInt(state.left_border) + " " + FormatInt(state.right_border)},
        {"char_rt", arc.use_char_rt ? "yes" : "no"},
        {"char1", arc.use_char_1 ? "yes" : "no"},
        {"char2", arc.use_char_2 ? "yes" : "no"},
        {"koef", FormatReal(state.custom_koef)}};
    return profile;
}

}  // namespace densoscan
