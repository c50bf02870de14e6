// Save and Save batch as the user meets them: the name the save dialog suggests, what the status
// bar says after a save that wrote nothing, the verdicts of a batch, and a batch whose message
// box comes up while it runs, under the real event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/platform/dialogs.h"
#include "gui/app/Unit1.h"
#include "plate_fixture.h"
#include "scripted_dialogs.h"

namespace {

using densoscan::testing::ScriptedDialogs;

class SaveCommandsTest : public densoscan::testing::PlateFixture {
protected:
    void SetUp() override {
        PlateFixture::SetUp();
        if (HasFatalFailure()) return;
        ShowForm(1000, 700);
        OpenAndSubmit();
        TypePhotometry();
    }
};

TEST_F(SaveCommandsTest, TheSaveDialogSuggestsTheBatchNameOfTheSection) {
    form->p5e2->setText("4");
    form->p5b2->click();
    form->p5cb1->setEditText("v");
    form->p5e2->setText("-2");
    form->p7b2->click();  // "[Save]" too
    ASSERT_EQ(dialogs->save_calls, 2);
    EXPECT_EQ(dialogs->suggested_names[0], "s4n.dat");
    EXPECT_EQ(dialogs->suggested_names[1], "s-2v.dat");
}

TEST_F(SaveCommandsTest, ASaveThatWritesNothingClearsThePreviousSavedText) {
    dialogs->save_answers.push_back(Path("one.dat"));
    form->p5b2->click();
    ASSERT_TRUE(form->StatusText().startsWith("Saved one.dat: "));
    // Cancelled.
    form->p5b2->click();
    EXPECT_EQ(form->StatusText(), "Not saved: no file was chosen.");

    dialogs->save_answers.push_back(Path("two.dat"));
    form->p5b2->click();
    ASSERT_TRUE(form->StatusText().startsWith("Saved two.dat: "));
    // Refused before the dialog: the noise level is missing.
    form->p3e3->clear();
    form->p5b2->click();
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_FALSE(form->StatusText().startsWith("Saved ")) << form->StatusText().toStdString();
    // Refused by the writer: a folder that does not exist.
    TypePhotometry();
    dialogs->save_answers.push_back(Path("three.dat"));
    form->p5b2->click();
    ASSERT_TRUE(form->StatusText().startsWith("Saved three.dat: "));
    dialogs->save_answers.push_back(Path("no such folder/four.dat"));
    form->p5b2->click();
    ASSERT_EQ(dialogs->messages.size(), 2u);
    EXPECT_EQ(form->StatusText(), "Not saved.");
}

TEST_F(SaveCommandsTest, ASaveWithoutPointsSaysZeroPoints) {
    // A smoothing window longer than the profile: no point, an empty file.
    form->p5e3->setText("2000");
    dialogs->save_answers.push_back(Path("long.dat"));
    form->p5b2->click();
    ASSERT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;
    ASSERT_LT(form->state.smoothed_count, 0);
    EXPECT_EQ(form->StatusText(), "Saved long.dat: 0 points");
}

TEST_F(SaveCommandsTest, TheBatchSaysHowManyProfilesAreReliable) {
    const std::string folder = Path("batch");
    std::filesystem::create_directory(folder);
    form->p5e5->setText("2");
    form->p5e6->setText("4");
    dialogs->folder_answers.push_back(folder);
    form->p5b3->click();
    ASSERT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;
    ASSERT_EQ(form->StatusText(), "Save batch: 3 of 3 sections written");
    // The same verdicts the preview's report gives each section.
    int reliable = 0;
    for (int n = 2; n <= 4; ++n) {
        form->p5e2->setText(QString::number(n));
        form->p5b1->click();
        reliable += form->state.intensity_report.ends_with("=>RELIABLE");
    }
    EXPECT_EQ(form->sb1_verdicts->text().toStdString(),
              std::to_string(reliable) + " of 3 files RELIABLE");
    // The next command's text replaces them.
    form->SetStatus("next");
    EXPECT_TRUE(form->sb1_verdicts->text().isEmpty());
}

// A message box that stays up for a while, as a user takes time to read it: the event loop runs
// meanwhile, as under a real box.
class SlowToReadDialogs : public ScriptedDialogs {
public:
    bool progress_shown_under_a_box = false;
    void Message(const std::string& text, const std::string& caption,
                 densoscan::MessageIcon icon) override {
        ScriptedDialogs::Message(text, caption, icon);
        for (int waited = 0; waited < 1500; waited += 50) {
            QTest::qWait(50);
            for (QWidget* w : QApplication::topLevelWidgets())
                if (qobject_cast<QProgressDialog*>(w) && w->isVisible())
                    progress_shown_under_a_box = true;
        }
    }
};

TEST_F(SaveCommandsTest, NoProgressDialogOpensWhileAMessageBoxIsUp) {
    auto* slow = new SlowToReadDialogs;
    form->SetDialogs(std::unique_ptr<densoscan::Dialogs>(slow));
    const std::string folder = Path("full");
    std::filesystem::create_directory(folder);
    { std::ofstream(folder + "/s4n.dat") << "keep"; }
    form->p5e5->setText("3");
    form->p5e6->setText("6");
    slow->folder_answers.push_back(folder);
    form->p5b3->click();
    ASSERT_EQ(slow->messages.size(), 1u);
    EXPECT_EQ(slow->messages[0].caption, "File already exists");
    EXPECT_FALSE(slow->progress_shown_under_a_box);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QProgressDialog*>(w) && w->isVisible());
}

}  // namespace
