// The rows of the straightened picture sampled straight from the raw scan must be the rows of
// the file straighten writes, byte for byte, whatever the angle, the mirror, the scan's row order
// and size, and whichever threads ask in whichever order.
#include "core/view/straightened_rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/view/straighten_file.h"
#include "test_pictures.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;

void WriteAll(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void PutU32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The picture as an uncompressed bitmap with top-down rows (negative height), 24 or 32 bits.
void SaveTopDown(const fs::path& path, const cv::Mat& bgr, int bits) {
    const std::size_t pixel = static_cast<std::size_t>(bits / 8);
    const std::size_t stride = (static_cast<std::size_t>(bgr.cols) * pixel + 3) / 4 * 4;
    std::string s(54 + stride * static_cast<std::size_t>(bgr.rows), '\0');
    s[0] = 'B';
    s[1] = 'M';
    PutU32(s, 2, static_cast<std::uint32_t>(s.size()));
    PutU32(s, 10, 54);
    PutU32(s, 14, 40);
    PutU32(s, 18, static_cast<std::uint32_t>(bgr.cols));
    PutU32(s, 22, static_cast<std::uint32_t>(-bgr.rows));
    s[26] = 1;
    s[28] = static_cast<char>(bits);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x)
            for (std::size_t c = 0; c < pixel; ++c)
                s[54 + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * pixel +
                  c] = c < 3 ? static_cast<char>(bgr.at<cv::Vec3b>(y, x)[static_cast<int>(c)])
                             : '\x7f';
    WriteAll(path, s);
}

enum class Rows { BottomUp, TopDown, Decoded32 };

struct RowCase {
    int width, height;
    double angle;
    bool flip;
    Rows rows;
};

void PrintTo(const RowCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height << " at " << c.angle << " rad"
        << (c.flip ? ", mirrored" : "")
        << (c.rows == Rows::TopDown    ? ", top-down"
            : c.rows == Rows::BottomUp ? ", bottom-up"
                                       : ", 32-bit (decoded)");
}

class StraightenedRows : public ::testing::TestWithParam<RowCase> {
protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() /
            ("densoscan_rows_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(StraightenedRows, AreTheRowsOfTheStraightenedFile) {
    const RowCase& c = GetParam();
    const cv::Mat picture = test_support::RandomPicture(c.width, c.height, 31u + c.height);
    const fs::path scan = dir_ / "scan.bmp";
    if (c.rows == Rows::BottomUp)
        SaveBitmap24(scan.string(), picture);
    else  // a 32-bit bitmap is not sampled in place but decoded first, as straighten does
        SaveTopDown(scan, picture, c.rows == Rows::TopDown ? 24 : 32);
    const fs::path written = dir_ / "straightened.bmp";
    StraightenFile(scan.string(), written.string(), c.flip, c.angle);
    const std::unique_ptr<RowSource> file = OpenRowSource(written.string());
    const std::unique_ptr<StraightenedRowSource> raw =
        OpenStraightenedRowSource(scan.string(), c.angle, c.flip);
    ASSERT_EQ(raw->Width(), file->Width());
    ASSERT_EQ(raw->Height(), file->Height());
    EXPECT_EQ(raw->Origin().scan, scan.string());
    EXPECT_EQ(raw->Origin().angle, c.angle);
    EXPECT_EQ(raw->Origin().mirror, c.flip);

    const int h = file->Height();
    const std::size_t row_bytes = static_cast<std::size_t>(file->Width()) * 3;
    std::vector<std::uint8_t> expected(row_bytes * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) file->ReadRow(y, expected.data() + y * row_bytes);

    // Rows asked for by three threads at once, each in an order of its own (downwards, upwards,
    // shuffled), so that bands are rendered, shared and evicted in every sequence.
    std::vector<std::vector<std::uint8_t>> got(3, std::vector<std::uint8_t>(expected.size()));
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&, t] {
            std::vector<int> order(static_cast<std::size_t>(h));
            std::iota(order.begin(), order.end(), 0);
            if (t == 1) std::reverse(order.begin(), order.end());
            if (t == 2) std::shuffle(order.begin(), order.end(), std::mt19937(5));
            for (const int y : order) raw->ReadRow(y, got[t].data() + y * row_bytes);
        });
    for (std::thread& r : readers) r.join();
    for (int t = 0; t < 3; ++t)
        for (int y = 0; y < h; ++y)
            ASSERT_TRUE(std::equal(expected.begin() + y * row_bytes,
                                   expected.begin() + (y + 1) * row_bytes,
                                   got[t].begin() + y * row_bytes))
                << "row " << y << " of " << h << ", reader " << t;

    // Told first which rows will be read (a batch's sections), a fresh source may copy the
    // scan's pixels under them and render only those rows of their bands; the rows told of, read
    // first as a batch reads them, and then all the rows stay the same.
    for (const auto& [first, last] :
         {std::pair{h / 3, h / 3 + std::max(1, h / 6)}, std::pair{0, h}, std::pair{h - 1, h}}) {
        const std::unique_ptr<StraightenedRowSource> told =
            OpenStraightenedRowSource(scan.string(), c.angle, c.flip);
        told->WillRead(first, last);
        std::vector<int> order(static_cast<std::size_t>(last - first));
        std::iota(order.begin(), order.end(), first);
        for (int y = 0; y < h; ++y) order.push_back(y);
        std::vector<std::uint8_t> row(row_bytes);
        for (const int y : order) {
            told->ReadRow(y, row.data());
            ASSERT_TRUE(std::equal(row.begin(), row.end(), expected.begin() + y * row_bytes))
                << "row " << y << " of " << h << " after WillRead(" << first << ", " << last << ")";
        }
    }
}

