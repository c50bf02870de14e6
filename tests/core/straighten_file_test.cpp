#include "core/view/straighten_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <opencv2/core.hpp>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/view/rotate.h"
#include "test_pictures.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void PutU32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// An uncompressed bitmap of the picture with top-down rows (negative height), 24 or 32 bits.
std::string TopDownBitmap(const cv::Mat& bgr, int bits) {
    const std::size_t bytes_per_pixel = static_cast<std::size_t>(bits / 8);
    const std::size_t stride = (static_cast<std::size_t>(bgr.cols) * bytes_per_pixel + 3) / 4 * 4;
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
            for (std::size_t c = 0; c < bytes_per_pixel; ++c)
                s[54 + static_cast<std::size_t>(y) * stride +
                  static_cast<std::size_t>(x) * bytes_per_pixel + c] =
                    c < 3 ? static_cast<char>(bgr.at<cv::Vec3b>(y, x)[static_cast<int>(c)])
                          : '\x7f';
    return s;
}

class StraightenFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_straighten_" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path Path(const std::string& name) const { return dir_ / name; }

    // What the program has always written: the whole picture straightened pixel by pixel, then
    // the bitmap writer.
    std::string Expected(const cv::Mat& picture, bool flip, double angle) {
        const fs::path path = Path("expected.bmp");
        SaveBitmap24(path.string(), detail::StraightenScanPerPixel(picture, flip, angle));
        return ReadAll(path);
    }

    fs::path dir_;
};

enum class Rows { BottomUp, TopDown };

struct FileCase {
    int width, height;
    double angle;
    bool flip;
    Rows rows;
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height << " at " << c.angle << " rad"
        << (c.flip ? ", mirrored" : "") << (c.rows == Rows::TopDown ? ", top-down" : ", bottom-up");
}

class StraightenFileCases : public StraightenFileTest,
                            public ::testing::WithParamInterface<FileCase> {};

TEST_P(StraightenFileCases, WritesTheBytesOfTheWholePictureRotation) {
    const FileCase& c = GetParam();
    const cv::Mat picture = test_support::RandomPicture(c.width, c.height, 7u + c.width);
    const fs::path in = Path("in.bmp");
    if (c.rows == Rows::TopDown)
        WriteAll(in, TopDownBitmap(picture, 24));
    else
        SaveBitmap24(in.string(), picture);
    const fs::path out = Path("out.bmp");
    const StraightenedSize size = StraightenFile(in.string(), out.string(), c.flip, c.angle);
    const std::string expected = Expected(picture, c.flip, c.angle);
    const cv::Mat straightened = detail::StraightenScanPerPixel(picture, c.flip, c.angle);
    EXPECT_EQ(size.width, straightened.cols);
    EXPECT_EQ(size.height, straightened.rows);
    const std::string got = ReadAll(out);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    // The picture in memory takes the same path to the file.
    const fs::path from_memory = Path("from_memory.bmp");
    StraightenToFile(picture, from_memory.string(), c.flip, c.angle);
    EXPECT_TRUE(ReadAll(from_memory) == expected);
}

