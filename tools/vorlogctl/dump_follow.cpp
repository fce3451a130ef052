#include "dump_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "output.h"
#include "trace_input.h"

namespace vorlogctl {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(200);
unsigned g_idleRounds = 0;

// "DIR/NAME-7.etl" -> "DIR/NAME-8.etl"; empty when the name has no number.
std::string Successor(const std::string& path) {
    const std::size_t dot = path.rfind(".etl");
    const std::size_t dash = path.rfind('-', dot);
    if (dot == std::string::npos || dash == std::string::npos || dot != path.size() - 4 || dash + 1 >= dot) return {};
    const std::string digits = path.substr(dash + 1, dot - dash - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return {};
    return path.substr(0, dash + 1) + std::to_string(std::strtoull(digits.c_str(), nullptr, 10) + 1) + ".etl";
}

struct Followed {
    bool done = false;  // complete and read to its end
    bool reported = false;
};

// A writer thread of a session: its process, the session's start and its id.
using SessionThread = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>;

bool IsDirectory(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void SetFollowIdleRoundsForTesting(unsigned rounds) { g_idleRounds = rounds; }

bool FollowTraces(const std::vector<std::string>& inputs, const EventFilter& filter, bool json, bool local,
                  const ViewOptions& view) {
    // As journalctl -f: what is there already shows only as its last lines.
    ViewOptions firstRound = view;
    if (!firstRound.linesGiven) firstRound.lastN = 10;
    firstRound.reverse = false;
    EventView shown(firstRound);
    bool released = false;
    if (const char* idle = std::getenv("VORLOGCTL_FOLLOW_IDLE_ROUNDS")) g_idleRounds = static_cast<unsigned>(std::atoi(idle));
    std::map<std::string, Followed> files;
    // What was printed, by session and thread rather than by file: a block
    // that a later poll finds again in another file (written again by the
    // session that adopted a killed host's) is not printed twice.
    std::map<SessionThread, std::uint64_t> nextSeq;  // the first sequence not printed yet
    std::set<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t, std::uint64_t>> lostShown;
    std::vector<std::string> order;  // in the order first seen
    bool ok = true;
    auto track = [&](const std::string& p) {
        if (files.emplace(p, Followed{}).second) order.push_back(p);
    };
    for (const std::string& in : inputs) {
        if (in == "-") {
            std::fprintf(stderr, "vorlogctl dump: --follow reads files, not standard input\n");
            return false;
        }
        if (!IsDirectory(in)) track(in);
    }
    unsigned idle = 0;
    while (!OutputFailed()) {
        // New files: of the directories, and the successors of followed files.
        for (const std::string& in : inputs) {
            if (!IsDirectory(in)) continue;
            std::vector<std::string> errors;
            for (const std::string& p : ExpandInputs({in}, &errors)) track(p);
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string next = Successor(order[i]);
            if (!next.empty() && access(next.c_str(), F_OK) == 0) track(next);
        }
        // Read what is new in every file not finished yet; print it in time order.
        std::vector<std::string> open;
        for (const std::string& p : order) {
            if (!files[p].done) open.push_back(p);
        }
        // A file is finished once it was read whole after its writer let go:
        // the reader probes the lock before it takes the file's size.
        TraceInputs* reading = nullptr;
        auto started = [&](std::size_t i) { return reading->input(i).result.info.startRealtimeNs; };
        TraceInputs set(open, {[&](const vorlog::trace::TraceEvent& e, std::size_t i) {
                                   auto [it, fresh] =
                                       nextSeq.try_emplace(SessionThread{e.processId, started(i), e.threadId}, 0);
                                   if (e.sequence < it->second) return false;  // printed already
                                   it->second = e.sequence + 1;
                                   return filter.Accepts(e);
                               },
                               [&](const vorlog::trace::TraceLost& l, std::size_t i) {
                                   return lostShown.emplace(l.processId, started(i), l.threadId, l.firstSequence).second &&
                                          AcceptsLost(filter, l);
                               }});
        reading = &set;
        bool news = false;
        vorlog::trace::MergedRecord m;
        while (set.Next(&m)) {
            news = true;
            if (m.event != nullptr) {
                shown.Add(*m.event, [&] { PrintDumpEvent(*m.event, set.path(m.input), json, local); });
            } else {
                shown.AddPlain([&] { PrintDumpLost(*m.lost, set.path(m.input), json, local); });
            }
        }
        if (!released) {
            released = true;
            ok = shown.Release() && ok;
        }
        FlushOut();
        for (std::size_t i = 0; i < set.size(); ++i) {
            const vorlog::trace::TraceMerge::Input& in = set.input(i);
            Followed& f = files[set.path(i)];
            if (!in.readable) {
                if (!f.reported) ok = ReportInput("dump", set.path(i), in, false) && ok;
                f.reported = true;
                f.done = true;
                continue;
            }
            if (!in.live) {
                f.done = true;
                ok = ReportInput("dump", set.path(i), in, false) && ok;
            }
        }
        if (!news) {
            if (g_idleRounds != 0 && ++idle >= g_idleRounds) break;
        } else {
            idle = 0;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return ok;
}

}  // namespace vorlogctl
