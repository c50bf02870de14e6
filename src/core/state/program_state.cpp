#include "core/state/program_state.h"

namespace densoscan {

ProgramState::ProgramState()
    : profile_x(kProfileCapacity),
      profile_y(kProfileCapacity),
      smoothed_x(kProfileCapacity),
      smoothed_y(kProfileCapacity) {}

void ApplyStartupDefaults(ProgramState& s) {
    s.stage = 0;
    s.panel_open = {};
    s.panel_open[3] = true;
    s.panel_open[4] = false;
    s.panel_open[5] = false;
    s.panel_open[7] = false;
    s.panel_open[8] = true;
    s.rotation_angle = -1.57;
    s.view_scale = 1.0;
    s.noise_cut_percent = 10.0;
    s.overlay_enabled = true;
    s.line_x1 = 10;
    s.line_x2 = 800;
    s.level = 100;
    s.line_y2 = 100;
    s.section_width = 15;
    s.section_gap = 1;
    s.initial_gap = 3;
    s.smoothing = 1;
    s.custom_koef = 7.9;
    s.resolution_dpi = 4800.0;
    s.noise_level = 255.0;
    s.dispersion = 1.0;
}

void ApplySubmitDefaults(ProgramState& s, int straightened_width) {
    s.left_border = 1;
    s.right_border = straightened_width - 2;
    s.max_border = straightened_width - 2;
    s.level = 100;
    s.stage = 2;
}

}  // namespace densoscan
