#include "core/platform/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace densoscan {
namespace {

std::vector<std::string> Places(const std::string& library) {
    std::vector<std::string> places;
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return places;
    std::string dir(self, static_cast<std::size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    places.push_back(dir + library);
    places.push_back(dir + "../lib/densoscan/" + library);
#ifdef DENSOSCAN_PLUGIN_BUILD_DIR
    // Only a program that is itself in the build tree looks there: an installed copy must never
    // load code from wherever the build once was.
    const std::string build_lib = DENSOSCAN_PLUGIN_BUILD_DIR;
    const std::string build_tree = build_lib.substr(0, build_lib.rfind('/') + 1);
    if (dir.compare(0, build_tree.size(), build_tree) == 0)
        places.push_back(build_lib + "/" + library);
#endif
    return places;
}

}  // namespace

void* LoadPluginEntry(const char* library, const char* entry, std::string& failure) {
    static std::mutex mutex;
    // Per library and entry: the address, or why there is none.
    static std::map<std::pair<std::string, std::string>, std::pair<void*, std::string>> loaded;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto key = std::make_pair(std::string(library), std::string(entry));
    auto known = loaded.find(key);
    if (known == loaded.end()) {
        std::pair<void*, std::string> outcome{nullptr, ""};
        std::string last_error = "not found";
        for (const std::string& place : Places(library)) {
            if (::access(place.c_str(), F_OK) != 0) continue;
            void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* why = ::dlerror();
                last_error = why ? why : "cannot be loaded";
                continue;
            }
            outcome.first = ::dlsym(handle, entry);
            if (outcome.first) break;
            last_error = place + " has no entry " + entry;
        }
        if (!outcome.first) outcome.second = last_error;
        known = loaded.emplace(key, std::move(outcome)).first;
    }
    failure = known->second.second;
    return known->second.first;
}

}  // namespace densoscan
