// Measuring from the raw scan (--angle) against straighten followed by measure or batch, and
// the digest of a straightened picture taken from its straighten record while it still matches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "core/output/provenance.h"
#include "core/platform/bitmap.h"
#include "core/platform/numbers.h"
#include "sample_plate.h"

namespace fs = std::filesystem;

namespace densoscan {
namespace {

// Runs the command line inside the test process and compares two routes to the same measurement:
// straightening a scan first, or measuring the raw scan with the angle given. RawScanTest writes a
// synthetic scan into a folder of its own, Straighten makes the picture for the first route, and
// Cli captures status and both streams of either. CSV output is split in two because the routes
// read different files: the values must agree byte for byte, while the provenance is checked key
// by key. The remaining tests cover the FITS header, a usage error and the choice between a
// recorded and a fresh digest.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The arguments start with the command, not the program's name, and pass through no shell, so
// paths need no quoting.
CliRun Cli(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    CliRun r;
    r.status = RunCli(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// A file that cannot be opened reads as an empty string, so a comparison of two files means
// something only once both are known to exist.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next command reads it.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The CSV without its "# key: value" provenance lines: the header and the value columns.
std::string CsvValues(const std::string& csv) {
    std::string values;
    std::istringstream in(csv);
    // rfind with position 0 tests only the start of the line, so a "#" further along does not drop
    // a value row.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("#", 0) != 0) values += line + '\n';
    return values;
}

// The CSV's provenance as key -> value.
std::map<std::string, std::string> CsvProvenance(const std::string& csv) {
    std::map<std::string, std::string> meta;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# ", 0) != 0) continue;
        const auto colon = line.find(": ");
        // The first ": " ends the key, so a value may hold another one. In "# input_size: 810" it
        // is found at 12: the key is the 10 characters from 2 and the value starts at 14. A
        // repeated key keeps its last value.
        if (colon != std::string::npos) meta[line.substr(2, colon - 2)] = line.substr(colon + 2);
    }
    return meta;
}

// The same bitmap stored top row first (negative height in the header).
std::string TopDownCopy(const std::string& bmp) {
    std::int32_t width = 0, height = 0;
    std::uint32_t offset = 0;
    // A BMP header holds the offset of the pixels at byte 10, the width at 18 and the height at
    // 22, little-endian. memcpy is used because these fields are not aligned for a 32-bit read.
    // The source must have 24 bits per pixel and a positive height.
    std::memcpy(&offset, bmp.data() + 10, 4);
    std::memcpy(&width, bmp.data() + 18, 4);
    std::memcpy(&height, bmp.data() + 22, 4);
    // Rows are padded to a multiple of 4 bytes: a width of 301 gives 903 bytes of pixels and a
    // stride of 904.
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
    std::string copy = bmp;
    // Only the copy's header gets the negative height; the loop below still counts with the
    // positive one. The sign and the row order have to change together, or the copy would show the
    // plate upside down.
    const std::int32_t negative = -height;
    std::memcpy(copy.data() + 22, &negative, 4);
    for (std::int32_t y = 0; y < height; ++y)
        std::memcpy(copy.data() + offset + y * stride,
                    bmp.data() + offset + (height - 1 - y) * stride, stride);
    return copy;
}

struct RawCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    double angle;
    bool flip;
    bool top_down;  // the raw scan stored top row first
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of RawCase;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const RawCase& c, std::ostream* os) {
    *os << c.name;
}

class RawScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name holds "/", which would make subfolders.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders.
        dir_ = fs::temp_directory_path() /
               ("densoscan_raw_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        raw_ = dir_ / "plate.bmp";
        SaveBitmap24(raw_.string(), samples::MakeScannedPlate(300, 900));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Returns the path even when the command failed: ASSERT_EQ cannot be used in a function that
    // returns a value, so a failure is recorded and the test goes on.
    fs::path Straighten(const fs::path& raw, double angle, bool flip, const std::string& name) {
        const fs::path out = dir_ / name;
        std::vector<std::string> args = {"straighten",      raw.string(), "--angle",
                                         FormatReal(angle), "--output",   out.string()};
        // Mirroring is the default of the command; the flag can only switch it off.
        if (!flip) args.push_back("--no-flip");
        const CliRun r = Cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }

    fs::path dir_, raw_;
};

// Wide sections (61-row pitch) from -2 to 16 reach past the top and the bottom of every
// picture here: sections wholly outside, partly outside and inside.
const std::vector<std::string> kMeasuring = {"--dispersion", "810",    "--noise", "200",  "--width",
                                             "60",           "--from", "-2",      "--to", "16"};

class RawScanCaseTest : public RawScanTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawScanCaseTest, BatchAndMeasureEqualStraightenThenMeasure) {
    const RawCase& c = GetParam();
    fs::path raw = raw_;
    if (c.top_down) {
        raw = dir_ / "top_down.bmp";
        WriteFile(raw, TopDownCopy(ReadFile(raw_)));
    }
    const fs::path picture = Straighten(raw, c.angle, c.flip, "in_rot.bmp");
    // Must give the same angle and mirroring as Straighten does, or the two routes would measure
    // different pictures.
    std::vector<std::string> straightening = {"--angle", FormatReal(c.angle)};
    if (!c.flip) straightening.push_back("--no-flip");

