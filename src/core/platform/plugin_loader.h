#pragma once
// The program's own plugin libraries: code that pulls in many shared libraries of its own (the
// image library's codecs, the FITS library and its network stack) lives in a library loaded the
// first time it is needed, so that every command and the window start without them.
//
// Plugins are loaded only from folders that cannot be planted by anyone but the user or root:
// - the folder named by the environment variable DENSOSCAN_PLUGIN_DIR, when set (and then only
//   from there), for an installation unpacked somewhere else than where it was built for;
// - otherwise the build tree, for a program that is itself in the build tree, and the installed
//   plugin folder fixed when the program was built (<prefix>/lib/densoscan).
// Never from beside a copy of the program. A plugin file, and every folder above it, must belong
// to root or the user and must not be writable by other users (nor by a group other than the
// user's own); the plugin must report the interface version of the program (plugin_abi.h).
#include <string>

namespace densoscan {

// The address of `entry` in the plugin library `library` (a file name such as
// "libdensoscan_fits.so"). Loaded once per process; later calls return the same address. On
// failure returns nullptr and sets `failure` to one line saying why ("not found", the folder or
// file that may be changed by others, the loader's message, a missing entry, another version).
void* LoadPluginEntry(const char* library, const char* entry, std::string& failure);

// Whether the running program's own file lies inside the folder (a path ending in "/"): a program
// in the build tree may use what the build tree holds, an installed copy never.
bool ProgramIsInside(const std::string& folder);

}  // namespace densoscan
