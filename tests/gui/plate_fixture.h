#pragma once
// The main window in the measuring stage: a small plate opened through the Open button and
// straightened by Submit, as a user does it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>

#include "core/platform/bitmap.h"
#include "form_fixture.h"
#include "gui/app/Unit1.h"

namespace densoscan::testing {

class PlateFixture : public FormFixture {
protected:
    // A portrait plate of 160 x 240 pixels: grey 220 with a dark band across rows 100..119,
    // which the default straightening turns into a dip across the profile.
    static cv::Mat Plate() {
        cv::Mat plate(240, 160, CV_8UC3, cv::Scalar(220, 220, 220));
        plate(cv::Rect(40, 0, 20, 240)).setTo(cv::Scalar(240, 240, 240));
        plate(cv::Rect(0, 100, 160, 20)).setTo(cv::Scalar(60, 60, 60));
        return plate;
    }

    std::string Path(const std::string& name) const {
        return (std::filesystem::path(dir_.path().toStdString()) / name).string();
    }

    void OpenPlate() {
        SaveBitmap24(Path("plate.bmp"), Plate());
        dialogs->open_answers.push_back(Path("plate.bmp"));
        form->p1b1->click();
        ASSERT_EQ(form->state.stage, kStraightening);
    }

    void OpenAndSubmit() {
        OpenPlate();
        form->p2b1->click();
        ASSERT_EQ(form->state.stage, kMeasuring);
        dialogs->messages.clear();
    }

    // The two values Submit leaves empty.
    void TypePhotometry() {
        form->p3e2->setText("810");
        form->p3e3->setText("200");
    }
};

}  // namespace densoscan::testing
