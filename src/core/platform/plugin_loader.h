#pragma once
// The program's own plugin libraries: code that pulls in many shared libraries of its own (the
// image library's codecs, the FITS library and its network stack) lives in a library loaded the
// first time it is needed, so that every command and the window start without them.
#include <string>

namespace densoscan {

// The address of `entry` in the plugin library `library` (a file name such as
// "libdensoscan_fits.so"), looked for next to the program, in ../lib/densoscan/ from it (an
// installed program), and in the build tree (only by a program that is itself in the build
// tree). Loaded once per process; later calls return the same address. On failure returns
// nullptr and sets `failure` to why it cannot be loaded ("not found", the loader's message).
void* LoadPluginEntry(const char* library, const char* entry, std::string& failure);

}  // namespace densoscan
