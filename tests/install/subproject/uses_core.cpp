// Uses the engine through its public include path: formats a number and prints the version.
#include <cstdio>
#include <string>

#include "core/platform/numbers.h"
#include "core/version.h"

// The parameter stays unused on purpose (see CMakeLists.txt).
static std::string Formatted(double value, int unused) {
    return densoscan::FormatReal(value);
}

int main() {
    const std::string text = Formatted(-1.57, 0);
    std::printf("%s %s\n", densoscan::kVersion, text.c_str());
    return text == "-1.57" ? 0 : 1;
}
