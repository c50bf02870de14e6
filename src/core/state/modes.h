#pragma once
// Names for the small numbers the program state keeps: the workflow stage, what a press of the
// mouse on the scan has started, and the tool panels of the measuring stage. The state keeps them
// as 32-bit integers (and the panels as indices), so these are plain enumerations that compare
// and index as the numbers they stand for.
#include <cstdint>

namespace densoscan {

// ProgramState::stage.
enum Stage : std::int32_t {
    kNoScan = 0,         // nothing open yet: only the Open button
    kStraightening = 1,  // a scan is open and is being turned straight
    kMeasuring = 2,      // Submit has written the straightened scan; the tool panels are up
};

// ProgramState::mouse_mode: what the pointer on the scan is doing.
enum MouseMode : std::int32_t {
    kMouseIdle = 0,
    kDragFirstEnd = 1,     // straightening: the reper line's first endpoint
    kDragLevelLine = 1,    // measuring: the level line
    kDragSecondEnd = 2,    // straightening: the reper line's second endpoint
    kDragWholeLine = 3,    // straightening: the whole reper line
    kPickLeftBorder = 4,   // measuring: the next release sets the left border
    kPickRightBorder = 5,  // measuring: the next release sets the right border
};

// The tool panels of the measuring stage, by their numbers (indices of ProgramState::panel_open).
enum ToolPanel : int {
    kPhotometricPanel = 3,  // "Photometric properties"
    kSectionPanel = 4,      // "Section properties"
    kViewSavePanel = 5,     // "View and Save"
    kDeveloperPanel = 7,    // "Developer Tools"
    kMoveScalePanel = 8,    // "Move and scale"
};

inline constexpr ToolPanel kToolPanels[] = {kPhotometricPanel, kSectionPanel, kViewSavePanel,
                                            kDeveloperPanel, kMoveScalePanel};

}  // namespace densoscan