    for (const std::string format : {"dat", "csv"}) {
        const fs::path from_picture = dir_ / ("picture_" + format);
        const fs::path from_raw = dir_ / ("raw_" + format);
        fs::create_directories(from_picture);
        fs::create_directories(from_raw);
        std::vector<std::string> args = {"batch", picture.string(), "--format", format};
        args.insert(args.end(), kMeasuring.begin(), kMeasuring.end());
        // Copied before --folder is added, so that each route gets its own folder; element 1 is
        // the picture's path.
        std::vector<std::string> raw_args = args;
        raw_args[1] = raw.string();
        raw_args.insert(raw_args.end(), straightening.begin(), straightening.end());
        args.insert(args.end(), {"--folder", from_picture.string()});
        raw_args.insert(raw_args.end(), {"--folder", from_raw.string()});
        const CliRun expected = Cli(args);
        const CliRun got = Cli(raw_args);
        ASSERT_EQ(expected.status, 0) << expected.err;
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, expected.err) << "the same sections written and skipped";

        std::vector<std::string> written;
        for (const auto& entry : fs::directory_iterator(from_picture))
            written.push_back(entry.path().filename().string());
        // Keeps the loop below from passing without having compared anything.
        EXPECT_GE(written.size(), 2u);
        for (const std::string& name : written) {
            ASSERT_TRUE(fs::exists(from_raw / name)) << name;
            const std::string want = ReadFile(from_picture / name);
            const std::string have = ReadFile(from_raw / name);
            // A .dat file is compared whole; a CSV file names its input, which differs between the
            // routes.
            if (format == "dat") {
                EXPECT_EQ(have, want) << name;
                continue;
            }
            EXPECT_EQ(CsvValues(have), CsvValues(want)) << name;
            const auto meta = CsvProvenance(have);
            // Describes the file this case really measured, which is the top-down copy in some
            // cases. It is both the input and the scan straightened from, so both digests must
            // equal it.
            const InputFileInfo scan = DescribeInputFile(raw.string());
            EXPECT_EQ(meta.at("input_file"), raw.string());
            EXPECT_EQ(meta.at("input_sha256"), scan.sha256);
            EXPECT_EQ(meta.at("input_sha256_from"), "file");
            EXPECT_EQ(meta.at("straightened_from"), raw.string());
            EXPECT_EQ(meta.at("straightened_from_sha256"), scan.sha256);
            // Compared exactly, so the angle must survive being written as text and read back
            // without losing a bit.
            EXPECT_EQ(ParseReal(meta.at("straighten_angle")), c.angle);
            EXPECT_EQ(meta.at("straighten_mirror"), c.flip ? "true" : "false");
        }
    }

    // measure to standard output: section 0 lies partly above the picture (rows -23 to 36),
    // section -1 wholly above it, refused alike.
    for (const auto& [section, status] : {std::pair{"0", 0}, std::pair{"-1", 1}}) {
        // With the pitch of 61 rows, section -1 covers rows -84 to -25, which leaves no row inside
        // the picture.
        SCOPED_TRACE(section);
        std::vector<std::string> args = {
            "measure", picture.string(), "--section", section,   "--dispersion",
            "810",     "--noise",        "200",       "--width", "60"};
        std::vector<std::string> raw_args = args;
        raw_args[1] = raw.string();
        raw_args.insert(raw_args.end(), straightening.begin(), straightening.end());
        const CliRun expected = Cli(args);
        const CliRun got = Cli(raw_args);
        // Both are held to a fixed status, so two runs that fail alike do not pass for agreement.
        EXPECT_EQ(expected.status, status) << expected.err;
        EXPECT_EQ(got.status, status) << got.err;
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.err, expected.err);
    }
}

