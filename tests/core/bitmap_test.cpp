/*
 * Pictures are encoded by hand or by OpenCV, written into a folder of the running test, and read
 * back through LoadBitmap, which returns a whole 8-bit BGR picture, and through OpenRowSource,
 * which serves one row at a time. The hand encoders share no code with the loader, so a layout
 * mistake in one cannot be cancelled by the same mistake in the other. Where both ways of opening
 * must refuse a file, ExpectFileError usually runs them in turn and looks for the path and a
 * reason in the FileError. The fixture makes the folder before a test and deletes it afterwards,
 * so tests can reuse plain file names.
 */
#include "core/platform/bitmap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/platform/errors.h"
#include "test_pictures.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;

using test_support::RandomPicture;

// Size and type are compared first because cv::norm raises an error on pictures that differ in
// either. NORM_INF is the largest absolute difference over all channels, so 0 means that no
// channel of any pixel differs.
bool SamePixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Writes the low byte first, as bitmap headers need: 0x1234 becomes 34 12. Bits above the lowest
// 16 are dropped. The vector must already reach at + 1, since operator[] does not check or grow
// it.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Same byte order as Put16, over four bytes. A negative number cast to unsigned goes in as two's
// complement, which is how EncodeBmp stores a negative height.
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The variants of Windows bitmap that other programs write and that are read row by row.
struct BmpVariant {
    const char* name;
    int bits;  // 24 or 32
    bool top_down;
    bool bitfields;  // 32-bit with explicit standard masks
    // Decides where the pixels start when bitfields is set: the masks follow a 40-byte header as
    // extra bytes, but are part of a 124-byte one.
    int info_size;   // 40 or 124
};

// Encodes a BGR picture by hand, independently of the code under test.
std::vector<std::uint8_t> EncodeBmp(const cv::Mat& bgr, const BmpVariant& v) {
    const int bytes_pp = v.bits / 8;
    // Rows are padded to a multiple of four bytes: 7 pixels at 24 bits take 21 bytes, and (21 + 3)
    // / 4 * 4 gives 24. At 32 bits the 28 bytes are already a multiple and stay as they are.
    const std::size_t stride = (static_cast<std::size_t>(bgr.cols) * bytes_pp + 3) / 4 * 4;
    const std::size_t masks = (v.bitfields && v.info_size == 40) ? 12 : 0;
    // The file header takes 14 bytes, so pixels start at 54 for a plain 40-byte header, at 66 when
    // 12 bytes of masks follow it, and at 138 for the 124-byte header.
    const std::size_t offset = 14 + static_cast<std::size_t>(v.info_size) + masks;
    // The zero fill matters: row padding and the header fields not set below keep the value 0.
    std::vector<std::uint8_t> out(offset + stride * static_cast<std::size_t>(bgr.rows), 0);
    out[0] = 'B';
    out[1] = 'M';
    Put32(out, 2, static_cast<std::uint32_t>(out.size()));
    Put32(out, 10, static_cast<std::uint32_t>(offset));
    Put32(out, 14, static_cast<std::uint32_t>(v.info_size));
    Put32(out, 18, static_cast<std::uint32_t>(bgr.cols));
    // A negative height marks a top-down file. For 5 rows the field holds 0xFFFFFFFB, which is -5
    // when read as signed.
    Put32(out, 22, static_cast<std::uint32_t>(v.top_down ? -bgr.rows : bgr.rows));
    Put16(out, 26, 1);
    Put16(out, 28, static_cast<std::uint32_t>(v.bits));
    // 3 says that explicit colour masks are present, 0 that the pixels are plain uncompressed
    // values.
    Put32(out, 30, v.bitfields ? 3 : 0);
    if (v.bitfields) {
        // Byte 54 is right for both header sizes: it is just past a 40-byte header, and it is also
        // where the longer header keeps its own mask fields. The order is red, green, blue.
        Put32(out, 54, 0x00FF0000u);
        Put32(out, 58, 0x0000FF00u);
        Put32(out, 62, 0x000000FFu);
    }
    for (int y = 0; y < bgr.rows; ++y) {
        // In a bottom-up file of 5 rows, picture row 0 lands in file row 4 and row 4 in file row
        // 0.
        const int file_row = v.top_down ? y : bgr.rows - 1 - y;
        std::uint8_t* dst = out.data() + offset + stride * static_cast<std::size_t>(file_row);
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            dst[x * bytes_pp + 0] = p[0];
            dst[x * bytes_pp + 1] = p[1];
            dst[x * bytes_pp + 2] = p[2];
            if (bytes_pp == 4) dst[x * bytes_pp + 3] = 0x5A;  // alpha or padding: ignored
        }
    }
    return out;
}

