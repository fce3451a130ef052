// Call log, faults, hooks, gates, last error, heap, process facts, time,
// debugger output, message texts, trace sessions and modules.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_internal.h"

namespace vorlog::fake {
namespace detail {

// One mutex guards the whole State. It is a function-local static, so it exists before its first
// use even during static initialization. It is not recursive: code that holds it must not call a
// function that takes it, which is why some helpers carry Locked in their names.
std::mutex& Lock() {
    static std::mutex m;
    return m;
}

// Used together with Lock(). It is notified when a debugger line arrives and when Reset starts, so
// a waiter must test its own condition again after waking.
std::condition_variable& Changed() {
    static std::condition_variable cv;
    return cv;
}

namespace {

State& Storage() {
    static State* s = new State();  // never destroyed: threads may outlive static destruction order
    return *s;
}

// Kept per thread, as Windows does, so it needs no lock.
thread_local DWORD t_lastError = 0;
// 0 means that the thread has no id yet; it gets one on first use, or through AssignThreadId.
thread_local DWORD t_threadId = 0;
// Reset does not rewind it, so threads in later tests do not reuse earlier ids.
std::atomic<DWORD> g_nextThreadId{1000};

// The fallback behind S().messageTexts. The texts end in \r\n like those of the system, so code
// that trims them is exercised.
const std::map<DWORD, std::string>& SystemTexts() {
    static const std::map<DWORD, std::string> texts = {
        {0, "The operation completed successfully.\r\n"},
        {1, "Incorrect function.\r\n"},
        {2, "The system cannot find the file specified.\r\n"},
        {3, "The system cannot find the path specified.\r\n"},
        {5, "Access is denied.\r\n"},
        {6, "The handle is invalid.\r\n"},
        {8, "Not enough memory resources are available to process this command.\r\n"},
        {14, "Not enough memory resources are available to complete this operation.\r\n"},
        {18, "There are no more files.\r\n"},
        {32, "The process cannot access the file because it is being used by another process.\r\n"},
        {50, "The request is not supported.\r\n"},
        {87, "The parameter is incorrect.\r\n"},
        {112, "There is not enough space on the disk.\r\n"},
        {122, "The data area passed to a system call is too small.\r\n"},
        {126, "The specified module could not be found.\r\n"},
        {127, "The specified procedure could not be found.\r\n"},
        {161, "The specified path is invalid.\r\n"},
        {170, "The requested resource is in use.\r\n"},
        {183, "Cannot create a file when that file already exists.\r\n"},
        {206, "The filename or extension is too long.\r\n"},
        {234, "More data is available.\r\n"},
        {4201, "The instance name passed was not recognized as valid by a WMI data provider.\r\n"},
    };
    return texts;
}

}  // namespace

// Takes no lock itself: callers hold Lock() while they use the result. The address stays the same,
// because Reset rebuilds the object in place.
State& S() { return Storage(); }

void SetError(DWORD error) { t_lastError = error; }

// A null pointer is logged as NULL without quotes, which keeps it apart from the text "NULL".
std::string Quote(const char* s) { return s == nullptr ? "NULL" : "\"" + std::string(s) + "\""; }
std::string Quote(const WCHAR* s) { return s == nullptr ? "NULL" : "\"" + Narrow(s) + "\""; }

// 64 bits need at most 2 + 16 characters and a terminator, which fits the 32 bytes. 255 becomes
// 0xFF.
std::string Hex(std::uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

std::string Dec(std::int64_t v) { return std::to_string(v); }

std::string HandleText(const void* h) {
    if (h == nullptr) return "NULL";
    return Hex(reinterpret_cast<std::uintptr_t>(h));
}

// Folds ASCII letters only and ignores the locale, so keys made from names are the same on every
// machine.
std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return r;
}

// Each unit outside ASCII becomes one '?', and null becomes an empty string.
std::string Narrow(const WCHAR* s) {
    std::string r;
    if (s == nullptr) return r;
    for (; *s != 0; ++s) r += *s < 0x80 ? static_cast<char>(*s) : '?';
    return r;
}

// Faked calls come through here first: it runs the hook, counts the call, logs it and looks up a
// planned fault. It only reports the fault; the caller reads Entered::fault and fails in the way
// its own API does. Calls are counted even while the log is off, so the numbers given to FailCall
// do not depend on logging.
Entered Enter(std::string_view op, std::vector<std::string> args, std::vector<BYTE> block, bool log) {
    // The hook is copied under the lock and run after it is released, so it may call the fake,
    // wait at a Gate or replace itself.
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (!S().hooks.empty()) {
            auto it = S().hooks.find(op);
            if (it != S().hooks.end()) hook = it->second;
        }
    }
    // This comes before the call is counted, so a hook that uses FailNextCall on its own operation
    // can make this very call fail. A hook that calls its own operation enters itself again unless
    // it is cleared first.
    if (hook) hook();

    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    Entered e;
    auto counter = s.counts.find(op);
    // A string is built only for the first call of an operation. The count starts at 0 and is
    // raised before use, so the first call has number 1.
    if (counter == s.counts.end()) counter = s.counts.emplace(std::string(op), 0).first;
    e.callNumber = ++counter->second;
    if (log && s.logEnabled) {
        Call c;
        c.name = std::string(op);
        c.args = std::move(args);
        c.block = std::move(block);
        // GetCurrentThreadId neither locks nor goes through Enter, so it can be called while the
        // lock is held.
        c.threadId = os::GetCurrentThreadId();
        s.calls.push_back(std::move(c));
    }
    // A fault for this exact call number wins over one for every call. With FailCall("malloc", 2,
    // 8) and FailEveryCall("malloc", 14), the second call gets 8 and the others 14.
    auto at = s.faultAt.empty() ? s.faultAt.end() : s.faultAt.find({std::string(op), e.callNumber});
    if (at != s.faultAt.end()) {
        e.fault = at->second.error;
    } else if (!s.faultAlways.empty()) {
        auto always = s.faultAlways.find(op);
        if (always != s.faultAlways.end()) e.fault = always->second.error;
    }
    return e;
}

// Proleptic Gregorian calendar; days relative to 1970-01-01.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(y)}, std::chrono::month{m},
                                          std::chrono::day{d}};
    return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{z}}};
    *y = static_cast<int>(ymd.year());
    *m = static_cast<unsigned>(ymd.month());
    *d = static_cast<unsigned>(ymd.day());
}

}  // namespace detail

