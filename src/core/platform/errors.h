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

// A file could not be opened, read, decoded or written; the message names the file and the
// system's reason.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
