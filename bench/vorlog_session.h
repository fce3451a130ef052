// A vorlog session as the benchmarks drive it: through libvorlog.so and its
// public headers only, at the library's default settings, in a temporary
// folder and a registry of the run's own, so that they measure whichever
// engine the library has. The registry sets one value, QuotaInMB at its
// 2048 maximum: retention trims a directory past its quota while the run
// writes, and every file must stay to be counted (retention_bench measures
// retention; a row that wrote past the quota fails, it is not hidden). After the stop every trace file the
// session left is decoded, and a row fails unless the files account for
// every call: accepted events decoded, refused ones in lost-events records.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "burst_shapes.h"
#include "vorlog/provider.h"
#include "vorlog/reader.h"
#include "vorlog/vorlog.h"

namespace vorlog_bench {

inline constexpr VorlogGuid kProvider = {0x5e1f0b7d, 0x2c44, 0x4d19, {0x8e, 0x61, 0x3b, 0x0a, 0x95, 0x7d, 0x21, 0xc4}};
inline constexpr VorlogEventDescriptor kDesc = {1, 0, 0, 4, 0, 0, 0x1};

inline VorlogRegHandle Provider() {
    static VorlogRegHandle h = [] {
        VorlogRegHandle r = 0;
        VorlogEventRegister(&kProvider, nullptr, nullptr, &r);
        return r;
    }();
    return h;
}

// The benchmarks' event: an int and a 32-byte string.
inline std::uint32_t WriteEvent(std::uint32_t i) {
    VorlogEventDataDescriptor data[2];
    VorlogEventDataDescCreate(&data[0], &i, sizeof i);
    VorlogEventDataDescCreate(&data[1], burst::kLabel, 32);
    return VorlogEventWrite(Provider(), &kDesc, 2, data);
}

// The run's own folder: temporary folder, registry and baseline files below
// it. It must be in place before the library first reads its environment.
inline std::string& Root() {
    static std::string root;
    return root;
}
inline bool MakeOwnEnvironment(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return false;
    Root() = templ;
    const std::string tmp = templ + "/tmp", registry = templ + "/registry";
    if (mkdir(tmp.c_str(), 0700) != 0 || mkdir(registry.c_str(), 0700) != 0) return false;
    std::FILE* reg = std::fopen((registry + "/system.reg").c_str(), "w");
    if (reg == nullptr) return false;
    std::fputs("Windows Registry Editor Version 5.00\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Halvane\\KVA Client\\VORLOG]\n"
               "\"QuotaInMB\"=dword:00000800\n",
               reg);
    if (std::fclose(reg) != 0) return false;
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("VORLOG_REGISTRY_DIR", registry.c_str(), 1);
    return true;
}
inline void RemoveOwnEnvironment() {
    std::error_code ec;
    std::filesystem::remove_all(Root(), ec);
}
inline std::string BaselineDir() { return Root() + "/baseline"; }

// Starts the session and returns its directory; empty (and the row
// skipped) when it did not start.
inline std::string StartSession(benchmark::State& state) {
    if (HvnVorlogStart() != 0) {
        state.SkipWithError("HvnVorlogStart failed");
        return {};
    }
    HvnVorlogEnableProvider(kProvider);
    Provider();
    char dir[4096];
    if (VorlogTraceQuerySession(dir, sizeof dir, nullptr, 0) != 0) {
        HvnVorlogStop();
        state.SkipWithError("VorlogTraceQuerySession found no session");
        return {};
    }
    return dir;
}

// After the stop: decodes every trace file the session left in its
// directory, sizes every file there but retention's bookkeeping (whatever
// the engine keeps beside its trace files counts too), and deletes them for
// the next row.
inline burst::OnDisk CollectSession(const std::string& dir, std::uint64_t* problems) {
    burst::OnDisk d;
    *problems = 0;
    std::vector<std::filesystem::path> left;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename() != "reference") left.push_back(e.path());
    }
    for (const auto& top : left) {
        std::vector<std::filesystem::path> files{top};
        for (const auto& e : std::filesystem::recursive_directory_iterator(top, ec)) files.push_back(e.path());
        for (const auto& f : files) {
            if (!std::filesystem::is_regular_file(f, ec)) continue;
            d.Add(f.string());
            if (f.extension() != ".etl") continue;
            VorlogTraceReader* r = nullptr;
            if (VorlogTraceOpen(f.c_str(), &r) != 0) {
                ++*problems;
                continue;
            }
            VorlogTraceFileInfo info;
            VorlogTraceGetInfo(r, &info);
            d.decoded += static_cast<double>(info.Events);
            d.lostInTrace += info.EventsLost;
            *problems += info.Problems + info.MissingSequences;
            VorlogTraceClose(r);
        }
        std::filesystem::remove_all(top, ec);
    }
    return d;
}

// Stops the session and reads its files back into *d; false (and the row
// skipped) when they do not account for every call.
inline bool StopAndAccount(benchmark::State& state, const std::string& dir, std::uint64_t calls,
                           std::uint64_t refusedCalls, burst::OnDisk* d) {
    HvnVorlogStop();
    std::uint64_t problems = 0;
    *d = CollectSession(dir, &problems);
    const double refused = static_cast<double>(refusedCalls);
    const double accepted = static_cast<double>(calls) - refused;
    if (d->decoded != accepted || d->lostInTrace != refused || problems != 0) {
        const std::string why = "the files do not account for every call: " + std::to_string(accepted) + " accepted, " +
                                std::to_string(d->decoded) + " decoded, " + std::to_string(refused) + " refused, " +
                                std::to_string(d->lostInTrace) + " in lost-events records, " +
                                std::to_string(problems) + " decode problems";
        state.SkipWithError(why.c_str());
        return false;
    }
    return true;
}

}  // namespace vorlog_bench