using namespace detail;

// ---- Reset --------------------------------------------------------------------

namespace {

// Treats the fields as UTC and does not check their ranges. 2024-03-05 09:15:02 gives 19787 *
// 86400 + 33302 = 1709630102.
std::int64_t UnixTime(int year, int month, int day, int hour, int minute, int second) {
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

}  // namespace

// Works in two steps: first the fake's threads are released and joined, then the state is rebuilt.
// The join happens without the lock, because a thread needs the lock to leave the fake call it is
// in.
void Reset() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(Lock());
        State& s = S();
        // The flags are changed and the gates opened before the join; a thread still held in a
        // sleep or at a gate would otherwise block it.
        s.shuttingDown = true;
        s.sleepsHeld = false;
        // Without hooks, threads on their way out do not run test code any more.
        s.hooks.clear();
        OpenAllGatesLocked();
        // Moves the threads out of the state, so the loop below can walk them without the lock.
        threads.swap(s.threads);
        Changed().notify_all();
    }
    for (std::thread& t : threads) {
        if (t.joinable()) t.join();
    }

    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    // Blocks the code under test did not free are released here, so a test has to look at
    // OutstandingBlocks before it resets.
    for (auto& [p, size] : s.blocks) std::free(p);
    // Gate objects belong to the tests and can outlive a reset, so their registrations are carried
    // over. Without this a later Reset could not open them.
    std::set<Gate*> gates;
    gates.swap(s.gates);
    // Destroying and rebuilding in place returns every member to its default, including members
    // added later. The lock can stay held, since the mutex is not part of State.
    s.~State();
    new (&s) State();
    s.gates.swap(gates);
    // A fixed start time makes results that depend on the clock repeatable.
    s.time = UnixTime(2024, 3, 5, 9, 15, 2);
    // Both standard paths exist as directories from the start, stored in the form DirKeyOf gives.
    s.directories.insert(DirKeyOf(s.tempPath));
    s.directories.insert(DirKeyOf(s.programFiles));
    // Clears the calling thread's error only; other threads keep theirs.
    t_lastError = 0;
}

// ---- Call log -------------------------------------------------------------------

std::string Call::Text() const {
    // Gives texts such as malloc(16), or GetCurrentProcessId() for a call without arguments.
    std::string t = name + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) t += ", ";
        t += args[i];
    }
    return t + ")";
}

// Returns a copy, so the caller can go through it while other threads add calls.
std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().calls;
}

std::vector<Call> CallsTo(std::string_view name) {
    std::lock_guard<std::mutex> lock(Lock());
    std::vector<Call> r;
    for (const Call& c : S().calls) {
        if (c.name == name) r.push_back(c);
    }
    return r;
}

// Counts entries in the log, so calls made while logging was off or removed by ClearCallLog are
// missing. CallCount includes those.
std::size_t CountCalls(std::string_view name) {
    std::lock_guard<std::mutex> lock(Lock());
    return static_cast<std::size_t>(
        std::count_if(S().calls.begin(), S().calls.end(), [&](const Call& c) { return c.name == name; }));
}

// An empty list selects every call. Names come in the order of the calls, repeats included.
std::vector<std::string> CallNames(const std::vector<std::string>& only) {
    std::lock_guard<std::mutex> lock(Lock());
    std::vector<std::string> r;
    for (const Call& c : S().calls) {
        if (only.empty() || std::find(only.begin(), only.end(), c.name) != only.end()) r.push_back(c.name);
    }
    return r;
}

std::vector<std::string> CallNamesOf(DWORD threadId, const std::vector<std::string>& only) {
    std::lock_guard<std::mutex> lock(Lock());
    std::vector<std::string> r;
    for (const Call& c : S().calls) {
        if (c.threadId == threadId && (only.empty() || std::find(only.begin(), only.end(), c.name) != only.end()))
            r.push_back(c.name);
    }
    return r;
}

// The per-operation counts stay, so call numbers for FailCall run on from before.
void ClearCallLog() {
    std::lock_guard<std::mutex> lock(Lock());
    S().calls.clear();
}

void SetCallLogEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(Lock());
    S().logEnabled = enabled;
}

// ---- Faults and hooks -------------------------------------------------------------

void FailCall(std::string_view op, int nth, DWORD error) {
    std::lock_guard<std::mutex> lock(Lock());
    // nth starts at 1 and is counted from the last Reset, not from this line. A number already
    // passed does not come up again.
    S().faultAt[{std::string(op), nth}] = Fault{error};
}

void FailNextCall(std::string_view op, DWORD error) {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = S().counts.find(op);
    // After two calls this plans the fault for number 3. With several threads, whichever makes the
    // next counted call receives it.
    int next = (it == S().counts.end() ? 0 : it->second) + 1;
    S().faultAt[{std::string(op), next}] = Fault{error};
}

