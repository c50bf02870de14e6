// The public bitmap conformance corpus, file by file: what the loader makes of each one. Good
// files must decode to the pixels of their reference rendering; questionable ones decode
// correctly or are refused naming the variant; bad ones are refused in one line, or decoded
// where their damage is harmless. LoadBitmap and the row source must agree on every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = DENSOSCAN_BMPSUITE_DIR;

// How a file is expected to come out.
struct CorpusCase {
    const char* file;  // relative to the corpus
    // Decoded: the reference rendering to compare with ("" when the corpus has none; such a
    // file is compared with the rendering of the same picture in another variant).
    // Refused: nullptr here and `refusal` set.
    const char* ref;
    const char* refusal;  // a part of the refusal's reason
    // The largest difference allowed per channel: 1 where the file holds more than 8 bits per
    // channel and the reference was rounded from the same source separately.
    int tolerance = 0;
};

void PrintTo(const CorpusCase& c, std::ostream* out) {
    *out << c.file;
}

constexpr const char* kDecoded = nullptr;

// Every file of the corpus, with the decision taken for it.
const CorpusCase kCases[] = {
    // Good files: all decode.
    {"g/pal1.bmp", "pal1.png", kDecoded},
    {"g/pal1bg.bmp", "pal1bg.png", kDecoded},
    {"g/pal1wb.bmp", "pal1.png", kDecoded},
    {"g/pal4.bmp", "pal4.png", kDecoded},
    {"g/pal4gs.bmp", "pal4gs.png", kDecoded},
    {"g/pal4rle.bmp", "pal4.png", kDecoded},
    {"g/pal8-0.bmp", "pal8.png", kDecoded},
    {"g/pal8.bmp", "pal8.png", kDecoded},
    {"g/pal8gs.bmp", "pal8gs.png", kDecoded},
    {"g/pal8nonsquare.bmp", "pal8nonsquare-e.png", kDecoded},
    {"g/pal8os2.bmp", "pal8.png", kDecoded},
    {"g/pal8rle.bmp", "pal8.png", kDecoded},
    {"g/pal8topdown.bmp", "pal8.png", kDecoded},
    {"g/pal8v4.bmp", "pal8.png", kDecoded},
    {"g/pal8v5.bmp", "pal8.png", kDecoded},
    {"g/pal8w124.bmp", "pal8w124.png", kDecoded},
    {"g/pal8w125.bmp", "pal8w125.png", kDecoded},
    {"g/pal8w126.bmp", "pal8w126.png", kDecoded},
    {"g/rgb16-565.bmp", "rgb16-565.png", kDecoded},
    {"g/rgb16-565pal.bmp", "rgb16-565.png", kDecoded},
    {"g/rgb16.bmp", "rgb16.png", kDecoded},
    {"g/rgb16bfdef.bmp", "rgb16.png", kDecoded},
    {"g/rgb24.bmp", "rgb24.png", kDecoded},
    {"g/rgb24pal.bmp", "rgb24.png", kDecoded},
    {"g/rgb32.bmp", "rgb24.png", kDecoded},
    {"g/rgb32bf.bmp", "rgb24.png", kDecoded},
    {"g/rgb32bfdef.bmp", "rgb24.png", kDecoded},

    // Questionable files: rare but valid variants are decoded ...
    {"q/pal1p1.bmp", "pal1p1.png", kDecoded},
    {"q/pal2.bmp", "pal2.png", kDecoded},
    {"q/pal2color.bmp", "pal2color.png", kDecoded},
    {"q/pal8offs.bmp", "pal8.png", kDecoded},
    {"q/pal8os2-hs.bmp", "pal8.png", kDecoded},
    {"q/pal8os2-sz.bmp", "pal8.png", kDecoded},
    {"q/pal8os2sp.bmp", "pal8.png", kDecoded},
    {"q/pal8os2v2-16.bmp", "pal8.png", kDecoded},
    {"q/pal8os2v2-40sz.bmp", "pal8.png", kDecoded},
    {"q/pal8os2v2-sz.bmp", "pal8.png", kDecoded},
    {"q/pal8os2v2.bmp", "pal8.png", kDecoded},
    {"q/pal8oversizepal.bmp", "pal8.png", kDecoded},
    {"q/rgb16-231.bmp", "rgb16-231.png", kDecoded},
    {"q/rgb16-3103.bmp", "rgb16-3103.png", kDecoded, 1},
    {"q/rgb16faketrns.bmp", "rgb16.png", kDecoded},  // the unused bit is not alpha
    {"q/rgb24largepal.bmp", "rgb24.png", kDecoded},
    {"q/rgb24rle24.bmp", "pal8.png", kDecoded},
    {"q/rgb32-111110.bmp", "rgb24.png", kDecoded, 1},
    {"q/rgb32-7187.bmp", "rgb32-7187.png", kDecoded, 1},
    {"q/rgb32-xbgr.bmp", "rgb24.png", kDecoded},
    {"q/rgb32fakealpha.bmp", "rgb24.png", kDecoded},
    {"q/rgb32h52.bmp", "rgb24.png", kDecoded},
    {"q/rgba16-1924.bmp", "rgba16-1924.png", kDecoded},
    {"q/rgba16-4444.bmp", "rgba16-4444.png", kDecoded},
    {"q/rgba16-5551.bmp", "rgba16-5551.png", kDecoded},
    {"q/rgba32-1.bmp", "rgba32.png", kDecoded},
    {"q/rgba32-1010102.bmp", "rgba32-1010102.png", kDecoded, 1},
    {"q/rgba32-2.bmp", "rgba32.png", kDecoded},
    {"q/rgba32-61754.bmp", "rgba32-61754.png", kDecoded, 1},
    {"q/rgba32-81284.bmp", "rgba32-81284.png", kDecoded, 1},
    {"q/rgba32abf.bmp", "rgba32.png", kDecoded},
    {"q/rgba32h56.bmp", "rgba32.png", kDecoded},
    // ... and the others are refused, naming what is not read.
    {"q/pal1huffmsb.bmp", nullptr, "unsupported bitmap variant: Huffman 1D compression"},
    {"q/pal4rlecut.bmp", nullptr, "unsupported bitmap variant: run-length data that leaves"},
    {"q/pal4rletrns.bmp", nullptr, "unsupported bitmap variant: run-length data that leaves"},
    {"q/pal8rlecut.bmp", nullptr, "unsupported bitmap variant: run-length data that leaves"},
    {"q/pal8rletrns.bmp", nullptr, "unsupported bitmap variant: run-length data that leaves"},
    {"q/rgb24jpeg.bmp", nullptr, "unsupported bitmap variant: embedded JPEG"},
    {"q/rgb24png.bmp", nullptr, "unsupported bitmap variant: embedded PNG"},
    {"q/rgba64.bmp", nullptr, "unsupported bitmap variant: 64 bits per pixel"},

    // Bad files: harmless damage (fields nothing depends on) is decoded ...
    {"b/badbitssize.bmp", "pal1.png", kDecoded},  // image size field of an uncompressed bitmap
    {"b/baddens1.bmp", "pal1.png", kDecoded},     // resolution fields
    {"b/baddens2.bmp", "pal1.png", kDecoded},
    {"b/badfilesize.bmp", "pal1.png", kDecoded},     // file size field
    {"b/rgb16-880.bmp", "rgb16-880.png", kDecoded},  // no blue mask: blue reads as 0
    // ... everything else is refused.
    {"b/badbitcount.bmp", nullptr, "damaged (30000 bits per pixel)"},
    {"b/badheadersize.bmp", nullptr, "damaged (unknown header size 66)"},
    {"b/badpalettesize.bmp", nullptr, "damaged (a palette of 305402420 colours"},
    {"b/badplanes.bmp", nullptr, "damaged (30000 colour planes)"},
    {"b/badrle.bmp", nullptr, "damaged (run-length data runs past"},
    {"b/badrle4.bmp", nullptr, "damaged (run-length data runs past"},
    {"b/badrle4bis.bmp", nullptr, "damaged (a run-length delta moves past the picture)"},
    {"b/badrle4ter.bmp", nullptr, "damaged (a run-length delta moves past the end of a row)"},
    {"b/badrlebis.bmp", nullptr, "damaged (a run-length delta moves past the picture)"},
    {"b/badrleter.bmp", nullptr, "damaged (a run-length delta moves past the end of a row)"},
    {"b/badwidth.bmp", nullptr, "damaged (invalid width -127)"},
    {"b/pal8badindex.bmp", nullptr, "damaged (colour index"},
    {"b/reallybig.bmp", nullptr, "too large (3000000 x 2000000 pixels"},
    {"b/rletopdown.bmp", nullptr, "damaged (a run-length coded bitmap cannot be top-down)"},
    {"b/shortfile.bmp", nullptr, "truncated (273 bytes, the picture needs"},
};

