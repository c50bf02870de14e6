/*
 * Builds a graph from painting functions that are kept after their first run, so the same
 * functions can fill the screen picture, redraw it after a resize and write an SVG file.
 * PrepareGraph comes first: it empties the lists and gives Image1 a white picture, on which each
 * AddToGraph call then paints one more layer. Paintings and hover descriptions work in window
 * pixels, while the picture itself may hold more pixels on a scaled screen. PNG files and the
 * clipboard take the finished picture instead of running the paintings again.
 */
#include "gui/app/Unit2.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QShortcut>
#include <QSvgGenerator>
#include <QToolTip>
#include <algorithm>
#include <optional>
#include <string>

#include "core/platform/dialogs.h"
#include "core/platform/errors.h"
#include "core/platform/safe_file.h"
#include "gui/app/Unit1.h"
#include "gui/app/keyboard.h"
#include "gui/app/widgets.h"

Form2::Form2(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("Form2");
    setWindowTitle("Preview");
    // System menu and maximise only: no minimise button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    // Closing the window only hides it; the main window owns it for the whole run.
    setAttribute(Qt::WA_DeleteOnClose, false);
    densoscan::gui::ApplyWindowLook(this);

    Image1 = new densoscan::gui::PictureBox(this);
    Image1->setObjectName("Image1");
    // A provisional place; PrepareGraph and Redraw fit the picture to the window.
    Image1->setGeometry(8, 8, 179, 147);
    // Without tracking, Qt reports moves only while a button is held, and hovering would show no
    // text.
    Image1->setMouseTracking(true);
    Image1->installEventFilter(this);

    copy_action_ = new QAction(QStringLiteral("Copy"), this);
    save_action_ = new QAction(QStringLiteral("Save picture..."), this);
    connect(copy_action_, &QAction::triggered, this, [this] { CopyPicture(); });
    connect(save_action_, &QAction::triggered, this, [this] { SavePicture(); });

    // Escape or Ctrl+W closes the window, which only hides it.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
}

namespace {

// The picture's size in the window's pixels; the picture itself holds the screen's pixels.
QSize LogicalSize(const QImage& picture) {
    // A picture of 1500 x 900 pixels at ratio 1.5 gives 1000 x 600.
    return picture.deviceIndependentSize().toSize();
}

}  // namespace

QImage Form2::WhitePicture(const QSize& size) const {
    // Drawn at the screen's own resolution, so that lines and text stay sharp at any scale.
    const qreal ratio = devicePixelRatioF();
    QImage picture(size * ratio, QImage::Format_RGB32);
    // Set before any painter opens the picture, so that painters take window coordinates and Qt
    // scales them to the real pixels.
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::white);
    return picture;
}

QSize Form2::GraphSize() const {
    // One pixel is left free at the left and top, two at the right and bottom: a client area of
    // 803 x 603 gives 800 x 600. The lower bound of 1 keeps a tiny window from asking for an empty
    // picture.
    return {std::max(1, width() - 3), std::max(1, height() - 3)};
}

void Form2::PrepareGraph() {
    // Emptied before the window is shown, because showing can resize it and Redraw would then
    // paint the previous graph again.
    paintings_.clear();
    describings_.clear();
    setWindowTitle(QStringLiteral("Preview"));
    if (!shown_before_) {
        shown_before_ = true;
        showMaximized();
    } else {
        show();
    }
    raise();
    activateWindow();
    // The window system reports the new size through the event queue; take it before measuring
    // the client area. User input stays queued until the command has finished. Where the window
    // manager applies the maximised size later still, the resize draws the graph again.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    const QSize size = GraphSize();
    Image1->setGeometry(1, 1, size.width(), size.height());
    Image1->setPicture(WhitePicture(size));
}

void Form2::AddToGraph(Painting painting, Describing describing) {
    QImage& picture = Image1->picture();
    if (!picture.isNull()) {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painting(painter, LogicalSize(picture));
    }
    // Kept even when there was no picture to paint on. The function runs again on every later
    // redraw or SVG export, so whatever it captures must stay valid until the list is cleared.
    paintings_.push_back(std::move(painting));
    if (describing) describings_.push_back(std::move(describing));
    Image1->update();
}

void Form2::ClearGraph(const QString& note) {
    paintings_.clear();
    describings_.clear();
    setWindowTitle(QStringLiteral("Preview"));
    QImage& picture = Image1->picture();
    // Before the first graph there is no picture to replace, so the note is dropped.
    if (picture.isNull()) return;
    Image1->setPicture(WhitePicture(LogicalSize(picture)));
    // Added as an ordinary painting, so the note survives a resize; it is captured by value
    // because it is drawn again after this call returns.
    AddToGraph([note](QPainter& painter, const QSize&) {
        QFont font = painter.font();
        font.setPointSize(12);
        painter.setFont(font);
        painter.setPen(Qt::black);
        // drawText places the baseline, so adding the ascent puts the top of the text at 20: an
        // ascent of 15 gives a baseline at 35.
        painter.drawText(QPoint(20, 20 + painter.fontMetrics().ascent()), note);
    });
}

