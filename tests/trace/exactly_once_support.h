// The exactly-once trials: hosts run as processes of their own (with the
// write shim where a trial needs an exact moment), bounded in time, and the
// account of a trace directory against what the hosts accepted.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "exactly_once_ledger.h"
#include "trace_support.h"
#include "vorlog/traceformat/merge.h"

namespace vorlog::trace::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(VORLOG_TEST_TSAN)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Seconds a child gets before it counts as hung.
inline constexpr unsigned kChildSeconds = kSanitized ? 60 : 20;

// A process of the trial (the tests' child-process helper): its standard
// input and output are pipes, and it is killed and fails the test when it
// outlives kChildSeconds. Environment entries named WRITE_SHIM_* load the
// write shim into it.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {})
        : child_(argv, Options(extraEnv)) {
        if (child_.started()) fcntl(child_.out(), F_SETFL, O_NONBLOCK);
    }

    bool started() const { return child_.started(); }
    void Say(const std::string& line) {
        const std::string l = line + "\n";
        if (write(child_.in(), l.data(), l.size()) != static_cast<ssize_t>(l.size())) ADD_FAILURE() << "cannot write to the host";
    }
    // Waits (seconds at most) until its output holds `text`; false when it
    // ended or the time ran out.
    bool WaitFor(const std::string& text, unsigned seconds) {
        for (unsigned i = 0; i < seconds * 1000; ++i) {
            Drain();
            if (said_.find(text) != std::string::npos) return true;
            if (!child_.Running()) {
                Drain();
                return said_.find(text) != std::string::npos;
            }
            usleep(1000);
        }
        return false;
    }
    // Waits for the end: "exit N", "signal N" or "timed out". What the child
    // said is read before the helper's wait closes the pipe.
    std::string Wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
        while (child_.Running() && std::chrono::steady_clock::now() < deadline) {
            Drain();
            usleep(1000);
        }
        Drain();
        return End(child_.Wait());
    }
    // Kills it and waits for the end.
    std::string Kill() { return End(child_.Stop(SIGKILL)); }
    const std::string& said() const { return said_; }

private:
    static vorlog::testing::ChildOptions Options(const std::vector<std::string>& extraEnv) {
        vorlog::testing::ChildOptions o;
        o.inputPipe = o.outputPipe = true;
        o.timeout = std::chrono::seconds(kChildSeconds);
        bool shim = false;
        for (const std::string& e : extraEnv) shim = shim || e.rfind("WRITE_SHIM_", 0) == 0;
        if (shim) {
            o.env.push_back(std::string("LD_PRELOAD=") + VORLOG_TRACE_WRITE_SHIM);
            // A sanitizer's runtime would have itself loaded first.
            const char* asan = getenv("ASAN_OPTIONS");
            o.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "") +
                            "verify_asan_link_order=0");
        }
        o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
        return o;
    }
    void Drain() {
        char buf[512];
        ssize_t n;
        while ((n = read(child_.out(), buf, sizeof buf)) > 0) said_.append(buf, static_cast<std::size_t>(n));
    }
    std::string End(const vorlog::testing::ChildResult& r) {
        Drain();
        return r.Ending();
    }

    vorlog::testing::Child child_;
    std::string said_;
};

inline std::vector<std::string> HostArgs(std::vector<std::string> args) {
    args.insert(args.begin(), VORLOG_TRACE_EXACTLY_ONCE_HOST);
    return args;
}

// The ledger as the host left it.
inline std::vector<LedgerEntry> ReadLedger(const std::string& path) {
    std::vector<LedgerEntry> out(kLedgerThreads);
    std::ifstream f(path, std::ios::binary);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(sizeof(LedgerEntry) * out.size()));
    if (!f) out.assign(kLedgerThreads, LedgerEntry{0, 0, 0});
    return out;
}

// Sum of what the ledger's threads had returned.
inline std::uint64_t LedgerTotal(const std::string& path) {
    std::uint64_t n = 0;
    for (const LedgerEntry& e : ReadLedger(path)) n += e.returned;
    return n;
}

