#include "gui/app/widgets.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <string>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan::gui {

void MakeSilver(QWidget* w) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, QColor(192, 192, 192));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

void ApplyWindowLook(QWidget* window) {
    MakeSilver(window);
    QFont f = window->font();
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(8);
    window->setFont(f);
}

namespace {

// A press that a child control did not take reaches its parent too; only a press on the
// widget's own surface (no child under the pointer) counts as a click on it.
bool OnOwnSurface(QWidget* w, QMouseEvent* event) {
    return w->childAt(event->position().toPoint()) == nullptr;
}

}  // namespace

Panel::Panel(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    MakeSilver(this);
}

void Panel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && OnOwnSurface(this, event)) {
        pressed_ = true;
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void Panel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && pressed_) {
        pressed_ = false;
        event->accept();
        if (rect().contains(event->position().toPoint())) emit clicked();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

GroupBox::GroupBox(const QString& title, QWidget* parent) : QGroupBox(title, parent) {}

void GroupBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && OnOwnSurface(this, event)) {
        pressed_ = true;
        event->accept();
        return;
    }
    QGroupBox::mousePressEvent(event);
}

void GroupBox::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && pressed_) {
        pressed_ = false;
        event->accept();
        if (rect().contains(event->position().toPoint())) emit clicked();
        return;
    }
    QGroupBox::mouseReleaseEvent(event);
}

InnerPanel::InnerPanel(QWidget* parent) : QWidget(parent) {
    // Also stops presses on disabled controls and labels lying on it from reaching the box.
    setAttribute(Qt::WA_NoMousePropagation);
}

void InnerPanel::mousePressEvent(QMouseEvent* event) {
    event->accept();
}
void InnerPanel::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}

UpDown::UpDown(QLineEdit* buddy, int minimum, int maximum, int position, QWidget* parent)
    : QWidget(parent),
      buddy_(buddy),
      minimum_(minimum),
      maximum_(maximum),
      position_(std::clamp(position, minimum, maximum)),
      up_(new QToolButton(this)),
      down_(new QToolButton(this)) {
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    // The two arrows share the spinner's height, the up arrow on top.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (QToolButton* b : {up_, down_}) {
        b->setAutoRepeat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        layout->addWidget(b);
    }
    connect(up_, &QToolButton::clicked, this, [this] { stepBy(1); });
    connect(down_, &QToolButton::clicked, this, [this] { stepBy(-1); });
}

void UpDown::stepBy(int delta) {
    int current = position_;
    if (buddy_) {
        try {
            current = densoscan::ParseInt(buddy_->text().toStdString());
        } catch (const densoscan::ConversionError&) {
            // Not a number: step from the last position the spinner wrote.
        }
    }
    const long long next =
        std::clamp<long long>(static_cast<long long>(current) + delta, minimum_, maximum_);
    position_ = static_cast<int>(next);
    if (buddy_) buddy_->setText(QString::fromStdString(densoscan::FormatInt(position_)));
}

PictureBox::PictureBox(QWidget* parent) : QWidget(parent) {}

void PictureBox::setPicture(QImage image) {
    picture_ = std::move(image);
    update();
}

void PictureBox::paintEvent(QPaintEvent*) {
    if (picture_.isNull()) return;
    QPainter p(this);
    p.drawImage(0, 0, picture_);
}

}  // namespace densoscan::gui