// A scan shortened after it was opened is refused when the rows to be read are copied from it.
TEST(StraightenedRowsTest, ScanShortenedBeforeItsRowsAreCopiedIsRefused) {
    const fs::path scan = fs::temp_directory_path() /
                          ("densoscan_rows_shortened_" + std::to_string(::getpid()) + ".bmp");
    SaveBitmap24(scan.string(), test_support::RandomPicture(300, 200, 4));
    const auto rows = OpenStraightenedRowSource(scan.string(), -1.57, true);
    fs::resize_file(scan, fs::file_size(scan) / 2);
    try {
        rows->WillRead(0, 64);
        ADD_FAILURE() << "the rows of a shortened scan were copied";
    } catch (const FileError& e) {
        EXPECT_EQ(e.Kind(), FileErrorKind::Changed);
        EXPECT_NE(std::string(e.what()).find("shortened"), std::string::npos) << e.what();
    }
    fs::remove(scan);
}

// A region of a raw scan is read row by row through a ring or in runs of whole rows; both give
// the scan's own pixels, for either row order, narrow and wide regions, and the edges.
TEST(StraightenedRowsTest, RegionReadRowByRowAndInRunsIsTheScansPixels) {
    const cv::Mat picture = test_support::RandomPicture(301, 203, 11);
    const fs::path dir = fs::temp_directory_path();
    const std::string tag = std::to_string(::getpid());
    const fs::path bottom_up = dir / ("densoscan_region_bu_" + tag + ".bmp");
    const fs::path top_down = dir / ("densoscan_region_td_" + tag + ".bmp");
    SaveBitmap24(bottom_up.string(), picture);
    SaveTopDown(top_down, picture, 24);
    const ScanRegion regions[] = {
        {5, 150, 10, 40}, {0, 202, 0, 300}, {202, 202, 300, 300}, {0, 0, 0, 0}, {17, 18, 290, 300}};
    bool ring = true;
    for (const fs::path& path : {bottom_up, top_down}) {
        const ScanForStraightening scan(path.string(), false);
        for (const ScanRegion& r : regions)
            for (const RegionReading how :
                 {RegionReading::Auto, RegionReading::ByRows, RegionReading::ByRuns}) {
                const int rows = r.last_row - r.first_row + 1;
                const std::size_t bytes =
                    static_cast<std::size_t>(r.last_column - r.first_column + 1) * 3;
                const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(bytes) + 5;
                std::vector<std::uint8_t> got(static_cast<std::size_t>(rows * step), 0xAB);
                try {
                    ASSERT_TRUE(scan.CopyRegion(r, got.data(), step, how));
                } catch (const FileError& e) {
                    // Only the ring may be missing; a ring that reads wrongly fails.
                    ASSERT_EQ(how, RegionReading::ByRows) << e.what();
                    ASSERT_NE(std::string(e.what()).find("no io_uring ring"), std::string::npos)
                        << e.what();
                    ring = false;
                    continue;
                }
                for (int y = 0; y < rows; ++y) {
                    const std::uint8_t* want =
                        picture.ptr<std::uint8_t>(r.first_row + y) + 3 * r.first_column;
                    ASSERT_TRUE(std::equal(want, want + bytes, got.begin() + y * step))
                        << path << " rows " << r.first_row << ".." << r.last_row << " columns "
                        << r.first_column << ".." << r.last_column << " way "
                        << static_cast<int>(how) << " row " << y;
                    ASSERT_EQ(got[static_cast<std::size_t>(y * step) + bytes], 0xAB)
                        << "wrote past the row";
                }
            }
        fs::remove(path);
    }
    if (!ring) GTEST_SKIP() << "this system gives no io_uring ring; the runs were checked";
}