// "same", or where two pictures first differ. Pixels the reference leaves fully transparent
// have no defined colour there and are not compared (the loader ignores alpha).
std::string Describe(const cv::Mat& a, const cv::Mat& b, const cv::Mat& alpha = cv::Mat(),
                     int tolerance = 0) {
    if (a.size() != b.size())
        return "size " + std::to_string(a.cols) + "x" + std::to_string(a.rows) + " vs " +
               std::to_string(b.cols) + "x" + std::to_string(b.rows);
    int differing = 0;
    std::string first;
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x) {
            if (!alpha.empty() && alpha.at<std::uint8_t>(y, x) == 0) continue;
            const cv::Vec3b p = a.at<cv::Vec3b>(y, x), q = b.at<cv::Vec3b>(y, x);
            if (std::abs(p[0] - q[0]) <= tolerance && std::abs(p[1] - q[1]) <= tolerance &&
                std::abs(p[2] - q[2]) <= tolerance)
                continue;
            if (differing++ == 0)
                first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p[0]) +
                        " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " vs " +
                        std::to_string(q[0]) + " " + std::to_string(q[1]) + " " +
                        std::to_string(q[2]);
        }
    if (differing == 0) return "same";
    return std::to_string(differing) + " pixels differ, the first at " + first;
}

