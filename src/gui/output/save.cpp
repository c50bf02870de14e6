// "Save" and "Save batch": the current section, or a run of sections, is measured exactly as the
// preview measures it and written as profile files. The batch writes one file per section into a
// folder the user picks, named after the section number, and never replaces a file.
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QStatusBar>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "app/Unit1.h"
#include "core/output/profile_file.h"
#include "core/output/profile_formats.h"
#include "core/platform/numbers.h"
#include "output/measure_command.h"

void Form1::SaveProfile() {
    // The text file stays the default; CSV and FITS add uncertainties, flags and provenance.
    const std::optional<std::string> name =
        dialogs().SaveFile(".DAT Files (*.dat);;CSV Files (*.csv);;FITS Files (*.fits)", "dat");
    if (!name) return;
    const densoscan::ProfileFormat format = densoscan::FormatForPath(*name);
    densoscan::WriteProfileAs(
        format, *name, state,
        format == densoscan::ProfileFormat::Dat
            ? densoscan::InputFileInfo{}
            : densoscan::DescribeInputFile(densoscan::gui::kStraightenedFile));
}

namespace {

// Passes every question on to the window's dialogs and remembers the name the save dialog
// answered, so that the command can say what it wrote.
class RememberSaveName : public densoscan::Dialogs {
public:
    explicit RememberSaveName(std::unique_ptr<densoscan::Dialogs> inner)
        : inner_(std::move(inner)) {}
    std::unique_ptr<densoscan::Dialogs> Release() { return std::move(inner_); }
    const std::optional<std::string>& Answer() const { return answer_; }

    void Message(const std::string& text, const std::string& caption,
                 densoscan::MessageIcon icon) override {
        inner_->Message(text, caption, icon);
    }
    std::optional<std::string> OpenFile(const std::string& filter) override {
        return inner_->OpenFile(filter);
    }
    std::optional<std::string> SaveFile(const std::string& filter,
                                        const std::string& default_suffix) override {
        answer_ = inner_->SaveFile(filter, default_suffix);
        return answer_;
    }
    std::optional<std::string> PickFolder() override { return inner_->PickFolder(); }

private:
    std::unique_ptr<densoscan::Dialogs> inner_;
    std::optional<std::string> answer_;
};

}  // namespace

void Form1::SaveProfileAndReport() {
    auto remember = std::make_unique<RememberSaveName>(std::move(dialogs_));
    RememberSaveName& names = *remember;
    dialogs_ = std::move(remember);
    try {
        SaveProfile();
    } catch (...) {
        dialogs_ = names.Release();
        throw;
    }
    const std::optional<std::string> name = names.Answer();
    dialogs_ = names.Release();
    if (!name) return;  // cancelled: nothing written, nothing to tell
    SetStatus(QStringLiteral("Saved %1: %2 points")
                  .arg(QFileInfo(QString::fromStdString(*name)).fileName())
                  .arg(state.smoothed_count));
}

void Form1::p5b2Click(QObject*) {
    if (!pre_calculate()) return;
    {
        densoscan::gui::BusyCursor busy;
        if (!densoscan::ComputeProfile(state, densoscan::gui::kStraightenedFile,
                                       densoscan::gui::StandardFlags(*this), dialogs()))
            return;
    }
    // The dialog opens only after the measurement: cancelling it writes nothing, but the arrays
    // and the intensity report already hold the new measurement.
    SaveProfileAndReport();
}

namespace {

// Tells in the status bar how a batch ended, however it ends (last section, an existing file,
// or an error).
class BatchStatus {
public:
    BatchStatus(Form1& form, long long sections) : form_(form), sections_(sections) {}
    ~BatchStatus() {
        form_.SetStatus(
            QStringLiteral("Save batch: %1 of %2 sections written.").arg(written_).arg(sections_));
    }
    BatchStatus(const BatchStatus&) = delete;
    BatchStatus& operator=(const BatchStatus&) = delete;

    void Progress(long long section, long long position) {
        form_.SetStatus(QStringLiteral("Saving section %1 (%2 of %3)...")
                            .arg(section)
                            .arg(position)
                            .arg(sections_));
        form_.sb1->repaint();
    }
    void Written() { ++written_; }

private:
    Form1& form_;
    long long sections_;
    long long written_ = 0;
};

bool FileExists(const std::string& name) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(name), error);
}

}  // namespace

void Form1::p5b3Click(QObject*) {
    const std::optional<std::string> folder = dialogs().PickFolder();
    if (!folder) return;
    const long long from = densoscan::ParseInt(p5e5->text().toStdString());
    const long long to = densoscan::ParseInt(p5e6->text().toStdString());
    if (to < from) return;

    densoscan::gui::BusyCursor busy;
    BatchStatus status(*this, to - from + 1);
    for (long long n = from; n <= to; ++n) {
        status.Progress(n, n - from + 1);
        // The edit's change handler redraws the overlay with section n outlined.
        p5e2->setText(QString::fromStdString(densoscan::FormatInt(n)));
        DrawOverlay();
        // Let the window show the outline and the progress; clicks and keys wait until the
        // batch has ended.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

        const std::string name =
            *folder + "/s" + densoscan::FormatInt(n) + p5cb1->currentText().toStdString() + ".dat";
        if (FileExists(name)) {
            dialogs().Message("File already exists" + name, "File already exists",
                              densoscan::MessageIcon::Warning);
            return;
        }
        if (!pre_calculate()) continue;
        if (!densoscan::ComputeProfile(state, densoscan::gui::kStraightenedFile,
                                       densoscan::gui::StandardFlags(*this), dialogs()))
            continue;
        densoscan::WriteProfileFile(name, state);
        status.Written();
    }
}
