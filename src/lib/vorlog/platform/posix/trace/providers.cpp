// Provider registrations and the public functions of include/vorlog/provider.h.
//
// Registrations live in a fixed table that is never freed, so a handle can be
// checked with arithmetic and one load, and a write racing an unregister reads
// a slot that still exists. A handle is (tag << 32) | (index + 1); the tag
// changes with every registration, so a stale handle is refused.
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "vorlog/platform/posix/trace/engine.h"
#include "vorlog/platform/posix/trace/schemas.h"

namespace vorlog::trace {
namespace {

// Keeps the table that ties each registration to a slot, and turns session enables into a per-slot
// word that event writes test without a lock. Registering claims a slot under the registry locks
// and applies an enablement already on record. Session calls update the enablement list first,
// then publish to the matching slots and run their callbacks. Writes and enabled queries decode
// the handle, compare its tag with the slot's word, apply the level and keyword rule, and writes
// then pass the event to the engine. Where both locks are held, callbackMutex is taken before
// mutex.
static_assert(sizeof(VorlogGuid) == sizeof(GUID));
static_assert(sizeof(VorlogEventDescriptor) == 16);
static_assert(sizeof(VorlogEventDataDescriptor) == 16);

constexpr std::uint32_t kSlotCount = 4096;
// Inclusive limit: a write with 128 descriptors is accepted and one with 129 is refused.
constexpr std::uint32_t kMaxDataDescriptors = 128;

// Indexed in parallel with Registry::owners. Writers read this half without a lock, while the
// owner half is touched only under the registry mutex.
ProviderSlot g_slots[kSlotCount];

struct SlotOwner {
    bool used = false;
    GUID guid{};
    VorlogEnableCallback callback = nullptr;
    void* context = nullptr;
};

// An enable request as the session gave it, zeros included. Publish turns the zeros into their
// effective values for the slot, while callbacks receive the raw ones.
struct Enablement {
    GUID guid;
    UCHAR level;
    ULONGLONG matchAny;
    ULONGLONG matchAll;
};

struct Registry {
    // Held while callbacks run, so an unregister waits for a running callback
    // of its registration. Recursive: a callback may register or write.
    std::recursive_mutex callbackMutex;
    // Not recursive, so it has to be released before a callback runs: a callback that registers or
    // unregisters takes it again.
    std::mutex mutex;  // owners, enablements, tags
    SlotOwner owners[kSlotCount];
    // At most one entry per GUID, since ProvidersEnable overwrites a match. Entries outlive
    // registrations, so a provider that registers later still starts enabled.
    std::vector<Enablement> enabled;
    // Tag 0 is never handed out, because a word of 0 marks a free slot.
    std::uint32_t nextTag = 1;
};

// Never destroyed: providers may unregister from static destructors.
Registry& TheRegistry() {
    static Registry* r = new Registry;
    return *r;
}

// Made while the library loads, before any thread of the host can fork: a
// fork while another thread is inside the first call's initialisation would
// leave the child waiting on it for ever.
[[maybe_unused]] const bool kTheRegistryAtLoad = (TheRegistry(), true);

const VorlogGuid kNullSource{};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct PendingCallback {
    VorlogEnableCallback callback;
    void* context;
};

// Decodes a handle; null when it is malformed or stale.
ProviderSlot* SlotOf(VorlogRegHandle h, std::uint32_t* tag) {
    // A handle whose low half is 0 wraps to 0xFFFFFFFF here and fails the range test below. Only
    // the range is checked; each caller compares the returned tag with the slot's word itself.
    const std::uint32_t index = static_cast<std::uint32_t>(h) - 1;
    if (index >= kSlotCount) return nullptr;
    *tag = static_cast<std::uint32_t>(h >> 32);
    return &g_slots[index];
}

// Rewrites the slot's state under the given tag. The callers hold the registry mutex, so two
// publishes to one slot cannot interleave.
void Publish(ProviderSlot& slot, std::uint32_t tag, const Enablement* e) {
    if (e == nullptr) {
        // The bare tag clears the enabled bit and level but keeps the handle valid, so later
        // writes return 0 rather than an invalid handle error.
        slot.word.store(tag, std::memory_order_seq_cst);
        return;
    }
    // The masks are stored ahead of the word that carries the enabled bit. A MatchAny of 0 becomes
    // all ones, because SlotWants would otherwise reject every event with a nonzero keyword.
    slot.matchAny.store(e->matchAny == 0 ? ~ULONGLONG{0} : e->matchAny, std::memory_order_relaxed);
    slot.matchAll.store(e->matchAll, std::memory_order_relaxed);
    // Level 0 means no level limit, so it is stored as 0xFF, which no 8-bit event level exceeds.
    // With tag 7 and level 4 the word becomes 0x0000040100000007.
    const std::uint64_t level = e->level == 0 ? 0xFF : e->level;
    slot.word.store(tag | kSlotEnabledBit | (level << kSlotLevelShift), std::memory_order_seq_cst);
}

// Applies e (or a disable when null) to every registration of the GUID and
// calls their callbacks with isEnabled.
void Apply(const GUID& guid, const Enablement* e, ULONG isEnabled, bool publish) {
    Registry& r = TheRegistry();
    // Held from the scan to the last callback, so an unregister on another thread cannot return
    // while a callback collected here is still to run.
    std::lock_guard<std::recursive_mutex> callbacks(r.callbackMutex);
    std::vector<PendingCallback> pending;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (std::uint32_t i = 0; i < kSlotCount; ++i) {
            SlotOwner& o = r.owners[i];
            if (!o.used || !SameGuid(o.guid, guid)) continue;
            if (publish) {
                // The cast drops the enabled bit and level and leaves only the tag, so the
                // registration's handle survives the update.
                Publish(g_slots[i], static_cast<std::uint32_t>(g_slots[i].word.load(std::memory_order_relaxed)), e);
            }
            // Callbacks are only collected here and run after the mutex is released. Several
            // registrations may share a GUID, and each one is told.
            if (o.callback != nullptr) pending.push_back({o.callback, o.context});
        }
    }
    for (const PendingCallback& p : pending) {
        p.callback(&kNullSource, isEnabled, e != nullptr ? e->level : 0, e != nullptr ? e->matchAny : 0,
                   e != nullptr ? e->matchAll : 0, nullptr, p.context);
    }
}

}  // namespace