void FailEveryCall(std::string_view op, DWORD error) {
    std::lock_guard<std::mutex> lock(Lock());
    // Stays in force until ClearFaults or Reset, but a fault planned for an exact call number goes
    // before it.
    S().faultAlways[std::string(op)] = Fault{error};
}

// Removes planned malloc and delete failures and scripted waits as well. Hooks, counts and results
// set for the trace functions remain.
void ClearFaults() {
    std::lock_guard<std::mutex> lock(Lock());
    S().faultAt.clear();
    S().faultAlways.clear();
    S().failMallocAt.clear();
    S().failDelete.clear();
    S().scriptedWaits.clear();
}

int CallCount(std::string_view op) {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = S().counts.find(op);
    return it == S().counts.end() ? 0 : it->second;
}

void SetHook(std::string_view op, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(Lock());
    // An operation has one hook at a time; a new one replaces the old.
    S().hooks[std::string(op)] = std::move(hook);
}

// A thread that has already copied the hook in Enter may still run it after this returns.
void ClearHook(std::string_view op) {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = S().hooks.find(op);
    if (it != S().hooks.end()) S().hooks.erase(it);
}

// Each gate has its own mutex, so a thread waiting at it does not hold Lock() and the rest of the
// fake keeps working.
struct Gate::State {
    mutable std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrivals = 0;
};

// Registers the gate so that Reset can open it for threads still waiting there.
Gate::Gate() : m_state(new State()) {
    std::lock_guard<std::mutex> lock(Lock());
    S().gates.insert(this);
}

// The gate is unregistered under Lock() before its state is deleted, so Reset cannot reach a
// deleted one. No thread may still be waiting at it.
Gate::~Gate() {
    {
        std::lock_guard<std::mutex> lock(Lock());
        S().gates.erase(this);
    }
    delete m_state;
}

// The arrival is announced before the wait, so WaitArrived can return while this thread is held.
// An open gate stays open, so later arrivals pass at once but are still counted.
void Gate::ArriveAndWait() {
    std::unique_lock<std::mutex> lock(m_state->m);
    ++m_state->arrivals;
    m_state->cv.notify_all();
    m_state->cv.wait(lock, [&] { return m_state->open; });
}

// Returns true at once when somebody arrived earlier, and false when the timeout passes first.
bool Gate::WaitArrived(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_state->m);
    return m_state->cv.wait_for(lock, timeout, [&] { return m_state->arrivals > 0; });
}

void Gate::Open() {
    std::lock_guard<std::mutex> lock(m_state->m);
    m_state->open = true;
    m_state->cv.notify_all();
}

int Gate::Arrivals() const {
    std::lock_guard<std::mutex> lock(m_state->m);
    return m_state->arrivals;
}

// Needs Lock() and takes each gate's mutex inside it. This order must hold everywhere: code that
// has a gate's mutex must not ask for Lock().
void detail::OpenAllGatesLocked() {
    for (Gate* g : S().gates) g->Open();
}

// ---- Heap ---------------------------------------------------------------------------

std::size_t OutstandingBlocks() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().blocks.size();
}

// Adds up the requested sizes, so a block from malloc(0) counts as a block but adds no bytes.
std::size_t OutstandingBytes() {
    std::lock_guard<std::mutex> lock(Lock());
    std::size_t n = 0;
    for (auto& [p, size] : S().blocks) n += size;
    return n;
}

std::vector<std::size_t> OutstandingBlockSizes() {
    std::lock_guard<std::mutex> lock(Lock());
    std::vector<std::size_t> r;
    for (auto& [p, size] : S().blocks) r.push_back(size);
    // The blocks are keyed by address, which varies from run to run; sorting gives tests a fixed
    // order to compare.
    std::sort(r.begin(), r.end());
    return r;
}

// Counts attempts, failed ones included, whereas FreeCount counts only frees of known blocks. The
// two can differ without a leak.
int MallocCount() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().mallocs;
}

int FreeCount() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().frees;
}

// Counts frees of pointers the fake does not hold, second frees included; a null pointer is not
// counted.
int BadFreeCount() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().badFrees;
}

// Counts trace property blocks from this heap whose Wnode.BufferSize differs from their allocated
// size; see BlockOf.
int BadPropertiesBlockCount() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().badPropertiesBlocks;
}

void FailMalloc(int nth) {
    std::lock_guard<std::mutex> lock(Lock());
    // nth is the number of the malloc since the last Reset, starting at 1 and counting failed
    // ones.
    S().failMallocAt.insert(nth);
}

void FailNextMalloc() {
    std::lock_guard<std::mutex> lock(Lock());
    S().failMallocAt.insert(S().mallocs + 1);
}

bool IsOutstanding(const void* p) {
    std::lock_guard<std::mutex> lock(Lock());
    return S().blocks.count(const_cast<void*>(p)) != 0;
}

// 0 means either an unknown pointer or a block of zero bytes; IsOutstanding tells them apart.
std::size_t BlockSize(const void* p) {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = S().blocks.find(const_cast<void*>(p));
    return it == S().blocks.end() ? 0 : it->second;
}

// ---- Process facts and time -------------------------------------------------------------

void SetProcessId(DWORD pid) {
    std::lock_guard<std::mutex> lock(Lock());
    S().pid = pid;
}

void SetSessionId(DWORD sessionId) {
    std::lock_guard<std::mutex> lock(Lock());
    S().sessionId = sessionId;
}

void SetModuleBaseName(std::string_view name) {
    std::lock_guard<std::mutex> lock(Lock());
    S().moduleName = std::string(name);
}

