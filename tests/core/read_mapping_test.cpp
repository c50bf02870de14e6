#include "core/platform/read_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace densoscan {
namespace {

namespace fs = std::filesystem;

// Another program shortens a file while it is mapped: the pages past the new end read as zeros
// instead of ending the process, the mapping says so, and what is still in the file reads as it
// is. A mapping of a file left alone never says so.
TEST(ReadMappingTest, PagesPastAShortenedEndReadAsZerosAndAreReported) {
    const fs::path path = fs::temp_directory_path() /
                          ("densoscan_read_mapping_" + std::to_string(::getpid()) + ".bin");
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = 4 * page + 100;
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(size, 'x');
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ReadMapping untouched(fd, size);
    ReadMapping mapping(fd, size);
    ::close(fd);
    ASSERT_TRUE(mapping.Valid());
    EXPECT_EQ(mapping.Data()[size - 1], 'x');
    EXPECT_FALSE(mapping.Shortened());

    fs::resize_file(path, page + 10);
    EXPECT_EQ(mapping.Data()[5], 'x');
    EXPECT_EQ(mapping.Data()[page + 9], 'x');
    volatile const std::uint8_t* data = mapping.Data();
    EXPECT_EQ(data[3 * page + 7], 0);  // past the end: a bus error without the mapping's care
    EXPECT_EQ(data[size - 1], 0);
    EXPECT_TRUE(mapping.Shortened());
    EXPECT_FALSE(untouched.Shortened());  // it has read nothing past the end
    fs::remove(path);
}

}  // namespace
}  // namespace densoscan