// Read as radians, -1.57 falls about 0.0008 short of a quarter turn, so even these cases are not
// an exact exchange of rows and columns. Top-down scans are run both mirrored and unmirrored.
INSTANTIATE_TEST_SUITE_P(
    AnglesAndMirrors, RawScanCaseTest,
    ::testing::Values(RawCase{"quarter_turn_mirrored", -1.57, true, false},
                      RawCase{"quarter_turn_unmirrored", -1.57, false, false},
                      RawCase{"small_angle_mirrored", 0.02, true, false},
                      RawCase{"oblique_unmirrored", 0.3, false, false},
                      RawCase{"other_way_top_down", 1.5, true, true},
                      RawCase{"quarter_turn_top_down_unmirrored", -1.57, false, true}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

TEST_F(RawScanTest, FitsNamesTheStraightening) {
    const fs::path fits = dir_ / "s3.fits";
    const CliRun r = Cli({"measure", raw_.string(), "--angle", "-1.57", "--section", "3",
                          "--dispersion", "810", "--noise", "200", "--output", fits.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = ReadFile(fits);
    const std::string sha = DescribeInputFile(raw_.string()).sha256;
    // A FITS keyword is padded with spaces to 8 columns and followed by "= ", so "ORIGSHA" is
    // sought as "ORIGSHA = ".
    for (const std::string card : {"ORIGSCAN", "ORIGSHA", "STRANGLE", "STRMIRR", "INSHASRC"})
        EXPECT_NE(bytes.find(card + std::string(8 - card.size(), ' ') + "= "), std::string::npos)
            << card;
    // Looks for the opening quote and the first 60 of the 64 hex digits, so the check does not
    // depend on how the string ends.
    EXPECT_NE(bytes.find("'" + sha.substr(0, 60)), std::string::npos) << "the raw scan's digest";
}

// The scan exists and the other options are valid elsewhere, which leaves the flag as the cause.
// Status 2 marks a wrong command line, where a refused section gives 1.
TEST_F(RawScanTest, NoFlipWithoutAngleIsAUsageError) {
    const CliRun r = Cli({"measure", raw_.string(), "--no-flip", "--section", "3", "--dispersion",
                          "810", "--noise", "200"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "densoscan-cli: measure: --no-flip needs --angle\n");
}

// A CSV measurement of a straightened picture takes the digest from the record beside it while
// the record matches; once the picture has changed it digests the picture again.
TEST_F(RawScanTest, DigestFromTheStraightenRecordUntilThePictureChanges) {
    const fs::path picture = Straighten(raw_, -1.57, true, "in_rot.bmp");
    ASSERT_TRUE(fs::exists(dir_ / "in_rot.bmp.json"));
    const std::vector<std::string> measure = {
        "measure", picture.string(), "--section", "3",        "--dispersion", "810", "--noise",
        "200",     "--output",       "-",         "--format", "csv"};
    // Digested from the file itself, independently of the record, so the checks below also prove
    // that the recorded digest is right.
    const InputFileInfo before = DescribeInputFile(picture.string());
    const InputFileInfo scan = DescribeInputFile(raw_.string());
    {
        const CliRun r = Cli(measure);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto meta = CsvProvenance(r.out);
        EXPECT_EQ(meta.at("input_sha256_from"), "straighten record");
        EXPECT_EQ(meta.at("input_sha256"), before.sha256);
        EXPECT_EQ(meta.at("input_size"), std::to_string(before.size));
        EXPECT_EQ(meta.at("straightened_from"), raw_.string());
        EXPECT_EQ(meta.at("straightened_from_sha256"), scan.sha256);
        EXPECT_EQ(ParseReal(meta.at("straighten_angle")), -1.57);
        EXPECT_EQ(meta.at("straighten_mirror"), "true");
    }
    {
        // A batch in CSV takes it from the record as well.
        const fs::path out = dir_ / "out";
        fs::create_directories(out);
        const CliRun r =
            Cli({"batch", picture.string(), "--from", "3", "--to", "3", "--folder", out.string(),
                 "--format", "csv", "--dispersion", "810", "--noise", "200"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto meta = CsvProvenance(ReadFile(out / "s3n.csv"));
        EXPECT_EQ(meta.at("input_sha256_from"), "straighten record");
        EXPECT_EQ(meta.at("input_sha256"), before.sha256);
    }
    // One pixel changed in place: same size and inode, a later modification time.
    const auto written = fs::last_write_time(picture);
    {
        // Opening for both reading and writing keeps the existing bytes; output mode alone would
        // empty the file. The block closes the stream before the modification time is set, so no
        // late write can replace that time.
        std::fstream file(picture, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(-4, std::ios::end);
        file.put('\x7f');
    }
    // Set explicitly because the straightening and the change may fall within one tick of the file
    // system's clock.
    fs::last_write_time(picture, written + std::chrono::seconds(1));
    const InputFileInfo after = DescribeInputFile(picture.string());
    // Had the byte already held the new value, the file would be unchanged and the rest of the
    // test would prove nothing.
    ASSERT_NE(after.sha256, before.sha256);
    const CliRun r = Cli(measure);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto meta = CsvProvenance(r.out);
    EXPECT_EQ(meta.at("input_sha256_from"), "file");
    EXPECT_EQ(meta.at("input_sha256"), after.sha256);
    // Uses count because at() would throw for the absent key.
    EXPECT_EQ(meta.count("straightened_from"), 0u) << "no record describes the picture now";
}

}  // namespace
}  // namespace densoscan