void SetTempPath(std::string_view path) {
    std::lock_guard<std::mutex> lock(Lock());
    S().tempPath = std::string(path);
    // A new temp path exists as a directory right away, and the former one stays registered. An
    // empty path registers nothing.
    if (!path.empty()) S().directories.insert(DirKeyOf(path));
}

void SetProgramFilesPath(std::string_view path) {
    std::lock_guard<std::mutex> lock(Lock());
    S().programFiles = std::string(path);
    if (!path.empty()) S().directories.insert(DirKeyOf(path));
}

// Makes SHGetFolderPathA return this result and leave the buffer as it was, even when the result
// is a success code.
void SetFolderPathUnwritten(HRESULT result) {
    std::lock_guard<std::mutex> lock(Lock());
    S().folderUnwritten = result;
}

void SetTraceFacilityReplacesFiles(bool replaces) {
    std::lock_guard<std::mutex> lock(Lock());
    S().traceFacilityReplacesFiles = replaces;
}

void SetTime(std::int64_t t) {
    std::lock_guard<std::mutex> lock(Lock());
    S().time = t;
}

// Seconds to add to UTC for local time. It affects _localtime64 and later calls of SetLocalTime,
// but not the clock already set.
void SetLocalTimeOffsetSeconds(std::int64_t offset) {
    std::lock_guard<std::mutex> lock(Lock());
    S().localOffset = offset;
}

void SetLocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::lock_guard<std::mutex> lock(Lock());
    // The clock holds UTC, so the offset is taken off and has to be set beforehand. With an offset
    // of 3600, 10:00 local is stored as 09:00.
    S().time = UnixTime(year, month, day, hour, minute, second) - S().localOffset;
}

void SetLocalFileTimeOffset(std::int64_t offset100ns) {
    std::lock_guard<std::mutex> lock(Lock());
    // Held apart from localOffset, so changing one leaves the other as it was.
    S().fileTimeOffset = offset100ns;
}

// Does not go through Enter, so asking for the id leaves no trace in the log.
DWORD ThreadIdOfCaller() { return os::GetCurrentThreadId(); }

// ---- Debugger output ------------------------------------------------------------------

std::string StripLinePrefix(const std::string& line) {
    if (line.rfind("LINE ", 0) != 0) return line;
    std::size_t i = 5;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == 5 || i >= line.size() || line[i] != '|') return line;
    return line.substr(i + 1);
}

// Gives the lines as they were written, prefix and thread id included, whereas Messages strips the
// prefix.
std::vector<DebugLine> DebugLines() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().debugLines;
}

std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(Lock());
    std::vector<std::string> r;
    for (const DebugLine& l : S().debugLines) r.push_back(StripLinePrefix(l.text));
    return r;
}

std::vector<std::string> MessagesOfThread(DWORD threadId) {
    std::lock_guard<std::mutex> lock(Lock());
    std::vector<std::string> r;
    for (const DebugLine& l : S().debugLines) {
        if (l.threadId == threadId) r.push_back(StripLinePrefix(l.text));
    }
    return r;
}

void ClearDebugLines() {
    std::lock_guard<std::mutex> lock(Lock());
    S().debugLines.clear();
}

// Lines already present count too, so a message that arrived before the call is not missed. pred
// runs with Lock() held and must not call functions of the fake that take it.
bool WaitForMessage(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(Lock());
    // Kept between wakeups, so each line is tested once.
    std::size_t checked = 0;
    auto found = [&] {
        const auto& lines = S().debugLines;
        for (; checked < lines.size(); ++checked) {
            if (pred(StripLinePrefix(lines[checked].text))) return true;
        }
        return false;
    };
    // The wait releases Lock() while it sleeps, which lets OutputDebugStringA add lines. The lines
    // are tested once more when the time is up.
    return Changed().wait_for(lock, timeout, found);
}

bool WaitForMessageStartingWith(std::string_view prefix, std::chrono::milliseconds timeout) {
    std::string p(prefix);
    // rfind from position 0 can match only at the start, so this is a prefix test. An empty prefix
    // accepts any message.
    return WaitForMessage([&](const std::string& m) { return m.rfind(p, 0) == 0; }, timeout);
}

