#pragma once
// Small widgets the main window is built from: panels and group boxes that report clicks on
// their own surface, an inner panel that swallows clicks, an up-down spinner bound to an edit,
// and a picture control.
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QWidget>

#include "core/platform/number_keys.h"

class QLineEdit;
class QToolButton;

namespace densoscan::gui {

// Silver background, filled.
void MakeSilver(QWidget* w);
// The look of the program's windows: silver, Tahoma 8 pt (a sans-serif 8 pt where Tahoma cannot
// be had), captions of disabled controls in DisabledTextColour.
void ApplyWindowLook(QWidget* window);

// The family the window's captions are sized for, "Tahoma". When the system's font list does not
// have it, the metric-compatible Tahoma that the Wine fonts package keeps in its own folder is
// loaded into the program. Empty when neither is there (the windows then use the default
// sans-serif family).
QString WindowFontFamily();

// The font made small enough (down to 6.5 pt) that captions take no more room than in Tahoma
// 8 pt, for a window that has to do without Tahoma.
QFont FitToTahomaWidths(QFont font);

// Disabled captions and texts: dark enough to read on silver (contrast above 3:1), lighter than
// the black of enabled ones.
QColor DisabledTextColour();

// An edit whose text the program writes shows the start of it (a long number is read from its
// sign and leading digits, not its last digits), and its whole text as the first line of its
// tooltip (EditToolTip).
void ShowStartOfText(QLineEdit* edit);

// Says in the edit's tooltip, below its whole text, what its number means.
void SetEditMeaning(QLineEdit* edit, const QString& meaning);
// The tooltip of an edit: its whole text and, on the next line, what it means.
QString EditToolTip(const QLineEdit* edit);

// The number edits' key filter (see NumberKeys) for a key typed into edit where its caret and
// selection are now: key becomes the character to type, or null when the edit refuses it.
void FilterNumberKey(NumberKeys kind, const QLineEdit& edit, QChar& key);

// A borderless silver panel; clicked() fires for a click on the panel's own surface (its
// margin), not for clicks that a child control takes.
class Panel : public QFrame {
    Q_OBJECT
public:
    explicit Panel(QWidget* parent = nullptr);
signals:
    void clicked();

protected:
    void mousePressEvent(class QMouseEvent* event) override;
    void mouseReleaseEvent(class QMouseEvent* event) override;

private:
    bool pressed_ = false;
};

// A group box whose caption strip and frame margin report clicks. The group box of a collapsed
// panel's header carries an arrow mark at the right end of its caption strip, telling that a
// click opens the panel. The Tab key reaches the box (a click does not take the focus from an
// edit); Space or Return then acts as a click. The focused box frames its caption.
class GroupBox : public QGroupBox {
    Q_OBJECT
public:
    explicit GroupBox(const QString& title, QWidget* parent = nullptr);
    void setOpenMark(bool shown);
    bool hasOpenMark() const { return open_mark_; }
    // Where the mark is drawn, in the box's coordinates (empty without a mark).
    QRect openMarkRect() const;
signals:
    void clicked();

protected:
    void paintEvent(class QPaintEvent* event) override;
    void mousePressEvent(class QMouseEvent* event) override;
    void mouseReleaseEvent(class QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    bool pressed_ = false;
    bool open_mark_ = false;
};

// Covers a group box's body so that clicks there do nothing.
class InnerPanel : public QWidget {
    Q_OBJECT
public:
    explicit InnerPanel(QWidget* parent = nullptr);

protected:
    void mousePressEvent(class QMouseEvent* event) override;
    void mouseReleaseEvent(class QMouseEvent* event) override;
};

// Two arrow buttons bound to an edit: each click steps the edit's whole number by 1 within
// [minimum, maximum] and writes it back (no thousands separators). Typing in the edit is not
// limited by the range; a text that is not a number steps from the last position.
class UpDown : public QWidget {
    Q_OBJECT
public:
    UpDown(QLineEdit* buddy, int minimum, int maximum, int position, QWidget* parent = nullptr);
    QLineEdit* buddy() const { return buddy_; }
    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    int position() const { return position_; }
    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }
    void stepBy(int delta);

private:
    QLineEdit* buddy_;
    int minimum_, maximum_, position_;
    QToolButton* up_;
    QToolButton* down_;
};

// A picture control: shows its picture unscaled at its top-left corner.
class PictureBox : public QWidget {
    Q_OBJECT
public:
    explicit PictureBox(QWidget* parent = nullptr);
    const QImage& picture() const { return picture_; }
    QImage& picture() { return picture_; }
    void setPicture(QImage image);

protected:
    void paintEvent(class QPaintEvent* event) override;

private:
    QImage picture_;
};

}  // namespace densoscan::gui
