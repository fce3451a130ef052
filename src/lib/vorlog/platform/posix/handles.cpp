#include "vorlog/platform/posix/handles.h"

#include "vorlog/platform/posix/fork.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vorlog::posix {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    // Multiples of 4 as on Windows, starting well clear of null and of the
    // pseudo-handles at the top of the range. A 64-bit counter never wraps
    // in practice; on 32-bit targets the wrap skips values still in use.
    std::uintptr_t next = 0x1000;
};

// Leaky on purpose: handles may still be closed by destructors of other
// static objects while the process exits.
HandleTable& Table() {
    static HandleTable* table = [] {
        auto* t = new HandleTable;
        // Before the first handle exists: a fork matters only once there are objects.
        RegisterForkHandlers();
        return t;
    }();
    return *table;
}

constexpr std::uintptr_t kFirstValue = 0x1000;
constexpr std::uintptr_t kLastValue = ~std::uintptr_t{0} - 0x1000;

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> obj) {
    if (!obj) return nullptr;
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (;;) {
        std::uintptr_t value = table.next;
        table.next = value >= kLastValue ? kFirstValue : value + 4;
        if (table.objects.emplace(value, obj).second) return reinterpret_cast<HANDLE>(value);
    }
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(h));
    return it == table.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE h) {
    std::shared_ptr<KernelObject> released;
    {
        HandleTable& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == table.objects.end()) return false;
        released = std::move(it->second);
        table.objects.erase(it);
    }
    return true;
}

std::vector<std::shared_ptr<KernelObject>> HandleObjects() {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::vector<std::shared_ptr<KernelObject>> all;
    all.reserve(table.objects.size());
    for (const auto& [value, object] : table.objects) all.push_back(object);
    return all;
}

void LockHandleTableForFork() { Table().mutex.lock(); }
void UnlockHandleTableAfterFork() { Table().mutex.unlock(); }

}  // namespace vorlog::posix