void Form2::Redraw() {
    if (paintings_.empty()) return;
    const QSize size = GraphSize();
    Image1->setGeometry(1, 1, size.width(), size.height());
    QImage picture = WhitePicture(size);
    {
        // The inner block ends the painter before the picture is moved into Image1.
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing, false);
        for (const Painting& painting : paintings_) {
            // Each painting starts from the default pen and font, as it did with its own painter
            // in AddToGraph; otherwise one layer's settings would leak into the next.
            painter.save();
            painting(painter, size);
            painter.restore();
        }
    }
    Image1->setPicture(std::move(picture));
}

void Form2::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (event->size() != event->oldSize()) Redraw();
}

QString Form2::DescribeAt(const QPoint& point) const {
    const QSize size = LogicalSize(Image1->picture());
    // Searched from the last added to the first, so where two layers both have a text, the one
    // painted on top wins.
    for (auto it = describings_.rbegin(); it != describings_.rend(); ++it) {
        const QString text = (*it)(point, size);
        if (!text.isEmpty()) return text;
    }
    return {};
}

bool Form2::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Image1 && event->type() == QEvent::MouseMove) {
        const auto* move = static_cast<QMouseEvent*>(event);
        const QString text = DescribeAt(move->position().toPoint());
        if (text.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(move->globalPosition().toPoint(), text, Image1);
        }
    }
    // The move is only observed here and still goes on to Image1.
    return QWidget::eventFilter(watched, event);
}

QByteArray Form2::Encode(const QString& format) const {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (format == QLatin1String("svg")) {
        const QSize size = LogicalSize(Image1->picture());
        QSvgGenerator svg;
        svg.setOutputDevice(&buffer);
        svg.setSize(size);
        // With the view box equal to the size, one SVG unit is one window pixel, and the paintings
        // need no scaling of their own.
        svg.setViewBox(QRect(QPoint(0, 0), size));
        // Font sizes in points come out as large as in the picture.
        svg.setResolution(Image1->picture().logicalDpiX());
        svg.setTitle(windowTitle());
        // Declared after the generator, so it is destroyed first and the drawing is complete
        // before the bytes are returned.
        QPainter painter(&svg);
        painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
        for (const Painting& painting : paintings_) {
            painter.save();
            painting(painter, size);
            painter.restore();
        }
    } else {
        Image1->picture().save(&buffer, "PNG");
    }
    return bytes;
}

void Form2::CopyPicture() const {
    QApplication::clipboard()->setImage(Image1->picture());
}

void Form2::SavePicture() {
    auto* owner = qobject_cast<Form1*>(parentWidget());
    if (!owner || Image1->picture().isNull()) return;
    // An error while encoding or writing ends in the main window's error box, and the status line
    // below is then not reached.
    owner->RunHandler([&] {
        const std::optional<std::string> name =
            owner->dialogs().SaveFile("PNG pictures (*.png);;SVG drawings (*.svg)", "png");
        // The dialog hands the activation back to the main window it belongs to; the graph the
        // user was saving comes to the front again.
        raise();
        activateWindow();
        if (!name) return;
        const QString file = QString::fromStdString(*name);
        // The name's ending decides, whatever filter was chosen: "plot.SVG" becomes a vector
        // drawing, any other ending gets PNG content.
        const QString format =
            file.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive) ? "svg" : "png";
        const QByteArray bytes = Encode(format);
        // The length is passed explicitly because PNG data contains zero bytes.
        densoscan::WriteFileSafely(*name, std::string_view(bytes.constData(), bytes.size()),
                                   densoscan::WriteMode::Replace);
        owner->SetStatus(QStringLiteral("Saved the graph as %1").arg(file));
    });
}

void Form2::contextMenuEvent(QContextMenuEvent* event) {
    if (Image1->picture().isNull()) return;
    QMenu menu(this);
    menu.addAction(copy_action_);
    menu.addAction(save_action_);
    if (auto* owner = qobject_cast<Form1*>(parentWidget())) {
        menu.addSeparator();
        menu.addAction(QStringLiteral("Keys (F1)"), this, [owner] {
            owner->dialogs().Message(densoscan::gui::KeysText().toStdString(), "Keys",
                                     densoscan::MessageIcon::Information);
        });
    }
    menu.exec(event->globalPos());
}
