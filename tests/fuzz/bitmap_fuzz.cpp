// Fuzzes the picture loader with arbitrary file contents. Every input must either be refused
// with a one-line FileError or decode, and the three ways of reading a picture must agree: the
// row source serves exactly the rows of the whole-picture decode, and the straightening (which
// samples uncompressed bitmaps where they lie in the file) writes exactly what straightening the
// decoded picture writes; or all three refuse the file with the very same message. Any other
// exception, a crash or a sanitizer report is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/view/straighten_file.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
    std::cerr << "finding: " << what << std::endl;
    std::abort();
}

// The input as a regular file: the loader is exercised through the same calls as for a file
// on disk, header checks, positioned reads and all.
const std::string& FileOf(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("densoscan-fuzz-input", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) Finding("no memory file");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) Finding("cannot write the memory file");
        done += static_cast<std::size_t>(n);
    }
    return path;
}

// A folder of its own for the straightened pictures, removed when the fuzzer exits.
const std::string& OutputFolder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/densoscan-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) Finding("no output folder");
        return std::string(pattern);
    }();
    static const bool cleanup = std::atexit([] {
                                    for (const char* name : {"/straightened.bmp", "/reference.bmp"})
                                        ::unlink((OutputFolder() + name).c_str());
                                    ::rmdir(OutputFolder().c_str());
                                }) == 0;
    (void)cleanup;
    return folder;
}

std::string ReadAll(const std::string& path) {
    std::string bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) Finding("cannot read " + path);
    char block[65536];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) bytes.append(block, n);
    std::fclose(f);
    return bytes;
}

void CheckMessage(const std::string& message) {
    if (message.empty() || message.find('\n') != std::string::npos)
        Finding("refusal not on one line: " + message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = FileOf(data, size);

    cv::Mat whole;
    std::string whole_refusal;
    try {
        whole = densoscan::LoadBitmap(path);
    } catch (const densoscan::FileError& e) {
        whole_refusal = e.what();
        CheckMessage(whole_refusal);
    }

    cv::Mat rows;
    std::string rows_refusal;
    try {
        const std::unique_ptr<densoscan::RowSource> source = densoscan::OpenRowSource(path);
        rows.create(source->Height(), source->Width(), CV_8UC3);
        // Bottom to top, unlike the file order of most bitmaps.
        for (int y = source->Height() - 1; y >= 0; --y)
            source->ReadRow(y, rows.ptr<std::uint8_t>(y));
    } catch (const densoscan::FileError& e) {
        rows_refusal = e.what();
        CheckMessage(rows_refusal);
    }

    if (whole_refusal != rows_refusal)
        Finding("the loader says \"" + whole_refusal + "\", the row source \"" + rows_refusal +
                "\"");
    const std::string straightened = OutputFolder() + "/straightened.bmp";
    std::string straighten_refusal;
    try {
        densoscan::StraightenFile(path, straightened, true, 0.3);
    } catch (const densoscan::FileError& e) {
        straighten_refusal = e.what();
        CheckMessage(straighten_refusal);
    }
    if (whole_refusal != straighten_refusal)
        Finding("the loader says \"" + whole_refusal + "\", the straightening \"" +
                straighten_refusal + "\"");
    if (!whole_refusal.empty()) return 0;
    const std::string reference = OutputFolder() + "/reference.bmp";
    densoscan::StraightenToFile(whole, reference, true, 0.3);
    if (ReadAll(straightened) != ReadAll(reference))
        Finding("the straightening of the file differs from that of the decoded picture");
    if (whole.type() != CV_8UC3 || whole.size() != rows.size())
        Finding("the row source and the loader disagree on the picture's size");
    for (int y = 0; y < whole.rows; ++y)
        if (std::memcmp(whole.ptr(y), rows.ptr(y), static_cast<std::size_t>(whole.cols) * 3) != 0)
            Finding("row " + std::to_string(y) + " differs between the row source and the loader");
    return 0;
}
