#pragma once
// The graph window: a top-level window whose only control is the picture Image1. Closing it (also
// with Escape or Ctrl+W) only hides it; the next graph shows it again.
//
// A graph is drawn as a list of paintings over a white picture (the profile graph, then the
// intensity report; or the histogram). The window keeps that list, so when the user resizes the
// window the same graph is drawn again at the new size without measuring anything again; the
// same list draws the picture that "Save picture..." writes.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class QAction;
class QPainter;

namespace densoscan::gui {
class PictureBox;
}

class Form2 : public QWidget {
    Q_OBJECT
public:
    explicit Form2(QWidget* parent = nullptr);
    densoscan::gui::PictureBox* Image1 = nullptr;

    // Paints one part of a graph onto a picture of the given size.
    using Painting = std::function<void(QPainter& painter, const QSize& size)>;
    // The text shown for the pointer at a point of a picture of the given size; empty when the
    // pointer is not near anything this painting drew.
    using Describing = std::function<QString(const QPoint& point, const QSize& size)>;

    // Shows the window (maximised the first time, afterwards as the user left it) titled
    // "Preview", gives Image1 a white picture filling the client area less 3 pixels (at the
    // screen's resolution) and forgets the previous graph.
    void PrepareGraph();
    // Paints into the current picture now and keeps the painting for redrawing.
    void AddToGraph(Painting painting, Describing describing = {});
    // The graph shown is no longer the result of the last command: a white picture with the note
    // replaces it. A hidden window stays hidden.
    void ClearGraph(const QString& note);

    // What hovering at a point of the picture shows; empty away from the curve.
    QString DescribeAt(const QPoint& point) const;

    // The graph as a file's content: "png" (the picture) or "svg" (the same paintings as vector
    // drawing, at the picture's size).
    QByteArray Encode(const QString& format) const;
    // The context menu's commands.
    void CopyPicture() const;
    void SavePicture();
    QAction* copyAction() const { return copy_action_; }
    QAction* savePictureAction() const { return save_action_; }

protected:
    void resizeEvent(class QResizeEvent* event) override;
    void contextMenuEvent(class QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Draws the kept paintings again on a white picture of Image1's size, after the window
    // changed size.
    void Redraw();
    // A white picture of size (in the window's pixels) at the screen's resolution.
    QImage WhitePicture(const QSize& size) const;
    QSize GraphSize() const;

    std::vector<Painting> paintings_;
    std::vector<Describing> describings_;
    // The first graph of a run opens the window maximised; later ones keep the user's size.
    bool shown_before_ = false;
    QAction* copy_action_ = nullptr;
    QAction* save_action_ = nullptr;
};
