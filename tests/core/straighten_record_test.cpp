// The record straighten writes beside its picture, and the digest a measurement takes from it
// only while the picture is still the file that was written.
#include "core/view/straighten_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/sha256.h"
#include "core/view/straighten_file.h"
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

// The digest by the plain code, independent of the one the writer used.
std::string DigestOf(const fs::path& path) {
    return Sha256Hex(ReadAll(path), Sha256Engine::Portable);
}

class StraightenRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_record_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path Path(const std::string& name) const { return dir_ / name; }
    fs::path dir_;
};

struct RecordCase {
    int width, height;
    double angle;
    bool flip;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height << " at " << c.angle << " rad"
        << (c.flip ? ", mirrored" : "");
}

class RecordCases : public StraightenRecordTest,
                    public ::testing::WithParamInterface<RecordCase> {};

// The digest made as the strips went out is the digest of the file, also when the picture is
// cut into many strips that several threads render out of order.
TEST_P(RecordCases, NamesTheScanAndDigestsThePictureAsWritten) {
    const RecordCase& c = GetParam();
    const fs::path scan = Path("scan.bmp"), picture = Path("in_rot.bmp");
    SaveBitmap24(scan.string(), test_support::RandomPicture(c.width, c.height, 3u + c.width));
    const StraightenedSize made = StraightenFile(scan.string(), picture.string(), c.flip, c.angle);

    const auto j = nlohmann::json::parse(ReadAll(StraightenRecordPath(picture.string())));
    EXPECT_EQ(j.at("program"), "densoscan");
    EXPECT_EQ(j.at("scan").at("name"), scan.string());
    EXPECT_EQ(j.at("scan").at("sha256"), DigestOf(scan));
    EXPECT_EQ(j.at("angle_rad").get<double>(), c.angle);
    EXPECT_EQ(j.at("mirror").get<bool>(), c.flip);
    EXPECT_EQ(j.at("picture").at("sha256"), DigestOf(picture));
    EXPECT_EQ(j.at("picture").at("size").get<std::uint64_t>(), fs::file_size(picture));
    EXPECT_EQ(made.record.picture_sha256, DigestOf(picture));

    const std::optional<StraightenRecord> r = DigestFromSidecar(picture.string());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->picture_sha256, DigestOf(picture));
    EXPECT_EQ(r->origin.scan, scan.string());
    EXPECT_EQ(r->origin.scan_sha256, DigestOf(scan));
    EXPECT_EQ(r->origin.angle, c.angle);
    EXPECT_EQ(r->origin.mirror, c.flip);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordCases,
    ::testing::Values(RecordCase{1, 1, 0.0, false}, RecordCase{37, 23, 0.3, true},
                      RecordCase{333, 171, -1.57, false}, RecordCase{1500, 1200, 0.3, true},
                      RecordCase{1200, 1500, -1.5707963, true}, RecordCase{3000, 40, 0.01, false}));

