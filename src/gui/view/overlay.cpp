// The transparent layer over the scan: the reper line with its two endpoint markers while the
// scan is straightened, the level line and the outline of the chosen section while measuring,
// with its background bands when the measurement takes them.
// The layer is rebuilt from the program state on every call, as a few vector shapes painted
// over the scan (only where the window needs painting); nothing else is ever drawn on it.
#include <QCheckBox>
#include <QLineEdit>
#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "core/calibration/plate_calibration.h"
#include "core/platform/numbers.h"
#include "core/view/section_rows.h"
#include "gui/app/Unit1.h"
#include "gui/view/scan_widgets.h"

namespace {

// Display coordinates beyond this distance from the layer are only ever clipped away; keeping
// them inside this range keeps the painter's integer arithmetic safe.
constexpr double kFar = 1 << 24;

// R(v * scale): image to display, rounded to the nearest integer with ties to even. Values far
// outside any layer are pulled in to +-kFar (they stay outside the layer either way).
double ToDisplay(std::int64_t v, double scale) {
    const double d = static_cast<double>(v) * scale;
    if (!(d > -kFar)) return -kFar;
    if (!(d < kFar)) return kFar;
    return static_cast<double>(densoscan::RoundHalfEven(d));
}

int Clamp(double v, int low, int high) {
    return static_cast<int>(std::clamp(v, static_cast<double>(low), static_cast<double>(high)));
}

// Draws the one-pixel line from a to b. Endpoints that lie very far away are first moved along
// the line to the edge of a margin around the layer, so the visible pixels stay where they are.
void DrawClippedLine(QPainter& painter, QPointF a, QPointF b, const QSize& layer) {
    const double limit = 1 << 20;
    auto inside = [&](QPointF p) { return std::abs(p.x()) < limit && std::abs(p.y()) < limit; };
    if (inside(a) && inside(b)) {
        painter.drawLine(QPoint(static_cast<int>(a.x()), static_cast<int>(a.y())),
                         QPoint(static_cast<int>(b.x()), static_cast<int>(b.y())));
        return;
    }
    // Liang-Barsky against the layer widened by a margin.
    const double x0 = -16, y0 = -16, x1 = layer.width() + 16.0, y1 = layer.height() + 16.0;
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    double t0 = 0.0, t1 = 1.0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x() - x0, x1 - a.x(), a.y() - y0, y1 - a.y()};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0.0) {
            if (t > t1) return;
            t0 = std::max(t0, t);
        } else {
            if (t < t0) return;
            t1 = std::min(t1, t);
        }
    }
    painter.drawLine(QLineF(a.x() + t0 * dx, a.y() + t0 * dy, a.x() + t1 * dx, a.y() + t1 * dy));
}

// An endpoint marker: the disc in the 6 x 6 box from (x - 3, y - 3) up to (x + 3, y + 3),
// the box's right and bottom edge excluded, drawn with the current pen and brush.
void DrawMarker(QPainter& painter, double x, double y, const QSize& layer) {
    if (x < -8 || y < -8 || x > layer.width() + 8 || y > layer.height() + 8) return;
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    painter.drawEllipse(QRect(ix - 3, iy - 3, 5, 5));
}

// The rectangle between two corners covering the pixels from the first corner up to, but not
// including, the second: the outline with the pen, the inside left as it is.
void DrawRectangle(QPainter& painter, double xa, double ya, double xb, double yb,
                   const QSize& layer) {
    const int w = layer.width(), h = layer.height();
    // Pull far coordinates in to just outside the layer; the visible pixels stay the same.
    const int left = Clamp(std::min(xa, xb), -2, w + 2);
    const int right = Clamp(std::max(xa, xb), -2, w + 2);
    const int top = Clamp(std::min(ya, yb), -2, h + 2);
    const int bottom = Clamp(std::max(ya, yb), -2, h + 2);
    if (right - left < 1 || bottom - top < 1) return;
    if (right - left < 2 || bottom - top < 2) {
        // One pixel wide or high: all outline.
        painter.fillRect(QRect(left, top, right - left, bottom - top), painter.pen().color());
        return;
    }
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRect(left, top, right - left - 1, bottom - top - 1));
}

// The inside of the section outline as DrawRectangle would leave it (empty when it has none).
QRect RectangleInside(double xa, double ya, double xb, double yb, const QSize& layer) {
    const int w = layer.width(), h = layer.height();
    const int left = Clamp(std::min(xa, xb), -2, w + 2);
    const int right = Clamp(std::max(xa, xb), -2, w + 2);
    const int top = Clamp(std::min(ya, yb), -2, h + 2);
    const int bottom = Clamp(std::max(ya, yb), -2, h + 2);
    if (right - left < 2 || bottom - top < 2) return {};
    return QRect(left + 1, top + 1, right - left - 2, bottom - top - 2);
}

}  // namespace

