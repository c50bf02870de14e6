#pragma once
// Errors the engine raises. The code that detects a problem writes the whole message; callers
// pass it on unchanged and the front ends only display it.
#include <stdexcept>
#include <string>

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

}  // namespace densoscan