std::vector<RowCase> RowCases() {
    std::vector<RowCase> cases;
    const struct { int w, h; } sizes[] = {{1, 1}, {2, 3}, {37, 23}, {130, 64}, {333, 171}};
    const double angles[] = {-1.57, 1.5707963, 0.0, 0.3, -0.05, 2.5, 3.14159265};
    for (const auto& size : sizes)
        for (double angle : angles)
            for (bool flip : {false, true})
                for (Rows rows : {Rows::BottomUp, Rows::TopDown})
                    cases.push_back({size.w, size.h, angle, flip, rows});
    for (bool flip : {false, true}) {
        cases.push_back({61, 47, -1.57, flip, Rows::Decoded32});
        // Many bands at a quarter turn; a long thin scan at a small angle.
        cases.push_back({900, 700, -1.57, flip, Rows::BottomUp});
        cases.push_back({4001, 9, 0.001, flip, Rows::TopDown});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, StraightenedRows, ::testing::ValuesIn(RowCases()));

TEST(StraightenedRowsTest, RefusesWhatStraightenRefuses) {
    const fs::path missing = fs::temp_directory_path() / "densoscan_rows_no_such_scan.bmp";
    std::string loader_message;
    try {
        LoadBitmap(missing.string());
    } catch (const FileError& e) {
        loader_message = e.what();
    }
    try {
        OpenStraightenedRowSource(missing.string(), 0.1, false);
        ADD_FAILURE() << "a missing scan was opened";
    } catch (const FileError& e) {
        EXPECT_EQ(e.what(), loader_message);
    }

    const fs::path scan = fs::temp_directory_path() /
                          ("densoscan_rows_refusals_" + std::to_string(::getpid()) + ".bmp");
    SaveBitmap24(scan.string(), test_support::RandomPicture(20, 10, 2));
    EXPECT_THROW(OpenStraightenedRowSource(scan.string(), 1e300, false), ComputationError);
    const auto rows = OpenStraightenedRowSource(scan.string(), 0.2, true);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(rows->Width()) * 3);
    EXPECT_THROW(rows->ReadRow(-1, row.data()), ComputationError);
    EXPECT_THROW(rows->ReadRow(rows->Height(), row.data()), ComputationError);
    fs::remove(scan);
}

}  // namespace
}  // namespace densoscan
