// "Save" offers the text file, CSV and FITS as file types and writes the one the name asks for.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "core/output/profile_file.h"
#include "core/output/profile_formats.h"
#include "core/platform/bitmap.h"
#include "sample_plate.h"
#include "scripted_dialogs.h"

namespace {

using densoscan::testing::ScriptedDialogs;

// Remembers the file types the save dialog was offered.
class FilterRecordingDialogs : public ScriptedDialogs {
public:
    // The base class's SaveFileNamed calls this virtual method, so the filter is recorded once
    // whichever of the two ways the window asks for a name.
    std::optional<std::string> SaveFile(const std::string& filter,
                                        const std::string& suffix) override {
        filters.push_back(filter);
        return ScriptedDialogs::SaveFile(filter, suffix);
    }
    std::vector<std::string> filters;
};

// Binary mode keeps the bytes as written, which the comparison with ProfileFileContent and the
// FITS header need.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(SaveFormats, TheNameChoosesTheFormat) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The window reads and writes its working files by relative name, so the test runs inside the
    // temporary folder. The old folder is set again at the end, after the inner block has
    // destroyed the form.
    const QString saved_dir = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const auto path = [&](const std::string& name) {
        return (std::filesystem::path(dir.path().toStdString()) / name).string();
    };
    {
        auto form = std::make_unique<Form1>();
        // The form owns the dialogs from the next line on. The raw pointer is kept to queue
        // answers and read records, and is valid only while the form lives.
        auto* dialogs = new FilterRecordingDialogs;
        form->SetDialogs(std::unique_ptr<densoscan::Dialogs>(dialogs));
        form->show();
        densoscan::SaveBitmap24(path("plate.bmp"), densoscan::samples::MakeScannedPlate(300, 900));
        dialogs->open_answers.push_back(path("plate.bmp"));
        form->p1b1->click();
        form->p2b1->click();
        ASSERT_EQ(form->state.stage, 2);
        QTest::keyClicks(form->p3e2, "810");
        QTest::keyClicks(form->p3e3, "200");

        struct Case {
            const char* name;
            const char* starts_with;
        };
        // A null starts_with asks for a comparison of the whole content; otherwise only the
        // beginning of the file is checked. The same measurement is saved three times, and just
        // the name answered by the dialog differs.
        for (const Case& c : {Case{"p.dat", nullptr}, Case{"p.csv", "# program: densoscan\n"},
                              Case{"p.fits", "SIMPLE  =                    T"}}) {
            SCOPED_TRACE(c.name);
            dialogs->save_answers.push_back(path(c.name));
            form->p5b2->click();
            ASSERT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;
            const std::string content = ReadFile(path(c.name));
            // In the other branch, rfind with start position 0 can match only at the beginning, so
            // a result of 0 means "starts with".
            if (c.starts_with == nullptr)
                EXPECT_EQ(content, densoscan::ProfileFileContent(form->state.measurement));
            else
                EXPECT_EQ(content.rfind(c.starts_with, 0), 0u);
            ASSERT_FALSE(dialogs->filters.empty());
            const std::string& filter = dialogs->filters.back();
            for (const char* pattern : {"(*.dat)", "(*.csv)", "(*.fits)"})
                EXPECT_NE(filter.find(pattern), std::string::npos) << filter;
            // The text file stays the first, default type.
            EXPECT_EQ(filter.rfind(".DAT Files (*.dat)", 0), 0u) << filter;
        }
        // The CSV names the working file it measured and its digest.
        const std::string csv = ReadFile(path("p.csv"));
        EXPECT_NE(csv.find("# input_file: in_rot.bmp\n"), std::string::npos);
        // The digest is computed here from the working file itself, so the CSV must describe the
        // file as it is on disk.
        const densoscan::InputFileInfo input = densoscan::DescribeInputFile("in_rot.bmp");
        EXPECT_NE(csv.find("# input_sha256: " + input.sha256 + "\n"), std::string::npos);
    }
    QDir::setCurrent(saved_dir);
}

}  // namespace
