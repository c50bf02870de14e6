// Pictures read at full depth: 16-bit TIFF (strips and tiles, uncompressed, LZW, Deflate), PNG,
// PGM/PPM and FITS scans of one synthetic plate give back its 16-bit values through every
// reader, and bad files are refused in one line naming the file. The files are written here
// independently of the readers: TIFF and compressed FITS through their libraries, the rest by
// hand.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/deep_rows.h"
#include "core/platform/errors.h"

// A sanitizer reserves address space of its own, which an address-space limit would cut.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DENSOSCAN_SANITIZER_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// Set alike in both branches: GCC announces a sanitizer by a macro, Clang through __has_feature.
// The last test of the file skips itself when this is defined.
#define DENSOSCAN_SANITIZER_ADDRESS_SPACE 1
#endif
#endif

namespace densoscan {
namespace {

namespace fs = std::filesystem;

// The synthetic plate: a flat background of 30000 counts crossed by four dark lines, 60, 120,
// 250 and 500 counts deep, each kLineWidth columns wide; colour planes differ slightly so that
// a mix-up of channels shows.
constexpr int kWidth = 160;
// 90 rows leave a remainder for both layouts that WriteTiff uses: 12 strips of 7 rows and one of
// 6, or 5 tile rows of 16 and one holding only 10. The short last band is therefore part of every
// TIFF of this plate.
constexpr int kHeight = 90;
// Depths are averaged over these 4 columns and all 90 rows, 360 pixels, which brings noise of 3
// counts down to about 0.16.
constexpr int kLineWidth = 4;
constexpr int kBackground = 30000;
constexpr int kDepths[] = {60, 120, 250, 500};
// The first line starts at column 30, so columns 0 to 19 are clean background; the depth test
// takes its reference from them. Keep new lines out of that range.
constexpr int kLineAt[] = {30, 60, 90, 120};
// Indexed by OpenCV channel. The noise is drawn once a pixel, so the channels of a colour pixel
// differ by these offsets alone: green 30002 goes with blue 29991 and red 30019.
constexpr int kChannelOffset[] = {-11, 0, 17};  // blue, green, red

// The truth as 16-bit BGR, with seeded noise of a few counts so that every row differs.
cv::Mat Plate(bool colour, unsigned seed = 7) {
    // Three channels even for a grey plate, where they are equal. The writers can then take
    // channel 0 for grey and share one pixel type with colour.
    cv::Mat plate(kHeight, kWidth, CV_16UC3);
    // A fixed seed makes the plate the same at every run of one build. The normal distribution's
    // algorithm is left to the standard library, so tests on the plate compare with the plate
    // itself and not with literal pixel values.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            double v = kBackground + noise(rng);
            // The lines do not overlap, so at most one depth is taken off. The lowest values stay
            // near 29500, far from both ends of 16 bits, and the cast below cannot wrap.
            for (int k = 0; k < 4; ++k)
                if (x >= kLineAt[k] && x < kLineAt[k] + kLineWidth) v -= kDepths[k];
            for (int c = 0; c < 3; ++c)
                plate.at<cv::Vec3w>(y, x)[c] =
                    static_cast<std::uint16_t>(std::lround(v + (colour ? kChannelOffset[c] : 0)));
        }
    return plate;
}

// Returns the picture from top to bottom as interleaved BGR, whatever order the rows are read in,
// because row y lands at offset y * width * 3. It can be compared directly with Values.
std::vector<std::uint16_t> ReadAll16(RowSource& source) {
    std::vector<std::uint16_t> all(static_cast<std::size_t>(source.Width()) * source.Height() * 3);
    // Bottom to top, against the order of strips and tiles.
    for (int y = source.Height() - 1; y >= 0; --y)
        source.ReadRow16(y, all.data() + static_cast<std::size_t>(y) * source.Width() * 3);
    return all;
}

// Every row of a source read as ReadRowGrey measures it, against its channels from ReadRow16:
// a source that serves rows one level a pixel (`served`) gives each pixel's channels as its
// level, and the grey values and saturation are GreyValue16 and Saturated16 of the channels.
void ExpectGreyRowsAsTheirChannels(RowSource& source, bool served) {
    // The same row is fetched three ways (channels, levels, grey doubles) and the ways are held
    // against each other. The assertions end only this function, so a caller goes on after a
    // failure here.
    const auto width = static_cast<std::size_t>(source.Width());
    std::vector<std::uint16_t> bgr(width * 3), levels(width);
    std::vector<double> grey(width);
    std::vector<std::uint8_t> saturated(width);
    for (int y = 0; y < source.Height(); ++y) {
        SCOPED_TRACE("row " + std::to_string(y));
        source.ReadRow16(y, bgr.data());
        // Checks the return value as well as the data: a source that cannot serve levels has to
        // say so by returning false, and `levels` is then not looked at.
        ASSERT_EQ(source.ReadGreyRow16(y, levels.data()), served);
        ReadRowGrey(source, y, grey.data(), saturated.data());
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint16_t* p = bgr.data() + 3 * x;
            if (served) {
                // A level has to equal all three channels, as ReadRowGrey may work from either
                // form and must end at the same numbers.
                ASSERT_TRUE(p[0] == levels[x] && p[1] == levels[x] && p[2] == levels[x])
                    << "pixel " << x;
            }
            // Exact equality of doubles is intended. However ReadRowGrey groups the pixels, it has
            // to reproduce GreyValue16 to the last bit; a change in the order of additions would
            // show here.
            ASSERT_EQ(grey[x], GreyValue16(p[2], p[1], p[0])) << "pixel " << x;
            // The flag must be exactly 1 or 0; another non-zero value would fail too.
            ASSERT_EQ(saturated[x], Saturated16(p) ? 1 : 0) << "pixel " << x;
        }
    }
}

// Copies the pixels as one run, which needs a continuous matrix. One made by the constructor, as
// in Plate, is continuous; a column range cut out of a larger matrix would not be.
std::vector<std::uint16_t> Values(const cv::Mat& plate) {
    return {plate.ptr<std::uint16_t>(0), plate.ptr<std::uint16_t>(0) + plate.total() * 3};
}

// Gives each test a directory of its own, removed afterwards. The process id and the test name in
// its path keep test processes running side by side apart.
class DeepFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_deep_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left behind, so that a test
        // sees only its own files.
        fs::remove_all(dir_);
        // Creates every missing level: the name of a parameterized test contains a slash, which
        // makes the path two directories deep.
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

