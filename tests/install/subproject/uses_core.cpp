// Uses the engine through its public include path: formats a number and prints the version.
#include <cstdio>
#include <string>

#include "core/platform/numbers.h"
#include "core/version.h"

int main() {
    const std::string text = densoscan::FormatReal(-1.57);
    std::printf("%s %s\n", densoscan::kVersion, text.c_str());
    return text == "-1.57" ? 0 : 1;
}