// An 8-bit paletted bitmap whose palette maps index i to (blue i, green 255 - i, red i / 2).
std::vector<std::uint8_t> EncodePaletted(const cv::Mat& indices) {
    const std::size_t stride = (static_cast<std::size_t>(indices.cols) + 3) / 4 * 4;
    // The palette of 256 four-byte entries sits between the headers and the pixels, so they start
    // at byte 1078.
    const std::size_t offset = 14 + 40 + 256 * 4;
    std::vector<std::uint8_t> out(offset + stride * static_cast<std::size_t>(indices.rows), 0);
    out[0] = 'B';
    out[1] = 'M';
    Put32(out, 2, static_cast<std::uint32_t>(out.size()));
    Put32(out, 10, static_cast<std::uint32_t>(offset));
    Put32(out, 14, 40);
    Put32(out, 18, static_cast<std::uint32_t>(indices.cols));
    Put32(out, 22, static_cast<std::uint32_t>(indices.rows));
    Put16(out, 26, 1);
    Put16(out, 28, 8);
    Put32(out, 46, 256);
    // Entries are stored blue, green, red, with a fourth byte left at 0. Three different formulas
    // make a mix-up of channels visible: index 108 gives blue 108, green 147, red 54.
    for (int i = 0; i < 256; ++i) {
        out[54 + 4 * i + 0] = static_cast<std::uint8_t>(i);
        out[54 + 4 * i + 1] = static_cast<std::uint8_t>(255 - i);
        out[54 + 4 * i + 2] = static_cast<std::uint8_t>(i / 2);
    }
    // Only the bottom-up order is written, so the last picture row comes first after the palette.
    for (int y = 0; y < indices.rows; ++y)
        for (int x = 0; x < indices.cols; ++x)
            out[offset + stride * static_cast<std::size_t>(indices.rows - 1 - y) + x] =
                indices.at<std::uint8_t>(y, x);
    return out;
}

class BitmapFiles : public ::testing::Test {
protected:
    // The test's name is part of the folder name, which keeps the tests of this fixture apart.
    // Removing the folder first clears anything that an interrupted run left under the same name.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_bitmap_" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

