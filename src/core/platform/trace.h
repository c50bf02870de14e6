#pragma once
// Diagnostic trace lines ("upclose 4", histogram counts). The desktop program sends them to the
// debug output; the command line writes them to stderr when DENSOSCAN_TRACE is set; tests
// capture them.
#include <functional>
#include <string>

namespace densoscan {

using TraceSink = std::function<void(const std::string&)>;

// Installs the receiver of trace lines and returns the previous one. Without a receiver, lines
// are dropped.
TraceSink SetTraceSink(TraceSink sink);
void Trace(const std::string& line);

}  // namespace densoscan
