#include "core/platform/plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/platform/errors.h"
#include "core/platform/plugin_abi.h"

namespace densoscan {
namespace {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folders a plugin may come from, in the order they are tried.
std::vector<std::string> Folders() {
    if (const char* chosen = std::getenv("DENSOSCAN_PLUGIN_DIR"); chosen && *chosen)
        return {chosen};
    std::vector<std::string> folders;
#ifdef DENSOSCAN_PLUGIN_BUILD_DIR
    // Only a program that is itself in the build tree looks there: an installed copy must never
    // load code from wherever the build once was.
    const std::string build_lib = DENSOSCAN_PLUGIN_BUILD_DIR;
    if (ProgramIsInside(build_lib.substr(0, build_lib.rfind('/') + 1)))
        folders.push_back(build_lib);
#endif
#ifdef DENSOSCAN_PLUGIN_INSTALL_DIR
    folders.push_back(DENSOSCAN_PLUGIN_INSTALL_DIR);
#endif
    return folders;
}

// Why another user could change what the path names (the file or a folder above it), or an
// empty text when only root and the user can.
std::string WhoMayChange(const std::string& resolved) {
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    std::string path = resolved;
    for (;;) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return path + ": " + SystemReason(errno);
        if (info.st_uid != 0 && info.st_uid != user)
            return path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
        // A sticky folder that all may write (/tmp) lets no one replace what belongs to others,
        // which the level below checks.
        const bool sticky_folder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
        if ((info.st_mode & S_IWOTH) != 0 && !sticky_folder)
            return path + " may be changed by every user";
        if ((info.st_mode & S_IWGRP) != 0 && info.st_gid != group && !sticky_folder)
            return path + " may be changed by the members of group " + std::to_string(info.st_gid);
        if (path == "/") return {};
        path = FolderOf(path);
    }
}

// Loads the plugin at `path` and returns `entry`, or nullptr with the reason in `failure`.
void* LoadFrom(const std::string& path, const char* entry, std::string& failure) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        failure = path + ": " + SystemReason(errno);
        return nullptr;
    }
    const std::string refusal = WhoMayChange(resolved);
    if (!refusal.empty()) {
        failure = "refused: " + refusal;
        return nullptr;
    }
    void* handle = ::dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        failure = why ? why : path + " cannot be loaded";
        return nullptr;
    }
    const auto abi =
        reinterpret_cast<DensoscanPluginAbi>(::dlsym(handle, DENSOSCAN_PLUGIN_ABI_ENTRY));
    void* address = nullptr;
    if (!abi)
        failure = path + " reports no interface version (not built for this program)";
    else if (const int version = abi(); version != DENSOSCAN_PLUGIN_ABI)
        failure = path + " has interface version " + std::to_string(version) +
                  ", the program needs " + std::to_string(DENSOSCAN_PLUGIN_ABI);
    else if (!(address = ::dlsym(handle, entry)))
        failure = path + " has no entry " + entry;
    if (!address) ::dlclose(handle);
    return address;
}

}  // namespace

bool ProgramIsInside(const std::string& folder) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 &&
           std::string(self, static_cast<std::size_t>(n)).compare(0, folder.size(), folder) == 0;
}

void* LoadPluginEntry(const char* library, const char* entry, std::string& failure) {
    static std::mutex mutex;
    // Per library and entry: the address, or why there is none.
    static std::map<std::pair<std::string, std::string>, std::pair<void*, std::string>> loaded;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto key = std::make_pair(std::string(library), std::string(entry));
    auto known = loaded.find(key);
    if (known == loaded.end()) {
        std::pair<void*, std::string> outcome{nullptr, "not found"};
        for (const std::string& folder : Folders()) {
            const std::string place = folder + "/" + library;
            if (::access(place.c_str(), F_OK) != 0) continue;
            outcome.first = LoadFrom(place, entry, outcome.second);
            if (outcome.first) break;
        }
        if (outcome.first) outcome.second.clear();
        known = loaded.emplace(key, std::move(outcome)).first;
    }
    failure = known->second.second;
    return known->second.first;
}

}  // namespace densoscan