public:
    // This and the helpers below are public because the writers in kOtherFormats are plain
    // functions that receive the fixture as a const DeepFiles reference.
    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
    // Replaces a file of the same name. The stream is closed when the function returns, so the
    // bytes are out of its buffer before the caller opens the returned path.
    std::string WriteBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const std::string path = PathOf(name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static std::vector<std::uint8_t> ReadBytes(const std::string& path) {
        // Stream-buffer iterators take the bytes as they are; formatted extraction would skip
        // those that look like white space.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    fs::path dir_;
};

// ---- writers ----

struct TiffLayout {
    // Goes into file names and into the names of the parameterized tests, so it must be unique in
    // the table and hold only letters, digits and underscores.
    const char* name;
    // A libtiff COMPRESSION_ constant. Any value but COMPRESSION_NONE also turns on the horizontal
    // predictor in WriteTiff, so it must be a codec that has one.
    std::uint16_t compression;
    bool tiles;
    bool planes;  // each sample in a plane of its own
    bool colour;
    bool white_is_zero = false;  // grey written as 65535 - v, photometric "min is white"
};
// GoogleTest finds this by argument-dependent lookup and prints the layout's name in messages in
// place of the raw bytes of the struct.
void PrintTo(const TiffLayout& l, std::ostream* os) {
    *os << l.name;
}

// Writes the plate through libtiff in the asked layout. Tiles are filled in a buffer and written
// whole, strips go row by row, and separate planes repeat the whole pass once a sample. The
// assertions return from this function only, not from the calling test.
void WriteTiff(const std::string& path, const cv::Mat& plate, const TiffLayout& l) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const int samples = l.colour ? 3 : 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, plate.cols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, plate.rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 l.colour          ? PHOTOMETRIC_RGB
                 : l.white_is_zero ? PHOTOMETRIC_MINISWHITE
                                   : PHOTOMETRIC_MINISBLACK);
    // Contiguous means the samples of a pixel lie side by side; separate means a full set of
    // strips or tiles for each sample, selected by the last argument of the write calls.
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    // Has to come after the compression tag, because libtiff knows the predictor tag only once a
    // codec that supports it is chosen. The samples are then stored as differences from their left
    // neighbour.
    if (l.compression != COMPRESSION_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // The value of sample s (0 red, 1 green, 2 blue) at x, y.
    const auto value = [&](int x, int y, int s) {
        // TIFF orders samples red, green, blue and the matrix blue, green, red, hence 2 - s. Grey
        // takes channel 0, which equals the others in a grey plate.
        const std::uint16_t v = plate.at<cv::Vec3w>(y, x)[l.colour ? 2 - s : 0];
        // With white as zero a plate value of 30000 is stored as 35535. The tests still expect
        // 30000 back, so the reader has to undo the inversion.
        return static_cast<std::uint16_t>(l.white_is_zero ? 65535 - v : v);
    };
    // Samples a pixel in one buffer: 3 for interleaved colour, 1 for grey and for separate planes,
    // where the plane loop supplies the sample index.
    const int per_pixel = l.planes ? 1 : samples;
    if (l.tiles) {
        // Across, 160 columns are exactly 5 tiles; down, 90 rows are 5 tiles and 10 rows. TIFF
        // wants both tile sides to be multiples of 16.
        const int tw = 32, th = 16;  // the picture is not a whole number of tiles
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
        TIFFSetField(t, TIFFTAG_TILELENGTH, th);
        std::vector<std::uint16_t> tile(static_cast<std::size_t>(tw) * th * per_pixel);
        for (int plane = 0; plane < (l.planes ? samples : 1); ++plane)
            for (int y0 = 0; y0 < plate.rows; y0 += th)
                for (int x0 = 0; x0 < plate.cols; x0 += tw) {
                    // The buffer is reused, so without this the bottom tiles would carry rows of
                    // the tile before. Their 6 padding rows become 0, far from the plate's level,
                    // which would show if a reader let them into the picture.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (int y = y0; y < std::min(y0 + th, plate.rows); ++y)
                        for (int x = x0; x < std::min(x0 + tw, plate.cols); ++x)
                            for (int s = 0; s < per_pixel; ++s)
                                tile[(static_cast<std::size_t>(y - y0) * tw + (x - x0)) *
                                         per_pixel +
                                     s] = value(x, y, l.planes ? plane : s);
                    ASSERT_GE(TIFFWriteTile(t, tile.data(), x0, y0, 0, plane), 0);
                }
    } else {
        // An odd strip height that shares no boundary with the tile height, and leaves a last
        // strip of 6 rows.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 7);
        std::vector<std::uint16_t> row(static_cast<std::size_t>(plate.cols) * per_pixel);
        for (int plane = 0; plane < (l.planes ? samples : 1); ++plane)
            for (int y = 0; y < plate.rows; ++y) {
                // The row is filled anew before every write, since libtiff's predictor may turn
                // the caller's buffer into differences in place.
                for (int x = 0; x < plate.cols; ++x)
                    for (int s = 0; s < per_pixel; ++s)
                        row[static_cast<std::size_t>(x) * per_pixel + s] =
                            value(x, y, l.planes ? plane : s);
                // Rows go top to bottom within a plane, and one plane is finished before the next,
                // because a compressed strip can only be written in sequence.
                ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, plane), 1);
            }
    }
    // Closing writes the directory, after the image data. The test on damaged TIFF files relies on
    // that order when it cuts or garbles a file.
    TIFFClose(t);
}

// One FITS header card of 80 characters.
std::string Card(const std::string& key, const std::string& value) {
    // The keyword fills columns 1 to 8; a longer one would be cut there.
    std::string card = key;
    card.resize(8, ' ');
    card += "= ";
    std::string v = value;
    // Numbers and logical values are right-aligned to end in column 30 (8 + 2 + 20), as FITS's
    // fixed format asks; a quoted string starts in column 11 instead. The value must not be empty,
    // since its first character is looked at.
    if (v.size() < 20 && v.front() != '\'') v = std::string(20 - v.size(), ' ') + v;
    card += v;
    card.resize(80, ' ');
    return card;
}

// Appends a value with its bytes in reverse, which gives FITS's big-endian order on a
// little-endian host. The 16-bit value -2768, 0xF530, goes out as F5 30.
void PutBig(std::vector<std::uint8_t>& out, const void* value, std::size_t bytes) {
    const auto* p = static_cast<const std::uint8_t*>(value);
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(p[bytes - 1 - i]);
}

// A FITS file of the given header cards and the plate's data as BITPIX 16 (the values less
// 32768, with BZERO 32768 unless told otherwise) or -32, grey or as three colour planes, with
// FITS's rows from the bottom up.
std::vector<std::uint8_t> FitsFile(const cv::Mat& plate, int bitpix, bool colour,
                                   std::vector<std::string> extra = {}, bool with_data = true,
                                   int bzero = 32768) {
    // FITS fixes the order of these first cards: SIMPLE, BITPIX, NAXIS, then the axes in sequence.
    // That is why NAXIS3 is added before anything else.
    std::vector<std::string> cards = {Card("SIMPLE", "T"), Card("BITPIX", std::to_string(bitpix)),
                                      Card("NAXIS", colour ? "3" : "2"),
                                      Card("NAXIS1", std::to_string(plate.cols)),
                                      Card("NAXIS2", std::to_string(plate.rows))};
    if (colour) cards.push_back(Card("NAXIS3", "3"));
    if (bitpix == 16) {
        // `bzero` changes only this card; the stored integers stay the plate's values less 32768.
        // With 0 the file declares a background of -2768 instead of 30000.
        cards.push_back(Card("BZERO", std::to_string(bzero)));
        cards.push_back(Card("BSCALE", "1"));
    }
    // Extra cards must stand before END, which closes the header.
    cards.insert(cards.end(), extra.begin(), extra.end());
    cards.push_back(std::string("END").append(77, ' '));
    std::string header;
    for (const std::string& c : cards) header += c;
    // Headers fill whole blocks of 2880 bytes, padded with spaces. 36 cards fit in one block and
    // the tests stay below that, so the data begin at byte 2880; the tests that patch single
    // pixels count on it.
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    std::vector<std::uint8_t> out(header.begin(), header.end());
    // A header alone, promising data that never come, for the test of truncated files.
    if (!with_data) return out;
    for (int plane = 0; plane < (colour ? 3 : 1); ++plane)
        for (int y = plate.rows - 1; y >= 0; --y)
            for (int x = 0; x < plate.cols; ++x) {
                // Planes are stored red, green, blue, so plane 0 is the matrix's channel 2.
                const std::uint16_t v = plate.at<cv::Vec3w>(y, x)[colour ? 2 - plane : 0];
                if (bitpix == 16) {
                    // Plate value 30000 is stored as -2768. The detour through int keeps the
                    // subtraction signed, and the result fits for every 16-bit input.
                    const auto raw = static_cast<std::int16_t>(static_cast<int>(v) - 32768);
                    PutBig(out, &raw, 2);
                } else {
                    // A float holds every integer up to 65535 exactly, so nothing is lost before
                    // the reader scales it.
                    const float f = v;
                    PutBig(out, &f, 4);
                }
            }
    // Rounds up to whole blocks and leaves a whole number as it is: the grey 16-bit plate is 28800
    // bytes, exactly 10 blocks, and gets no padding.
    out.resize((out.size() + 2879) / 2880 * 2880, 0);
    return out;
}