// Records the enablement before applying it. A provider registering between the two steps finds it
// in the list, so it is not missed, though its callback may then run twice.
void ProvidersEnable(const GUID& provider, UCHAR level, ULONGLONG matchAny, ULONGLONG matchAll) {
    Registry& r = TheRegistry();
    Enablement e{provider, level, matchAny, matchAll};
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        bool found = false;
        for (Enablement& x : r.enabled) {
            if (SameGuid(x.guid, provider)) {
                x = e;
                found = true;
            }
        }
        if (!found) r.enabled.push_back(e);
    }
    Apply(provider, &e, 1, /*publish=*/true);
}

// The entry is erased before Apply, so a registration made from then on starts disabled. A GUID
// that was not enabled causes no callbacks.
void ProvidersDisable(const GUID& provider) {
    Registry& r = TheRegistry();
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto it = r.enabled.begin(); it != r.enabled.end(); ++it) {
            if (SameGuid(it->guid, provider)) {
                r.enabled.erase(it);
                was = true;
                // The erase invalidates the iterator, so the loop has to stop here; one entry per
                // GUID makes that enough.
                break;
            }
        }
    }
    if (was) Apply(provider, nullptr, 0, /*publish=*/true);
}

// Repeats the stored level and masks to the callbacks with code 2 and leaves the slots untouched.
// Nothing happens for a GUID that is not enabled.
void ProvidersCaptureState(const GUID& provider) {
    Registry& r = TheRegistry();
    Enablement e{};
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const Enablement& x : r.enabled) {
            if (SameGuid(x.guid, provider)) {
                e = x;
                found = true;
            }
        }
    }
    if (found) Apply(provider, &e, 2, /*publish=*/false);
}

void ProvidersDisableAll() {
    Registry& r = TheRegistry();
    std::vector<Enablement> was;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Takes the whole list in one step, so the mutex is free again when Apply locks it for
        // each GUID.
        was.swap(r.enabled);
    }
    for (const Enablement& e : was) Apply(e.guid, nullptr, 0, /*publish=*/true);
}

// A fork waits for a change of the tables under way (the session's fork
// handler calls these after taking its own locks, the order Enable takes
// them in). Callbacks are not waited for: one may call into the session.
void ProvidersBeforeFork() { TheRegistry().mutex.lock(); }
void ProvidersAfterForkInParent() { TheRegistry().mutex.unlock(); }