    // An existing file of that name is replaced, so loops can write one name again and again. The
    // stream is closed when the function returns, hence the bytes are on file before the caller
    // opens the path.
    std::string WriteBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const std::string path = PathOf(name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // The stream-buffer iterators take the bytes raw, without skipping white space as formatted
    // input would. A file that cannot be opened gives an empty vector.
    static std::vector<std::uint8_t> ReadBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
};

TEST_F(BitmapFiles, SavedBitmapRoundTripsForEveryRowPadding) {
    // Widths 1..5 cover every amount of row padding.
    for (int width = 1; width <= 5; ++width) {
        SCOPED_TRACE("width " + std::to_string(width));
        const cv::Mat picture = RandomPicture(width, 3, static_cast<unsigned>(width));
        const std::string path = PathOf("round.bmp");
        SaveBitmap24(path, picture);

        // For widths 1 to 5 the rows of 3, 6, 9, 12 and 15 bytes become 4, 8, 12, 12 and 16, which
        // is padding of 1, 2, 3, 0 and 1. Width 1 therefore makes a file of 54 + 4 * 3 = 66 bytes.
        const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
        const std::vector<std::uint8_t> bytes = ReadBytes(path);
        ASSERT_EQ(bytes.size(), 54 + stride * 3);
        EXPECT_EQ(bytes[28], 24);
        // Bottom-up: the file's first row is the picture's last.
        const cv::Vec3b bottom_left = picture.at<cv::Vec3b>(2, 0);
        // Bytes 54 and 56 are the blue and red of the first stored pixel. Checking them directly
        // catches a swapped channel order that a matching swap in the loader would hide from the
        // round trip.
        EXPECT_EQ(bytes[54], bottom_left[0]);
        EXPECT_EQ(bytes[56], bottom_left[2]);

        EXPECT_TRUE(SamePixels(LoadBitmap(path), picture));
        // An independent decoder reads the same pixels.
        EXPECT_TRUE(SamePixels(cv::imread(path, cv::IMREAD_COLOR), picture));
    }
}

TEST_F(BitmapFiles, PictureWiderThan32767PixelsRoundTrips) {
    // 33001 lies above the largest signed 16-bit number, 32767, so a width or column held in that
    // type anywhere on the way would break the round trip.
    const cv::Mat picture = RandomPicture(33001, 2, 7);
    const std::string path = PathOf("wide.bmp");
    SaveBitmap24(path, picture);
    EXPECT_TRUE(SamePixels(LoadBitmap(path), picture));
    auto rows = OpenRowSource(path);
    ASSERT_EQ(rows->Width(), 33001);
    // The caller supplies the buffer: three bytes per pixel, without the padding that the file has
    // after a row.
    std::vector<std::uint8_t> row(33001 * 3);
    rows->ReadRow(1, row.data());
    EXPECT_EQ(0, std::memcmp(row.data(), picture.ptr(1), row.size()));
}

TEST_F(BitmapFiles, SavingIntoMissingFolderFailsAndLeavesNoFile) {
    const std::string path = PathOf("no_such_folder/out.bmp");
    try {
        SaveBitmap24(path, RandomPicture(4, 4, 1));
        // FAIL leaves the test by returning, not by throwing, so the handler below cannot swallow
        // it.
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(BitmapFiles, SavingAnEmptyPictureIsRefused) {
    EXPECT_THROW(SaveBitmap24(PathOf("empty.bmp"), cv::Mat()), FileError);
}

// The order counts: other tests pick entry 0 as the plain 24-bit file and entry 4 as the 32-bit
// file with masks behind a 40-byte header. New variants belong at the end.
const BmpVariant kDirectVariants[] = {
    {"24-bit bottom-up", 24, false, false, 40},
    {"24-bit top-down", 24, true, false, 40},
    {"32-bit bottom-up", 32, false, false, 40},
    {"32-bit top-down", 32, true, false, 40},
    {"32-bit bitfields", 32, false, true, 40},
    {"32-bit bitfields, version 5 header, top-down", 32, true, true, 124},
};

TEST_F(BitmapFiles, DirectlyReadVariantsLoadAndServeRowsAlike) {
    // Seven pixels give the 24-bit variants 3 bytes of padding per row, and an odd number of
    // unequal rows exposes a wrong vertical order.
    const cv::Mat picture = RandomPicture(7, 5, 3);
    for (const BmpVariant& v : kDirectVariants) {
        SCOPED_TRACE(v.name);
        const std::string path = WriteBytes("variant.bmp", EncodeBmp(picture, v));
        const cv::Mat loaded = LoadBitmap(path);
        // This has to stop the test on failure, because the loaded picture is the reference for
        // the row reads below.
        ASSERT_TRUE(SamePixels(loaded, picture));

        auto rows = OpenRowSource(path);
        ASSERT_EQ(rows->Width(), 7);
        ASSERT_EQ(rows->Height(), 5);
        std::vector<std::uint8_t> row(7 * 3);
        // Rows in an order unlike the file's, to catch a reader that only streams.
        for (int y : {3, 0, 4, 1, 2}) {
            rows->ReadRow(y, row.data());
            EXPECT_EQ(0, std::memcmp(row.data(), loaded.ptr(y), row.size())) << "row " << y;
        }
    }
}

TEST_F(BitmapFiles, PalettedBitmapLoadsThroughItsPalette) {
    cv::Mat indices(3, 5, CV_8UC1);
    // The indices run from 0 to 108 without a repeat, so a pixel taken from a wrong place shows up
    // as a wrong colour.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            indices.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(40 * y + 7 * x);
    const std::string path = WriteBytes("paletted.bmp", EncodePaletted(indices));
    const cv::Mat loaded = LoadBitmap(path);
    ASSERT_EQ(loaded.type(), CV_8UC3);
    ASSERT_EQ(loaded.size(), indices.size());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const int i = indices.at<std::uint8_t>(y, x);
            EXPECT_EQ(loaded.at<cv::Vec3b>(y, x), cv::Vec3b(i, 255 - i, i / 2)) << x << "," << y;
        }
    // The row source serves the decoded picture for such files.
    auto rows = OpenRowSource(path);
    std::vector<std::uint8_t> row(5 * 3);
    rows->ReadRow(2, row.data());
    EXPECT_EQ(0, std::memcmp(row.data(), loaded.ptr(2), row.size()));
}

TEST_F(BitmapFiles, GreyAndSixteenBitPicturesBecomeEightBitBgr) {
    cv::Mat grey(2, 3, CV_8UC1);
    grey.at<std::uint8_t>(1, 2) = 200;
    const std::string grey_path = PathOf("grey.bmp");
    ASSERT_TRUE(cv::imwrite(grey_path, grey));
    const cv::Mat loaded_grey = LoadBitmap(grey_path);
    ASSERT_EQ(loaded_grey.type(), CV_8UC3);
    EXPECT_EQ(loaded_grey.at<cv::Vec3b>(1, 2), cv::Vec3b(200, 200, 200));

    cv::Mat deep(2, 2, CV_16UC1, cv::Scalar(0));
    deep.at<std::uint16_t>(0, 1) = 65535;
    // 65535 / 255 is 257, so 257 * 100 scales to exactly 100 with no rounding involved.
    deep.at<std::uint16_t>(1, 0) = 257 * 100;
    const std::string deep_path = PathOf("deep.png");
    ASSERT_TRUE(cv::imwrite(deep_path, deep));
    const cv::Mat loaded_deep = LoadBitmap(deep_path);
    ASSERT_EQ(loaded_deep.type(), CV_8UC3);
    EXPECT_EQ(loaded_deep.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(loaded_deep.at<cv::Vec3b>(1, 0), cv::Vec3b(100, 100, 100));
}

// Every way of opening a picture must refuse bad files with the file named in the message.
struct Opener {
    const char* name;
    // A plain function pointer is enough since the lambdas capture nothing. They discard the
    // result: only the exception matters here.
    void (*open)(const std::string&);
};
const Opener kOpeners[] = {
    {"LoadBitmap", [](const std::string& p) { LoadBitmap(p); }},
    {"OpenRowSource", [](const std::string& p) { OpenRowSource(p); }},
};

void ExpectFileError(const std::string& path, const std::string& reason) {
    for (const Opener& o : kOpeners) {
        SCOPED_TRACE(o.name);
        try {
            o.open(path);
            // ADD_FAILURE records the failure and goes on, so the second opener is still tried
            // when the first one wrongly accepts the file. An exception of another type is not
            // caught here and fails the test.
            ADD_FAILURE() << "no error for " << path;
        } catch (const FileError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_NE(message.find(reason), std::string::npos) << message;
        }
    }
}

TEST_F(BitmapFiles, MissingFileIsAFileError) {
    ExpectFileError(PathOf("absent.bmp"), "No such file or directory");
}

TEST_F(BitmapFiles, TextFileIsNotAPicture) {
    const std::string text = "This is not a picture.\n";
    ExpectFileError(WriteBytes("notes.bmp", {text.begin(), text.end()}), "not a picture");
}

TEST_F(BitmapFiles, EmptyFileIsRefused) {
    ExpectFileError(WriteBytes("empty.bmp", {}), "empty");
}

TEST_F(BitmapFiles, TruncatedBitmapsAreRefusedNotPadded) {
    const cv::Mat picture = RandomPicture(6, 4, 9);
    std::vector<std::vector<std::uint8_t>> files = {
        EncodeBmp(picture, kDirectVariants[0]), EncodeBmp(picture, kDirectVariants[4]),
        EncodePaletted(cv::Mat(4, 6, CV_8UC1, cv::Scalar(3)))};
    for (auto& bytes : files) {
        // Five bytes reach past the padding into real pixels. A 24-bit row of 6 pixels is 18 bytes
        // plus 2 of padding, so 3 colour bytes are lost; the paletted row is 6 plus 2, so 3
        // indices are lost; the 32-bit row has no padding at all.
        bytes.erase(bytes.end() - 5, bytes.end());  // the last row loses its final bytes
        ExpectFileError(WriteBytes("cut.bmp", bytes), "truncated");
    }
    // Cut inside the headers.
    std::vector<std::uint8_t> header_only = EncodeBmp(picture, kDirectVariants[0]);
    // Twenty bytes hold the file header and the first 6 of the info header: its size field is
    // complete, but the width breaks off halfway.
    header_only.resize(20);
    ExpectFileError(WriteBytes("header.bmp", header_only), "truncated");
}

TEST_F(BitmapFiles, ImpossibleHeaderIsDamaged) {
    std::vector<std::uint8_t> bytes = EncodeBmp(RandomPicture(3, 3, 2), kDirectVariants[0]);
    // All other fields and the pixel bytes stay as encoded, so the width is the only thing left to
    // object to.
    Put32(bytes, 18, 0);  // width 0
    ExpectFileError(WriteBytes("zero.bmp", bytes), "damaged");
}

TEST_F(BitmapFiles, RowOutsideThePictureIsRefused) {
    const std::string path = PathOf("small.bmp");
    SaveBitmap24(path, RandomPicture(3, 2, 4));
    auto rows = OpenRowSource(path);
    std::vector<std::uint8_t> row(9);
    // With two rows, 2 is the first index past the end and -1 the last one before the start. The
    // file itself is good, so the error is a ComputationError and not a FileError.
    EXPECT_THROW(rows->ReadRow(2, row.data()), ComputationError);
    EXPECT_THROW(rows->ReadRow(-1, row.data()), ComputationError);
}

TEST_F(BitmapFiles, OnlyRegularFilesAreOpened) {
    // A FIFO with no writer would block a plain open (and then every read) forever.
    const std::string fifo = PathOf("scan.bmp");
    // If the FIFO could not be made, the openers would report a missing file instead, so the test
    // stops here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ExpectFileError(fifo, "it is a FIFO, not a picture file");
    fs::create_directory(PathOf("folder.bmp"));
    ExpectFileError(PathOf("folder.bmp"), "it is a directory");
    // Reading this device gives end of file at once, so the expected text also tells a check of
    // the file's kind from a check for emptiness.
    ExpectFileError("/dev/null", "it is a character device");
    // A link to a regular file is that file.
    const std::string real = PathOf("real.bmp");
    SaveBitmap24(real, RandomPicture(3, 2, 1));
    fs::create_symlink(real, PathOf("link.bmp"));
    EXPECT_TRUE(SamePixels(LoadBitmap(PathOf("link.bmp")), LoadBitmap(real)));
}

TEST_F(BitmapFiles, RefusalIsOneLineWhateverTheFileName) {
    const std::string text = "not a picture";
    // ExpectFileError does not fit here, as it looks for the path unchanged and this path holds a
    // line break. The message must show that break as the four characters \x0A.
    const std::string path = WriteBytes("two\nlines.bmp", {text.begin(), text.end()});
    try {
        LoadBitmap(path);
        FAIL() << "no error";
    } catch (const FileError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_NE(message.find("two\\x0Alines.bmp"), std::string::npos) << message;
    }
}

// Headers that announce a picture over the limit; nothing behind them is ever decoded.
std::vector<std::uint8_t> PngHeader(std::uint32_t width, std::uint32_t height) {
    // The 8-byte PNG signature is followed by the length and type of the first chunk. Its 13 bytes
    // are width, height and five single-byte fields.
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                       0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    // PNG numbers go high byte first, the opposite of Put32: 32000 is written as 00 00 7D 00.
    for (const std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    // The first five bytes are bit depth 8, greyscale, and zeros for compression, filter and
    // interlace. The last four stand in the checksum's place and are not computed, so the size has
    // to be judged without relying on them.
    for (const int b : {8, 0, 0, 0, 0, 0, 0, 0, 0}) bytes.push_back(static_cast<std::uint8_t>(b));
    return bytes;
}

TEST_F(BitmapFiles, PictureOverTheSizeLimitIsRefusedFromItsHeader) {
    std::vector<std::uint8_t> bmp = EncodeBmp(RandomPicture(2, 2, 1), kDirectVariants[0]);
    // The file still has the pixels of a 2 x 2 picture and would also count as truncated.
    // Expecting the size message fixes the order: the limit is checked before the file's length.
    Put32(bmp, 18, 30000);
    Put32(bmp, 22, 30000);
    const std::string pnm = "P5\n40000 # a comment\n20000\n255\n";
    // The sizes come to 900, 1024, about 4295 and 800 megapixels. The width 4294967295 would be -1
    // in a signed 32-bit number, so it must be printed and multiplied as a larger or unsigned one.
    // The comment inside the PGM header has to be skipped to find the height.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* size;
    } cases[] = {
        {"huge.bmp", bmp, "30000 x 30000 pixels"},
        {"huge.png", PngHeader(32000, 32000), "32000 x 32000 pixels"},
        {"wide.png", PngHeader(0xFFFFFFFFu, 1), "4294967295 x 1 pixels"},
        {"huge.pgm", {pnm.begin(), pnm.end()}, "40000 x 20000 pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteBytes(c.name, c.bytes);
        ExpectFileError(path, std::string("the picture is too large (") + c.size +
                                  "; the program reads at most 500 megapixels");
    }
}

TEST_F(BitmapFiles, JpegIsRefusedAsUnsuitableForMeasuring) {
    const std::string path = PathOf("scan.jpg");
    ASSERT_TRUE(cv::imwrite(path, RandomPicture(16, 16, 3)));
    ExpectFileError(path, "JPEG pictures are not read: lossy compression");
    // Cut short, it is refused just the same, never completed with invented rows.
    std::vector<std::uint8_t> bytes = ReadBytes(path);
    // The first half still begins with the JPEG signature, so the format is recognised and the
    // reason stays the same as for the whole file.
    bytes.resize(bytes.size() / 2);
    ExpectFileError(WriteBytes("cut.jpg", bytes), "JPEG pictures are not read");
}

TEST_F(BitmapFiles, CutPngAndPnmAreRefused) {
    const cv::Mat picture = RandomPicture(20, 10, 4);
    for (const char* name : {"scan.png", "scan.ppm", "scan.tif"}) {
        SCOPED_TRACE(name);
        const std::string path = PathOf(name);
        ASSERT_TRUE(cv::imwrite(path, picture));
        // Loading the whole file first shows that the refusal below comes from the cut and not
        // from the format.
        EXPECT_TRUE(SamePixels(LoadBitmap(path), picture));
        std::vector<std::uint8_t> bytes = ReadBytes(path);
        bytes.resize(bytes.size() * 2 / 3);
        const std::string cut = WriteBytes(std::string("cut_") + name, bytes);
        // Written out instead of calling ExpectFileError because two reasons are accepted here,
        // and the message must also be a single line.
        for (const Opener& o : kOpeners) {
            try {
                o.open(cut);
                ADD_FAILURE() << o.name << " accepted " << cut;
            } catch (const FileError& e) {
                const std::string message = e.what();
                EXPECT_EQ(message.find('\n'), std::string::npos) << message;
                EXPECT_TRUE(message.find("truncated") != std::string::npos ||
                            message.find("damaged") != std::string::npos)
                    << message;
            }
        }
    }
}

// A TIFF written by hand with its directory before the pixels, as many scanners write it: a cut
// file still has a directory, which points past its end.
std::vector<std::uint8_t> GreyTiff(const cv::Mat& grey) {
    // The pixels start after the 8-byte header, the 2-byte entry count, 9 entries of 12 bytes and
    // the 4-byte link to a next directory: 8 + 2 + 108 + 4 = 122. The number of entries must match
    // the table below, or both the count and this offset are wrong.
    const std::uint32_t entries = 9, pixels_at = 8 + 2 + entries * 12 + 4;
    // II announces low byte first, 42 marks a TIFF, and 8 is the offset of the directory, right
    // behind this header.
    std::vector<std::uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put16 = [&](std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const auto put32 = [&](std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    put16(entries);
    const std::uint32_t area = static_cast<std::uint32_t>(grey.total());
    // Tags must be in ascending order. They describe one uncompressed strip of 8-bit grey, 0 being
    // black: 273 is where it starts, 278 gives it all the rows and 279 its length in bytes.
    const std::uint32_t tags[][2] = {{256, static_cast<std::uint32_t>(grey.cols)},
                                     {257, static_cast<std::uint32_t>(grey.rows)},
                                     {258, 8},
                                     {259, 1},
                                     {262, 1},
                                     {273, pixels_at},
                                     {277, 1},
                                     {278, static_cast<std::uint32_t>(grey.rows)},
                                     {279, area}};
    for (const auto& t : tags) {
        put16(t[0]);
        // One type for all tags keeps the entries uniform, with the value filling its whole 4-byte
        // field.
        put16(4);  // LONG
        put32(1);
        put32(t[1]);
    }
    put32(0);  // no further directory
    // Copies the picture's memory in one piece, which is right only for a continuous matrix that
    // owns its rows. A region cut from a wider picture would bring foreign pixels along.
    out.insert(out.end(), grey.datastart, grey.dataend);
    return out;
}

TEST_F(BitmapFiles, TiffWhosePixelsAreCutOffIsRefused) {
    cv::Mat grey(6, 5, CV_8UC1);
    cv::randu(grey, 0, 256);
    std::vector<std::uint8_t> bytes = GreyTiff(grey);
    cv::Mat expected;
    cv::merge(std::vector<cv::Mat>{grey, grey, grey}, expected);
    EXPECT_TRUE(SamePixels(LoadBitmap(WriteBytes("whole.tif", bytes)), expected));
    // Of the 30 pixel bytes 23 remain. The directory is intact and still promises 30 from byte
    // 122, so the file ends at 145 instead of 152.
    bytes.erase(bytes.end() - 7, bytes.end());
    ExpectFileError(WriteBytes("cut.tif", bytes), "truncated");
}

TEST_F(BitmapFiles, SixteenBitMasksAreScaledToTheirFullRange) {
    // 5-6-5: red in the top 5 bits, green in 6, blue in the low 5.
    std::vector<std::uint8_t> bytes(14 + 40 + 12 + 4, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    Put32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    Put32(bytes, 10, 14 + 40 + 12);
    Put32(bytes, 14, 40);
    Put32(bytes, 18, 2);
    Put32(bytes, 22, 1);
    Put16(bytes, 26, 1);
    Put16(bytes, 28, 16);
    Put32(bytes, 30, 3);
    Put32(bytes, 54, 0xF800);
    Put32(bytes, 58, 0x07E0);
    Put32(bytes, 62, 0x001F);
    Put16(bytes, 66, 0xFFFF);                        // white
    Put16(bytes, 68, (16u << 11) | (32u << 5) | 1);  // red 16/31, green 32/63, blue 1/31
    const cv::Mat loaded = LoadBitmap(WriteBytes("565.bmp", bytes));
    EXPECT_EQ(loaded.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
    // Channels are scaled by 255 over their largest value and rounded: blue 1 * 255 / 31 = 8.2,
    // green 32 * 255 / 63 = 129.5, red 16 * 255 / 31 = 131.6. Merely shifting the bits up would
    // give 8, 128, 128, and white would come out as 248, 252, 248.
    EXPECT_EQ(loaded.at<cv::Vec3b>(0, 1), cv::Vec3b(8, 130, 132));

    // 0x0560 is 0x07E0 with bits 9 and 7 cleared, which leaves bits 10, 8, 6 and 5. The other
    // bytes are those of the file that has just loaded, so only the mask can cause the refusal.
    Put32(bytes, 58, 0x0560);  // green with a hole in its mask
    ExpectFileError(WriteBytes("holes.bmp", bytes),
                    "unsupported bitmap variant: colour mask 0x00000560 whose bits are not "
                    "contiguous");
}

TEST(MatRowSourceTest, ServesRowsOfThePictureInMemory) {
    const cv::Mat picture = RandomPicture(4, 3, 5);
    auto rows = MatRowSource(picture);
    ASSERT_EQ(rows->Width(), 4);
    ASSERT_EQ(rows->Height(), 3);
    std::vector<std::uint8_t> row(12);
    for (int y = 0; y < 3; ++y) {
        rows->ReadRow(y, row.data());
        EXPECT_EQ(0, std::memcmp(row.data(), picture.ptr(y), row.size())) << "row " << y;
    }
    // A source backed by memory keeps the same rule as one backed by a file: the first row past
    // the end is a ComputationError.
    EXPECT_THROW(rows->ReadRow(3, row.data()), ComputationError);
}

TEST(GreyValueTest, WeighsRedGreenBlue) {
    // The weights 0.30, 0.59 and 0.11 add up to 1, so white stays at 255. Arguments go red, green,
    // blue, while pixels are stored blue first, so a caller has to turn them round. The comparison
    // allows for the tiny rounding errors of weights that binary numbers cannot hold exactly.
    EXPECT_DOUBLE_EQ(GreyValue(255, 255, 255), 255.0);
    EXPECT_DOUBLE_EQ(GreyValue(100, 0, 0), 30.0);
    EXPECT_DOUBLE_EQ(GreyValue(0, 100, 0), 59.0);
    EXPECT_DOUBLE_EQ(GreyValue(0, 0, 100), 11.0);
}

}  // namespace
}  // namespace densoscan