namespace densoscan::gui {

void PaintOverlay(QPainter& painter, const OverlayScene& scene, const QSize& size) {
    const QColor red(255, 0, 0), dark_green(0, 96, 0), blue(0, 0, 255);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(red, 1));
    painter.setBrush(Qt::NoBrush);
    if (scene.kind == OverlayScene::Kind::ReperLine) {
        DrawClippedLine(painter, scene.first, scene.second, size);
        painter.setBrush(QBrush(red, Qt::SolidPattern));
        painter.setPen(QPen(dark_green, 1));
        DrawMarker(painter, scene.first.x(), scene.first.y(), size);
        painter.setPen(QPen(blue, 1));
        DrawMarker(painter, scene.second.x(), scene.second.y(), size);
    } else if (scene.kind == OverlayScene::Kind::LevelLine) {
        const double y = scene.level_y;
        if (y >= 0 && y < size.height()) {
            // The section outline is drawn after the level line with a transparent inside that
            // covers it: where the line crosses the inside, the scan shows.
            const QRect inside = scene.section ? RectangleInside(scene.left, scene.top, scene.right,
                                                                 scene.bottom, size)
                                               : QRect();
            if (!inside.isEmpty()) {
                const QRegion keep = QRegion(QRect(QPoint(0, 0), size)).subtracted(inside);
                painter.setClipRegion(keep, Qt::IntersectClip);
            }
            painter.drawLine(QPoint(0, static_cast<int>(y)),
                             QPoint(size.width(), static_cast<int>(y)));
        }
        if (scene.section) {
            painter.restore();
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing, false);
            painter.setPen(QPen(blue, 1));
            DrawRectangle(painter, scene.left, scene.top, scene.right, scene.bottom, size);
            painter.setPen(QPen(QColor(255, 140, 0), 1));
            for (int b = 0; b < scene.bands; ++b)
                DrawRectangle(painter, scene.left, scene.band_top[b], scene.right,
                              scene.band_bottom[b], size);
        }
    }
    painter.restore();
}

QRect SceneBounds(const OverlayScene& scene, const QSize& layer) {
    const QRect whole(QPoint(0, 0), layer);
    if (scene.kind == OverlayScene::Kind::Nothing) return {};
    if (scene.kind == OverlayScene::Kind::ReperLine) return whole;
    // Two pixels of margin around what the line and the rectangles cover: their pens are one
    // pixel wide, and the coordinates are cut to whole pixels (held near the layer as
    // DrawRectangle holds them).
    const int w = layer.width(), h = layer.height();
    QRect bounds;
    if (scene.level_y >= 0 && scene.level_y < h)
        bounds = QRect(0, static_cast<int>(scene.level_y) - 2, w, 5);
    if (scene.section) {
        const auto add = [&](double xa, double ya, double xb, double yb) {
            bounds |= QRect(QPoint(Clamp(std::min(xa, xb), -2, w + 2) - 2,
                                   Clamp(std::min(ya, yb), -2, h + 2) - 2),
                            QPoint(Clamp(std::max(xa, xb), -2, w + 2) + 2,
                                   Clamp(std::max(ya, yb), -2, h + 2) + 2));
        };
        add(scene.left, scene.top, scene.right, scene.bottom);
        for (int b = 0; b < scene.bands; ++b)
            add(scene.left, scene.band_top[b], scene.right, scene.band_bottom[b]);
    }
    return bounds.intersected(whole);
}

}  // namespace densoscan::gui

void Form1::DrawOverlay() {
    using densoscan::gui::OverlayScene;
    if (!state.overlay_enabled) return;
    if (state.stage != densoscan::kStraightening && state.stage != densoscan::kMeasuring) return;

    Image_over->setGeometry(Image->geometry());
    const double s = state.view_scale;
    OverlayScene scene;
    std::exception_ptr failure;
    if (state.stage == densoscan::kStraightening) {
        scene.kind = OverlayScene::Kind::ReperLine;
        scene.first = QPointF(ToDisplay(state.line_x1, s), ToDisplay(state.level, s));
        scene.second = QPointF(ToDisplay(state.line_x2, s), ToDisplay(state.line_y2, s));
    } else {
        scene.kind = OverlayScene::Kind::LevelLine;
        scene.level_y = ToDisplay(state.level, s);
        if (p5c1->isChecked()) {
            try {
                const std::int32_t n = densoscan::ParseInt(p5e2->text().toStdString());
                const auto rows = densoscan::SectionRowRange(
                    state.level, state.section_width, state.section_gap, state.initial_gap, n);
                const std::int64_t after = rows.first + state.section_width;
                scene.section = true;
                scene.left = ToDisplay(state.left_border, s);
                scene.top = ToDisplay(rows.first, s);
                scene.right = ToDisplay(state.right_border, s);
                scene.bottom = ToDisplay(after, s);
                if (const auto bands = densoscan::BandsOf(MeasuringSettingsOf(state))) {
                    for (const densoscan::SectionRows& band : densoscan::BandRows(rows, *bands)) {
                        scene.band_top[scene.bands] = ToDisplay(band.first, s);
                        scene.band_bottom[scene.bands++] = ToDisplay(band.last + 1, s);
                    }
                }
            } catch (...) {
                // The layer keeps the level line; the error is reported once it is shown.
                failure = std::current_exception();
            }
        }
    }
    Image_over->setScene(scene);
    if (failure) std::rethrow_exception(failure);
}
