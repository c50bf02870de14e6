/*
 * Asks the user for files, folders and acknowledgements through modal Qt dialogs and hands the
 * answers back as standard strings. A cancelled file or folder dialog becomes an empty optional,
 * so callers have one case to test for. Opening a file adds a live thumbnail that follows the
 * highlighted entry. Saving without a suggested name and saving with one share a single
 * implementation, and SaveFileSuggesting picks the richer call when the dialogs object offers it.
 */
#include "gui/app/qt_dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSpacerItem>
#include <QString>
#include <exception>

#include "core/view/thumbnail.h"

namespace densoscan::gui {
namespace {

// The switch has no default, so a compiler can warn when a new MessageIcon is not handled. None
// leaves the switch and gets NoIcon.
QMessageBox::Icon ToQt(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

// Qt reports a cancelled choice as an empty path, which becomes nullopt here. Other paths are
// returned as UTF-8.
std::optional<std::string> Chosen(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

}  // namespace

PicturePreview::PicturePreview(QWidget* parent) : QLabel(parent) {
    setObjectName("picture_preview");
    setAlignment(Qt::AlignCenter);
    // Leaves a margin around the thumbnail and height for the size line: with kSide at 200 the
    // label is at least 208 by 240 pixels.
    setMinimumSize(kSide + 8, kSide + 40);
    setWordWrap(true);
    setFrameShape(QFrame::StyledPanel);
    ShowFile(QString());
}

// Clears picture, tooltip and size before looking at the file, so nothing of the previous file
// remains when the new one cannot be shown.
void PicturePreview::ShowFile(const QString& path) {
    setPixmap(QPixmap());
    setToolTip(QString());
    size_text_.clear();
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        setText(tr("No picture selected"));
        return;
    }
    try {
        const densoscan::Thumbnail t = densoscan::MakeThumbnail(path.toStdString(), kSide, kSide);
        const cv::Mat& bgr = t.picture;
        const QString size = tr("%1 x %2 pixels").arg(t.width).arg(t.height);
        // The dimensions can be known although there is no thumbnail; the size alone is then shown
        // as text.
        if (bgr.empty()) {
            size_text_ = size;
            setText(size);
            return;
        }
        // This QImage only borrows the matrix's pixels, so copy() gives it its own. The step is
        // passed because matrix rows may be longer than their pixels need, and BGR888 matches the
        // channel order.
        const QImage image = QImage(bgr.data, bgr.cols, bgr.rows, static_cast<qsizetype>(bgr.step),
                                    QImage::Format_BGR888)
                                 .copy();
        // The thumbnail above, the size below, in one label.
        QPixmap shown(kSide, bgr.rows + 24);
        shown.fill(palette().color(QPalette::Window));
        {
            // The block ends the painter before setPixmap uses the pixmap. A thumbnail 120 pixels
            // wide is drawn from x = (200 - 120) / 2 = 40, and the size goes into the 24 rows
            // below it.
            QPainter painter(&shown);
            painter.drawImage((kSide - bgr.cols) / 2, 0, image);
            painter.setPen(palette().color(QPalette::WindowText));
            painter.drawText(QRect(0, bgr.rows, kSide, 24), Qt::AlignCenter, size);
        }
        setPixmap(shown);
        setToolTip(size);
        size_text_ = size;
    } catch (const std::exception&) {
        // An unreadable file is an ordinary case while the user moves through a folder, so the
        // exception ends here and size_text_ stays empty from the reset above.
        setText(tr("No preview: not a picture this program reads"));
    }
}

namespace {

// Width a message box keeps beside its caption for the title bar's icon and buttons.
constexpr int kTitleBarRoom = 120;

}  // namespace

// Blocks until the user closes the box. owner_ is a QPointer, so if the owner is already destroyed
// the box simply opens without a parent.
void QtDialogs::Message(const std::string& text, const std::string& caption, MessageIcon icon) {
    QMessageBox box(ToQt(icon), QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok, owner_.data());
    // A window manager shortens a title wider than its window ("Dispe...alues:"): the box is
    // made wide enough for its caption in the bold title font, with room for the title bar's
    // icon and buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        QFont title = QFontDatabase::systemFont(QFontDatabase::TitleFont);
        title.setBold(true);
        const int width = QFontMetrics(title).horizontalAdvance(box.windowTitle()) + kTitleBarRoom;
        // A spacer of zero height in a new last row, spanning all columns, sets the least width of
        // the whole grid. A caption 300 pixels wide gives 300 + 120 = 420. The layout takes
        // ownership of the spacer.
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
}

std::optional<std::string> QtDialogs::OpenFile(const std::string& filter) {
    // Qt's own dialog rather than the desktop's, so that it can carry the picture preview.
    QFileDialog dialog(owner_.data());
    // Set first, because the grid layout used below belongs to Qt's own dialog.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QString::fromStdString(filter));
    auto* preview = new PicturePreview(&dialog);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        // Column indexes start at 0, so columnCount() names a new column right of the last one;
        // the preview spans all existing rows.
        grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount(), 1);
    }
    // currentChanged follows the highlighted entry, so the preview changes before anything is
    // accepted.
    QObject::connect(&dialog, &QFileDialog::currentChanged, preview, &PicturePreview::ShowFile);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return Chosen(files.front());
}

// SaveNameSuggestions is not related to Dialogs by inheritance, so the cast succeeds only for an
// object that derives from both, as QtDialogs does. Otherwise the suggested name is dropped and
// the plain save dialog opens.
std::optional<std::string> SaveFileSuggesting(Dialogs& dialogs, const std::string& filter,
                                              const std::string& default_suffix,
                                              const std::string& suggested_name) {
    if (auto* suggesting = dynamic_cast<SaveNameSuggestions*>(&dialogs))
        return suggesting->SaveFileNamed(filter, default_suffix, suggested_name);
    return dialogs.SaveFile(filter, default_suffix);
}

std::optional<std::string> QtDialogs::SaveFile(const std::string& filter,
                                               const std::string& default_suffix) {
    return SaveFileNamed(filter, default_suffix, {});
}

std::optional<std::string> QtDialogs::SaveFileNamed(const std::string& filter,
                                                    const std::string& default_suffix,
                                                    const std::string& suggested_name) {
    QFileDialog dialog(owner_.data());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QString::fromStdString(filter));
    QString suffix = QString::fromStdString(default_suffix);
    // Accepts the suffix with or without its dot: ".dat" and "dat" both become "dat".
    if (suffix.startsWith('.')) suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    // A name typed without an extension takes the extension of the file type chosen.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& f) {
        // Takes the text between "*." and the closing bracket: "Data (*.dat)" gives "dat". A
        // filter without "*.", such as "All files (*)", leaves the current suffix in force.
        const qsizetype star = f.indexOf(QStringLiteral("*."));
        if (star >= 0) dialog.setDefaultSuffix(f.mid(star + 2).section(QChar(')'), 0, 0));
    });
    // Asking before replacing a file is the save dialog's default; make it explicit.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setSizeGripEnabled(true);
    // SaveFile passes an empty name, which leaves the dialog without a preselected file.
    if (!suggested_name.empty()) dialog.selectFile(QString::fromStdString(suggested_name));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return Chosen(files.front());
}

std::optional<std::string> QtDialogs::PickFolder() {
    return Chosen(QFileDialog::getExistingDirectory(owner_.data(), QString(), QString(),
                                                    QFileDialog::ShowDirsOnly));
}

}  // namespace densoscan::gui