// Waits until every one of `threads` threads of the ledger returned at least
// `each` writes; false after `seconds`.
inline bool WaitLedger(const std::string& path, std::uint32_t threads, std::uint64_t each, unsigned seconds) {
    for (unsigned i = 0; i < seconds * 1000; ++i) {
        const std::vector<LedgerEntry> l = ReadLedger(path);
        std::uint32_t there = 0;
        for (std::uint32_t t = 0; t < threads; ++t) there += l[t].threadId != 0 && l[t].returned >= each ? 1 : 0;
        if (there == threads) return true;
        usleep(1000);
    }
    return false;
}

// Waits until each of `threads` threads of the ledger has written and none
// has returned another write for `quietMs`; false after `seconds`.
inline bool WaitLedgerStill(const std::string& path, std::uint32_t threads, unsigned quietMs, unsigned seconds) {
    std::vector<std::uint64_t> last(threads, ~std::uint64_t{0});
    unsigned still = 0;
    for (unsigned i = 0; i < seconds * 1000; ++i) {
        const std::vector<LedgerEntry> l = ReadLedger(path);
        bool same = true;
        for (std::uint32_t t = 0; t < threads; ++t) {
            if (l[t].threadId == 0 || l[t].returned != last[t]) same = false;
            last[t] = l[t].threadId != 0 ? l[t].returned : ~std::uint64_t{0};
        }
        still = same ? still + 1 : 0;
        if (still >= quietMs) return true;
        usleep(1000);
    }
    return false;
}

// Waits until `path` exists and holds `text`; false after `seconds`.
inline bool WaitForFile(const std::string& path, const std::string& text, unsigned seconds) {
    for (unsigned i = 0; i < seconds * 1000; ++i) {
        if (Slurp(path).find(text) != std::string::npos) return true;
        usleep(1000);
    }
    return false;
}

// A write that completed just before a kill: its bytes may be in a file and
// still be written again by the adopter, the one window a reader covers.
struct Window {
    std::string file;  // the file's name, without the directory
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

inline std::vector<Window> KillWindows(const std::string& notes) {
    std::vector<Window> out;
    std::istringstream in(Slurp(notes));
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string what, path;
        Window w;
        l >> what >> path >> w.offset >> w.bytes;
        if (what != "kill-after") continue;
        w.file = path.substr(path.rfind('/') + 1);
        out.push_back(w);
    }
    return out;
}

// A writer thread of a host: its id, how many of its writes returned and
// were refused, and whether its host was killed (its last write may then
// have been accepted without the ledger saying so).
struct Writer {
    std::uint64_t threadId = 0;
    std::uint64_t returned = 0;
    std::uint64_t refused = 0;
    bool killed = false;
    std::uint32_t index = 0;  // the host's number of the thread, in each event it writes
};

inline std::vector<Writer> Writers(const std::string& ledger, bool killed) {
    std::vector<Writer> out;
    const std::vector<LedgerEntry> entries = ReadLedger(ledger);
    for (std::uint32_t t = 0; t < entries.size(); ++t) {
        if (entries[t].threadId != 0) {
            out.push_back({entries[t].threadId, entries[t].returned, entries[t].refused, killed, t});
        }
    }
    return out;
}

