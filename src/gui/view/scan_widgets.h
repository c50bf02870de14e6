#pragma once
// The two controls of the scan view, the picture `Image` and the transparent layer `Image_over`
// lying on it. Neither keeps a picture of its own size: the scan is rendered for the area being
// painted only, at the display scale, and the layer is a handful of lines and boxes painted as
// vectors over it. Showing a scan at any accepted scale therefore costs memory in proportion to
// the window, not to the zoomed picture.
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QWidget>
#include <memory>
#include <opencv2/core.hpp>

class QPainter;

namespace densoscan::gui {

// Renders any part of a displayed picture on demand.
class ViewSource {
public:
    virtual ~ViewSource() = default;
    // The displayed pixels of area (display coordinates inside the displayed size) as 8-bit BGR.
    // Throws the core's errors (a file that cannot be read) or std::bad_alloc.
    virtual cv::Mat Render(const cv::Rect& area) const = 0;
};

// `Image`: shows the displayed picture of its view source unscaled at its top-left corner.
class ScanPicture : public QWidget {
    Q_OBJECT
public:
    explicit ScanPicture(QWidget* parent = nullptr);
    // Shows source's picture of size; the control takes that size.
    void Show(std::shared_ptr<const ViewSource> source, const QSize& size);
    // The displayed pixels of area as a screen image (null when nothing is shown or the area
    // lies outside the picture). Throws like the source.
    QImage Render(const QRect& area) const;
    // The whole displayed picture at once, as large as it is shown: for tests and inspection.
    QImage picture() const { return Render(rect()); }
    // Why the last paint could not show the scan (empty when it could).
    const QString& PaintFailure() const { return paint_failure_; }

protected:
    void paintEvent(class QPaintEvent* event) override;

private:
    std::shared_ptr<const ViewSource> source_;
    QString paint_failure_;
    // The part of the control on screen as last rendered, and where it lies: a repaint within it
    // (the overlay above redrawn, the window's status or progress changed) draws from it instead
    // of reading the scan again.
    QImage shown_;
    QRect shown_area_;
};

// What the layer over the scan shows, in display coordinates (already rounded). Black, the
// layer's transparent colour, is never painted: the scan shows through everywhere else.
struct OverlayScene {
    enum class Kind { Nothing, ReperLine, LevelLine };
    Kind kind = Kind::Nothing;
    // The reper line and its endpoint markers (straightening stage).
    QPointF first, second;
    // The level row (measuring stage), drawn across the whole layer.
    double level_y = 0;
    // The section outline: the rectangle between the two corners, the second excluded.
    bool section = false;
    double left = 0, top = 0, right = 0, bottom = 0;
    // The background bands beside the section (top and bottom edge, the bottom excluded), drawn
    // in their own colour.
    int bands = 0;
    double band_top[2] = {0, 0}, band_bottom[2] = {0, 0};

    bool operator==(const OverlayScene&) const = default;
};

// Paints scene on a layer of the given size, over whatever the painter's device holds.
void PaintOverlay(QPainter& painter, const OverlayScene& scene, const QSize& layer);

// A rectangle of the layer that holds every pixel PaintOverlay draws for scene (the whole layer
// for a reper line; the level row, the section outline and its bands for a level line).
QRect SceneBounds(const OverlayScene& scene, const QSize& layer);

// `Image_over`: the transparent layer. It receives the mouse and passes press, move and release
// on in its own pixel coordinates (moves with or without a pressed button). The middle button
// drags the view instead (panBy, in window pixels); the wheel asks for a zoom about the pointer.
class OverlayBox : public QWidget {
    Q_OBJECT
public:
    explicit OverlayBox(QWidget* parent = nullptr);
    void setScene(const OverlayScene& scene);
    const OverlayScene& scene() const { return scene_; }
    // The layer as a picture of its own size, black where nothing is drawn: for tests.
    QImage picture() const;

signals:
    void mouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int x, int y);
    void mouseMove(Qt::KeyboardModifiers modifiers, int x, int y);
    void mouseUp(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int x, int y);
    void panBy(int dx, int dy);
    // steps > 0 zooms in, < 0 out; (x, y) is the pointer on the layer.
    void wheelZoom(int steps, int x, int y);

protected:
    void paintEvent(class QPaintEvent* event) override;
    void mousePressEvent(class QMouseEvent* event) override;
    void mouseMoveEvent(class QMouseEvent* event) override;
    void mouseReleaseEvent(class QMouseEvent* event) override;
    void wheelEvent(class QWheelEvent* event) override;

private:
    OverlayScene scene_;
    bool panning_ = false;
    QPoint pan_from_;     // global position of the last pan step
    int wheel_rest_ = 0;  // wheel angle not yet turned into a whole step
};

}  // namespace densoscan::gui
