// The mouse on the scan. While straightening, a press near an endpoint of the reper line grabs
// that endpoint, anywhere else the whole line; the status bar suggests the rotation angle that
// would make the line horizontal. While measuring, a press anywhere grabs the level line, and
// after the border buttons the next release picks the left or the right border column.
// Every mouse button acts alike, but for the middle one, which drags the view (see pan_zoom.cpp);
// positions outside the scan are used as they come. The pointer's shape tells what a press would
// grab: an endpoint, the reper line, the level line, or a border column to pick.
#include <QLineEdit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/view/display_geometry.h"
#include "core/view/reper_line.h"
#include "gui/app/Unit1.h"
#include "gui/view/scan_view.h"
#include "gui/view/scan_widgets.h"

using densoscan::kDragFirstEnd;
using densoscan::kDragLevelLine;
using densoscan::kDragSecondEnd;
using densoscan::kDragWholeLine;
using densoscan::kMeasuring;
using densoscan::kMouseIdle;
using densoscan::kPickLeftBorder;
using densoscan::kPickRightBorder;
using densoscan::kStraightening;

namespace {

std::int32_t Saturate(long double v) {
    if (v <= std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (v >= std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// R(v): nearest integer, ties to even, held in 32 bits (far positions saturate).
std::int32_t Round32(double v) {
    if (std::isnan(v))
        throw densoscan::ComputationError("A mouse position could not be converted to the scan.");
    if (v <= std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (v >= std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(densoscan::RoundHalfEven(v));
}

// Display position to image position: R(d / scale).
std::int32_t ToImage(int d, double scale) {
    return Round32(static_cast<double>(d) / scale);
}

QString Text(long long v) {
    return QString::fromStdString(densoscan::FormatInt(v));
}

}  // namespace

namespace {

void ShowSuggestedAngle(Form1& form) {
    form.SetStatus(QString::fromStdString(
        "Suggested angle = " + densoscan::FormatReal(densoscan::SuggestedAngle(form.state))));
}

// Applies a drag of the reper line (modes 1 to 3) at display position (x, y).
void DragReperLine(densoscan::ProgramState& st, int x, int y) {
    const double s = st.view_scale;
    switch (st.mouse_mode) {
        case kDragFirstEnd:
            st.line_x1 = ToImage(x, s);
            st.level = ToImage(y, s);
            break;
        case kDragSecondEnd:
            st.line_x2 = ToImage(x, s);
            st.line_y2 = ToImage(y, s);
            break;
        case kDragWholeLine: {
            const std::int64_t dx = static_cast<std::int64_t>(st.line_x2) - st.line_x1;
            const std::int64_t dy = static_cast<std::int64_t>(st.line_y2) - st.level;
            st.line_x1 = Round32((static_cast<double>(x) - st.drag_x) / s);
            st.level = Round32((static_cast<double>(y) - st.drag_y) / s);
            st.line_x2 = Saturate(static_cast<long double>(st.line_x1) + dx);
            st.line_y2 = Saturate(static_cast<long double>(st.level) + dy);
            break;
        }
        default:
            break;
    }
}

// The pointer's shape over the scan at display position (x, y): what a press there would take,
// or what is being dragged.
Qt::CursorShape PointerShape(const densoscan::ProgramState& st, int x, int y) {
    const double s = st.view_scale;
    if (st.stage == kStraightening) {
        switch (st.mouse_mode) {
            case kDragFirstEnd:
            case kDragSecondEnd:
                return Qt::SizeAllCursor;
            case kDragWholeLine:
                return Qt::ClosedHandCursor;
            default:
                break;
        }
        const auto near = [&](std::int32_t ix, std::int32_t iy) {
            const double ex = ix * s - x, ey = iy * s - y;
            return ex * ex + ey * ey <= 25.0;
        };
        if (near(st.line_x1, st.level) || near(st.line_x2, st.line_y2)) return Qt::SizeAllCursor;
        if (densoscan::DistanceToSegment(x, y, st.line_x1 * s, st.level * s, st.line_x2 * s,
                                         st.line_y2 * s) <= 3.0)
            return Qt::OpenHandCursor;
    } else if (st.stage == kMeasuring) {
        if (st.mouse_mode == kPickLeftBorder || st.mouse_mode == kPickRightBorder)
            return Qt::CrossCursor;
        if (st.mouse_mode == kDragLevelLine) return Qt::SizeVerCursor;
        if (std::abs(y - st.level * s) <= 3.0) return Qt::SizeVerCursor;
    }
    return Qt::ArrowCursor;
}

void ShowPointerShape(Form1& form, int x, int y) {
    const Qt::CursorShape shape = PointerShape(form.state, x, y);
    if (form.Image_over->cursor().shape() != shape) form.Image_over->setCursor(shape);
}

}  // namespace

void Form1::Image_overMouseDown(QObject* /*Sender*/, Qt::MouseButton /*Button*/,
                                Qt::KeyboardModifiers /*Shift*/, int X, int Y) {
    const double s = state.view_scale;
    if (!(s > 0.0)) return;
    if (state.stage == kStraightening) {
        auto near = [&](std::int32_t ix, std::int32_t iy) {
            const double ex = ix * s - X, ey = iy * s - Y;
            return ex * ex + ey * ey <= 25.0;
        };
        if (near(state.line_x1, state.level)) {
            state.mouse_mode = kDragFirstEnd;
        } else if (near(state.line_x2, state.line_y2)) {
            state.mouse_mode = kDragSecondEnd;
        } else {
            state.drag_x = Round32(X - state.line_x1 * s);
            state.drag_y = Round32(Y - state.level * s);
            state.mouse_mode = kDragWholeLine;
        }
        DrawOverlay();
    } else if (state.stage == kMeasuring && state.mouse_mode == kMouseIdle) {
        state.drag_y = Round32(Y - state.level * s);
        state.mouse_mode = kDragLevelLine;
        DrawOverlay();
    }
    ShowPointerShape(*this, X, Y);
}

void Form1::Image_overMouseMove(QObject* /*Sender*/, Qt::KeyboardModifiers /*Shift*/, int X,
                                int Y) {
    const double s = state.view_scale;
    if (!(s > 0.0)) return;
    ShowPointerShape(*this, X, Y);
    if (state.stage == kStraightening) {
        if (state.mouse_mode < kDragFirstEnd || state.mouse_mode > kDragWholeLine) return;
        DragReperLine(state, X, Y);
        DrawOverlay();
        // A whole-line drag keeps the direction, so the suggestion stays as it is.
        if (state.mouse_mode != kDragWholeLine) ShowSuggestedAngle(*this);
    } else if (state.stage == kMeasuring && state.mouse_mode == kDragLevelLine) {
        state.level = Round32((static_cast<double>(Y) - state.drag_y) / s);
        DrawOverlay();
        SetStatus("Current level = " + Text(state.level));
        p5e1->setText(Text(state.level));
    }
}

void Form1::Image_overMouseUp(QObject* /*Sender*/, Qt::MouseButton /*Button*/,
                              Qt::KeyboardModifiers /*Shift*/, int X, int Y) {
    const double s = state.view_scale;
    if (!(s > 0.0)) return;
    if (state.stage == kStraightening) {
        const int mode = state.mouse_mode;
        if (mode < kDragFirstEnd || mode > kDragWholeLine) return;
        DragReperLine(state, X, Y);
        state.mouse_mode = kMouseIdle;
        DrawOverlay();
        if (mode != kDragWholeLine) ShowSuggestedAngle(*this);
    } else if (state.stage == kMeasuring) {
        if (state.mouse_mode == kPickLeftBorder) {
            state.left_border = ToImage(X, s);
            p4e1->setText(Text(state.left_border));
            state.mouse_mode = kMouseIdle;
            SetStatus("Left boundary set successfully");
            DrawOverlay();
        } else if (state.mouse_mode == kPickRightBorder) {
            state.right_border = ToImage(X, s);
            p4e2->setText(Text(state.right_border));
            if (state.right_border > state.max_border) {
                state.right_border = state.max_border;
                p4e2->setText(Text(state.max_border));
            }
            DrawOverlay();
            state.mouse_mode = kMouseIdle;
            SetStatus("Right boundary set successfully");
        } else {
            if (state.mouse_mode == kDragLevelLine) {
                state.level = Round32((static_cast<double>(Y) - state.drag_y) / s);
                state.mouse_mode = kMouseIdle;
                DrawOverlay();
            }
            SetStatus("Current level = " + Text(state.level));
            p5e1->setText(Text(state.level));
        }
    }
    ShowPointerShape(*this, X, Y);
}