void ProvidersForgetInChild() {
    // Only this thread runs in the child; a lock another thread held at the
    // fork would stay held for ever.
    Registry& r = TheRegistry();
    // Constructed in place over the old mutexes, since unlocking one owned by a thread that does
    // not exist here is not possible.
    new (&r.callbackMutex) std::recursive_mutex;
    new (&r.mutex) std::mutex;
    r.enabled.clear();
    for (std::uint32_t i = 0; i < kSlotCount; ++i) {
        const std::uint64_t word = g_slots[i].word.load(std::memory_order_relaxed);
        // Keeps the tag, so handles obtained before the fork stay valid in the child. The
        // callbacks are not told of the disable.
        g_slots[i].word.store(static_cast<std::uint32_t>(word), std::memory_order_relaxed);
    }
}

}  // namespace vorlog::trace

using vorlog::GUID;
using vorlog::trace::g_slots;
using vorlog::trace::kSlotCount;

namespace vorlog::trace {
namespace {

// The provider registration a write goes to, and its enable word as read once.
struct WriteTarget {
    const ProviderSlot* slot = nullptr;
    std::uint32_t tag = 0;
    std::uint64_t word = 0;

    bool Enabled() const { return (word & kSlotEnabledBit) != 0; }
    bool Wants(const VorlogEventDescriptor& d) const { return SlotWants(*slot, word, d.Level, d.Keyword); }
};

// The checks every write makes first: a handle of a live registration
// (one unregistered since reads as invalid), then a descriptor.
std::uint32_t ResolveWrite(VorlogRegHandle handle, const VorlogEventDescriptor* descriptor, WriteTarget* t) {
    t->slot = SlotOf(handle, &t->tag);
    if (t->slot == nullptr || t->tag == 0) return VORLOG_ERROR_INVALID_HANDLE;
    t->word = t->slot->word.load(std::memory_order_relaxed);
    if (static_cast<std::uint32_t>(t->word) != t->tag) return VORLOG_ERROR_INVALID_HANDLE;
    if (descriptor == nullptr) return VORLOG_ERROR_INVALID_PARAMETER;
    return 0;
}

std::uint32_t CheckData(std::uint32_t count, const VorlogEventDataDescriptor* data) {
    if (count > kMaxDataDescriptors || (count != 0 && data == nullptr)) return VORLOG_ERROR_INVALID_PARAMETER;
    return 0;
}

}  // namespace
}  // namespace vorlog::trace

extern "C" {

uint32_t VorlogEventRegister(const VorlogGuid* ProviderId, VorlogEnableCallback EnableCallback,
                             void* CallbackContext, VorlogRegHandle* RegHandle) {
    using namespace vorlog::trace;
    // Cleared first, so a failed registration leaves a handle of 0, which the other functions
    // refuse.
    if (RegHandle != nullptr) *RegHandle = 0;
    if (ProviderId == nullptr || RegHandle == nullptr) return VORLOG_ERROR_INVALID_PARAMETER;
    GUID guid;
    std::memcpy(&guid, ProviderId, sizeof guid);

    Registry& r = TheRegistry();
    // Keeps an enable or disable from running its callbacks between the publish below and this
    // registration's own callback.
    std::lock_guard<std::recursive_mutex> callbacks(r.callbackMutex);
    Enablement enabled{};
    bool isEnabled = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        std::uint32_t index = 0;
        while (index < kSlotCount && r.owners[index].used) ++index;
        if (index == kSlotCount) return VORLOG_ERROR_OUTOFMEMORY;
        std::uint32_t tag = r.nextTag++;
        // After 0xFFFFFFFF the counter wraps to 0; that value is skipped and the next tag is 1.
        if (tag == 0) tag = r.nextTag++;
        SlotOwner& o = r.owners[index];
        o.used = true;
        o.guid = guid;
        o.callback = EnableCallback;
        o.context = CallbackContext;
        ProviderSlot& slot = g_slots[index];
        std::memcpy(slot.guid, &guid, sizeof slot.guid);
        for (const Enablement& e : r.enabled) {
            if (SameGuid(e.guid, guid)) {
                enabled = e;
                isEnabled = true;
            }
        }
        // Makes the handle valid, so the slot's GUID and owner are filled in before it. With tag 5
        // and index 2 the handle is 0x0000000500000003.
        Publish(slot, tag, isEnabled ? &enabled : nullptr);
        *RegHandle = (static_cast<VorlogRegHandle>(tag) << 32) | (index + 1);
    }
    // Runs after the handle has been stored, so the callback can already use it if it reads the
    // caller's variable.
    if (isEnabled && EnableCallback != nullptr) {
        EnableCallback(&kNullSource, 1, enabled.level, enabled.matchAny, enabled.matchAll, nullptr, CallbackContext);
    }
    return 0;
}

