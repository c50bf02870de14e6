#include "gui/app/widgets.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyleOptionGroupBox>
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

namespace {

constexpr const char* kWindowFont = "Tahoma";
// Debian's fonts-wine keeps its Tahoma here, outside the folders fontconfig searches.
constexpr const char* kWineTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf",
                                            "/usr/share/wine/fonts/tahomabd.ttf"};

}  // namespace

QString WindowFontFamily() {
    static const QString family = [] {
        const QString tahoma = QString::fromLatin1(kWindowFont);
        if (QFontDatabase::families().contains(tahoma, Qt::CaseInsensitive)) return tahoma;
        bool loaded = false;
        for (const char* file : kWineTahomaFiles) {
            if (!QFileInfo::exists(QString::fromLatin1(file))) continue;
            const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
            if (id >= 0 && QFontDatabase::applicationFontFamilies(id).contains(tahoma))
                loaded = true;
        }
        return loaded ? tahoma : QString();
    }();
    return family;
}

namespace {

// The captions were laid out for Tahoma 8 pt, in which this one is 64 pixels wide (96 dots per
// inch); the widest captions have only a few pixels to spare.
constexpr const char* kReferenceCaption = "Retract Noise";
constexpr int kReferenceWidth = 64;
// Below this a caption is hard to read.
constexpr double kSmallestPoints = 6.5;

}  // namespace

QFont FitToTahomaWidths(QFont font) {
    while (font.pointSizeF() > kSmallestPoints &&
           QFontMetrics(font).horizontalAdvance(QString::fromLatin1(kReferenceCaption)) >
               kReferenceWidth)
        font.setPointSizeF(font.pointSizeF() - 0.25);
    return font;
}

QColor DisabledTextColour() {
    return QColor(96, 96, 96);
}

void ApplyWindowLook(QWidget* window) {
    MakeSilver(window);
    QPalette pal = window->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, DisabledTextColour());
    // A disabled edit keeps a light face, so its number stays readable too.
    pal.setColor(QPalette::Disabled, QPalette::Base, QColor(224, 224, 224));
    window->setPalette(pal);
    QFont f = window->font();
    const QString family = WindowFontFamily();
    if (!family.isEmpty()) f.setFamily(family);
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(8);
    // Without Tahoma the default sans-serif family is usually wider: set it a little smaller so
    // that the captions still fit the controls.
    if (family.isEmpty()) f = FitToTahomaWidths(f);
    window->setFont(f);
}

namespace {

constexpr const char* kMeaningProperty = "densoscanMeaning";

}  // namespace

void SetEditMeaning(QLineEdit* edit, const QString& meaning) {
    edit->setProperty(kMeaningProperty, meaning);
    edit->setToolTip(EditToolTip(edit));
}

QString EditToolTip(const QLineEdit* edit) {
    const QString meaning = edit->property(kMeaningProperty).toString();
    if (meaning.isEmpty()) return edit->text();
    return edit->text().isEmpty() ? meaning : edit->text() + QLatin1Char('\n') + meaning;
}

void ShowStartOfText(QLineEdit* edit) {
    QObject::connect(edit, &QLineEdit::textChanged, edit,
                     [edit] { edit->setToolTip(EditToolTip(edit)); });
    // setText puts the caret at the end, also when it writes the text the edit already holds.
    // Typing and pasting mark the text modified, setText does not: only the program's own writes
    // go back to the start; the caret stays where the user types.
    QObject::connect(edit, &QLineEdit::cursorPositionChanged, edit, [edit](int, int now) {
        if (now != 0 && !edit->isModified() && !edit->hasFocus() && !edit->hasSelectedText())
            edit->setCursorPosition(0);
    });
    edit->setToolTip(EditToolTip(edit));
    edit->setCursorPosition(0);
}

void FilterNumberKey(NumberKeys kind, const QLineEdit& edit, QChar& key) {
    if (key.unicode() > 0x7f) {
        key = QChar();
        return;
    }
    const QString text = edit.text();
    const qsizetype start = edit.hasSelectedText() ? edit.selectionStart() : edit.cursorPosition();
    const qsizetype end = edit.hasSelectedText() ? edit.selectionEnd() : start;
    const std::string before = text.left(start).toStdString();
    const std::string after = text.mid(end).toStdString();
    const char typed = densoscan::FilterNumberKey(kind, before, after, key.toLatin1());
    key = typed == '\0' ? QChar() : QChar::fromLatin1(typed);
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

GroupBox::GroupBox(const QString& title, QWidget* parent) : QGroupBox(title, parent) {
    setFocusPolicy(Qt::TabFocus);
}

void GroupBox::setOpenMark(bool shown) {
    open_mark_ = shown;
    update();
}

QRect GroupBox::openMarkRect() const {
    if (!open_mark_) return {};
    // A small triangle pointing down at the right end of the caption strip.
    const int size = 7;
    const int strip = std::max(fontMetrics().height(), size);
    return {width() - size - 4, (std::min(strip, height()) - size + 1) / 2, size, size};
}

void GroupBox::paintEvent(QPaintEvent* event) {
    QGroupBox::paintEvent(event);
    if (hasFocus()) {
        QStyleOptionGroupBox box;
        initStyleOption(&box);
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = style()
                         ->subControlRect(QStyle::CC_GroupBox, &box, QStyle::SC_GroupBoxLabel, this)
                         .adjusted(-1, 0, 1, 0);
        QPainter p(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
    }
    if (!open_mark_) return;
    const QRect r = openMarkRect();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QPointF triangle[] = {QPointF(r.left(), r.top() + 1), QPointF(r.right() + 1, r.top() + 1),
                                QPointF(r.left() + r.width() / 2.0, r.bottom() + 1)};
    p.fillRect(r.adjusted(-2, -1, 2, 1), palette().color(QPalette::Window));
    p.drawPolygon(triangle, 3);
}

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

bool GroupBox::event(QEvent* event) {
    // The base box takes Space for its check box, which this box does not have: Space, Return
    // and Enter act as a click on the caption.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool click_key = key->key() == Qt::Key_Space || key->key() == Qt::Key_Return ||
                               key->key() == Qt::Key_Enter;
        if (click_key && !(key->modifiers() & ~Qt::KeypadModifier)) {
            event->accept();
            if (event->type() == QEvent::KeyPress && !key->isAutoRepeat()) emit clicked();
            return true;
        }
    }
    return QGroupBox::event(event);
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