std::size_t CountMessagesStartingWith(std::string_view prefix) {
    std::lock_guard<std::mutex> lock(Lock());
    std::size_t n = 0;
    for (const DebugLine& l : S().debugLines) {
        if (StripLinePrefix(l.text).rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// ---- Message texts ---------------------------------------------------------------------

void SetMessageText(DWORD code, std::string_view text) {
    std::lock_guard<std::mutex> lock(Lock());
    S().messageTexts[code] = std::string(text);
}

void RemoveMessageText(DWORD code) {
    std::lock_guard<std::mutex> lock(Lock());
    S().messageTexts[code] = std::string();  // an empty entry hides the system text
}

namespace {
// The code itself is looked up first, then the Windows error inside an HRESULT: 0x80070005 has no
// entry of its own here and takes the text of 5. The caller holds Lock().
std::string MessageTextLocked(DWORD code) {
    auto lookup = [](DWORD c, std::string* out) {
        auto own = S().messageTexts.find(c);
        // An entry set by a test wins even when it is empty. Lookup then succeeds with an empty
        // text, so a removed HRESULT does not fall back to its Windows error.
        if (own != S().messageTexts.end()) {
            *out = own->second;
            return true;
        }
        auto sys = SystemTexts().find(c);
        if (sys != SystemTexts().end()) {
            *out = sys->second;
            return true;
        }
        return false;
    };
    std::string text;
    if (lookup(code, &text)) return text;
    // An HRESULT of a Windows error carries that error's text.
    if ((code & 0xFFFF0000u) == 0x80070000u && lookup(code & 0xFFFFu, &text)) return text;
    return std::string();
}
}  // namespace

std::string MessageText(DWORD code) {
    std::lock_guard<std::mutex> lock(Lock());
    return MessageTextLocked(code);
}

// ---- Trace sessions ---------------------------------------------------------------------

void SetStartTrace(const StartTraceBehaviour& behaviour) {
    std::lock_guard<std::mutex> lock(Lock());
    S().startTrace = behaviour;
}

void SetControlTraceResult(ULONG controlCode, ULONG result) {
    std::lock_guard<std::mutex> lock(Lock());
    // Results are kept per control code, so a stop can fail while a flush succeeds. Codes without
    // an entry succeed.
    S().controlTraceResults[controlCode] = result;
}

void SetEnableTraceResult(ULONG result) {
    std::lock_guard<std::mutex> lock(Lock());
    S().enableTraceResult = result;
}

// ---- Modules ---------------------------------------------------------------------------

HMODULE AddModule(std::string_view nameOrPath, std::map<std::string, FARPROC> exports) {
    std::lock_guard<std::mutex> lock(Lock());
    Module m;
    // The name is matched whole apart from case: a module added as "a.dll" is not found under a
    // full path to it.
    m.key = Lower(nameOrPath);
    // The handle comes from the position in the list: 0x10010000 for the first module, 0x10020000
    // for the second. It is only a number and points to nothing.
    m.handle = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x10000000u + 0x10000u * (S().modules.size() + 1)));
    m.exports = std::move(exports);
    S().modules.push_back(std::move(m));
    return S().modules.back().handle;
}

namespace {
// The result points into the list and is meant for use only while Lock() is held. When two modules
// share a name, the first one added is found.
Module* FindModuleLocked(std::string_view nameOrPath) {
    std::string k = Lower(nameOrPath);
    for (Module& m : S().modules) {
        if (m.key == k) return &m;
    }
    return nullptr;
}
Module* FindModuleLocked(HMODULE h) {
    for (Module& m : S().modules) {
        if (m.handle == h) return &m;
    }
    return nullptr;
}
}  // namespace

int LoadCount(std::string_view nameOrPath) {
    std::lock_guard<std::mutex> lock(Lock());
    Module* m = FindModuleLocked(nameOrPath);
    return m == nullptr ? 0 : m->loads;
}

int UnloadCount(std::string_view nameOrPath) {
    std::lock_guard<std::mutex> lock(Lock());
    Module* m = FindModuleLocked(nameOrPath);
    return m == nullptr ? 0 : m->unloads;
}

// Loads minus unloads: two loads and one FreeLibrary leave 1, while LoadCount stays at 2.
int LoadedReferences(std::string_view nameOrPath) {
    std::lock_guard<std::mutex> lock(Lock());
    Module* m = FindModuleLocked(nameOrPath);
    return m == nullptr ? 0 : m->refs;
}

std::vector<DWORD> LoadFlags() {
    std::lock_guard<std::mutex> lock(Lock());
    // One entry for each load attempt, failed ones included; LoadLibraryA enters 0.
    return S().loadFlags;
}

}  // namespace vorlog::fake

// =========================================================================================
// The seam.
// =========================================================================================

namespace vorlog::os {

using namespace vorlog::fake;
using namespace vorlog::fake::detail;

// Not routed through Enter, so reading the error is neither logged nor able to run a hook that
// might change it.
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

DWORD GetCurrentThreadId() {
    // The counter is atomic, so this needs no lock and may run whether or not the caller holds
    // Lock().
    if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
    return t_threadId;
}

}  // namespace vorlog::os

namespace vorlog::fake::detail {
// Lets CreateThread give a new thread the id that it reported to the caller.
void AssignThreadId(DWORD id) { t_threadId = id; }

// Brings spellings of one directory to the same key: "C:/Temp/" and "c:\TEMP" both give "c:\temp".
// A drive root loses its backslash too and becomes "c:".
std::string DirKeyOf(std::string_view path) {
    std::string k = Lower(path);
    std::replace(k.begin(), k.end(), '/', '\\');
    while (!k.empty() && k.back() == '\\') k.pop_back();
    return k;
}
// Takes an id for a thread before it runs; AssignThreadId then gives it to that thread.
DWORD NextThreadId() { return g_nextThreadId.fetch_add(1); }
}  // namespace vorlog::fake::detail