// Waits for callbacks running on other threads, so the context may be released once this returns.
// Called from within a callback it does not wait, as the lock is recursive.
uint32_t VorlogEventUnregister(VorlogRegHandle RegHandle) {
    using namespace vorlog::trace;
    std::uint32_t tag = 0;
    ProviderSlot* slot = SlotOf(RegHandle, &tag);
    if (slot == nullptr || tag == 0) return VORLOG_ERROR_INVALID_HANDLE;
    Registry& r = TheRegistry();
    std::lock_guard<std::recursive_mutex> callbacks(r.callbackMutex);
    std::lock_guard<std::mutex> lock(r.mutex);
    // Checked under the mutex, so of two unregisters of one handle only the first succeeds; the
    // second finds a different word.
    if (static_cast<std::uint32_t>(slot->word.load(std::memory_order_relaxed)) != tag) {
        return VORLOG_ERROR_INVALID_HANDLE;
    }
    // A word of 0 matches no issued tag, so the old handle is refused from here on, even after the
    // slot is reused under a new tag.
    slot->word.store(0, std::memory_order_seq_cst);
    r.owners[slot - g_slots] = SlotOwner{};
    return 0;
}

uint8_t VorlogEventEnabled(VorlogRegHandle RegHandle, const VorlogEventDescriptor* EventDescriptor) {
    using namespace vorlog::trace;
    std::uint32_t tag = 0;
    const ProviderSlot* slot = SlotOf(RegHandle, &tag);
    if (slot == nullptr || EventDescriptor == nullptr) return 0;
    const std::uint64_t word = slot->word.load(std::memory_order_relaxed);
    // The tag 0 test matters because a free slot's word is also 0 and would otherwise match.
    if (static_cast<std::uint32_t>(word) != tag || tag == 0) return 0;
    return SlotWants(*slot, word, EventDescriptor->Level, EventDescriptor->Keyword) ? 1 : 0;
}

uint8_t VorlogEventProviderEnabled(VorlogRegHandle RegHandle, uint8_t Level, uint64_t Keyword) {
    using namespace vorlog::trace;
    std::uint32_t tag = 0;
    const ProviderSlot* slot = SlotOf(RegHandle, &tag);
    if (slot == nullptr) return 0;
    const std::uint64_t word = slot->word.load(std::memory_order_relaxed);
    if (static_cast<std::uint32_t>(word) != tag || tag == 0) return 0;
    return SlotWants(*slot, word, Level, Keyword) ? 1 : 0;
}

uint32_t VorlogEventWrite(VorlogRegHandle RegHandle, const VorlogEventDescriptor* EventDescriptor,
                          uint32_t UserDataCount, const VorlogEventDataDescriptor* UserData) {
    using namespace vorlog::trace;
    WriteTarget t;
    if (const std::uint32_t err = ResolveWrite(RegHandle, EventDescriptor, &t)) return err;
    if (!t.Enabled()) return 0;  // the disabled path: one load, one test
    if (const std::uint32_t err = CheckData(UserDataCount, UserData)) return err;
    if (!t.Wants(*EventDescriptor)) return 0;
    return WriteEvent(*t.slot, t.tag, *EventDescriptor, UserDataCount, UserData);
}

uint32_t VorlogEventSchemaRegister(const VorlogEventSchema* Schema, uint32_t* SchemaId) {
    if (Schema == nullptr || SchemaId == nullptr) return VORLOG_ERROR_INVALID_PARAMETER;
    return vorlog::trace::RegisterSchema(*Schema, SchemaId);
}

uint32_t VorlogEventWriteTyped(VorlogRegHandle RegHandle, const VorlogEventDescriptor* EventDescriptor,
                               uint32_t SchemaId, uint32_t UserDataCount, const VorlogEventDataDescriptor* UserData) {
    using namespace vorlog::trace;
    WriteTarget t;
    if (const std::uint32_t err = ResolveWrite(RegHandle, EventDescriptor, &t)) return err;
    const SchemaBlob* schema = SchemaById(SchemaId);
    if (schema == nullptr) return VORLOG_ERROR_INVALID_PARAMETER;
    if (!t.Enabled()) return 0;
    if (const std::uint32_t err = CheckData(UserDataCount, UserData)) return err;
    if (!t.Wants(*EventDescriptor)) return 0;
    return WriteTypedEvent(*t.slot, t.tag, *EventDescriptor, *schema, UserDataCount, UserData);
}

}  // extern "C"
