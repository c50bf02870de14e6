// A scan of more than 8 bits per channel in the window: Submit straightens it into the 16-bit
// working file "in_rot.tif" (an 8-bit scan keeps "in_rot.bmp"), the view shows it at 8 bits, the
// measurement reads its 16 bits and writes the profile the command line writes, and the noise
// histogram counts each sample at the level nearest to its brightness v / 257. Save never writes
// over a working file, whichever the scan uses; the bitmap's record names the scan the user
// opened.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/sha256.h"
#include "core/state/modes.h"
#include "core/view/straighten_record.h"
#include "plate_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 160;  // a portrait scan; the start-up angle turns it a quarter
constexpr int kHeight = 240;

// Flat at 30000 counts with grain of 60 counts, a band 500 counts deep across rows 100..119 and
// one 60 counts deep across rows 160..165: after the quarter turn, dips across the profile.
cv::Mat Plate16() {
    cv::Mat plate(kHeight, kWidth, CV_16UC1);
    std::mt19937 rng(1919);
    std::normal_distribution<double> grain(0.0, 60.0);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double depth = (y >= 100 && y < 120) ? 500 : (y >= 160 && y < 166) ? 60 : 0;
            plate.at<std::uint16_t>(y, x) =
                static_cast<std::uint16_t>(std::lround(30000 + grain(rng) - depth));
        }
    return plate;
}

// A binary 16-bit PGM (maximum value 65535, samples big-endian).
void WritePgm16(const std::string& path, const cv::Mat& grey) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << grey.cols << ' ' << grey.rows << "\n65535\n";
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x) {
            const std::uint16_t v = grey.at<std::uint16_t>(y, x);
            out.put(static_cast<char>(v >> 8)).put(static_cast<char>(v & 0xff));
        }
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

