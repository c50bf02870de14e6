// Straightening at full depth: the same canvas and sampling rule as the 8-bit straightening, with
// 16-bit values kept, written as 16-bit TIFF or FITS and read back by the program's own readers.
#include "core/view/straighten_deep.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/sha256.h"
#include "core/view/rotate.h"
#include "core/view/straighten_record.h"
#include "test_pictures.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;

class StraightenDeep : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_straighten_deep_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

    // A 16-bit TIFF of the picture, written with libtiff: RGB, or with grey set a grey TIFF of
    // its first channel.
    std::string WriteTiff16(const std::string& name, const cv::Mat& bgr16,
                            bool grey = false) const {
        const std::string path = PathOf(name);
        const int samples = grey ? 1 : 3;
        TIFF* t = TIFFOpen(path.c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, bgr16.cols);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, bgr16.rows);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        std::vector<std::uint16_t> row(static_cast<std::size_t>(bgr16.cols) * samples);
        for (int y = 0; y < bgr16.rows; ++y) {
            for (int x = 0; x < bgr16.cols; ++x)
                for (int s = 0; s < samples; ++s)
                    row[samples * x + s] = bgr16.at<cv::Vec3w>(y, x)[grey ? 0 : 2 - s];
            TIFFWriteScanline(t, row.data(), y, 0);
        }
        TIFFClose(t);
        return path;
    }

    // The straightening of input, an 8-bit picture as 16 bits, against that of eight.
    void ExpectTheEightBitRule(const std::string& input, const cv::Mat& eight) const;

    static cv::Mat Read16(const std::string& path) {
        const auto source = OpenRowSource(path);
        cv::Mat out(source->Height(), source->Width(), CV_16UC3);
        for (int y = 0; y < out.rows; ++y) source->ReadRow16(y, out.ptr<std::uint16_t>(y));
        return out;
    }

    fs::path dir_;
};

struct Turn {
    const char* name;
    bool flip;
    double angle;
};
const Turn kTurns[] = {{"none", false, 0.0},
                       {"mirror", true, 0.0},
                       {"small", true, 0.0123},
                       {"negative", false, -0.3},
                       {"quarter", false, 3.14159265 / 2}};

// An 8-bit scan as 16 bits (v * 257) straightens to the 8-bit straightened scan within one 8-bit
// step, and exactly where the sampling takes whole pixels (no turn, mirror, quarter turn): in
// colour and grey, on a picture smaller than the tiles the canvas is rendered in and on one that
// spans several of them, with tiles inside the scan and tiles over its edges.
TEST_F(StraightenDeep, FollowsTheEightBitRuleAtEveryAngle) {
    struct Case {
        int width, height;
        bool grey;
    };
    for (const Case& c : {Case{37, 23, false}, Case{300, 200, false}, Case{300, 200, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.grey ? " grey" : " colour"));
        cv::Mat eight = test_support::RandomPicture(c.width, c.height, 5);
        if (c.grey) {
            cv::Mat channel;
            cv::extractChannel(eight, channel, 0);
            cv::merge(std::vector<cv::Mat>{channel, channel, channel}, eight);
        }
        cv::Mat deep;
        eight.convertTo(deep, CV_16U, 257);
        const std::string input = WriteTiff16("scan.tif", deep, c.grey);
        ExpectTheEightBitRule(input, eight);
    }
}

void StraightenDeep::ExpectTheEightBitRule(const std::string& input, const cv::Mat& eight) const {
    for (const Turn& turn : kTurns) {
        SCOPED_TRACE(turn.name);
        const cv::Mat expected = StraightenScan(eight, turn.flip, turn.angle);
        for (const char* output : {"out.tif", "out.fits"}) {
            SCOPED_TRACE(output);
            const StraightenedSize size =
                StraightenDeepFile(input, PathOf(output), turn.flip, turn.angle);
            EXPECT_EQ(size.width, expected.cols);
            EXPECT_EQ(size.height, expected.rows);
            const cv::Mat got = Read16(PathOf(output));
            ASSERT_EQ(got.size(), expected.size());
            const bool whole_pixels = turn.angle == 0.0 || turn.angle > 1;
            int worst = 0;
            for (int y = 0; y < got.rows; ++y)
                for (int x = 0; x < got.cols * 3; ++x) {
                    const int v16 = got.ptr<std::uint16_t>(y)[x];
                    const int v8 = expected.ptr<std::uint8_t>(y)[x];
                    if (whole_pixels) {
                        ASSERT_EQ(v16, v8 * 257) << x / 3 << ", " << y;
                    }
                    worst = std::max(worst, std::abs(v16 - v8 * 257));
                }
            EXPECT_LE(worst, 257);
        }
    }
}