namespace vorlog::os {

void* malloc(std::size_t cb) {
    Entered e = Enter("malloc", {Dec(static_cast<std::int64_t>(cb))});
    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    // The attempt is counted before it can fail, so FailMalloc numbers include failed calls.
    int n = ++s.mallocs;
    // Both ways of planning a failure apply here: a fault set for the operation "malloc" and a
    // number given to FailMalloc.
    if (e.fault || s.failMallocAt.count(n) != 0) return nullptr;
    // A request for zero bytes still gets a real block with an address of its own, so its free can
    // be checked. Its recorded size stays 0.
    void* p = std::malloc(cb == 0 ? 1 : cb);
    if (p == nullptr) return nullptr;
    // Fresh blocks hold garbage, as a debug heap fills them: a reader of a
    // block that was never filled sees it.
    std::memset(p, kFreshBlockByte, cb);
    s.blocks[p] = cb;
    return p;
}

void free(void* p) {
    // Logged before the null check, so free(NULL) shows in the log although it changes no counter.
    Enter("free", {HandleText(p)});
    if (p == nullptr) return;
    std::lock_guard<std::mutex> lock(Lock());
    State& s = S();
    auto it = s.blocks.find(p);
    if (it == s.blocks.end()) {
        ++s.badFrees;  // not ours, or freed twice: leave it alone
        return;
    }
    // Forgotten before it is released and under the same lock, so malloc cannot hand out the
    // address again while the old entry exists.
    s.blocks.erase(it);
    ++s.frees;
    std::free(p);
}

DWORD GetCurrentProcessId() {
    // The outcome is dropped: a fault planned for this function has no effect beyond the count and
    // the log.
    Enter("GetCurrentProcessId", {});
    std::lock_guard<std::mutex> lock(Lock());
    return S().pid;
}

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    // The process id is logged but not checked, so any id yields the session set by SetSessionId.
    Entered e = Enter("ProcessIdToSessionId", {Dec(dwProcessId)});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    if (pSessionId == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    *pSessionId = S().sessionId;
    return TRUE;
}

DWORD K32GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, char* lpBaseName, DWORD nSize) {
    Entered e = Enter("K32GetModuleBaseNameA", {HandleText(hProcess), HandleText(hModule), Dec(nSize)});
    if (e.fault) {
        SetError(*e.fault);
        return 0;
    }
    // Only the pseudo handle of the current process is accepted, and further down only a null
    // module, which stands for the program itself.
    if (hProcess != GetCurrentProcess() || lpBaseName == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string name;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (hModule != nullptr) {
            SetError(ERROR_INVALID_HANDLE);
            return 0;
        }
        name = S().moduleName;
    }
    if (nSize == 0) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator must fit too: "app.exe" has 7 characters and needs nSize 8 to arrive whole.
    if (name.size() < nSize) {
        std::memcpy(lpBaseName, name.c_str(), name.size() + 1);
        return static_cast<DWORD>(name.size());
    }
    // Too long: the name is cut to nSize characters, without a terminator.
    std::memcpy(lpBaseName, name.data(), nSize);
    return nSize;
}

DWORD GetTempPathA(DWORD nBufferLength, char* lpBuffer) {
    Entered e = Enter("GetTempPathA", {Dec(nBufferLength)});
    if (e.fault) {
        SetError(*e.fault);
        return 0;
    }
    std::string path;
    {
        std::lock_guard<std::mutex> lock(Lock());
        path = S().tempPath;
    }
    // Too small a buffer: the size needed, terminator included, and nothing written.
    if (path.size() + 1 > nBufferLength || lpBuffer == nullptr) return static_cast<DWORD>(path.size() + 1);
    std::memcpy(lpBuffer, path.c_str(), path.size() + 1);
    // On success the length leaves out the terminator. A path of 5 characters needs 6 bytes and
    // returns 5, while a buffer of 5 returns 6, so a result of at least nBufferLength means
    // failure.
    return static_cast<DWORD>(path.size());
}