// A tile-compressed FITS file written by CFITSIO, for the compressed reader.
void WriteCompressedFits(const std::string& path, const cv::Mat& plate) {
    fitsfile* f = nullptr;
    // CFITSIO passes this through every call, and its calls do nothing once it is non-zero. One
    // check at the end therefore catches the first failure.
    int status = 0;
    // The leading exclamation mark tells CFITSIO to replace an existing file.
    fits_create_file(&f, ("!" + path).c_str(), &status);
    // Must precede fits_create_img, which decides at creation whether the image is stored as
    // compressed tiles.
    fits_set_compression_type(f, RICE_1, &status);
    long axes[2] = {plate.cols, plate.rows};
    fits_create_img(f, USHORT_IMG, 2, axes, &status);
    std::vector<std::uint16_t> data;
    for (int y = plate.rows - 1; y >= 0; --y)
        for (int x = 0; x < plate.cols; ++x) data.push_back(plate.at<cv::Vec3w>(y, x)[0]);
    // The 1 is the first pixel to write; CFITSIO counts from one.
    fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(data.size()), data.data(), &status);
    fits_write_key_str(f, "PLATENUM", "B1234", "plate", &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
}

// Builds a PNM text: kinds 2 and 3 are plain numbers, 5 and 6 binary, with 3 and 6 in colour. If
// `grey_values` is not empty it supplies the samples in reading order, one for each sample
// written, and the plate gives only the size.
std::string Pnm(int kind, const cv::Mat& plate, int maxval, const std::vector<int>& grey_values) {
    const bool colour = kind == 3 || kind == 6;
    // The comment after the magic number is deliberate: a reader has to skip it to reach the size.
    std::string text = "P" + std::to_string(kind) + "\n# plate\n" + std::to_string(plate.cols) +
                       " " + std::to_string(plate.rows) + "\n" + std::to_string(maxval) + "\n";
    std::size_t i = 0;
    for (int y = 0; y < plate.rows; ++y)
        for (int x = 0; x < plate.cols; ++x)
            for (int s = 0; s < (colour ? 3 : 1); ++s) {
                // The channel is looked up only when no samples are given, so callers that give
                // them may pass a matrix whose pixels were never set.
                const int v = grey_values.empty() ? plate.at<cv::Vec3w>(y, x)[colour ? 2 - s : 0]
                                                  : grey_values[i++];
                if (kind <= 3) {
                    text += std::to_string(v) + (x + 1 == plate.cols ? "\n" : " ");
                } else {
                    // Binary samples always take two bytes, high byte first. PNM means that only
                    // for a maximum value above 255, so kinds 5 and 6 need such a `maxval`.
                    text += static_cast<char>(v >> 8);
                    text += static_cast<char>(v & 0xFF);
                }
            }
    return text;
}

std::vector<std::uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// ---- the same plate through every reader ----

const TiffLayout kTiffLayouts[] = {
    {"grey_strips_none", COMPRESSION_NONE, false, false, false},
    {"grey_strips_lzw", COMPRESSION_LZW, false, false, false},
    {"grey_strips_deflate", COMPRESSION_ADOBE_DEFLATE, false, false, false},
    {"grey_tiles_none", COMPRESSION_NONE, true, false, false},
    {"grey_tiles_lzw", COMPRESSION_LZW, true, false, false},
    {"grey_tiles_deflate", COMPRESSION_ADOBE_DEFLATE, true, false, false},
    {"grey_strips_white_is_zero", COMPRESSION_LZW, false, false, false, true},
    {"colour_strips_lzw", COMPRESSION_LZW, false, false, true},
    {"colour_tiles_deflate", COMPRESSION_ADOBE_DEFLATE, true, false, true},
    {"colour_planes_strips_deflate", COMPRESSION_ADOBE_DEFLATE, false, true, true},
    {"colour_planes_tiles_none", COMPRESSION_NONE, true, true, true},
};

// Runs its tests once for each row of kTiffLayouts; the layout comes from GetParam.
class DeepTiff : public DeepFiles, public ::testing::WithParamInterface<TiffLayout> {};

TEST_P(DeepTiff, GivesBackEverySixteenBitValue) {
    const TiffLayout& l = GetParam();
    const cv::Mat plate = Plate(l.colour);
    const std::string path = PathOf(std::string(l.name) + ".tif");
    WriteTiff(path, plate, l);
    const auto source = OpenRowSource(path);
    EXPECT_EQ(source->BitsPerChannel(), 16);
    ASSERT_EQ(source->Width(), kWidth);
    ASSERT_EQ(source->Height(), kHeight);
    EXPECT_EQ(ReadAll16(*source), Values(plate));
    // A grey TIFF must offer its rows as levels in every layout, the inverted one included; a
    // colour TIFF must decline.
    ExpectGreyRowsAsTheirChannels(*source, !l.colour);
    // The whole-picture loader gives the nearest 8-bit values, as the row source's ReadRow.
    cv::Mat eight;
    // The nearest 8-bit value is never in doubt: 257 is odd, so v / 257 cannot lie halfway between
    // two levels. 30000 / 257 = 116.7 gives 117.
    plate.convertTo(eight, CV_8U, 1.0 / 257);
    const cv::Mat loaded = LoadBitmap(path);
    // The largest single difference has to be 0, so every channel of every pixel agrees.
    EXPECT_EQ(cv::norm(loaded, eight, cv::NORM_INF), 0);
    std::vector<std::uint8_t> row(kWidth * 3);
    // Row 5 lies inside the first band, and is asked for after the whole picture has been read at
    // 16 bits; the two kinds of reading may be mixed on one source.
    source->ReadRow(5, row.data());
    EXPECT_EQ(std::memcmp(row.data(), eight.ptr(5), row.size()), 0);
}

// Rows read by several threads at once, each in an order of its own (so that they take bands
// of their own and the same bands at once), come out as from one.
TEST_P(DeepTiff, ThreadsReadRowsAtOnceAsOneWould) {
    const TiffLayout& l = GetParam();
    const cv::Mat plate = Plate(l.colour);
    const std::string path = PathOf(std::string(l.name) + "_threads.tif");
    WriteTiff(path, plate, l);
    const auto source = OpenRowSource(path);
    constexpr int kThreads = 6;
    // Each thread writes into a vector of its own, so the source is the only thing the threads
    // share. A fault in its locking or caching shows as wrong rows in one of these copies.
    std::vector<std::vector<std::uint16_t>> seen(kThreads,
                                                 std::vector<std::uint16_t>(plate.total() * 3));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Strides prime to the height, so that every thread reads every row.
            static_assert(kHeight % 7 != 0 && kHeight % 11 != 0);
            // Used by the even threads: thread 0 steps by 1, thread 2 by 11 and thread 4 by 7.
            const int stride = t % 3 == 0 ? 1 : t % 3 == 1 ? 7 : 11;
            for (int i = 0; i < kHeight; ++i) {
                // Even threads stride through the picture from different starting rows, 0, 14 and
                // 28. Odd threads all run from row 89 up to row 0, so they tend to want the same
                // band at the same moment. Every thread visits each of the 90 rows exactly once.
                const int y = t % 2 == 0 ? (i * stride + 7 * t) % kHeight : kHeight - 1 - i;
                source->ReadRow16(y, seen[t].data() + static_cast<std::size_t>(y) * kWidth * 3);
            }
        });
    // All threads must have ended before the copies are compared, as they write to them without a
    // lock.
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], Values(plate)) << "thread " << t;
}