// Fine steps survive: a plate whose columns step by one count keeps its distinct values, and a
// flat region stays exactly flat, where 8 bits would merge 257 counts into one level.
TEST_F(StraightenDeep, KeepsSingleCountSteps) {
    cv::Mat plate(40, 300, CV_16UC3);
    for (int y = 0; y < plate.rows; ++y)
        for (int x = 0; x < plate.cols; ++x)
            plate.at<cv::Vec3w>(y, x) = cv::Vec3w::all(static_cast<std::uint16_t>(30000 + x));
    const std::string input = WriteTiff16("steps.tif", plate);
    for (const char* output : {"steps_rot.tif", "steps_rot.fits"}) {
        SCOPED_TRACE(output);
        StraightenDeepFile(input, PathOf(output), false, 0.0);
        const cv::Mat got = Read16(PathOf(output));
        ASSERT_EQ(got.size(), plate.size());
        EXPECT_EQ(cv::norm(got, plate, cv::NORM_INF), 0);
    }
    // Turned slightly, every row crosses the columns: the values stay on the ramp, one count apart.
    StraightenDeepFile(input, PathOf("turned.fits"), false, 0.002);
    const cv::Mat turned = Read16(PathOf("turned.fits"));
    const int y = turned.rows / 2;
    int distinct = 0;
    for (int x = 20; x < turned.cols - 20; ++x) {
        const int v = turned.at<cv::Vec3w>(y, x)[0];
        EXPECT_NEAR(v, 30000 + x - (turned.cols - plate.cols) / 2, 2) << x;
        distinct += x > 20 && v != turned.at<cv::Vec3w>(y, x - 1)[0];
    }
    EXPECT_GT(distinct, 200);
}

TEST_F(StraightenDeep, GreyScansAreWrittenGreyAndColourScansInColour) {
    cv::Mat grey(5, 6, CV_16UC3, cv::Scalar::all(1234));
    cv::Mat colour = grey.clone();
    colour.at<cv::Vec3w>(2, 3)[1] = 999;
    StraightenDeepFile(WriteTiff16("grey.tif", grey), PathOf("grey_rot.tif"), false, 0.0);
    StraightenDeepFile(WriteTiff16("colour.tif", colour), PathOf("colour_rot.tif"), false, 0.0);
    for (const auto& [name, samples] :
         {std::pair<const char*, int>{"grey_rot.tif", 1}, {"colour_rot.tif", 3}}) {
        TIFF* t = TIFFOpen(PathOf(name).c_str(), "r");
        ASSERT_NE(t, nullptr);
        std::uint16_t spp = 0, bits = 0;
        TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
        EXPECT_EQ(spp, samples) << name;
        EXPECT_EQ(bits, 16) << name;
        TIFFClose(t);
    }
    // Rows before the first colour pixel are kept as well as those after it.
    EXPECT_EQ(cv::norm(Read16(PathOf("colour_rot.tif")), colour, cv::NORM_INF), 0);
}

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Beside the picture goes its record: the scan it was made from with that file's digest, the
// turn, and the digest of the picture's bytes as they lie in the file, for grey and colour in
// both formats. The scan named may be another copy of the input (the window's opened file).
TEST_F(StraightenDeep, WritesTheRecordOfThePicture) {
    cv::Mat grey(7, 9, CV_16UC3, cv::Scalar::all(20000));
    grey.at<cv::Vec3w>(3, 4) = cv::Vec3w::all(100);
    cv::Mat colour = grey.clone();
    colour.at<cv::Vec3w>(5, 2)[0] = 7;
    for (const auto& [name, scan] :
         {std::pair<std::string, cv::Mat>{"grey.tif", grey}, {"colour.tif", colour}}) {
        const std::string input = WriteTiff16(name, scan);
        for (const char* output : {"out.tif", "out.fits"}) {
            SCOPED_TRACE(name + " to " + output);
            const StraightenedSize written = StraightenDeepFile(input, PathOf(output), true, 0.3);
            const std::optional<StraightenRecord> record = DigestFromSidecar(PathOf(output));
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->picture_sha256, Sha256Hex(Bytes(PathOf(output))));
            EXPECT_EQ(record->picture_size, fs::file_size(PathOf(output)));
            EXPECT_EQ(record->origin.scan, input);
            EXPECT_EQ(record->origin.scan_sha256, Sha256Hex(Bytes(input)));
            EXPECT_DOUBLE_EQ(record->origin.angle, 0.3);
            EXPECT_TRUE(record->origin.mirror);
            EXPECT_EQ(written.record.picture_sha256, record->picture_sha256);
        }
    }
    fs::copy_file(PathOf("grey.tif"), PathOf("opened.tif"));
    StraightenDeepFile(PathOf("grey.tif"), PathOf("out.tif"), false, 0.0, PathOf("opened.tif"));
    const std::optional<StraightenRecord> record = DigestFromSidecar(PathOf("out.tif"));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->origin.scan, PathOf("opened.tif"));
    EXPECT_EQ(record->origin.scan_sha256, Sha256Hex(Bytes(PathOf("grey.tif"))));
}

