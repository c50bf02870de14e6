#include "core/platform/read_mapping.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

namespace densoscan {
namespace {

// The mappings being read, for the signal handler: a fixed table, so that the handler touches
// nothing but atomics.
constexpr int kSlots = 16;
struct Slot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> shortened{false};
};
Slot g_slots[kSlots];
struct sigaction g_previous {};
std::uintptr_t g_page = 4096;

// A read past the end of a shortened file: the page becomes a page of zeros and the mapping is
// marked. Any other bus error goes to the handler that was there before; the default one (the
// end of the process) is put back and takes it when the instruction faults again.
void OnBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : g_slots) {
        if (address < slot.begin.load() || address >= slot.end.load()) continue;
        void* page = reinterpret_cast<void*>(address & ~(g_page - 1));
        if (::mmap(page, g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED)
            break;
        slot.shortened.store(true);
        return;
    }
    if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
        g_previous.sa_sigaction(signal, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
    } else {
        ::sigaction(SIGBUS, &g_previous, nullptr);
    }
}

void InstallHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previous);
    });
}

}  // namespace

ReadMapping::ReadMapping(int fd, std::size_t size) {
    if (size == 0) return;
    InstallHandler();
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    for (int i = 0; i < kSlots; ++i) {
        std::uintptr_t free = 0;
        if (!g_slots[i].begin.compare_exchange_strong(free, begin)) continue;
        g_slots[i].shortened.store(false);
        g_slots[i].end.store(begin + size);
        slot_ = i;
        break;
    }
    if (slot_ < 0) {  // more mappings at once than the table holds: refuse rather than risk it
        ::munmap(data, size);
        return;
    }
    data_ = static_cast<std::uint8_t*>(data);
    size_ = size;
}

ReadMapping::~ReadMapping() {
    if (data_ == nullptr) return;
    g_slots[slot_].end.store(0);
    g_slots[slot_].begin.store(0);
    ::munmap(data_, size_);
}

bool ReadMapping::Shortened() const {
    return slot_ >= 0 && g_slots[slot_].shortened.load();
}

}  // namespace densoscan
