#include "settings_report.h"

#include <cstdio>
#include <optional>

namespace vorlogctl {
namespace {

using vorlog::DWORD;
using vorlog::VorlogCfgData;
using vorlog::posix::reg::FoldName;
using vorlog::posix::reg::Hive;
using vorlog::posix::reg::Value;

constexpr const char* kPolicyKey = "Software\\Policies\\Halvane\\KVA Client\\VORLOG";
constexpr const char* kSettingsKey = "Software\\Halvane\\KVA Client\\VORLOG";

std::string Where(const Hive& hive, int line) { return hive.file + ":" + std::to_string(line); }

const char* TypeName(DWORD type) {
    switch (type) {
        case 0: return "REG_NONE";
        case 1: return "REG_SZ";
        case 2: return "REG_EXPAND_SZ";
        case 3: return "REG_BINARY";
        case 4: return "REG_DWORD";
        case 7: return "REG_MULTI_SZ";
        case 11: return "REG_QWORD";
        default: return "another type";
    }
}

struct Found {
    DWORD value;
    std::string where;
};

class Evaluator {
public:
    explicit Evaluator(SettingsReport* r) : r_(*r) {}

    // One hive's query as the library makes it: a 4-byte buffer and only a
    // REG_DWORD of exactly 4 bytes counts; any other size counts as absent.
    std::optional<Found> Query(const Hive& hive, const char* key, const char* name, const char* label) {
        const vorlog::posix::reg::Key* k = hive.FindKey(FoldName(key));
        if (k == nullptr) return std::nullopt;
        const auto it = k->values.find(FoldName(name));
        if (it == k->values.end()) return std::nullopt;
        const Value& v = it->second;
        const std::string where = Where(hive, v.line);
        if (v.type != vorlog::REG_DWORD) {
            r_.passedOver.push_back({where, std::string(label) + ": " + TypeName(v.type) + ", not REG_DWORD"});
            return std::nullopt;
        }
        if (v.data.size() != 4) {
            r_.passedOver.push_back({where, std::string(label) + ": REG_DWORD of " + std::to_string(v.data.size()) +
                                                " bytes, not 4"});
            return std::nullopt;
        }
        DWORD value = 0;
        for (std::size_t i = 0; i < v.data.size(); ++i) value |= static_cast<DWORD>(v.data[i]) << (8 * i);
        return Found{value, where};
    }

    // The settings key: the machine hive wins whenever it holds a REG_DWORD.
    std::optional<Found> ReadDword(const char* name) {
        std::optional<Found> f = Query(*r_.machine, kSettingsKey, name, name);
        if (!f) return Query(*r_.user, kSettingsKey, name, name);
        // A user value behind a machine value is never looked at.
        if (auto shadowed = Peek(*r_.user, kSettingsKey, name)) {
            r_.passedOver.push_back({*shadowed, std::string(name) + ": not read, the machine hive holds it (" +
                                                    f->where + ")"});
        }
        return f;
    }

    std::optional<std::string> Peek(const Hive& hive, const char* key, const char* name) {
        const vorlog::posix::reg::Key* k = hive.FindKey(FoldName(key));
        if (k == nullptr) return std::nullopt;
        const auto it = k->values.find(FoldName(name));
        if (it == k->values.end()) return std::nullopt;
        return Where(hive, it->second.line);
    }

    void NotRead(const char* name, const std::string& why) {
        for (const Hive* h : {r_.machine.get(), r_.user.get()}) {
            if (auto w = Peek(*h, kSettingsKey, name)) r_.passedOver.push_back({*w, std::string(name) + ": " + why});
        }
    }

    void Run() {
        for (const Hive* h : {r_.machine.get(), r_.user.get()}) {
            for (const auto& d : h->diagnostics) {
                r_.malformed.push_back({d.line == 0 ? h->file : Where(*h, d.line),
                                        d.reason + (d.text.empty() ? "" : ": " + d.text)});
            }
        }
        for (std::string& s : r_.source) s = "built-in";

        std::optional<Found> enable = Query(*r_.machine, kPolicyKey, "EnableTracing", "EnableTracing (policy key)");
        if (enable) {
            NotRead("EnableTracing", "not read, the policy key decides (" + enable->where + ")");
        } else {
            enable = ReadDword("EnableTracing");
        }
        if (enable && enable->value == 0) {
            r_.cfg.EnableTracing = 0;
            r_.source[0] = enable->where;
            for (int i = 1; i < 8; ++i) NotRead(kFieldNames[i], "not read, tracing is disabled (" + enable->where + ")");
            return;
        }
        if (enable) {
            // A nonzero value leaves the record at 1; it is not copied.
            r_.source[0] = enable->where + " (any nonzero value means 1)";
        }

        struct Range {
            int field;
            DWORD VorlogCfgData::*member;
            DWORD min, max;
        };
        const Range ranges[] = {
            {2, &VorlogCfgData::Level, 0, 8},
            {3, &VorlogCfgData::Class, 0, 0xFFFFFFFFu},
            {1, &VorlogCfgData::QuotaInMB, 10, 2048},
            {4, &VorlogCfgData::LogMgmtTimerInSec, 60, 2147483},
            {5, &VorlogCfgData::BufferSizeInKB, 1, 0xFFFFFFFFu},
            {6, &VorlogCfgData::MinBuffers, 2, 0xFFFFFFFFu},
        };
        bool minStored = false;
        for (const Range& g : ranges) {
            const char* name = kFieldNames[g.field];
            std::optional<Found> f = ReadDword(name);
            if (!f) continue;
            if (f->value < g.min || f->value > g.max) {
                r_.refused.push_back({f->where, std::string(name) + " = " + std::to_string(f->value) + ": outside " +
                                                    std::to_string(g.min) + ".." + std::to_string(g.max)});
                continue;
            }
            r_.cfg.*g.member = f->value;
            r_.source[g.field] = f->where;
            if (g.field == 6) minStored = true;
        }
        if (!minStored) {
            NotRead("MaxBuffers", "not read, MinBuffers was not stored");
            return;
        }
        if (std::optional<Found> f = ReadDword("MaxBuffers")) {
            if (f->value < r_.cfg.MinBuffers) {
                r_.refused.push_back({f->where, "MaxBuffers = " + std::to_string(f->value) + ": less than MinBuffers (" +
                                                    std::to_string(r_.cfg.MinBuffers) + ")"});
            } else {
                r_.cfg.MaxBuffers = f->value;
                r_.source[7] = f->where;
            }
        }
    }

private:
    SettingsReport& r_;
};

}  // namespace

SettingsReport EvaluateSettings() {
    SettingsReport r;
    r.machine = vorlog::posix::reg::LoadHive(vorlog::posix::reg::HiveKind::Machine);
    r.user = vorlog::posix::reg::LoadHive(vorlog::posix::reg::HiveKind::User);
    Evaluator(&r).Run();
    return r;
}

}  // namespace vorlogctl