HRESULT SHGetFolderPathA(void* hwnd, int csidl, HANDLE hToken, DWORD dwFlags, char* pszPath) {
    Entered e = Enter("SHGetFolderPathA", {HandleText(hwnd), Hex(static_cast<unsigned>(csidl)), HandleText(hToken), Dec(dwFlags)});
    if (e.fault) {
        SetError(*e.fault);
        // Turns a Windows error into an HRESULT: 5 becomes 0x80070005. 0 and values with the top
        // bit set pass unchanged, since they already are results.
        return static_cast<LONG>(*e.fault) <= 0 ? static_cast<HRESULT>(*e.fault)
                                                 : static_cast<HRESULT>(0x80070000u | (*e.fault & 0xFFFFu));
    }
    // Only the low byte names the folder; the higher bits carry flags and are ignored.
    if ((csidl & 0xFF) != CSIDL_PROGRAM_FILESX86 || pszPath == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(Lock());
    // Returned before the copy, so the caller's buffer keeps what it held.
    if (S().folderUnwritten) return *S().folderUnwritten;
    const std::string& path = S().programFiles;
    // The function is given no buffer size; callers supply MAX_PATH characters by contract, so a
    // longer path is refused.
    if (path.size() + 1 > MAX_PATH) return E_INVALIDARG;
    std::memcpy(pszPath, path.c_str(), path.size() + 1);
    return S_OK;
}

BOOL PathIsRelativeA(const char* pszPath) {
    Enter("PathIsRelativeA", {Quote(pszPath)});
    // Null and empty paths count as relative.
    if (pszPath == nullptr || pszPath[0] == '\0') return TRUE;
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (sep(pszPath[0])) return FALSE;
    const char c = pszPath[0];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // "C:\x" is absolute but "C:x" is relative to the drive's current directory. The tests stop at
    // the first mismatch, so nothing is read beyond the terminator.
    if (letter && pszPath[1] == ':' && sep(pszPath[2])) return FALSE;
    return TRUE;
}

char PathSeparatorChar() { return '\\'; }

bool TraceFacilityReplacesFiles() {
    // Not routed through Enter, so this query does not appear in the call log.
    std::lock_guard<std::mutex> lock(Lock());
    return S().traceFacilityReplacesFiles;
}

std::int64_t _time64(std::int64_t* timer) {
    Entered e = Enter("_time64", {timer == nullptr ? "NULL" : "ptr"});
    // A planned fault gives -1, the C library's error value, and it is also stored in *timer.
    std::int64_t t = -1;
    if (!e.fault) {
        std::lock_guard<std::mutex> lock(Lock());
        t = S().time;
    }
    if (timer != nullptr) *timer = t;
    return t;
}

std::tm* _localtime64(const std::int64_t* timer) {
    Entered e = Enter("_localtime64", {timer == nullptr ? "NULL" : Dec(*timer)});
    if (e.fault || timer == nullptr || *timer < 0) return nullptr;
    // One result per thread, overwritten by that thread's next call, as with the C library
    // function.
    static thread_local std::tm result;
    std::int64_t offset;
    {
        std::lock_guard<std::mutex> lock(Lock());
        offset = S().localOffset;
    }
    std::int64_t t = *timer + offset;
    // Rounds down for times before 1970, which only a negative offset can produce. For t = -3600
    // the day is -1 and 82800 seconds remain, which is 23:00 on 1969-12-31.
    std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    std::int64_t secs = t - days * 86400;
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    result = std::tm{};
    result.tm_year = static_cast<int>(y - 1900);
    result.tm_mon = static_cast<int>(m) - 1;
    result.tm_mday = static_cast<int>(d);
    result.tm_hour = static_cast<int>(secs / 3600);
    result.tm_min = static_cast<int>(secs / 60 % 60);
    result.tm_sec = static_cast<int>(secs % 60);
    // Day 0 gives 11 % 7 = 4, a Thursday. Adding 11 keeps the sum positive for negative days: day
    // -1 gives 10 % 7 = 3.
    result.tm_wday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    result.tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
    // The configured offset is the whole difference from UTC, so no daylight saving is reported.
    result.tm_isdst = 0;
    return &result;
}

void OutputDebugStringA(const char* lpOutputString) {
    Enter("OutputDebugStringA", {Quote(lpOutputString)});
    // A null text is logged as a call but adds no debugger line.
    if (lpOutputString == nullptr) return;
    std::lock_guard<std::mutex> lock(Lock());
    S().debugLines.push_back({lpOutputString, GetCurrentThreadId()});
    // Wakes WaitForMessage so that it tests the new line.
    Changed().notify_all();
}

DWORD FormatMessageA(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, char* lpBuffer,
                     DWORD nSize, std::va_list* Arguments) {
    Entered e = Enter("FormatMessageA", {Hex(dwFlags), HandleText(lpSource), Hex(dwMessageId), Hex(dwLanguageId),
                                         Dec(nSize), Arguments == nullptr ? "NULL" : "ptr"});
    if (e.fault) {
        SetError(*e.fault);
        return 0;
    }
    constexpr DWORD kAllocateBuffer = 0x00000100;
    // Only system texts written to the caller's own buffer are supported. With the allocate flag,
    // lpBuffer would be the address of a pointer, and the text must not be copied there.
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & kAllocateBuffer) != 0 || lpBuffer == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text;
    {
        std::lock_guard<std::mutex> lock(Lock());
        text = MessageTextLocked(dwMessageId);
    }
    // A text hidden by RemoveMessageText ends here, as does an unknown code.
    if (text.empty()) {
        SetError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // A buffer that is too small makes the call fail with nothing written; the text is not cut.
    if (text.size() + 1 > nSize) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

namespace {
// The block as the trace facility would read it: Wnode.BufferSize bytes. A
// heap block of ours whose stated size is not its own is counted, and read
// only as far as it goes.
std::vector<BYTE> BlockOf(const EVENT_TRACE_PROPERTIES* p) {
    if (p == nullptr) return {};
    const BYTE* b = reinterpret_cast<const BYTE*>(p);
    // The size comes from the block itself, so for a block outside the fake heap that many bytes
    // must be readable.
    std::size_t size = p->Wnode.BufferSize;
    std::lock_guard<std::mutex> lock(Lock());
    auto it = S().blocks.find(const_cast<EVENT_TRACE_PROPERTIES*>(p));
    // A heap block of 120 bytes that claims 200 is counted and read for 120. One that claims 80 is
    // counted as well and read for 80.
    if (it != S().blocks.end() && it->second != size) {
        ++S().badPropertiesBlocks;
        size = std::min(size, it->second);
    }
    return std::vector<BYTE>(b, b + size);
}
}  // namespace

ULONG StartTraceA(TRACEHANDLE* TraceHandle, const char* InstanceName, EVENT_TRACE_PROPERTIES* Properties) {
    // BlockOf has taken and released the lock before Enter takes it. Its copy shows the properties
    // as the caller passed them, before this function changes any.
    Entered e = Enter("StartTraceA",
                      {TraceHandle == nullptr ? "NULL" : "ptr", Quote(InstanceName),
                       Properties == nullptr ? "NULL" : Dec(Properties->Wnode.BufferSize)},
                      BlockOf(Properties));
    // The trace functions return the error itself and leave the last error alone.
    if (e.fault) return *e.fault;
    if (TraceHandle == nullptr || InstanceName == nullptr || Properties == nullptr) return ERROR_INVALID_PARAMETER;
    // Copied so that the caller's memory is written without holding the lock.
    StartTraceBehaviour b;
    {
        std::lock_guard<std::mutex> lock(Lock());
        b = S().startTrace;
    }
    if (b.result != ERROR_SUCCESS) {
        // Lets a test check that the caller goes by the result and not by a handle written during
        // a failed start.
        if (b.handleOnFailure) *TraceHandle = *b.handleOnFailure;
        return b.result;
    }
    *TraceHandle = b.handle;
    // The trace facility copies the logger name into its slot.
    const std::size_t nameBytes = std::strlen(InstanceName) + 1;
    // The name goes in only if all of it fits. With an offset of 120 and a BufferSize of 128, 8
    // bytes including the terminator fit and 9 are skipped without an error.
    if (Properties->LoggerNameOffset != 0 && Properties->LoggerNameOffset + nameBytes <= Properties->Wnode.BufferSize) {
        std::memcpy(reinterpret_cast<char*>(Properties) + Properties->LoggerNameOffset, InstanceName, nameBytes);
    }
    // Values set by a test replace the requested ones, as when the facility adjusts them; the
    // others stay as the caller wrote them.
    if (b.bufferSize) Properties->BufferSize = *b.bufferSize;
    if (b.minimumBuffers) Properties->MinimumBuffers = *b.minimumBuffers;
    if (b.maximumBuffers) Properties->MaximumBuffers = *b.maximumBuffers;
    return ERROR_SUCCESS;
}

ULONG ControlTraceA(TRACEHANDLE TraceHandle, const char* InstanceName, EVENT_TRACE_PROPERTIES* Properties,
                    ULONG ControlCode) {
    Entered e = Enter("ControlTraceA",
                      {Hex(TraceHandle), Quote(InstanceName), Properties == nullptr ? "NULL" : "ptr", Dec(ControlCode)},
                      BlockOf(Properties));
    if (e.fault) return *e.fault;
    std::lock_guard<std::mutex> lock(Lock());
    // The handle and name are only logged, and Properties is not written to. The control code
    // alone decides the result.
    auto it = S().controlTraceResults.find(ControlCode);
    return it == S().controlTraceResults.end() ? ERROR_SUCCESS : it->second;
}

ULONG EnableTraceEx2(TRACEHANDLE TraceHandle, const GUID* ProviderId, ULONG ControlCode, UCHAR Level,
                     ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword, ULONG Timeout, void* EnableParameters) {
    std::string guid = "NULL";
    // ProviderId is read only when it is not null. The text has 36 characters, so the buffer of 64
    // is ample.
    if (ProviderId != nullptr) {
        char b[64];
        std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      static_cast<unsigned>(ProviderId->Data1), ProviderId->Data2, ProviderId->Data3,
                      ProviderId->Data4[0], ProviderId->Data4[1], ProviderId->Data4[2], ProviderId->Data4[3],
                      ProviderId->Data4[4], ProviderId->Data4[5], ProviderId->Data4[6], ProviderId->Data4[7]);
        guid = b;
    }
    Entered e = Enter("EnableTraceEx2", {Hex(TraceHandle), guid, Dec(ControlCode), Dec(Level), Hex(MatchAnyKeyword),
                                         Hex(MatchAllKeyword), Dec(Timeout), HandleText(EnableParameters)});
    if (e.fault) return *e.fault;
    std::lock_guard<std::mutex> lock(Lock());
    // One result serves all providers and control codes; to fail a single call, plan a fault.
    return S().enableTraceResult;
}

namespace {
HMODULE Load(const char* op, const char* name, DWORD flags, std::vector<std::string> args) {
    // op keeps the two load functions apart for counts, faults and hooks, although they share the
    // module list.
    Entered e = Enter(op, std::move(args));
    std::lock_guard<std::mutex> lock(Lock());
    // Recorded before the fault is looked at, so failed attempts keep their place in LoadFlags.
    S().loadFlags.push_back(flags);
    if (e.fault) {
        SetError(*e.fault);
        return nullptr;
    }
    // A null name is treated as a module that was not found.
    Module* m = name == nullptr ? nullptr : FindModuleLocked(name);
    if (m == nullptr) {
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // refs falls again with FreeLibrary, while loads only grows.
    ++m->refs;
    ++m->loads;
    return m->handle;
}
}  // namespace

HMODULE LoadLibraryA(const char* lpLibFileName) {
    return Load("LoadLibraryA", lpLibFileName, 0, {Quote(lpLibFileName)});
}

HMODULE LoadLibraryExA(const char* lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    return Load("LoadLibraryExA", lpLibFileName, dwFlags, {Quote(lpLibFileName), HandleText(hFile), Hex(dwFlags)});
}

FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
    // Values up to 0xFFFF are ordinals and not addresses, so they must not be read as text. Null
    // falls among them.
    const bool byName = reinterpret_cast<std::uintptr_t>(lpProcName) > 0xFFFF;
    Entered e = Enter("GetProcAddress", {HandleText(hModule), byName ? Quote(lpProcName) : "ordinal"});
    if (e.fault) {
        SetError(*e.fault);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(Lock());
    Module* m = FindModuleLocked(hModule);
    // The module must be loaded at this moment: after the last FreeLibrary its handle yields no
    // functions.
    if (m == nullptr || m->refs == 0) {
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto it = byName ? m->exports.find(lpProcName) : m->exports.end();
    // Ordinals are not supported and end here. An export added as null behaves as if it were
    // absent.
    if (it == m->exports.end() || it->second == nullptr) {
        SetError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return it->second;
}

BOOL GetModuleHandleExW(DWORD dwFlags, const WCHAR* lpModuleName, HMODULE* phModule) {
    // With this flag lpModuleName is an address inside a module and not a string, so it is logged
    // as a number and not read.
    const bool byAddress = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0;
    Entered e = Enter("GetModuleHandleExW", {Hex(dwFlags), byAddress ? HandleText(lpModuleName) : Quote(lpModuleName),
                                             phModule == nullptr ? "NULL" : "ptr"});
    // Cleared first, so after a failure the caller does not hold an old handle.
    if (phModule != nullptr) *phModule = nullptr;
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    // With valid arguments the answer is kOwnModule whatever name or address was given, and no
    // reference count changes.
    if (phModule == nullptr || lpModuleName == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = kOwnModule;
    return TRUE;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    Entered e = Enter("FreeLibrary", {HandleText(hLibModule)});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    Module* m = FindModuleLocked(hLibModule);
    // A module freed more often than loaded fails here, so an extra FreeLibrary shows up in the
    // result and UnloadCount is not raised.
    if (m == nullptr || m->refs == 0) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The module stays in the list at zero references, so its counters can still be read and a
    // later load returns the same handle.
    --m->refs;
    ++m->unloads;
    return TRUE;
}

}  // namespace vorlog::os
