#pragma once
// The main window in a fresh working directory of its own (where "in.bmp" and "in_rot.bmp" are
// written), with scripted dialogs: the base of the window's test fixtures.
#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "gui/app/Unit1.h"
#include "scripted_dialogs.h"

namespace densoscan::testing {

class FormFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        saved_dir_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        form = std::make_unique<Form1>();
        dialogs = new ScriptedDialogs;
        form->SetDialogs(std::unique_ptr<Dialogs>(dialogs));
    }
    void TearDown() override {
        form.reset();
        QDir::setCurrent(saved_dir_);
    }

    // Shows the window at this size, active, as a user has it in front of them.
    void ShowForm(int width, int height) {
        form->resize(width, height);
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }

    std::unique_ptr<Form1> form;
    ScriptedDialogs* dialogs = nullptr;  // owned by the form
    QTemporaryDir dir_;

private:
    QString saved_dir_;
};

}  // namespace densoscan::testing