int Cli(const std::string& arguments) {
    const int raw = std::system(
        (std::string("'") + DENSOSCAN_CLI_PATH + "' " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The distinct values of a profile file: the second number of every line.
std::size_t DistinctValues(const std::string& dat) {
    std::set<double> values;
    std::istringstream lines(dat);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        double x = 0.0, y = 0.0;
        if (fields >> x >> y) values.insert(y);
    }
    return values.size();
}

class DeepScanTest : public densoscan::testing::PlateFixture {
protected:
    void SetUp() override {
        PlateFixture::SetUp();
        if (!HasFatalFailure()) ShowForm(1000, 700);
    }

    void OpenAndSubmitDeep() {
        WritePgm16(Path("plate16.pgm"), plate_);
        dialogs->open_answers.push_back(Path("plate16.pgm"));
        form->p1b1->click();
        ASSERT_EQ(form->state.stage, densoscan::kStraightening) << Messages();
        form->p2b1->click();
        ASSERT_EQ(form->state.stage, densoscan::kMeasuring) << Messages();
    }

    std::string Messages() const {
        std::string all;
        for (const auto& m : dialogs->messages) all += m.caption + ": " + m.text + "\n";
        return all;
    }

    const cv::Mat plate_ = Plate16();
};

TEST_F(DeepScanTest, TheOpenDialogOffersEveryPictureTheProgramReadsAllPicturesFirst) {
    ASSERT_NO_FATAL_FAILURE(OpenAndSubmitDeep());
    ASSERT_EQ(dialogs->open_filters.size(), 1u);
    const QStringList groups = QString::fromStdString(dialogs->open_filters[0]).split(";;");
    ASSERT_GE(groups.size(), 3);
    EXPECT_TRUE(groups.front().startsWith("All pictures (")) << groups.front().toStdString();
    EXPECT_EQ(groups.back(), "All files (*)");
    for (const char* suffix :
         {"bmp", "png", "tif", "tiff", "pbm", "pgm", "ppm", "pnm", "fits", "fit", "fts"}) {
        const QString pattern = QStringLiteral("*.%1").arg(suffix);
        SCOPED_TRACE(suffix);
        // In "All pictures" and in the group of its own format.
        EXPECT_TRUE(groups.front().split(QRegularExpression("[ ()]")).contains(pattern));
        int own = 0;
        for (qsizetype i = 1; i + 1 < groups.size(); ++i)
            own += groups[i].split(QRegularExpression("[ ()]")).contains(pattern);
        EXPECT_EQ(own, 1);
    }
}

TEST_F(DeepScanTest, SubmitKeepsSixteenBitsThatTheViewShowsAtEightAndTheMeasurementReads) {
    ASSERT_NO_FATAL_FAILURE(OpenAndSubmitDeep());
    EXPECT_EQ(form->StraightenedFile(), "in_rot.tif");
    EXPECT_FALSE(fs::exists("in_rot.bmp"));
    // The command line's straightening of the same scan, byte for byte.
    ASSERT_EQ(Cli("straighten '" + Path("plate16.pgm") + "' --angle -1.57 --output '" +
                  Path("cli_rot.tif") + "'"),
              0);
    EXPECT_EQ(ReadAll("in_rot.tif"), ReadAll(Path("cli_rot.tif")));
    const std::unique_ptr<densoscan::RowSource> rows = densoscan::OpenRowSource("in_rot.tif");
    EXPECT_EQ(rows->BitsPerChannel(), 16);

    // The view at scale 1 shows every 16-bit value v as (v + 128) / 257.
    form->p8e1->clear();
    QTest::keyClicks(form->p8e1, "1");
    QTest::keyClick(form->p8e1, Qt::Key_Return);
    ASSERT_TRUE(dialogs->messages.empty()) << Messages();
    const QImage shown = form->Image->picture();
    ASSERT_EQ(shown.size(), QSize(rows->Width(), rows->Height()));
    std::vector<std::uint16_t> row16(static_cast<std::size_t>(rows->Width()) * 3);
    int differing = 0;
    for (int y = 0; y < rows->Height(); ++y) {
        rows->ReadRow16(y, row16.data());
        for (int x = 0; x < rows->Width(); ++x) {
            const QRgb p = shown.pixel(x, y);
            const auto eight = [&](int channel) {
                return (row16[static_cast<std::size_t>(x) * 3 + channel] + 128) / 257;
            };
            differing += qRed(p) != eight(2) || qGreen(p) != eight(1) || qBlue(p) != eight(0);
        }
    }
    EXPECT_EQ(differing, 0);

    // Save measures the 16 bits: the command line's profile of the same straightened scan.
    TypePhotometry();
    dialogs->save_answers.push_back(Path("s1n.dat"));
    form->p5b2->click();
    ASSERT_TRUE(dialogs->messages.empty()) << Messages();
    ASSERT_EQ(Cli("measure '" + Path("cli_rot.tif") +
                  "' --section 1 --dispersion 810 --noise 200 --output '" + Path("cli.dat") + "'"),
              0);
    const std::string window = ReadAll(Path("s1n.dat"));
    EXPECT_EQ(window, ReadAll(Path("cli.dat")));
    // Fifteen rows of grain give most columns a mean of their own at 16 bits; rounded to 8 bits
    // first, the means take a few values only.
    cv::Mat grey8, bgr8;
    plate_.convertTo(grey8, CV_8U, 1.0 / 257.0);
    cv::merge(std::vector<cv::Mat>{grey8, grey8, grey8}, bgr8);
    densoscan::SaveBitmap24(Path("plate8.bmp"), bgr8);
    ASSERT_EQ(Cli("straighten '" + Path("plate8.bmp") + "' --angle -1.57 --output '" +
                  Path("rot8.bmp") + "'"),
              0);
    ASSERT_EQ(Cli("measure '" + Path("rot8.bmp") +
                  "' --section 1 --dispersion 810 --noise 200 --output '" + Path("s1n8.dat") + "'"),
              0);
    const std::size_t points = static_cast<std::size_t>(std::max(0, form->state.smoothed_count));
    EXPECT_GT(DistinctValues(window), points / 2);
    EXPECT_LT(DistinctValues(ReadAll(Path("s1n8.dat"))), points / 4);
}

TEST_F(DeepScanTest, TheNoiseHistogramCountsEachSampleAtTheLevelNearestToItsBrightness) {
    ASSERT_NO_FATAL_FAILURE(OpenAndSubmitDeep());
    form->p3sp2->click();
    ASSERT_TRUE(dialogs->messages.empty()) << Messages();
    std::array<std::int32_t, 257> truth{};
    for (int y = 0; y < kHeight; y += 20)
        for (int x = 0; x < kWidth; x += 20)
            ++truth[static_cast<std::size_t>(
                std::nearbyint(plate_.at<std::uint16_t>(y, x) / 257.0))];
    EXPECT_EQ(form->state.histogram, truth);
}

TEST_F(DeepScanTest, SaveRefusesEveryWorkingFile) {
    ASSERT_NO_FATAL_FAILURE(OpenAndSubmitDeep());
    TypePhotometry();
    // An earlier 8-bit scan's straightened bitmap is a working file too.
    densoscan::SaveBitmap24("in_rot.bmp", Plate());
    for (const char* working : {"in.bmp", "in_rot.tif", "in_rot.bmp"}) {
        SCOPED_TRACE(working);
        const std::string before = ReadAll(working);
        dialogs->messages.clear();
        dialogs->save_answers.push_back((fs::current_path() / working).string());
        form->p5b2->click();
        ASSERT_EQ(dialogs->messages.size(), 1u);
        EXPECT_NE(dialogs->messages[0].text.find("which would be lost"), std::string::npos)
            << dialogs->messages[0].text;
        EXPECT_EQ(ReadAll(working), before);
    }
}

TEST_F(DeepScanTest, TheStraightenedBitmapsRecordNamesTheOpenedScan) {
    ASSERT_NO_FATAL_FAILURE(OpenAndSubmit());
    EXPECT_EQ(form->StraightenedFile(), "in_rot.bmp");
    EXPECT_FALSE(fs::exists("in_rot.tif"));
    const std::optional<densoscan::StraightenRecord> record =
        densoscan::DigestFromSidecar("in_rot.bmp");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->origin.scan, fs::path(Path("plate.bmp")).lexically_normal().string());
    EXPECT_EQ(record->origin.scan_sha256, densoscan::Sha256Hex(ReadAll(Path("plate.bmp"))));
    EXPECT_DOUBLE_EQ(record->origin.angle, -1.57);
    EXPECT_TRUE(record->origin.mirror);
}

TEST_F(DeepScanTest, AScanChangedAfterOpeningLeavesTheRecordNamingTheWorkingCopy) {
    ASSERT_NO_FATAL_FAILURE(OpenPlate());
    // The opened file is replaced before Submit: the record names the copy that was straightened.
    densoscan::SaveBitmap24(Path("plate.bmp"), cv::Mat(10, 10, CV_8UC3, cv::Scalar(1, 2, 3)));
    form->p2b1->click();
    ASSERT_EQ(form->state.stage, densoscan::kMeasuring) << Messages();
    const std::optional<densoscan::StraightenRecord> record =
        densoscan::DigestFromSidecar("in_rot.bmp");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->origin.scan, "in.bmp");
    EXPECT_EQ(record->origin.scan_sha256, densoscan::Sha256Hex(ReadAll("in.bmp")));
}

}  // namespace
