// The floor the whole-process benchmarks are measured against: a program that only moves the
// bytes a command must move, through the same page cache, with no computing at all.
//   densoscan_floor copy IN OUT BYTES
//       reads IN from start to end and writes BYTES bytes to OUT (what straightening must do);
//   densoscan_floor ranges IN OUTDIR OFFSET:LENGTH,... SIZE,...
//       reads each byte range of IN and writes one file per size into OUTDIR (what a batch of
//       sections must do: read the sections' rows, write the profile files).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

void WriteAll(int fd, const char* data, std::size_t size, const std::string& name) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put <= 0) Fail(name);
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    return parts;
}

int Copy(const char* in_path, const char* out_path, unsigned long long bytes) {
    const int in = ::open(in_path, O_RDONLY);
    if (in < 0) Fail(in_path);
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) Fail(out_path);
    std::vector<char> buffer(1 << 20);
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) Fail(in_path);
        if (got == 0) break;
        have = static_cast<std::size_t>(got);
        const std::size_t put = bytes < have ? static_cast<std::size_t>(bytes) : have;
        WriteAll(out, buffer.data(), put, out_path);
        bytes -= put;
    }
    while (bytes > 0) {  // the output is larger than the input: write the last block again
        const std::size_t put =
            bytes < buffer.size() ? static_cast<std::size_t>(bytes) : buffer.size();
        WriteAll(out, buffer.data(), put, out_path);
        bytes -= put;
    }
    (void)have;
    ::close(in);
    if (::close(out) != 0) Fail(out_path);
    return 0;
}

int Ranges(const char* in_path, const std::string& folder, const std::string& ranges,
           const std::string& sizes) {
    const int in = ::open(in_path, O_RDONLY);
    if (in < 0) Fail(in_path);
    std::vector<char> buffer;
    for (const std::string& range : Split(ranges)) {
        const auto colon = range.find(':');
        const off_t offset = std::stoll(range.substr(0, colon));
        const std::size_t length = std::stoull(range.substr(colon + 1));
        buffer.resize(std::max(buffer.size(), length));
        if (::pread(in, buffer.data(), length, offset) != static_cast<ssize_t>(length))
            Fail(in_path);
    }
    ::close(in);
    int n = 0;
    for (const std::string& size_text : Split(sizes)) {
        const std::size_t size = std::stoull(size_text);
        const std::string name = folder + "/f" + std::to_string(n++);
        const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) Fail(name);
        std::string content(size, ' ');
        WriteAll(out, content.data(), content.size(), name);
        if (::close(out) != 0) Fail(name);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "copy" && argc == 5) return Copy(argv[2], argv[3], std::stoull(argv[4]));
    if (mode == "ranges" && argc == 6) return Ranges(argv[2], argv[3], argv[4], argv[5]);
    std::fprintf(stderr,
                 "usage: densoscan_floor copy IN OUT BYTES | ranges IN OUTDIR OFF:LEN,... "
                 "SIZE,...\n");
    return 2;
}
