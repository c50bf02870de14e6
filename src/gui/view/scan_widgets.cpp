#include "gui/view/scan_widgets.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>
#include <exception>
#include <new>
#include <utility>

#include "gui/view/scan_view.h"

namespace densoscan::gui {

ScanPicture::ScanPicture(QWidget* parent) : QWidget(parent) {}

void ScanPicture::Show(std::shared_ptr<const ViewSource> source, const QSize& size) {
    source_ = std::move(source);
    shown_ = QImage();
    shown_area_ = QRect();
    // With a scan every pixel of the control is painted from it, so nothing beneath needs
    // painting; without one the control shows the window through.
    setAttribute(Qt::WA_OpaquePaintEvent, source_ != nullptr);
    resize(size);
    update();
}

QImage ScanPicture::Render(const QRect& area) const {
    if (!source_) return {};
    const QRect part = area.intersected(rect());
    if (part.isEmpty()) return {};
    const cv::Mat shown =
        source_->Render(cv::Rect(part.x(), part.y(), part.width(), part.height()));
    return ToScreenImage(shown);
}

void ScanPicture::paintEvent(QPaintEvent* event) {
    if (!source_) return;
    QPainter painter(this);
    // The bounding box of what is exposed is at most the part of the control visible in the
    // window, so a paint never holds more than a window's worth of pixels.
    const QRect area = event->rect().intersected(rect());
    if (area.isEmpty()) return;
    if (shown_.isNull() || !shown_area_.contains(area)) {
        // Everything of the control on screen is rendered at once, so that the next repaints
        // of parts of it find their pixels here.
        const QRect on_screen = visibleRegion().boundingRect().united(area).intersected(rect());
        shown_ = QImage();
        shown_area_ = QRect();
        try {
            shown_ = Render(on_screen);
            shown_area_ = on_screen;
            paint_failure_.clear();
        } catch (const std::bad_alloc&) {
            paint_failure_ = QStringLiteral("Not enough memory to show the scan.");
        } catch (const std::exception& e) {
            paint_failure_ = QString::fromStdString(e.what());
        }
        if (shown_.isNull()) {
            // A paint cannot stop the program: show a neutral grey where the scan cannot be
            // read.
            painter.fillRect(area, QColor(128, 128, 128));
            return;
        }
    }
    painter.drawImage(area.topLeft(), shown_, area.translated(-shown_area_.topLeft()));
}

OverlayBox::OverlayBox(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
}

void OverlayBox::setScene(const OverlayScene& scene) {
    if (scene == scene_) return;
    // Only what the old scene drew and the new one draws is painted again (and the scan below
    // it): moving the section outline along a batch repaints a strip, not the whole view.
    const QRect changed = SceneBounds(scene_, size()) | SceneBounds(scene, size());
    scene_ = scene;
    if (!changed.isEmpty()) update(changed);
}

QImage OverlayBox::picture() const {
    if (scene_.kind == OverlayScene::Kind::Nothing) return {};
    QImage layer(size(), QImage::Format_RGB32);
    if (layer.isNull()) return layer;
    layer.fill(QColor(0, 0, 0));
    QPainter painter(&layer);
    PaintOverlay(painter, scene_, size());
    return layer;
}

void OverlayBox::paintEvent(QPaintEvent* event) {
    if (scene_.kind == OverlayScene::Kind::Nothing) return;
    QPainter painter(this);
    painter.setClipRect(event->rect());
    PaintOverlay(painter, scene_, size());
}

void OverlayBox::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::MiddleButton) {
        panning_ = true;
        pan_from_ = event->globalPosition().toPoint();
        setCursor(Qt::ClosedHandCursor);
        return;
    }
    const QPoint pos = event->position().toPoint();
    emit mouseDown(event->button(), event->modifiers(), pos.x(), pos.y());
}

void OverlayBox::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (panning_) {
        const QPoint now = event->globalPosition().toPoint();
        const QPoint step = now - pan_from_;
        pan_from_ = now;
        if (!step.isNull()) emit panBy(step.x(), step.y());
        return;
    }
    const QPoint pos = event->position().toPoint();
    emit mouseMove(event->modifiers(), pos.x(), pos.y());
}

void OverlayBox::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::MiddleButton && panning_) {
        panning_ = false;
        unsetCursor();
        return;
    }
    const QPoint pos = event->position().toPoint();
    emit mouseUp(event->button(), event->modifiers(), pos.x(), pos.y());
}

void OverlayBox::wheelEvent(QWheelEvent* event) {
    event->accept();
    // One notch is 120; finer wheels and touch pads add up to whole steps.
    wheel_rest_ += event->angleDelta().y();
    const int steps = wheel_rest_ / 120;
    if (steps == 0) return;
    wheel_rest_ -= steps * 120;
    const QPoint pos = event->position().toPoint();
    emit wheelZoom(steps, pos.x(), pos.y());
}

}  // namespace densoscan::gui