// The last argument makes the layout's name the test's suffix in place of a running number, so one
// layout can be picked by a filter.
INSTANTIATE_TEST_SUITE_P(Layouts, DeepTiff, ::testing::ValuesIn(kTiffLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// One way of writing the plate. `write` is a plain function pointer, which lambdas without
// captures convert to, and it reaches the test's directory through the fixture passed in.
struct OtherFormat {
    const char* name;
    // Chooses the plate, with or without channel offsets, and decides whether the three channels
    // are expected to be equal.
    bool colour;
    bool grey_rows;  // served one level a pixel (ReadGreyRow16)
    // Writes the plate into the file and returns its path.
    std::string (*write)(const DeepFiles&, const cv::Mat&);
};
void PrintTo(const OtherFormat& f, std::ostream* os) {
    *os << f.name;
}

// `grey_rows` is part of the expectation. A grey PNG is meant to answer false to ReadGreyRow16
// although its pixels are grey, while grey PGM and FITS files answer true. The PNM rows use the
// maximum value 65535, so scaling leaves their samples as they are.
const OtherFormat kOtherFormats[] = {
    {"png_grey", false, false,
     [](const DeepFiles& d, const cv::Mat& p) {
         cv::Mat grey;
         // A single channel makes imwrite store a grey PNG; the three-channel plate would become a
         // colour one.
         cv::extractChannel(p, grey, 0);
         const std::string path = d.PathOf("plate.png");
         cv::imwrite(path, grey);
         return path;
     }},
    {"png_colour", true, false,
     [](const DeepFiles& d, const cv::Mat& p) {
         const std::string path = d.PathOf("plate.png");
         cv::imwrite(path, p);
         return path;
     }},
    {"pgm_binary", false, true,
     [](const DeepFiles& d, const cv::Mat& p) {
         return d.WriteBytes("plate.pgm", Bytes(Pnm(5, p, 65535, {})));
     }},
    {"ppm_binary", true, false,
     [](const DeepFiles& d, const cv::Mat& p) {
         return d.WriteBytes("plate.ppm", Bytes(Pnm(6, p, 65535, {})));
     }},
    {"pgm_plain", false, true,
     [](const DeepFiles& d, const cv::Mat& p) {
         return d.WriteBytes("plate.pgm", Bytes(Pnm(2, p, 65535, {})));
     }},
    {"fits_16_bzero", false, true,
     [](const DeepFiles& d, const cv::Mat& p) {
         return d.WriteBytes("plate.fits", FitsFile(p, 16, false));
     }},
    {"fits_16_signed", false, true,
     [](const DeepFiles& d, const cv::Mat& p) {
         // The same integers with BZERO 0: values -32768..32767, levels 32768 higher.
         return d.WriteBytes("plate.fits", FitsFile(p, 16, false, {}, true, 0));
     }},
    {"fits_16_colour", true, false,
     [](const DeepFiles& d, const cv::Mat& p) {
         return d.WriteBytes("plate.fits", FitsFile(p, 16, true));
     }},
    {"fits_float_datamin_datamax", false, true,
     [](const DeepFiles& d, const cv::Mat& p) {
         // With this range the scaling (v - 0) * 65535 / 65535 is the identity, so the floats must
         // come back as the plate's own values.
         return d.WriteBytes(
             "plate.fits",
             FitsFile(p, -32, false, {Card("DATAMIN", "0.0"), Card("DATAMAX", "65535.0")}));
     }},
};

// Runs once for each row of kOtherFormats. Unlike the TIFF suite it lets the table row write the
// file.
class DeepOther : public DeepFiles, public ::testing::WithParamInterface<OtherFormat> {};

TEST_P(DeepOther, GivesBackEverySixteenBitValue) {
    const cv::Mat plate = Plate(GetParam().colour);
    const std::string path = GetParam().write(*this, plate);
    const auto source = OpenRowSource(path);
    EXPECT_EQ(source->BitsPerChannel(), 16);
    ASSERT_EQ(source->Width(), kWidth);
    ASSERT_EQ(source->Height(), kHeight);
    std::vector<std::uint16_t> expected = Values(plate);
    if (!GetParam().colour)  // a grey file serves its values in every channel
        for (std::size_t i = 0; i < expected.size(); i += 3)
            expected[i + 1] = expected[i + 2] = expected[i];
    EXPECT_EQ(ReadAll16(*source), expected);
    ExpectGreyRowsAsTheirChannels(*source, GetParam().grey_rows);
    cv::Mat eight;
    // The matrix only wraps the vector's memory without copying it; `expected` has to stay alive
    // and unchanged until the conversion is done.
    cv::Mat(kHeight, kWidth, CV_16UC3, expected.data()).convertTo(eight, CV_8U, 1.0 / 257);
    EXPECT_EQ(cv::norm(LoadBitmap(path), eight, cv::NORM_INF), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, DeepOther, ::testing::ValuesIn(kOtherFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// The lines of the plate keep their depth at 16 bits, where 8 bits lose the shallow ones.
TEST_F(DeepFiles, ShallowLinesSurviveAtFullDepthAndVanishAtEightBits) {
    const cv::Mat plate = Plate(false, 11);
    const std::string path = PathOf("plate.tif");
    // Element 1 is the grey LZW layout in strips. The table is used by position here and in the
    // damaged-file test, so new layouts belong at its end.
    WriteTiff(path, plate, kTiffLayouts[1]);
    const auto source = OpenRowSource(path);
    std::vector<double> full(kWidth, 0.0), eight(kWidth, 0.0), grey(kWidth);
    std::vector<std::uint8_t> saturated(kWidth), row(kWidth * 3);
    for (int y = 0; y < kHeight; ++y) {
        ReadRowGrey(*source, y, grey.data(), saturated.data());
        source->ReadRow(y, row.data());
        for (int x = 0; x < kWidth; ++x) {
            // Adds each row's share, so `full` ends as the column means. Averaging 90 rows leaves
            // about 0.3 counts of noise in a column, small beside the 3 counts allowed for the
            // shallowest line.
            full[x] += grey[x] / kHeight;
            // At 8 bits the background 30000 rounds to 117 in every row, while the 60-count line
            // at 29940 lies at 116.498, just below the step at 116.5. The noise sends part of its
            // pixels to 116 and part to 117, so its mean depth comes out near 145 counts.
            eight[x] += GreyValue(row[3 * x + 2], row[3 * x + 1], row[3 * x]) / kHeight;
            EXPECT_EQ(saturated[x], 0);
        }
    }
    // The background: the mean of the columns away from the lines, on the 0..255 scale.
    const auto background = [&](const std::vector<double>& means) {
        double sum = 0;
        int n = 0;
        // Columns 0 to 19 end ten columns before the first line.
        for (int x = 0; x < 20; ++x, ++n) sum += means[x];
        return sum / n;
    };
    const auto depth = [&](const std::vector<double>& means, int k) {
        double sum = 0;
        for (int x = kLineAt[k]; x < kLineAt[k] + kLineWidth; ++x) sum += means[x];
        // Positive for a line darker than the background. One unit of the 0..255 scale is 257
        // counts.
        return (background(means) - sum / kLineWidth) * 257;  // in counts
    };
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(kDepths[k]);
        // The allowance is relative: 3 counts for the 60-count line, 25 for the deepest.
        EXPECT_NEAR(depth(full, k), kDepths[k], 0.05 * kDepths[k]);
    }
    // At 8 bits (one level = 257 counts) the 60-count line is gone or a whole level deep.
    EXPECT_GT(std::abs(depth(eight, 0) - kDepths[0]), 0.05 * kDepths[0]);
}

TEST_F(DeepFiles, SamplesScaleFromTheirMaximumValue) {
    // maxval 1000: s -> round(s * 65535 / 1000), halves up.
    const std::vector<int> samples = {0, 1, 2, 500, 999, 1000};
    // Gives Pnm a size of 6 by 1; its pixels are not set, because the samples are passed in.
    const cv::Mat shape(1, 6, CV_16UC3);
    const std::string path = WriteBytes("scaled.pgm", Bytes(Pnm(5, shape, 1000, samples)));
    const auto source = OpenRowSource(path);
    std::vector<std::uint16_t> row(18);
    source->ReadRow16(0, row.data());
    // Traced: 1 gives 65.535 and so 66, 2 gives 131.07 and so 131, 500 gives 32767.5 and so 32768,
    // 999 gives 65469.465 and so 65469. The ends must come out as exactly 0 and 65535.
    const int expected[] = {0, 66, 131, 32768, 65469, 65535};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(row[3 * x], expected[x]) << samples[x];
}

TEST_F(DeepFiles, FitsScanGivesItsPlateKeywordsAndScalesByItsRange) {
    const cv::Mat plate = Plate(false);
    const std::string path = WriteBytes(
        "keys.fits", FitsFile(plate, 16, false,
                              {Card("PLATENUM", "'B 1234  '"), Card("EMULSION", "'103a-O'"),
                               Card("DATE-OBS", "'1957-03-02'"), Card("OBJECT", "'M 31 field'"),
                               Card("TELESCOP", "'Schmidt 1m'"), Card("SCANRES1", "1600"),
                               Card("DATAMIN", "29000"), Card("DATAMAX", "31000")}));
    const auto source = OpenRowSource(path);
    const auto keywords = source->Keywords();
    // A map frees the checks from the order of the keywords. A missing one makes at() throw, which
    // GoogleTest reports as a failure of this test.
    const std::map<std::string, std::string> found(keywords.begin(), keywords.end());
    // The blanks that pad the quoted value are gone, while the one inside it stays.
    EXPECT_EQ(found.at("PLATENUM"), "B 1234");
    EXPECT_EQ(found.at("EMULSION"), "103a-O");
    EXPECT_EQ(found.at("DATE-OBS"), "1957-03-02");
    EXPECT_EQ(found.at("OBJECT"), "M 31 field");
    EXPECT_EQ(found.at("TELESCOP"), "Schmidt 1m");
    EXPECT_EQ(found.at("SCANRES1"), "1600");
    // Cards that describe the storage, such as the axes and the zero point, are not handed on as
    // keywords of the plate.
    EXPECT_EQ(found.count("NAXIS1"), 0u);
    EXPECT_EQ(found.count("BZERO"), 0u);
    // DATAMIN..DATAMAX becomes 0..65535: v = (x - 29000) * 65535 / 2000.
    std::vector<std::uint16_t> row(kWidth * 3);
    source->ReadRow16(0, row.data());
    for (int x = 0; x < kWidth; ++x) {
        // 30000 lies in the middle of the range and gives 32767.5, which nearbyint takes to the
        // even 32768; the deepest line, 29500, gives 16383.75 and so 16384. Row 0 is the top of
        // the plate although FITS stores it last.
        const double v = (plate.at<cv::Vec3w>(0, x)[0] - 29000.0) * 65535.0 / 2000.0;
        EXPECT_EQ(row[3 * x],
                  static_cast<std::uint16_t>(std::clamp(std::nearbyint(v), 0.0, 65535.0)));
    }
}

TEST_F(DeepFiles, FloatingFitsValuesRoundToTheNearestLevelHeldToTheRange) {
    // DATAMIN 0 and DATAMAX 65535 make a value its own level: rounded to the nearest, ties to
    // even, held to 0..65535, whether the row is read four values at a time or one by one.
    const std::vector<double> values = {-5,    -0.0,  0.4,     0.5,      1.5,
                                        2.5,   3.7,   32767.5, 65534.5,  65535.4,
                                        70000, 1e300, -1e300,  12345.49, 7.5};
    // In step with `values`. Ties go to the even neighbour: 0.5 gives 0, 1.5 and 2.5 both give 2,
    // 65534.5 gives 65534. The huge values must be held to the range before they become integers,
    // where they would not fit.
    const std::vector<int> expected = {0,     0,     0,     0,     2, 2,     4, 32768,
                                       65534, 65535, 65535, 65535, 0, 12345, 8};
    // 15 values make three groups of four and three left over. Ties stand in both parts (0.5 in
    // the first group, 7.5 at the very end), so both ways of rounding are held to the same rule.
    const int width = static_cast<int>(values.size());
    std::vector<std::string> cards = {
        Card("SIMPLE", "T"),       Card("BITPIX", "-64"),
        Card("NAXIS", "2"),        Card("NAXIS1", std::to_string(width)),
        Card("NAXIS2", "1"),       Card("DATAMIN", "0.0"),
        Card("DATAMAX", "65535.0")};
    std::string header;
    for (const auto& c : cards) header += c;
    header += std::string("END").append(77, ' ');
    // Eight cards, 640 bytes, fit in a single block, so the data start at byte 2880.
    header.resize(2880, ' ');
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    for (const double v : values) {
        std::uint64_t bits;
        // Copying the bits into an integer and shifting them out from the top gives big-endian
        // bytes whatever the order of the host.
        std::memcpy(&bits, &v, 8);
        for (int b = 7; b >= 0; --b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    bytes.resize(2 * 2880, 0);
    const auto source = OpenRowSource(WriteBytes("levels.fits", bytes));
    std::vector<std::uint16_t> row(static_cast<std::size_t>(width) * 3);
    source->ReadRow16(0, row.data());
    for (int x = 0; x < width; ++x) {
        EXPECT_EQ(row[3 * x], expected[static_cast<std::size_t>(x)]) << values[x];
        EXPECT_EQ(row[3 * x + 1], row[3 * x]);
        EXPECT_EQ(row[3 * x + 2], row[3 * x]);
    }
}

TEST_F(DeepFiles, EightBitFitsIsItselfAtEightBits) {
    cv::Mat plate(3, 4, CV_16UC3, cv::Scalar::all(0));
    std::vector<std::string> cards = {Card("SIMPLE", "T"), Card("BITPIX", "8"), Card("NAXIS", "2"),
                                      Card("NAXIS1", "4"), Card("NAXIS2", "3")};
    std::string header;
    for (const auto& c : cards) header += c;
    header += std::string("END").append(77, ' ');
    header.resize(2880, ' ');
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    // Twelve pixels in file order: 0 to 60 is the bottom row, 80 to 140 the middle one and 160 to
    // 220 the top one.
    for (int i = 0; i < 12; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 20));
    bytes.resize(2 * 2880, 0);
    const auto source = OpenRowSource(WriteBytes("byte.fits", bytes));
    EXPECT_EQ(source->BitsPerChannel(), 8);
    std::vector<std::uint8_t> top(12);
    source->ReadRow(0, top.data());  // the last FITS row: values 160, 180, 200, 220
    EXPECT_EQ(top[0], 160);
    // Index 9 is the blue channel of the fourth pixel, as the grey value is repeated in three
    // channels.
    EXPECT_EQ(top[9], 220);
    std::vector<std::uint16_t> top16(12);
    source->ReadRow16(0, top16.data());
    // 8-bit values widen by 257, which takes 255 to exactly 65535.
    EXPECT_EQ(top16[0], 160 * 257);
}

// ---- depth-independent brightness ----

class EightBitRows final : public RowSource {
public:
    // Holds one interleaved BGR row. ReadRow16 and BitsPerChannel are not overridden, so the tests
    // on it also exercise what RowSource supplies for an 8-bit source.
    explicit EightBitRows(std::vector<std::uint8_t> row) : row_(std::move(row)) {}
    int Width() const override { return static_cast<int>(row_.size() / 3); }
    int Height() const override { return 1; }
    void ReadRow(int, std::uint8_t* bgr) override { std::copy(row_.begin(), row_.end(), bgr); }

private:
    std::vector<std::uint8_t> row_;
};

TEST(DeepRows, EightBitRowsGiveTheirGreyValuesAndSaturationAsBefore) {
    // Four pixels: blue at 0, blue at 255, then two with no channel at an end. 254 is close to the
    // end but does not count as saturated.
    const std::vector<std::uint8_t> bgr = {0, 10, 20, 255, 1, 2, 3, 254, 100, 7, 8, 9};
    EightBitRows source(bgr);
    std::vector<double> grey(4);
    std::vector<std::uint8_t> saturated(4);
    ReadRowGrey(source, 0, grey.data(), saturated.data());
    for (int x = 0; x < 4; ++x) {
        // Compared exactly, so the weights and the order of the additions are both part of the
        // expectation.
        EXPECT_EQ(grey[x], 0.3 * bgr[3 * x + 2] + 0.59 * bgr[3 * x + 1] + 0.11 * bgr[3 * x]);
    }
    EXPECT_EQ(saturated, (std::vector<std::uint8_t>{1, 1, 0, 0}));
    // At 16 bits the same row is v * 257, and its grey values on the 0..255 scale are the same.
    std::vector<std::uint16_t> deep(12);
    source.ReadRow16(0, deep.data());
    for (int i = 0; i < 12; ++i) EXPECT_EQ(deep[i], bgr[i] * 257);
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(GreyValue16(deep[3 * x + 2], deep[3 * x + 1], deep[3 * x]), grey[x]);
}

// A 16-bit row held in memory.
class SixteenBitRows final : public RowSource {
public:
    // The row is interleaved BGR. ReadGreyRow16 is left alone here, so grey values have to come
    // from the three channels.
    explicit SixteenBitRows(std::vector<std::uint16_t> row) : row_(std::move(row)) {}
    int Width() const override { return static_cast<int>(row_.size() / 3); }
    int Height() const override { return 1; }
    int BitsPerChannel() const override { return 16; }
    void ReadRow(int, std::uint8_t*) override { FAIL() << "a 16-bit row is read at 16 bits"; }
    void ReadRow16(int, std::uint16_t* bgr) override { std::copy(row_.begin(), row_.end(), bgr); }

private:
    std::vector<std::uint16_t> row_;
};

TEST(DeepRows, SixteenBitRowsGiveGreyValue16AndSaturationPixelByPixel) {
    // Colour and grey pixels, runs of grey ones, and channels at both ends, over widths that
    // take whole groups of four pixels with and without pixels left over.
    std::mt19937 random(11);
    // Of ten equally likely kinds, 0 to 3 are grey pixels, 4 to 7 plain colour, 8 has one channel
    // forced to 0 and 9 one forced to 65535.
    std::uniform_int_distribution<int> value(0, 65535), kind(0, 9);
    // 1 and 3 never fill a group of four, 4 and 8 fill groups exactly, and 5, 13 and 41 leave one
    // pixel over.
    for (const int width : {1, 3, 4, 5, 8, 13, 41}) {
        SCOPED_TRACE("width " + std::to_string(width));
        std::vector<std::uint16_t> bgr;
        for (int x = 0; x < width; ++x) {
            const int k = kind(random);
            const auto v = static_cast<std::uint16_t>(value(random));
            if (k < 4) {  // grey
                bgr.insert(bgr.end(), {v, v, v});
            } else {
                std::uint16_t c[3] = {v, static_cast<std::uint16_t>(value(random)),
                                      static_cast<std::uint16_t>(value(random))};
                if (k == 8) c[x % 3] = 0;
                if (k == 9) c[(x + 1) % 3] = 65535;
                bgr.insert(bgr.end(), c, c + 3);
            }
        }
        // Each channel at each end once among the first pixels, the others in between.
        for (int x = 0; x < std::min(width, 6); ++x) {
            for (int c = 0; c < 3; ++c) bgr[3 * x + c] = static_cast<std::uint16_t>(1000 + x + c);
            // Pixels 0, 1 and 2 get a 0 in blue, green and red in turn; pixels 3, 4 and 5 get
            // 65535 in the same order. A test of saturation that missed one channel or one end
            // would fail at its pixel.
            bgr[3 * x + x % 3] = x < 3 ? 0 : 65535;
        }
        SixteenBitRows source(bgr);
        std::vector<double> grey(static_cast<std::size_t>(width));
        std::vector<std::uint8_t> saturated(static_cast<std::size_t>(width));
        ReadRowGrey(source, 0, grey.data(), saturated.data());
        for (int x = 0; x < width; ++x) {
            const std::uint16_t* p = bgr.data() + 3 * x;
            EXPECT_EQ(grey[x], GreyValue16(p[2], p[1], p[0])) << "pixel " << x;
            EXPECT_EQ(saturated[x], Saturated16(p) ? 1 : 0) << "pixel " << x;
        }
    }
}

// A grey 16-bit row held in memory, served one level a pixel as well as in three channels.
class GreySixteenBitRows final : public RowSource {
public:
    explicit GreySixteenBitRows(std::vector<std::uint16_t> levels) : levels_(std::move(levels)) {}
    int Width() const override { return static_cast<int>(levels_.size()); }
    int Height() const override { return 1; }
    int BitsPerChannel() const override { return 16; }
    void ReadRow(int, std::uint8_t*) override { FAIL() << "a 16-bit row is read at 16 bits"; }
    void ReadRow16(int, std::uint16_t* bgr) override {
        // fill_n returns the position after the last value written, so the pointer moves on three
        // channels with each level.
        for (const std::uint16_t v : levels_) bgr = std::fill_n(bgr, 3, v);
    }
    bool ReadGreyRow16(int, std::uint16_t* levels) override {
        std::copy(levels_.begin(), levels_.end(), levels);
        return true;
    }

private:
    std::vector<std::uint16_t> levels_;
};

TEST(DeepRows, GreyRowsGiveGreyValue16AndSaturationPixelByPixel) {
    std::mt19937 random(12);
    std::uniform_int_distribution<int> value(0, 65535);
    for (const int width : {1, 3, 4, 5, 8, 13, 41}) {
        SCOPED_TRACE("width " + std::to_string(width));
        std::vector<std::uint16_t> levels;
        for (int x = 0; x < width; ++x) levels.push_back(static_cast<std::uint16_t>(value(random)));
        // Both ends, and their neighbours, among the first pixels.
        const std::uint16_t ends[] = {0, 65535, 1, 65534, 0, 65535};
        // Limited to the width, since the vector holds no more elements than that; a row of one
        // pixel gets only the 0.
        std::copy_n(ends, std::min(width, 6), levels.begin());
        GreySixteenBitRows source(levels);
        ExpectGreyRowsAsTheirChannels(source, true);
    }
}

TEST_F(DeepFiles, SixteenBitSaturationIsAtTheEndsOfSixteenBits) {
    // 1 and 65534 would round to 0 and 255 at 8 bits and look saturated there. Saturation
    // therefore has to be judged on the 16-bit values.
    const std::vector<int> samples = {0, 1, 65534, 65535, 257};
    const std::string path =
        WriteBytes("ends.pgm", Bytes(Pnm(5, cv::Mat(1, 5, CV_16UC3), 65535, samples)));
    const auto source = OpenRowSource(path);
    std::vector<double> grey(5);
    std::vector<std::uint8_t> saturated(5);
    ReadRowGrey(*source, 0, grey.data(), saturated.data());
    EXPECT_EQ(saturated, (std::vector<std::uint8_t>{1, 0, 0, 1, 0}));
    EXPECT_DOUBLE_EQ(grey[1], 1.0 / 257);
    EXPECT_DOUBLE_EQ(grey[4], 1.0);
    EXPECT_DOUBLE_EQ(grey[3], 255.0);
}

// ---- refusals ----

void ExpectRefused(const std::string& path, const std::string& reason, bool when_reading = false) {
    // Both ways in must refuse the file with the same wording. An exception of another type is not
    // caught here and fails the test.
    for (int opener = 0; opener < 2; ++opener) {
        SCOPED_TRACE(opener == 0 ? "LoadBitmap" : "OpenRowSource");
        try {
            if (opener == 0) {
                LoadBitmap(path);
            } else {
                const auto source = OpenRowSource(path);
                // Unless `when_reading` is set, getting this far is already a failure: the file
                // should have been refused when opened. With it set, the error may come from
                // opening or from any row read below.
                ASSERT_TRUE(when_reading) << "opened " << path;
                std::vector<std::uint16_t> row(static_cast<std::size_t>(source->Width()) * 3);
                for (int y = 0; y < source->Height(); ++y) source->ReadRow16(y, row.data());
            }
            ADD_FAILURE() << "no error for " << path;
        } catch (const FileError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_NE(message.find(reason), std::string::npos) << message;
        }
    }
}

TEST_F(DeepFiles, TiffVariantsThatAreNotReadAreRefusedInOneLine) {
    const auto write = [&](const std::string& name, int bits, int format, int pages) {
        const std::string path = PathOf(name);
        TIFF* t = TIFFOpen(path.c_str(), "w");
        // Each page needs all its tags again, because TIFFWriteDirectory closes the current
        // directory and starts an empty one.
        for (int page = 0; page < pages; ++page) {
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
            // Eight pixels a row, so the row takes as many bytes as a sample has bits.
            std::vector<std::uint8_t> row(8 * bits / 8, 0x11);
            for (int y = 0; y < 4; ++y) TIFFWriteScanline(t, row.data(), y, 0);
            TIFFWriteDirectory(t);
        }
        TIFFClose(t);
        return path;
    };
    ExpectRefused(write("float.tif", 32, SAMPLEFORMAT_IEEEFP, 1),
                  "32-bit floating-point TIFF is not read");
    ExpectRefused(write("double.tif", 64, SAMPLEFORMAT_IEEEFP, 1),
                  "64-bit floating-point TIFF is not read");
    ExpectRefused(write("int32.tif", 32, SAMPLEFORMAT_UINT, 1), "32-bit integer TIFF is not read");
    ExpectRefused(write("pages8.tif", 8, SAMPLEFORMAT_UINT, 3),
                  "multi-page TIFF is not read (the file holds 3 pages");
    ExpectRefused(write("pages16.tif", 16, SAMPLEFORMAT_UINT, 2),
                  "multi-page TIFF is not read (the file holds 2 pages");
}

TEST_F(DeepFiles, DamagedSixteenBitTiffIsRefusedInOneLine) {
    const cv::Mat plate = Plate(false);
    const std::string whole = PathOf("whole.tif");
    // Element 4 of the table is the grey LZW layout in tiles; the expected message below speaks of
    // a tile.
    WriteTiff(whole, plate, kTiffLayouts[4]);  // LZW tiles
    std::vector<std::uint8_t> bytes = ReadBytes(whole);
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + bytes.size() * 2 / 3);
    // libtiff writes the directory last: a cut file has none.
    ExpectRefused(WriteBytes("cut.tif", cut), "TIFF file is damaged");
    // Garbage in place of the compressed tiles (past the 8-byte header, before the directory).
    std::vector<std::uint8_t> garbled = bytes;
    std::mt19937 rng(5);
    // Byte 8 to the middle of the file covers compressed tiles but spares the header and the
    // directory, which lies at the end.
    for (std::size_t i = 8; i < garbled.size() / 2; ++i)
        garbled[i] = static_cast<std::uint8_t>(rng());
    // The directory is intact, so opening may succeed and the damage appear only when a tile is
    // decoded.
    ExpectRefused(WriteBytes("garbled.tif", garbled), "the TIFF file is damaged in the tile", true);
}

// A PNM whose header the decoder's fallback refuses from a temporary copy of the bytes, under a
// name made up afresh each time (found by fuzzing): the refusal reads the same at every try and
// through both readers, and names no file but the user's.
TEST_F(DeepFiles, ARefusalByTheDecoderReadsTheSameEveryTime) {
    const std::vector<std::uint8_t> bytes = {
        0x50, 0x36, 0x23, 0xff, 0xff, 0xff, 0xff, 0x9b, 0x50, 0x36, 0x0a, 0x39, 0x20, 0x39, 0x0a,
        0x35, 0x01, 0x5b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59, 0x7c, 0x7c, 0x9b, 0x50, 0x32,
        0x0a, 0x34, 0x0c, 0x32, 0x0a, 0x34, 0x30, 0x38, 0x0c, 0x36, 0x0a, 0x00, 0x00, 0x23, 0x3f,
        0x52, 0x49, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0x7c, 0x26, 0x7c, 0x7c, 0x7c, 0x7c, 0x7c, 0x7c, 0x7c, 0x4d, 0x65, 0x6d, 0x46, 0x9b, 0x50,
        0x32, 0x0a, 0x34, 0x0c, 0x32, 0x0a, 0x34, 0x30, 0x38, 0x0c, 0x36, 0x0a, 0x00, 0x00, 0x23,
        0x3f, 0x52, 0x49, 0x00, 0x00, 0x44, 0x54, 0x45, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x7c, 0x7c, 0x7c, 0x7c, 0x01, 0x01, 0x01, 0x01, 0x01, 0x7c, 0x7c, 0x01, 0x00, 0x00, 0x04,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7c, 0x7c, 0x7c, 0x7c, 0x7c, 0x5c, 0x7c,
        0x7c, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x2a, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x08, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x08, 0x50, 0x36, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00,
        0x5b, 0x00, 0x00, 0x00,
    };
    const std::string path = WriteBytes("odd.ppm", bytes);
    std::vector<std::string> messages;
    // Rounds 0 and 1 both use LoadBitmap, to compare two tries of one reader; round 2 uses the row
    // source.
    for (int opener = 0; opener < 3; ++opener) {
        try {
            if (opener == 2) {
                const auto source = OpenRowSource(path);
                ADD_FAILURE() << "opened " << path;
            } else {
                LoadBitmap(path);
                ADD_FAILURE() << "loaded " << path;
            }
        } catch (const FileError& e) {
            messages.emplace_back(e.what());
        }
    }
    // Must hold before the messages are indexed; a reader that accepted the file leaves fewer than
    // three.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages[0].find("the PNM file is damaged or truncated"), std::string::npos)
        << messages[0];
    // The text is part of the name OpenCV gives its temporary files, which would differ from one
    // try to the next.
    EXPECT_EQ(messages[0].find("__opencv_temp"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], messages[0]);
    EXPECT_EQ(messages[2], messages[0]);
}

TEST_F(DeepFiles, BadFitsFilesAreRefusedInOneLine) {
    const cv::Mat plate = Plate(false);
    const std::vector<std::uint8_t> good = FitsFile(plate, 16, false);
    // The full header and 1000 of the 28800 data bytes.
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + 2880 + 1000);
    ExpectRefused(WriteBytes("cut.fits", cut), "the file is truncated");
    ExpectRefused(WriteBytes("header_only.fits", FitsFile(plate, 16, false, {}, false)),
                  "the file is truncated");

    const auto with_axes = [&](const std::string& name, std::vector<std::string> axes) {
        std::vector<std::string> cards = {Card("SIMPLE", "T"), Card("BITPIX", "16")};
        cards.insert(cards.end(), axes.begin(), axes.end());
        std::string header;
        for (const auto& c : cards) header += c;
        header += std::string("END").append(77, ' ');
        header.resize(2880, ' ');
        std::vector<std::uint8_t> bytes(header.begin(), header.end());
        // One header block and two blocks of zeros, 5760 bytes. That covers the small images
        // declared below, so they are refused for their axes and not for missing data.
        bytes.resize(2880 * 3, 0);
        return WriteBytes(name, bytes);
    };
    ExpectRefused(with_axes("line.fits", {Card("NAXIS", "1"), Card("NAXIS1", "100")}),
                  "the FITS image has NAXIS = 1; a picture has 2 axes");
    ExpectRefused(with_axes("two_planes.fits", {Card("NAXIS", "3"), Card("NAXIS1", "10"),
                                                Card("NAXIS2", "10"), Card("NAXIS3", "2")}),
                  "the FITS image has NAXIS = 3");
    ExpectRefused(with_axes("empty.fits", {Card("NAXIS", "0")}), "the FITS file holds no image");
    ExpectRefused(with_axes("bomb.fits", {Card("NAXIS", "2"), Card("NAXIS1", "100000"),
                                          Card("NAXIS2", "100000")}),
                  "the picture is too large (100000 x 100000 pixels");
    ExpectRefused(with_axes("negative.fits",
                            {Card("NAXIS", "2"), Card("NAXIS1", "-5"), Card("NAXIS2", "10")}),
                  "the FITS file is damaged");
    ExpectRefused(WriteBytes("float.fits", FitsFile(plate, -32, false)),
                  "a floating-point FITS picture without DATAMIN and DATAMAX is not read");

    // An undefined pixel is refused where its row is read.
    std::vector<std::uint8_t> nan =
        FitsFile(plate, -32, false, {Card("DATAMIN", "0"), Card("DATAMAX", "65535")});
    // Pixel 5 of the fourth row in the file, byte 4820. Rows are stored from the bottom up, so it
    // belongs to picture row 86.
    const std::size_t at = 2880 + 4 * (static_cast<std::size_t>(kWidth) * 3 + 5);
    // 7F C0 00 00 is a quiet NaN as a big-endian 32-bit float.
    nan[at] = 0x7F;
    nan[at + 1] = 0xC0;
    nan[at + 2] = nan[at + 3] = 0;
    ExpectRefused(WriteBytes("nan.fits", nan), "the FITS picture has undefined pixels", true);
    // So is a 16-bit integer that BLANK marks, with BZERO 32768 and with BZERO 0; a BLANK that no
    // pixel holds marks nothing.
    for (const int bzero : {32768, 0}) {
        SCOPED_TRACE(bzero);
        std::vector<std::uint8_t> blank =
            FitsFile(plate, 16, false, {Card("BLANK", "-32768")}, true, bzero);
        // The control: BLANK is compared with the stored integer, and -32768 stands for plate
        // value 0, which this plate never reaches. The unpatched file must therefore read in full.
        ASSERT_EQ(ReadAll16(*OpenRowSource(WriteBytes("unmarked.fits", blank))).size(),
                  static_cast<std::size_t>(kWidth) * kHeight * 3);
        const std::size_t pixel = 2880 + 2 * (static_cast<std::size_t>(kWidth) * 3 + 5);
        // 80 00 is -32768 in big-endian two's complement, the value named by the BLANK card.
        blank[pixel] = 0x80;
        blank[pixel + 1] = 0;
        ExpectRefused(WriteBytes("blank.fits", blank), "the FITS picture has undefined pixels",
                      true);
    }
}

// A FITS scan cut short after it was opened: the rows past its new end are refused as
// truncated, the rows before it still read.
TEST_F(DeepFiles, FitsRowsPastAnEndCutAfterOpeningAreRefused) {
    const cv::Mat plate = Plate(false);
    const std::string path = WriteBytes("cut_later.fits", FitsFile(plate, 16, false));
    const auto source = OpenRowSource(path);
    // Keeps the header and the first 45 stored rows, 17280 bytes in all. These are picture rows 45
    // to 89, the lower half.
    fs::resize_file(path, 2880 + 2 * static_cast<std::uintmax_t>(kWidth) * (kHeight / 2));
    std::vector<std::uint16_t> row(static_cast<std::size_t>(kWidth) * 3);
    source->ReadRow16(kHeight - 1, row.data());  // the first FITS row, still there
    try {
        source->ReadRow16(0, row.data());
        ADD_FAILURE() << "the top row, cut off, was read";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
}

// Tile-compressed FITS pictures are refused before anything is decompressed, whole or damaged:
// CFITSIO's decompressor reads past its buffer on a garbled tile.
TEST_F(DeepFiles, TileCompressedFitsIsRefusedInOneLine) {
    const cv::Mat plate = Plate(false);
    const std::string whole = PathOf("rice.fits");
    WriteCompressedFits(whole, plate);
    const std::string reason = "tile-compressed FITS pictures are not read";
    ExpectRefused(whole, reason);
    std::vector<std::uint8_t> bytes = ReadBytes(whole);
    // The compressed tiles lie in the heap at the end of the second HDU: garble them.
    std::vector<std::uint8_t> garbled = bytes;
    std::mt19937 rng(9);
    // Garbles 4000 bytes ahead of the last block, and leaves the headers at the front readable, so
    // that the file can still be recognised as compressed.
    for (std::size_t i = garbled.size() - 2880 - 4000; i < garbled.size() - 2880; ++i)
        garbled[i] = static_cast<std::uint8_t>(rng());
    ExpectRefused(WriteBytes("garbled.fits", garbled), reason);
    // This file is truncated too, yet the message must still name the compression: that check
    // comes before any on the length.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 5000);
    ExpectRefused(WriteBytes("cut.fits", cut), reason);
}

TEST_F(DeepFiles, BadSixteenBitPnmIsRefusedInOneLine) {
    const cv::Mat shape(2, 3, CV_16UC3);
    // The fifth sample, 1001, exceeds the declared maximum of 1000. It comes to light only when
    // the samples are looked at, hence the last argument.
    ExpectRefused(WriteBytes("over.pgm", Bytes(Pnm(5, shape, 1000, {1, 2, 3, 4, 1001, 6}))),
                  "the PNM file is damaged (a sample above its maximum value 1000)", true);
    std::string cut = Pnm(6, cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(9)), 65535, {});
    // The length of a binary file follows from its header, 96 bytes of samples here, so missing
    // bytes are noticed on opening.
    cut.resize(cut.size() - 3);
    ExpectRefused(WriteBytes("cut.ppm", Bytes(cut)), "the file is truncated");
    std::string plain = Pnm(2, shape, 4000, {1, 2, 3, 4, 5, 6});
    // Takes off the last number with the blank before it and the newline after it, so five samples
    // remain of six.
    plain.resize(plain.size() - 3);
    ExpectRefused(WriteBytes("cut_plain.pgm", Bytes(plain)), "the file is truncated");
    ExpectRefused(WriteBytes("bomb.pgm", Bytes("P5\n30000 30000\n65535\n")),
                  "the picture is too large (30000 x 30000 pixels");
}

// A plain PNM header of a few bytes may promise hundreds of megapixels of samples: it is refused
// as truncated before their memory is taken. Taking it (2.5 GB here) would overrun the
// address-space limit set for the reading, 256 MiB above what the test uses.
TEST_F(DeepFiles, APlainPnmPromisingMoreSamplesThanItHoldsIsRefusedBeforeTheyAreKept) {
#if defined(DENSOSCAN_SANITIZER_ADDRESS_SPACE)
    GTEST_SKIP() << "a sanitizer's own address space leaves no room for a limit";
#else
    const std::string path =
        WriteBytes("promise.ppm", Bytes("P3\n40000 10610\n10610\n1 2 3 4 5 6\n"));
    long long in_use = -1;
    {
        // Walks through the words of the status file until VmSize and reads the number after it,
        // in kB. If the entry is not found `in_use` stays at -1 and the assertion below stops the
        // test before any limit is set.
        std::ifstream status("/proc/self/status");
        std::string key;
        while (status >> key)
            if (key == "VmSize:" && status >> in_use) break;
    }
    ASSERT_GT(in_use, 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    // Only the soft limit is lowered; the hard limit keeps its value, without which the old limit
    // could not be put back.
    const rlimit limited{static_cast<rlim_t>(in_use * 1024 + (256LL << 20)), saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    // The limit holds for the whole process. Results are only collected while it is in force and
    // judged after it is lifted, so no assertion can leave the test with the limit still set.
    std::vector<std::string> messages;
    bool out_of_memory = false;
    for (int opener = 0; opener < 2; ++opener) {
        try {
            if (opener == 0)
                LoadBitmap(path);
            else
                OpenRowSource(path);
        } catch (const FileError& e) {
            messages.emplace_back(e.what());
        } catch (const std::bad_alloc&) {
            // Recorded rather than reported on the spot: running out of memory means that the
            // samples' storage was asked for before their number was checked.
            out_of_memory = true;
        }
    }
    // Restored before the checks, which may need memory of their own for messages.
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_FALSE(out_of_memory);
    ASSERT_EQ(messages.size(), 2u);
    for (const std::string& message : messages)
        EXPECT_NE(message.find("the file is truncated (the PNM file ends within its samples)"),
                  std::string::npos)
            << message;
#endif
}

}  // namespace
}  // namespace densoscan
