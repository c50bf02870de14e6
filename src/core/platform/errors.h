#pragma once
// Errors the engine raises. The code that detects a problem writes the whole message; callers
// pass it on unchanged and the front ends only display it.
#include <stdexcept>
#include <string>
#include <utility>

namespace densoscan {

// A text that should hold a number does not.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What is wrong with a file, for code that reacts to the kind of failure rather than to the
// words of its message (and for tests).
enum class FileErrorKind {
    Other,        // an input/output error or anything not listed below
    NotFound,     // no such file or folder
    NotRegular,   // a folder, FIFO, device, socket or dangling link where a file belongs
    Permission,   // the user may not read or write it (or a folder on its way)
    Exists,       // a new file's name is taken
    TooLarge,     // beyond the program's limits or the process's file size limit
    Damaged,      // a picture that breaks its format or ends early
    Unsupported,  // a format or variant that is not read
    NoSpace,      // the disk or the user's quota is full
    BadName,      // a name that cannot be written as given (too long, "/" in a name part)
    SameFile,     // the output would replace the input
    Changed,      // the file changed while it was being read
    Library,      // a plugin library is missing or unusable
};

// A file could not be opened, read, decoded or written; the message names the file and the
// system's reason, Kind() says which of the kinds above it is.
class FileError : public std::runtime_error {
public:
    FileError(FileErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    explicit FileError(const std::string& message) : FileError(FileErrorKind::Other, message) {}
    FileErrorKind Kind() const { return kind_; }

private:
    FileErrorKind kind_;
};

// The system's words for an errno value ("No such file or directory"); safe on any thread.
std::string SystemReason(int error);
// The kind of file error an errno value stands for.
FileErrorKind KindOfSystemError(int error);

// A computation that would otherwise produce NaN or infinity (a division by zero, an empty
// range) or would write past a fixed capacity.
class ComputationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A section whose own content cannot be measured (no row inside the picture, no column between
// the borders, no value above 0 to normalise to, no positive value for the centre of gravity).
// A batch skips such a section with Reason() and goes on; everything else ends the batch.
class SectionError : public ComputationError {
public:
    SectionError(const std::string& message, std::string reason)
        : ComputationError(message), reason_(std::move(reason)) {}
    // A few words for a summary line: "no value above 0", "no row inside the picture".
    const std::string& Reason() const { return reason_; }

private:
    std::string reason_;
};

}  // namespace densoscan