// A reference rendering as 8-bit BGR (16-bit ones rounded), and its alpha channel where it
// has one.
cv::Mat ReadReference(const std::string& name, cv::Mat& alpha) {
    cv::Mat ref = cv::imread((kCorpus / "ref" / name).string(), cv::IMREAD_UNCHANGED);
    if (ref.depth() == CV_16U) ref.convertTo(ref, CV_8U, 1.0 / 257.0);
    if (ref.channels() == 1) cv::merge(std::vector<cv::Mat>{ref, ref, ref}, ref);
    if (ref.channels() == 4) {
        cv::Mat planes[4];
        cv::split(ref, planes);
        alpha = planes[3];
        cv::merge(planes, 3, ref);
    }
    return ref;
}

// The rows the row source serves, as a picture; the message of the first refusal otherwise.
cv::Mat ReadThroughRows(const std::string& path, std::string& refusal) {
    try {
        auto rows = OpenRowSource(path);
        cv::Mat out(rows->Height(), rows->Width(), CV_8UC3);
        for (int y = rows->Height() - 1; y >= 0; --y) rows->ReadRow(y, out.ptr<std::uint8_t>(y));
        return out;
    } catch (const FileError& e) {
        refusal = e.what();
        return {};
    }
}

// The corpus is part of the repository: without it every case fails instead of passing unseen.
class BmpSuite : public ::testing::TestWithParam<CorpusCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_directory(kCorpus)) << "the bitmap corpus is missing at " << kCorpus;
    }
};

TEST_P(BmpSuite, LoaderDecodesOrRefusesAsDecided) {
    const CorpusCase& c = GetParam();
    const std::string path = (kCorpus / c.file).string();
    std::string rows_refusal;
    const cv::Mat through_rows = ReadThroughRows(path, rows_refusal);
    if (c.refusal) {
        try {
            LoadBitmap(path);
            FAIL() << "decoded, expected a refusal saying: " << c.refusal;
        } catch (const FileError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            // The row source refuses the file with the very same message.
            EXPECT_EQ(rows_refusal, message);
        }
        return;
    }
    cv::Mat loaded;
    ASSERT_NO_THROW(loaded = LoadBitmap(path));
    ASSERT_EQ(loaded.type(), CV_8UC3);
    ASSERT_TRUE(rows_refusal.empty()) << rows_refusal;
    EXPECT_EQ(Describe(through_rows, loaded), "same") << "row source against LoadBitmap";
    if (*c.ref) {
        cv::Mat alpha;
        const cv::Mat ref = ReadReference(c.ref, alpha);
        ASSERT_EQ(ref.type(), CV_8UC3) << c.ref;
        EXPECT_EQ(Describe(loaded, ref, alpha, c.tolerance), "same") << "against ref/" << c.ref;
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, BmpSuite, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The table covers the whole corpus: a file added to it must get a decision here.
TEST(BmpSuiteTable, CoversEveryFileOfTheCorpus) {
    ASSERT_TRUE(fs::is_directory(kCorpus)) << "the bitmap corpus is missing at " << kCorpus;
    std::vector<std::string> listed;
    for (const CorpusCase& c : kCases) listed.push_back(c.file);
    for (const char* folder : {"g", "q", "b"})
        for (const auto& entry : fs::directory_iterator(kCorpus / folder)) {
            const std::string name = std::string(folder) + "/" + entry.path().filename().string();
            EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end())
                << name << " has no decision in the table";
        }
}

}  // namespace
}  // namespace densoscan