inline std::vector<Writer> operator+(std::vector<Writer> a, const std::vector<Writer>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The account of a trace directory against the writers that wrote it.
struct Account {
    std::uint64_t written = 0;       // the writes of the hosts that had returned
    std::uint64_t refused = 0;       // of them, refused by the session: each to be counted lost
    std::uint64_t unsaid = 0;        // refusals neither read nor counted, where a kill may take the count
    std::uint64_t decoded = 0;       // events read (through the merge users read with)
    std::uint64_t countedLost = 0;   // events of lost-events records of the accepted range
    std::uint64_t duplicated = 0;    // read more than once, or read and counted lost
    std::uint64_t uncounted = 0;     // accepted, neither read nor counted lost
    std::uint64_t beyond = 0;        // read or counted past what was written
    std::uint64_t mismatched = 0;    // an event whose payload is not its thread's and sequence's
    std::uint64_t strayCopies = 0;   // events with a copy in the files outside the window of a kill
    std::uint64_t strayBlocks = 0;   // blocks holding them
    std::uint64_t mergeDropped = 0;  // records the merge found a second time
    std::uint64_t problems = 0;      // damage the decoder reported in the files
    std::string firstProblem;
    std::string firstFault;

    void Fault(const std::string& what) {
        if (firstFault.empty()) firstFault = what;
    }
    bool exact() const {
        return duplicated == 0 && uncounted == 0 && beyond == 0 && mismatched == 0 && strayCopies == 0;
    }
    std::string Describe() const {
        std::ostringstream o;
        o << "written " << written << " (refused " << refused << ", of them not counted after a kill " << unsaid
          << "), decoded " << decoded << ", counted lost " << countedLost << ", duplicated "
          << duplicated << ", uncounted " << uncounted << ", beyond " << beyond << ", mismatched " << mismatched
          << ", copies outside a kill's write " << strayCopies << " (the reader dropped " << mergeDropped << ")"
          << ", problems in the files " << problems;
        if (!firstProblem.empty()) o << " (first: " << firstProblem << ")";
        if (!firstFault.empty()) o << "; first: " << firstFault;
        return o.str();
    }
};

// windows: writes that completed right before a kill; a block may lie there
// and once more elsewhere. strayAllowed: blocks with a copy outside every
// window tolerated (kills at moments no seam names: each leaves at most the
// block of the write in flight).
inline Account Audit(const std::string& dir, const std::vector<Writer>& writers,
                     const std::vector<Window>& windows = {}, std::uint64_t strayAllowed = 0) {
    Account a;
    EXPECT_TRUE(WaitForLocksGone(dir, kChildSeconds)) << "a process still holds a file of the trace";
    const std::vector<std::string> files = TraceFiles(dir);
    std::map<std::uint64_t, std::pair<std::uint32_t, std::uint64_t>> byTid;  // tid -> thread, sequences it may have
    for (const Writer& w : writers) {
        if (byTid.count(w.threadId) != 0) ADD_FAILURE() << "two writers of thread id " << w.threadId;
        byTid[w.threadId] = {w.index, w.returned + (w.killed ? 1 : 0)};
        a.written += w.returned;
        a.refused += w.refused;
    }
    std::map<std::uint64_t, std::vector<std::uint32_t>> cover;  // tid -> times each sequence was read or counted
    std::map<std::uint64_t, std::vector<const char*>> firstHow;  // tid -> how each sequence was covered first
    auto covers = [&](std::uint64_t tid, std::uint64_t seq, const char* how) {
        auto it = byTid.find(tid);
        const std::uint64_t limit = it == byTid.end() ? 0 : it->second.second;
        if (seq >= limit) {
            ++a.beyond;
            a.Fault(std::string(how) + " thread " + std::to_string(tid) + " sequence " + std::to_string(seq) +
                    " past what it wrote");
            return;
        }
        auto& c = cover[tid];
        auto& h = firstHow[tid];
        if (c.size() < limit) {
            c.resize(limit);
            h.resize(limit);
        }
        if (++c[seq] == 1) h[seq] = how;
        if (c[seq] == 2) {
            ++a.duplicated;
            a.Fault(std::string(how) + " thread " + std::to_string(tid) + " sequence " + std::to_string(seq) +
                    ", already " + h[seq]);
        }
    };

    // What users read: the merge of every file.
    TraceMerge::Filters keepLost;
    keepLost.lost = [](const TraceLost&, std::size_t) { return true; };
    TraceMerge merge(
        files.size(),
        [&](std::size_t i, std::string* error) -> std::unique_ptr<TraceSource> { return FileSource::Open(files[i], error); },
        keepLost);
    MergedRecord m;
    while (merge.Next(&m)) {
        if (m.event != nullptr) {
            const TraceEvent& e = *m.event;
            ++a.decoded;
            std::uint32_t counter = 0, thread = 0;
            auto it = byTid.find(e.threadId);
            if (e.payloadSize == 8) {
                std::memcpy(&counter, e.payload, 4);
                std::memcpy(&thread, e.payload + 4, 4);
            }
            if (e.payloadSize != 8 || it == byTid.end() || thread != it->second.first || counter != e.sequence) {
                ++a.mismatched;
                a.Fault("event of thread " + std::to_string(e.threadId) + " sequence " + std::to_string(e.sequence) +
                        " carries another's payload");
            }
            covers(e.threadId, e.sequence, "read");
        } else {
            const TraceLost& l = *m.lost;
            for (std::uint64_t s = l.firstSequence; s < l.firstSequence + l.count; ++s) {
                covers(l.threadId, s, "counted lost");
                if (a.beyond > 1000) break;  // a wild record: said once is enough
            }
            a.countedLost += l.count;
        }
    }
    a.mergeDropped = merge.duplicateRecords();
    for (const Writer& w : writers) {
        const std::uint64_t tid = w.threadId;
        const std::vector<std::uint32_t>& c = cover[tid];
        std::uint64_t missing = 0;
        for (std::uint64_t s = 0; s < w.returned; ++s) missing += s >= c.size() || c[s] == 0 ? 1 : 0;
        // A refusal the session counted in memory only, for a record in the
        // thread's next block, goes with a killed host; an accepted event
        // never does.
        const std::uint64_t excused = w.killed ? std::min(missing, w.refused) : 0;
        a.unsaid += excused;
        a.uncounted += missing - excused;
        if (missing > excused) {
            for (std::uint64_t s = 0; s < w.returned; ++s) {
                if (s >= c.size() || c[s] == 0) {
                    a.Fault("thread " + std::to_string(tid) + " sequence " + std::to_string(s) +
                            " neither read nor counted (of " + std::to_string(missing) + ", " +
                            std::to_string(w.refused) + " refused)");
                    break;
                }
            }
        }
    }

    // The files as they lie: every block of events once, but where a kill
    // left the copy of its last write.
    std::map<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t>, std::uint32_t> outside;
    for (const std::string& path : files) {
        std::string error;
        std::unique_ptr<FileSource> src = FileSource::Open(path, &error);
        if (src == nullptr) continue;
        std::vector<TraceBlock> blocks;
        SchemaMap schemas;
        const TraceDecodeResult r = ScanTrace(*src, ScanOptions{src->live()}, &blocks, &schemas);
        const std::string name = path.substr(path.rfind('/') + 1);
        a.problems += r.problems.size() + r.unlistedProblems;
        if (!r.problems.empty() && a.firstProblem.empty()) a.firstProblem = name + ": " + r.problems[0].message;
        std::vector<std::uint8_t> scratch;
        for (const TraceBlock& b : blocks) {
            bool inWindow = false;
            for (const Window& w : windows) {
                inWindow = inWindow || (w.file == name && b.offset >= w.offset && b.offset + b.length <= w.offset + w.bytes);
            }
            if (inWindow) continue;
            bool copy = false;
            DecodeBlock(*src, r.info, b, schemas, &scratch, [&](const TraceEvent& e) {
                if (++outside[{e.processId, r.info.startRealtimeNs, e.threadId, e.sequence}] == 2) {
                    ++a.strayCopies;
                    copy = true;
                }
            }, {});
            a.strayBlocks += copy ? 1 : 0;
        }
    }
    if (a.strayBlocks > strayAllowed) {
        a.Fault(std::to_string(a.strayCopies) + " events in " + std::to_string(a.strayBlocks) +
                " blocks lie twice in the files, outside the write a kill interrupted");
    } else {
        a.strayCopies = a.strayBlocks = 0;
    }
    return a;
}


// ---- The trials' fixture ------------------------------------------------------

// Kills at every write up to here cover the first two rolls of a 1 MB file
// of 64 KB blocks: the session's first header, the staging header, then a
// header and some fifteen blocks a file.
inline constexpr int kFirstRollsWrites = 40;

inline std::vector<std::string> Shim(const std::string& dir, const std::string& what, int at, const std::string& notes,
                              const std::string& release = "") {
    std::vector<std::string> env = {"WRITE_SHIM_DIR=" + dir, "WRITE_SHIM_DO=" + what,
                                    "WRITE_SHIM_AT=" + std::to_string(at), "WRITE_SHIM_NOTE=" + notes};
    if (!release.empty()) env.push_back("WRITE_SHIM_RELEASE=" + release);
    return env;
}

struct KillAt {
    const char* when;  // kill-before: the write does not happen; kill-after: it does, then the kill
    int write;
};

class ExactlyOnce : public ::testing::Test {
protected:
    std::string Ledger(const std::string& name) const { return scratch_.path() + "/" + name + ".ledger"; }
    std::string Notes(const std::string& name) const { return scratch_.path() + "/" + name + ".notes"; }
    std::string Stage(const std::string& name) const { return dir_.path() + "/" + name + ".vlstage"; }

    // A clean start in the directory, which adopts what the killed left.
    void Adopt(const std::string& name = "final") {
        ASSERT_TRUE(WaitForLocksGone(dir_.path(), kChildSeconds)) << "the killed still hold their files";
        Child adopter(HostArgs({"adopt", dir_.path(), name}));
        ASSERT_TRUE(adopter.started());
        EXPECT_EQ(adopter.Wait(), "exit 0") << "a start in the directory: " << adopter.said();
    }

    // A host killed with blocks in its staging ring. The host's first block write is held: its two writers share one lane,
    // so they stop once the lane is behind, and the host is killed there with
    // blocks in every state (one being written, sealed ones queued behind it,
    // open ones) for the adopter. beforeKill runs once the writers have stopped.
    std::vector<Writer> KilledHostWithAFullRing(const std::function<void()>& beforeKill = nullptr) {
        const std::string release = scratch_.path() + "/never";
        Child host(HostArgs({"write", dir_.path(), "host", Ledger("host"), "2"}),
                   Shim(dir_.path(), "hold", 3, Notes("host"), release));
        EXPECT_TRUE(host.started());
        EXPECT_TRUE(WaitForFile(Notes("host"), "hold", kChildSeconds)) << "no writer reached its first block";
        EXPECT_TRUE(WaitLedgerStill(Ledger("host"), 2, 200, kChildSeconds)) << "the writers did not stop behind the held write";
        if (beforeKill) beforeKill();
        EXPECT_EQ(host.Kill(), "signal 9");
        EXPECT_TRUE(WaitForLocksGone(dir_.path(), kChildSeconds));
        return Writers(Ledger("host"), /*killed=*/true);
    }

    // A start in the directory killed at one of its writes; past its last
    // write it ends on its own: a trial without a kill.
    void AdopterKilledAt(const std::string& name, const KillAt& k) {
        Child adopter(HostArgs({"adopt", dir_.path(), name}), Shim(dir_.path(), k.when, k.write, Notes(name)));
        ASSERT_TRUE(adopter.started());
        const std::string ending = adopter.Wait();
        ASSERT_TRUE(ending == "signal 9" || ending == "exit 0") << ending;
    }

    // The host is killed at a write of its own; the next start adopts the rest.
    void KillAtWriteThenAdopt(const KillAt& k);

    TempDir dir_, scratch_;
};

inline std::string KillName(const ::testing::TestParamInfo<KillAt>& i) {
    return std::string(i.param.when[5] == 'b' ? "Before" : "After") + std::to_string(i.param.write);
}


inline std::string WriteName(const ::testing::TestParamInfo<int>& i) { return "Write" + std::to_string(i.param); }

// The writes that cover the first two rolls, every one, in sanitizer builds
// as well: a roll's moments are single writes, and a stride would miss them.
inline std::vector<int> FirstRollsWrites() {
    std::vector<int> out;
    for (int k = 1; k <= kFirstRollsWrites; ++k) out.push_back(k);
    return out;
}

inline void ExactlyOnce::KillAtWriteThenAdopt(const KillAt& k) {
    Child host(HostArgs({"write", dir_.path(), "host", Ledger("host"), "3"}),
               Shim(dir_.path(), k.when, k.write, Notes("host")));
    ASSERT_TRUE(host.started());
    ASSERT_EQ(host.Wait(), "signal 9") << "the shim did not kill the host at write " << k.write << ": "
                                                     << host.said();
    ASSERT_NE(Slurp(Notes("host")), "") << "killed, but not by the shim";
    Adopt();
    const Account a = Audit(dir_.path(), Writers(Ledger("host"), true), KillWindows(Notes("host")));
    EXPECT_TRUE(a.exact()) << a.Describe();
}

}  // namespace vorlog::trace::testing