TEST_F(StraightenDeep, OutputThatIsTheInputIsRefused) {
    const std::string input = WriteTiff16("scan.tif", cv::Mat(3, 4, CV_16UC3, cv::Scalar::all(7)));
    const auto before = fs::file_size(input);
    EXPECT_THROW(StraightenDeepFile(input, input, false, 0.1), FileError);
    EXPECT_EQ(fs::file_size(input), before);
    EXPECT_EQ(Read16(input).at<cv::Vec3w>(0, 0), cv::Vec3w::all(7));
}

// A scan whose rows are read by several threads at once is refused at its first bad row, as
// reading them in order would refuse it, and no output is made: a 16-bit FITS scan (BZERO 32768)
// with pixels BLANK marks as undefined in rows 300 and 500 of 700.
TEST_F(StraightenDeep, AScanIsRefusedAtItsFirstBadRow) {
    constexpr int kWidth = 40, kHeight = 700;
    std::string header;
    for (const std::string card :
         {"SIMPLE  =                    T", "BITPIX  =                   16",
          "NAXIS   =                    2", "NAXIS1  =                   40",
          "NAXIS2  =                  700", "BZERO   =                32768",
          "BSCALE  =                    1", "BLANK   =               -32768", "END"})
        header += card + std::string(80 - card.size(), ' ');
    header.resize(2880, ' ');
    std::string bytes = header;
    for (int stored = 0; stored < kHeight; ++stored) {  // FITS rows from the bottom up
        const int y = kHeight - 1 - stored;
        for (int x = 0; x < kWidth; ++x) {
            const bool bad = (y == 300 || y == 500) && x == 7;
            const std::uint16_t raw = bad ? 0x8000 : static_cast<std::uint16_t>(1000 + x + y);
            bytes += static_cast<char>(raw >> 8);
            bytes += static_cast<char>(raw & 0xFF);
        }
    }
    bytes.resize((bytes.size() + 2879) / 2880 * 2880, '\0');
    const std::string input = PathOf("blank.fits");
    std::ofstream(input, std::ios::binary) << bytes;
    try {
        StraightenDeepFile(input, PathOf("out.tif"), false, 0.1);
        ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("undefined pixels (NaN or BLANK) in row 300"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(PathOf("out.tif")));
}

// A straightening whose output cannot be written all fails, however far the rendering went on
// meanwhile, and leaves the file already there as it was, without a record and without a
// temporary file: a file size limit of 1 MiB stands in for a full disk, for an output of 4.5 MB.
TEST_F(StraightenDeep, AnOutputThatCannotBeWrittenLeavesTheOldOneAsItWas) {
    cv::Mat eight = test_support::RandomPicture(1500, 1500, 3);
    cv::Mat deep;
    eight.convertTo(deep, CV_16U, 257);
    const std::string input = WriteTiff16("scan.tif", deep, true);
    const std::string output = PathOf("out.tif");
    std::ofstream(output) << "old";

    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool refused = false;
    try {
        StraightenDeepFile(input, output, false, 0.0);
    } catch (const FileError&) {
        refused = true;
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, handler);

    EXPECT_TRUE(refused);
    std::ifstream in(output);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "old");
    EXPECT_FALSE(fs::exists(output + ".json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
        << "the scan and the old output only";
}

TEST(DeepPictureNames, TiffAndFitsNamesAskForFullDepth) {
    for (const char* name : {"a.tif", "a.TIFF", "b/c.fits", "x.FIT", "y.fts"})
        EXPECT_TRUE(IsDeepPictureName(name)) << name;
    for (const char* name : {"a.bmp", "a.tif.bmp", "fits", "a.png"})
        EXPECT_FALSE(IsDeepPictureName(name)) << name;
}

}  // namespace
}  // namespace densoscan
