/*
 * Supplies the zero-filled memory routines and the bulk changes to the program state: defaults at
 * startup and on submit, copying the measuring settings out and back, and taking over a finished
 * measurement. The settings functions mirror each other field by field, so a snapshot from one can
 * be restored by the other. StoreMeasurement copies the curves into preallocated arrays and keeps
 * the whole measurement beside them.
 */
#include "core/state/program_state.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace densoscan {

namespace {
constexpr std::size_t kMappedBytes = std::size_t{128} << 10;
}

// From 128 KiB (131072 bytes) up, the memory is an anonymous mapping, whose pages the system
// supplies as zeros when they are first touched; smaller requests go to calloc.
void* AllocateZeroFilled(std::size_t bytes) {
    if (bytes >= kMappedBytes) {
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
    // calloc may return null for a size of zero, which would look like a failure, so one byte is
    // requested instead.
    void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// bytes must be the size given at allocation, because it alone decides between munmap and free.
void FreeZeroFilled(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes >= kMappedBytes)
        ::munmap(p, bytes);
    else
        std::free(p);
}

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

// Places the borders one column inside the picture: a width of 1000 gives 1 and 998, with columns
// running from 0 to 999. The width must be at least 3 for the right border not to fall left of the
// left one. Level and section sizes return to their startup values, while settings such as
// resolution and smoothing are kept.
void ApplySubmitDefaults(ProgramState& s, int straightened_width) {
    s.left_border = 1;
    s.right_border = straightened_width - 2;
    s.max_border = straightened_width - 2;
    s.level = 100;
    s.section_width = 15;
    s.section_gap = 1;
    s.initial_gap = 3;
    s.stage = 2;
}

// A field added here must be added to ApplyMeasuringSettings too, or restoring a snapshot would
// leave it unchanged.
MeasuringSettings MeasuringSettingsOf(const ProgramState& s) {
    MeasuringSettings m;
    m.section_index = s.section_index;
    m.left_border = s.left_border;
    m.right_border = s.right_border;
    m.level = s.level;
    m.section_width = s.section_width;
    m.section_gap = s.section_gap;
    m.initial_gap = s.initial_gap;
    m.resolution_dpi = s.resolution_dpi;
    m.dispersion = s.dispersion;
    m.noise_level = s.noise_level;
    m.noise_cut_percent = s.noise_cut_percent;
    m.custom_koef = s.custom_koef;
    m.smoothing = s.smoothing;
    m.reference_wavelength = s.reference_wavelength;
    m.curve_file = s.curve_file;
    m.curve = s.curve;
    m.background = s.background;
    m.background_gap = s.background_gap;
    m.background_width = s.background_width;
    m.background_estimator = s.background_estimator;
    return m;
}

void ApplyMeasuringSettings(ProgramState& s, const MeasuringSettings& m) {
    s.section_index = m.section_index;
    s.left_border = m.left_border;
    s.right_border = m.right_border;
    s.level = m.level;
    s.section_width = m.section_width;
    s.section_gap = m.section_gap;
    s.initial_gap = m.initial_gap;
    s.resolution_dpi = m.resolution_dpi;
    s.dispersion = m.dispersion;
    s.noise_level = m.noise_level;
    s.noise_cut_percent = m.noise_cut_percent;
    s.custom_koef = m.custom_koef;
    s.smoothing = m.smoothing;
    s.reference_wavelength = m.reference_wavelength;
    s.curve_file = m.curve_file;
    s.curve = m.curve;
    s.background = m.background;
    s.background_gap = m.background_gap;
    s.background_width = m.background_width;
    s.background_estimator = m.background_estimator;
}

// Each curve must fit in its state array, as the copies do not check lengths. Entries beyond the
// new curve keep their old values, so readers must stop at profile_count or smoothed_count.
void StoreMeasurement(ProgramState& s, Measurement m) {
    for (ResultArray* array : {&s.profile_x, &s.profile_y, &s.smoothed_x, &s.smoothed_y})
        if (array->size() < static_cast<std::size_t>(kProfileCapacity))
            array->resize(kProfileCapacity);
    s.left_border = m.settings.left_border;
    s.right_border = m.settings.right_border;
    s.smoothing = m.settings.smoothing;
    s.intensity_report = m.report;
    std::copy(m.profile_x.begin(), m.profile_x.end(), s.profile_x.begin());
    std::copy(m.profile_y.begin(), m.profile_y.end(), s.profile_y.begin());
    std::copy(m.smoothed_x.begin(), m.smoothed_x.end(), s.smoothed_x.begin());
    std::copy(m.smoothed_y.begin(), m.smoothed_y.end(), s.smoothed_y.begin());
    s.profile_count = static_cast<std::int32_t>(m.profile_y.size());
    s.smoothed_count = m.smoothed_count;
    // Moved last, since everything above still reads from m.
    s.measurement = std::move(m);
}

}  // namespace densoscan
