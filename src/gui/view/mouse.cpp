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

#include "app/Unit1.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "view/scan_view.h"
#include "view/scan_widgets.h"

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

namespace densoscan::gui {

double SuggestedAngle(const ProgramState& state) {
    const float dy = static_cast<float>(static_cast<std::int64_t>(state.line_y2) - state.level);
    const float dx = static_cast<float>(static_cast<std::int64_t>(state.line_x2) - state.line_x1);
    return state.rotation_angle - std::atan2(static_cast<double>(dy), static_cast<double>(dx));
}

}  // namespace densoscan::gui

namespace {

void ShowSuggestedAngle(Form1& form) {
    form.SetStatus(QString::fromStdString(
        "Suggested angle = " + densoscan::FormatReal(densoscan::gui::SuggestedAngle(form.state))));
}

// Applies a drag of the reper line (modes 1 to 3) at display position (x, y).
void DragReperLine(densoscan::ProgramState& st, int x, int y) {
    const double s = st.view_scale;
    switch (st.mouse_mode) {
        case 1:
            st.line_x1 = ToImage(x, s);
            st.level = ToImage(y, s);
            break;
        case 2:
            st.line_x2 = ToImage(x, s);
            st.line_y2 = ToImage(y, s);
            break;
        case 3: {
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

// Distance in display pixels from (x, y) to the segment from a to b.
double DistanceToSegment(double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0 ? ((x - ax) * dx + (y - ay) * dy) / length2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// The pointer's shape over the scan at display position (x, y): what a press there would take,
// or what is being dragged.
Qt::CursorShape PointerShape(const densoscan::ProgramState& st, int x, int y) {
    const double s = st.view_scale;
    if (st.stage == 1) {
        switch (st.mouse_mode) {
            case 1:
            case 2:
                return Qt::SizeAllCursor;
            case 3:
                return Qt::ClosedHandCursor;
            default:
                break;
        }
        const auto near = [&](std::int32_t ix, std::int32_t iy) {
            const double ex = ix * s - x, ey = iy * s - y;
            return ex * ex + ey * ey <= 25.0;
        };
        if (near(st.line_x1, st.level) || near(st.line_x2, st.line_y2)) return Qt::SizeAllCursor;
        if (DistanceToSegment(x, y, st.line_x1 * s, st.level * s, st.line_x2 * s, st.line_y2 * s) <=
            3.0)
            return Qt::OpenHandCursor;
    } else if (st.stage == 2) {
        if (st.mouse_mode == 4 || st.mouse_mode == 5) return Qt::CrossCursor;
        if (st.mouse_mode == 1) return Qt::SizeVerCursor;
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
    if (state.stage == 1) {
        auto near = [&](std::int32_t ix, std::int32_t iy) {
            const double ex = ix * s - X, ey = iy * s - Y;
            return ex * ex + ey * ey <= 25.0;
        };
        if (near(state.line_x1, state.level)) {
            state.mouse_mode = 1;
        } else if (near(state.line_x2, state.line_y2)) {
            state.mouse_mode = 2;
        } else {
            state.drag_x = Round32(X - state.line_x1 * s);
            state.drag_y = Round32(Y - state.level * s);
            state.mouse_mode = 3;
        }
        DrawOverlay();
    } else if (state.stage == 2 && state.mouse_mode == 0) {
        state.drag_y = Round32(Y - state.level * s);
        state.mouse_mode = 1;
        DrawOverlay();
    }
    ShowPointerShape(*this, X, Y);
}

void Form1::Image_overMouseMove(QObject* /*Sender*/, Qt::KeyboardModifiers /*Shift*/, int X,
                                int Y) {
    const double s = state.view_scale;
    if (!(s > 0.0)) return;
    ShowPointerShape(*this, X, Y);
    if (state.stage == 1) {
        if (state.mouse_mode < 1 || state.mouse_mode > 3) return;
        DragReperLine(state, X, Y);
        DrawOverlay();
        // A whole-line drag keeps the direction, so the suggestion stays as it is.
        if (state.mouse_mode != 3) ShowSuggestedAngle(*this);
    } else if (state.stage == 2 && state.mouse_mode == 1) {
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
    if (state.stage == 1) {
        const int mode = state.mouse_mode;
        if (mode < 1 || mode > 3) return;
        DragReperLine(state, X, Y);
        state.mouse_mode = 0;
        DrawOverlay();
        if (mode != 3) ShowSuggestedAngle(*this);
    } else if (state.stage == 2) {
        if (state.mouse_mode == 4) {
            state.left_border = ToImage(X, s);
            p4e1->setText(Text(state.left_border));
            state.mouse_mode = 0;
            SetStatus("Left boundary set successfully");
            DrawOverlay();
        } else if (state.mouse_mode == 5) {
            state.right_border = ToImage(X, s);
            p4e2->setText(Text(state.right_border));
            if (state.right_border > state.max_border) {
                state.right_border = state.max_border;
                p4e2->setText(Text(state.max_border));
            }
            DrawOverlay();
            state.mouse_mode = 0;
            SetStatus("Right boundary set successfully");
        } else {
            if (state.mouse_mode == 1) {
                state.level = Round32((static_cast<double>(Y) - state.drag_y) / s);
                state.mouse_mode = 0;
                DrawOverlay();
            }
            SetStatus("Current level = " + Text(state.level));
            p5e1->setText(Text(state.level));
        }
    }
    ShowPointerShape(*this, X, Y);
}