std::vector<FileCase> FileCases() {
    std::vector<FileCase> cases;
    const struct {
        int w, h;
    } sizes[] = {{1, 1}, {2, 3}, {37, 23}, {101, 57}, {130, 64}, {333, 171}};
    const double angles[] = {-1.57, 0.0, 0.3, -0.05, 2.5, 3.14159265};
    for (const auto& size : sizes)
        for (double angle : angles)
            for (bool flip : {false, true})
                for (Rows rows : {Rows::BottomUp, Rows::TopDown})
                    cases.push_back({size.w, size.h, angle, flip, rows});
    // Wider than OpenCV's warp accepts; a small angle keeps the canvas small.
    for (bool flip : {false, true}) {
        cases.push_back({40001, 3, 0.001, flip, Rows::BottomUp});
        cases.push_back({40001, 5, -1.57, flip, Rows::TopDown});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, StraightenFileCases, ::testing::ValuesIn(FileCases()));

// A bitmap the straightening does not sample in place (32-bit here) is read by the loader and
// then takes the same sampler.
TEST_F(StraightenFileTest, OtherBitmapVariantsGoThroughTheLoader) {
    const cv::Mat picture = test_support::RandomPicture(53, 29, 3);
    const fs::path in = Path("in32.bmp");
    WriteAll(in, TopDownBitmap(picture, 32));
    const fs::path out = Path("out.bmp");
    StraightenFile(in.string(), out.string(), true, 0.4);
    EXPECT_TRUE(ReadAll(out) == Expected(picture, true, 0.4));
}

// Grey pictures in memory are written as their colour version, and pictures with alpha
// without it.
TEST_F(StraightenFileTest, GreyAndAlphaPicturesInMemoryAreWrittenAsTheirColourVersion) {
    cv::Mat grey(17, 31, CV_8UC1);
    cv::randu(grey, 0, 256);
    cv::Mat blue = grey.clone(), green(17, 31, CV_8UC1), red(17, 31, CV_8UC1),
            alpha(17, 31, CV_8UC1);
    cv::randu(green, 0, 256);
    cv::randu(red, 0, 256);
    cv::randu(alpha, 0, 256);
    cv::Mat grey_as_bgr, bgra, bgr;
    cv::merge(std::vector<cv::Mat>{grey, grey, grey}, grey_as_bgr);
    cv::merge(std::vector<cv::Mat>{blue, green, red, alpha}, bgra);
    cv::merge(std::vector<cv::Mat>{blue, green, red}, bgr);
    const struct { cv::Mat in, expected; } cases[] = {{grey, grey_as_bgr}, {bgra, bgr}};
    for (const auto& c : cases) {
        const fs::path out = Path("out.bmp");
        StraightenToFile(c.in, out.string(), false, -0.2);
        EXPECT_TRUE(ReadAll(out) == Expected(c.expected, false, -0.2)) << c.in.channels();
    }
}

TEST_F(StraightenFileTest, FailuresLeaveTheOutputAsItWas) {
    const fs::path out = Path("out.bmp");
    WriteAll(out, "old content");
    const fs::path in = Path("in.bmp");
    SaveBitmap24(in.string(), test_support::RandomPicture(9, 7, 1));

    // A missing scan: the loader's message.
    std::string loader_message;
    try {
        LoadBitmap(Path("missing.bmp").string());
    } catch (const FileError& e) {
        loader_message = e.what();
    }
    ASSERT_FALSE(loader_message.empty());
    try {
        StraightenFile(Path("missing.bmp").string(), out.string(), false, 0.1);
        ADD_FAILURE() << "a missing scan was straightened";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), loader_message);
    }

    // A damaged bitmap (cut short): the loader's message too.
    std::string cut = ReadAll(in);
    cut.resize(cut.size() - 10);
    WriteAll(Path("cut.bmp"), cut);
    EXPECT_THROW(StraightenFile(Path("cut.bmp").string(), out.string(), false, 0.1), FileError);

    EXPECT_THROW(
        StraightenFile(in.string(), out.string(), false, std::numeric_limits<double>::infinity()),
        ComputationError);
    EXPECT_THROW(StraightenToFile(cv::Mat(), out.string(), false, 0.1), FileError);
    EXPECT_EQ(ReadAll(out), "old content");

    // An output folder that does not exist.
    EXPECT_THROW(StraightenFile(in.string(), Path("no/such/dir.bmp").string(), false, 0.1),
                 FileError);
    EXPECT_FALSE(fs::exists(Path("no")));
}

// The output may not be the scan itself, under any of its names: the scan stays as it is.
TEST_F(StraightenFileTest, OutputThatIsTheScanItselfIsRefused) {
    const cv::Mat picture = test_support::RandomPicture(64, 48, 11);
    const fs::path in = Path("in.bmp");
    SaveBitmap24(in.string(), picture);
    const std::string scan = ReadAll(in);
    fs::create_symlink(in, Path("link.bmp"));
    for (const fs::path& out : {in, Path("link.bmp"), dir_ / "." / "in.bmp"}) {
        try {
            StraightenFile(in.string(), out.string(), false, 0.7);
            ADD_FAILURE() << out;
        } catch (const FileError& e) {
            EXPECT_EQ(e.Kind(), FileErrorKind::SameFile) << e.what();
        }
        EXPECT_TRUE(ReadAll(in) == scan);
    }
}

// Bitmaps with damaged headers are refused by the straightening exactly as by the loader (the
// straightening samples an uncompressed bitmap in place, after the loader's header checks).
TEST_F(StraightenFileTest, DamagedHeadersAreRefusedAsTheLoaderRefusesThem) {
    const cv::Mat picture = test_support::RandomPicture(13, 9, 4);
    const fs::path good = Path("good.bmp");
    SaveBitmap24(good.string(), picture);
    const std::string bytes = ReadAll(good);
    const struct {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        int width;  // bytes written at `at`
    } damages[] = {{"0 colour planes", 26, 0, 2},
                   {"2 colour planes", 26, 2, 2},
                   {"header size 66", 14, 66, 4},
                   {"header size 100", 14, 100, 4},
                   {"pixel data inside the headers", 10, 40, 4},
                   {"colour masks with 24 bits", 30, 3, 4}};
    const fs::path out = Path("out.bmp");
    WriteAll(out, "old content");
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        std::string damaged = bytes;
        for (int i = 0; i < d.width; ++i)
            damaged[d.at + static_cast<std::size_t>(i)] = static_cast<char>(d.value >> (8 * i));
        const fs::path in = Path("damaged.bmp");
        WriteAll(in, damaged);
        std::string loader_says;
        try {
            LoadBitmap(in.string());
        } catch (const FileError& e) {
            loader_says = e.what();
            EXPECT_EQ(e.Kind(), FileErrorKind::Damaged);
        }
        ASSERT_FALSE(loader_says.empty());
        try {
            StraightenFile(in.string(), out.string(), false, 0.2);
            ADD_FAILURE() << "straightened";
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()), loader_says);
        }
        EXPECT_EQ(ReadAll(out), "old content");
    }
}