// Any change to the picture after it was written makes the record stale: the digest is then not
// taken from it. So do a missing or malformed record.
TEST_F(StraightenRecordTest, DigestIsGivenOnlyWhileThePictureIsUnchanged) {
    const fs::path scan = Path("scan.bmp"), picture = Path("in_rot.bmp");
    SaveBitmap24(scan.string(), test_support::RandomPicture(64, 48, 9));
    StraightenFile(scan.string(), picture.string(), true, 0.2);
    const std::string record = StraightenRecordPath(picture.string());
    ASSERT_TRUE(DigestFromSidecar(picture.string()).has_value());
    const std::string bytes = ReadAll(picture);
    struct stat written {};
    ASSERT_EQ(::stat(picture.c_str(), &written), 0);
    const timespec times[2] = {written.st_atim, written.st_mtim};

    // The same size and time, another inode: a different file put in its place.
    std::string changed = bytes;
    changed[100] = static_cast<char>(changed[100] ^ 1);
    WriteAll(Path("other.bmp"), changed);
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("other.bmp").c_str(), times, 0), 0);
    fs::rename(Path("other.bmp"), picture);
    EXPECT_FALSE(DigestFromSidecar(picture.string()).has_value()) << "another inode";

    // Straightened again: a new record for the new file.
    StraightenFile(scan.string(), picture.string(), true, 0.2);
    ASSERT_TRUE(DigestFromSidecar(picture.string()).has_value());
    ASSERT_EQ(::stat(picture.c_str(), &written), 0);
    const timespec kept[2] = {written.st_atim, written.st_mtim};

    // Rewritten in place with the same size and inode: the modification time moves.
    {
        std::fstream f(picture, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(100);
        f.put('x');
    }
    timespec later[2] = {kept[0], kept[1]};
    later[1].tv_nsec = (later[1].tv_nsec + 1) % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, picture.c_str(), later, 0), 0);
    EXPECT_FALSE(DigestFromSidecar(picture.string()).has_value()) << "another time";

    // Same inode and time, another size.
    ASSERT_EQ(::truncate(picture.c_str(), static_cast<off_t>(bytes.size() - 4)), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, picture.c_str(), kept, 0), 0);
    EXPECT_FALSE(DigestFromSidecar(picture.string()).has_value()) << "another size";

    // Back to the recorded size and time (the content differs, which only the digest itself
    // would see): the record is taken, as documented.
    ASSERT_EQ(::truncate(picture.c_str(), static_cast<off_t>(bytes.size())), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, picture.c_str(), kept, 0), 0);
    EXPECT_TRUE(DigestFromSidecar(picture.string()).has_value());

    for (const char* text : {"", "{", "[]", "{\"picture\": {}}", "not json at all"}) {
        WriteAll(record, text);
        EXPECT_FALSE(DigestFromSidecar(picture.string()).has_value()) << text;
    }
    fs::remove(record);
    EXPECT_FALSE(DigestFromSidecar(picture.string()).has_value()) << "no record";
}

// A scan in memory with the file it came from is recorded like a scan straightened from its
// file; without one the record leaves the scan unnamed.
TEST_F(StraightenRecordTest, ScanInMemoryIsNamedWhenItsFileIsGiven) {
    const cv::Mat picture = test_support::RandomPicture(50, 30, 4);
    const fs::path scan = Path("scan.bmp"), out = Path("in_rot.bmp");
    SaveBitmap24(scan.string(), picture);
    StraightenToFile(picture, out.string(), false, -0.4, scan.string());
    std::optional<StraightenRecord> r = DigestFromSidecar(out.string());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->origin.scan, scan.string());
    EXPECT_EQ(r->origin.scan_sha256, DigestOf(scan));
    EXPECT_EQ(r->picture_sha256, DigestOf(out));

    StraightenToFile(picture, out.string(), true, -0.4);
    const auto j = nlohmann::json::parse(ReadAll(StraightenRecordPath(out.string())));
    EXPECT_TRUE(j.at("scan").is_null());
    r = DigestFromSidecar(out.string());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->origin.scan.empty());
    EXPECT_TRUE(r->origin.mirror);
    EXPECT_EQ(r->picture_sha256, DigestOf(out));
}

// A straightening that fails writes no record, and leaves an old one as it was.
TEST_F(StraightenRecordTest, FailedStraighteningLeavesTheRecordAsItWas) {
    const fs::path scan = Path("scan.bmp"), out = Path("in_rot.bmp");
    SaveBitmap24(scan.string(), test_support::RandomPicture(20, 10, 1));
    EXPECT_THROW(StraightenFile(scan.string(), out.string(), false, 1e300), ComputationError);
    EXPECT_FALSE(fs::exists(StraightenRecordPath(out.string())));
    StraightenFile(scan.string(), out.string(), false, 0.1);
    const std::string before = ReadAll(StraightenRecordPath(out.string()));
    EXPECT_THROW(StraightenFile(Path("missing.bmp").string(), out.string(), false, 0.1), FileError);
    EXPECT_EQ(ReadAll(StraightenRecordPath(out.string())), before);
}

}  // namespace
}  // namespace densoscan
