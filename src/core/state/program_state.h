#pragma once
// Everything the program keeps between two commands: the workflow stage, the view, the reper
// line, the section geometry, the photometric settings and the results of the last measurement.
// The window owns one instance, the command line another; nothing here is saved between runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/photometry/measurement.h"
#include "core/state/modes.h"

namespace densoscan {

// The allocator of the state's result arrays. Their memory comes zero-filled (large arrays
// straight from the system, whose fresh pages are zero; small ones from calloc), so
// constructing an element without a value writes nothing: a new state touches only the pages
// a measurement writes (a command measuring once would otherwise clear 1.3 MB it never reads).
// An element constructed without a value after the array was shortened keeps what it held,
// which is what the arrays promise beyond their counts anyway.
void* AllocateZeroFilled(std::size_t bytes);
void FreeZeroFilled(void* p, std::size_t bytes) noexcept;

template <typename T>
struct ZeroFilledAllocator {
    using value_type = T;
    ZeroFilledAllocator() = default;
    template <typename U>
    ZeroFilledAllocator(const ZeroFilledAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(AllocateZeroFilled(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { FreeZeroFilled(p, n * sizeof(T)); }
    template <typename U>
    void construct(U*) noexcept {
        static_assert(std::is_trivially_default_constructible_v<U>);
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const ZeroFilledAllocator<U>&) const noexcept {
        return true;
    }
};
using ResultArray = std::vector<double, ZeroFilledAllocator<double>>;

struct ProgramState {
    ProgramState();

    // Workflow and view.
    std::int32_t stage = kNoScan;  // a Stage
    double view_scale = 1.0;       // screen pixels per scan pixel; always positive
    double rotation_angle = 0.0;   // radians; negative turns counter-clockwise on screen
    bool overlay_enabled = false;

    // Reper line (stage 1) and level row (stage 2).
    std::int32_t line_x1 = 0;
    std::int32_t level = 0;
    std::int32_t line_x2 = 0;
    std::int32_t line_y2 = 0;

    // Mouse interaction.
    std::int32_t mouse_mode = kMouseIdle;  // a MouseMode
    std::int32_t drag_x = 0;
    std::int32_t drag_y = 0;

    // Section geometry, in rows and columns of the straightened scan.
    std::int32_t section_width = 0;
    std::int32_t section_gap = 0;
    std::int32_t initial_gap = 0;
    std::int32_t section_index = 0;
    std::int32_t left_border = 0;
    std::int32_t right_border = 0;
    std::int32_t max_border = 0;

    // Photometry and processing.
    double resolution_dpi = 0.0;
    double dispersion = 0.0;
    double noise_level = 0.0;
    std::int32_t smoothing = 0;
    double reference_wavelength = 0.0;  // Å at abscissa 0; 0: none
    double noise_cut_percent = 0.0;
    double custom_koef = 0.0;
    // The plate's own calibration, as MeasuringSettings holds it: the characteristic curve
    // (none: the fixed tables) and the background bands (no side: the noise level).
    std::string curve_file;
    std::shared_ptr<const CharacteristicCurve> curve;
    std::string background;
    std::int32_t background_gap = 10;
    std::int32_t background_width = 10;
    std::string background_estimator = "mean";

    // Results of the last measurement. Only the first *_count entries of each array are valid;
    // the arrays are allocated once, with room for kProfileCapacity values.
    std::int32_t profile_count = 0;
    std::int32_t smoothed_count = 0;
    std::string intensity_report;
    ResultArray profile_x;
    ResultArray profile_y;
    ResultArray smoothed_x;
    ResultArray smoothed_y;
    // The same measurement whole, with uncertainties, flags and circumstances: what the writers
    // read.
    Measurement measurement;

    // Tool panels 3, 4, 5, 7 and 8 of the measuring stage: true = shown open. Indexed by the
    // panel number (a ToolPanel); entries 0-2 and 6 are unused.
    std::array<bool, 9> panel_open{};

    // Counts of the noise-level histogram, one per rounded brightness (index 256 never counted).
    std::array<std::int32_t, 257> histogram{};
};

// The defaults the main window sets when it is created (and the command line at start):
// angle -1.57 rad, scale 1, reper line (10,100)-(800,100), sections 15/1/3, smoothing 1,
// 4800 dpi, dispersion 1, noise level 255, noise cut 10 %, coefficient 7.9, panels 3 and 8 open.
void ApplyStartupDefaults(ProgramState& state);

// What Submit sets for a straightened scan of the given width: borders 1 and width - 2, the
// largest accepted right border width - 2, level 100, sections 15/1/3, stage 2. The window's
// Submit and the command line both start measuring from here.
void ApplySubmitDefaults(ProgramState& state, int straightened_width);

// The measuring settings the state holds now.
MeasuringSettings MeasuringSettingsOf(const ProgramState& state);

// Sets the state's measuring settings.
void ApplyMeasuringSettings(ProgramState& state, const MeasuringSettings& settings);

// Makes m the state's last measurement: its points go into the profile arrays (lengthened to
// kProfileCapacity where a caller replaced them; entries beyond the points keep what they held),
// its counts and report into the state, and the borders and smoothing window it used into the
// settings, as the window shows them after a measurement.
void StoreMeasurement(ProgramState& state, Measurement m);

}  // namespace densoscan