// A scan that another program shortens, rewrites or replaces while it is being straightened:
// the command fails with a message and the output stays as it was, or (when the scan was read
// before) succeeds with the whole result, byte for byte. It never ends the process. Which of
// the two happens depends on timing. A file shortened inside its last page sends no signal (the
// kernel shows zeros there), and a file rewritten in place neither: only the file's size, time
// of change and identity tell. On a loaded machine the change can also come before the scan is
// opened: then the file is simply short (a damaged picture) or holds the rewritten picture,
// whose straightened form is as right as the original's.
TEST_F(StraightenFileTest, ScanChangedMeanwhileNeverCrashesNorWritesAWrongResult) {
    const cv::Mat picture = test_support::RandomPicture(1500, 1200, 21);
    const fs::path in = Path("in.bmp"), out = Path("out.bmp");
    const std::string expected = Expected(picture, true, 0.3);
    SaveBitmap24(in.string(), picture);
    const std::string scan = ReadAll(in);
    std::string rewritten_scan = scan;
    rewritten_scan.replace(scan.size() - 200, 150, std::string(150, '\x5a'));
    WriteAll(in, rewritten_scan);
    const std::string expected_rewritten = Expected(LoadBitmap(in.string()), true, 0.3);
    enum class Change { ShortenFar, ShortenInLastPage, Rewrite, Replace };
    int refused = 0, straightened = 0;
    for (const Change change :
         {Change::ShortenFar, Change::ShortenInLastPage, Change::Rewrite, Change::Replace}) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(std::to_string(static_cast<int>(change)) + "/" + std::to_string(round));
            WriteAll(in, scan);
            // The time of change has the kernel's coarse tick (a few milliseconds): a rewrite
            // within the same tick as this write would look unchanged, so date the scan back as
            // a scan on disk would be.
            fs::last_write_time(in, fs::last_write_time(in) - std::chrono::hours(1));
            WriteAll(out, "old content");
            std::thread changer([&] {
                // From at once to after the straightening is done.
                std::this_thread::sleep_for(std::chrono::microseconds(125 << (2 * round)));
                switch (change) {
                    case Change::ShortenFar:
                        fs::resize_file(in, 54 + 4096);
                        break;
                    case Change::ShortenInLastPage:
                        fs::resize_file(in, scan.size() - 100);
                        break;
                    case Change::Rewrite: {
                        std::fstream f(in, std::ios::binary | std::ios::in | std::ios::out);
                        f.seekp(static_cast<std::streamoff>(scan.size() - 200));
                        f.write(std::string(150, '\x5a').data(), 150);
                        break;
                    }
                    case Change::Replace:
                        WriteAll(Path("other.bmp"), scan);
                        fs::rename(Path("other.bmp"), in);
                        break;
                }
            });
            try {
                StraightenFile(in.string(), out.string(), true, 0.3);
                const std::string written = ReadAll(out);
                EXPECT_TRUE(written == expected ||
                            (change == Change::Rewrite && written == expected_rewritten));
                ++straightened;
            } catch (const FileError& e) {
                const bool shortened_before_opening =
                    (change == Change::ShortenFar || change == Change::ShortenInLastPage) &&
                    e.Kind() == FileErrorKind::Damaged;
                EXPECT_TRUE(e.Kind() == FileErrorKind::Changed || shortened_before_opening)
                    << e.what();
                EXPECT_EQ(ReadAll(out), "old content");
                ++refused;
            }
            changer.join();
        }
    }
    GTEST_LOG_(INFO) << refused << " refused, " << straightened << " straightened";
}

// The writer's last check can refuse the result: the output is then left as it was.
TEST_F(StraightenFileTest, RefusalBeforeCommitLeavesTheOutput) {
    const cv::Mat picture = test_support::RandomPicture(40, 30, 5);
    ScanPixels pixels{picture.ptr<std::uint8_t>(0), static_cast<std::ptrdiff_t>(picture.step[0]),
                      picture.cols, picture.rows};
    const StraightenRenderer renderer(pixels, false, 0.2);
    const fs::path out = Path("out.bmp");
    WriteAll(out, "old content");
    EXPECT_THROW(WriteStraightenedBitmap(renderer, out.string(),
                                         [] { throw FileError("the scan changed"); }),
                 FileError);
    EXPECT_EQ(ReadAll(out), "old content");
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()),
              1);
}

}  // namespace
}  // namespace densoscan
