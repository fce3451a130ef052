#include "settings_report.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "vorlog/sharedconfig/nolt_client.h"

namespace vorlogctl {
namespace {

using vorlog::DWORD;
using vorlog::VorlogCfgData;

using vorlog::kSettingRows;
using vorlog::SettingRow;
using vorlog::SettingRule;
constexpr const char* kPolicyKey = vorlog::kPolicyKeyA;
constexpr const char* kSettingsKey = vorlog::kSettingsKeyA;

// Lowers A to Z only, independent of the locale; other bytes stay as they are, so non-ASCII
// letters still compare by exact byte.
std::string Fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The keys and values the library reads, by hive.
struct KnownKey {
    const char* path;
    // The hives in which this key counts. The same path in the other hive is reported as not read.
    bool machine, user;
    std::vector<const char*> names;
};

const std::vector<KnownKey>& KnownKeys() {
    static const std::vector<KnownKey> keys = {
        {kPolicyKey, true, false, {"EnableTracing"}},
        {kSettingsKey, true, true, {kFieldNames.begin(), kFieldNames.end()}},
        {vorlog::kNoltRegistryKey, true, true, {vorlog::kNoltRegistryValue}},
    };
    return keys;
}

// Edit distance of the folded names, for "did you mean".
std::size_t Distance(const std::string& a, const std::string& b) {
    // One row of the edit-distance table is enough: after pass i, row[j] is the distance between
    // the first i characters of a and the first j of b. The initial row is the cost of building
    // b's prefixes from nothing.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten, because the next column needs the previous
            // pass's value as its diagonal.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Picks the nearest candidate within maxDistance edits, or returns an empty string. The comparison
// is strict, so the first of several equally near candidates wins. With a limit of 2, "QuotaMB"
// leads to "QuotaInMB" (two insertions). The result starts with "; " so that it can be appended
// straight to a message.
std::string Suggest(const std::string& written, const std::vector<std::string>& candidates, std::size_t maxDistance) {
    std::string best;
    std::size_t bestDistance = maxDistance + 1;
    for (const std::string& c : candidates) {
        const std::size_t d = Distance(Fold(written), Fold(c));
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
    }
    return best.empty() ? std::string() : "; did you mean \"" + best + "\"?";
}

// True only for a strict ancestor: equal paths do not count, and the empty path is the root above
// everything. The backslash test keeps whole components apart: "software\halvane" is above
// "software\halvane\kva client", but "software\halv" is not.
bool IsAncestor(const std::string& foldedAncestor, const std::string& foldedPath) {
    return foldedAncestor.empty() ||
           (foldedPath.size() > foldedAncestor.size() && foldedPath.compare(0, foldedAncestor.size(), foldedAncestor) == 0 &&
            foldedPath[foldedAncestor.size()] == '\\');
}

// Keys go first, because the loop over the values relies on reportedKeys being complete to avoid
// reporting the contents of an unread key a second time.
void CheckNames(const std::vector<StoredKey>& keys, const std::vector<StoredValue>& values, SettingsReport* r) {
    std::vector<std::string> knownPaths;
    for (const KnownKey& k : KnownKeys()) knownPaths.emplace_back(k.path);

    auto known = [](bool machine, const std::string& folded) -> const KnownKey* {
        for (const KnownKey& k : KnownKeys()) {
            if ((machine ? k.machine : k.user) && Fold(k.path) == folded) return &k;
        }
        return nullptr;
    };
    auto aboveKnown = [](bool machine, const std::string& folded) {
        for (const KnownKey& k : KnownKeys()) {
            if ((machine ? k.machine : k.user) && IsAncestor(folded, Fold(k.path))) return true;
        }
        return false;
    };
    std::vector<std::pair<bool, std::string>> reportedKeys;
    for (const StoredKey& k : keys) {
        const std::string folded = Fold(k.path);
        // Keys above a known key have to exist for it to be reachable, so they are no finding in
        // themselves; values stored directly in them are still reported below.
        if (known(k.machine, folded) != nullptr || aboveKnown(k.machine, folded)) continue;
        reportedKeys.emplace_back(k.machine, folded);
        // This path is spelt correctly and only sits in the wrong hive. The general message would
        // find it at distance 0 and suggest the very same path.
        if (!k.machine && folded == Fold(kPolicyKey)) {
            r->unknown.push_back({k.where, "key \"" + k.path +
                                               "\" is not read: the policy key counts in the machine hive only"});
            continue;
        }
        // Whole paths are allowed three edits, the shorter value names below only two.
        r->unknown.push_back({k.where, "key \"" + k.path + "\" is not read by the library" + Suggest(k.path, knownPaths, 3)});
    }
    for (const StoredValue& v : values) {
        const std::string folded = Fold(v.keyPath);
        const std::string label = v.name.empty() ? std::string("the default value") : "\"" + v.name + "\"";
        if (const KnownKey* k = known(v.machine, folded)) {
            const bool ok = std::any_of(k->names.begin(), k->names.end(),
                                        [&](const char* n) { return Fold(n) == Fold(v.name); });
            if (ok) continue;
            std::vector<std::string> names(k->names.begin(), k->names.end());
            r->unknown.push_back({v.where, "value " + label + " is not a value the library reads in this key" +
                                               Suggest(v.name, names, 2)});
            continue;
        }
        if (std::find(reportedKeys.begin(), reportedKeys.end(), std::make_pair(v.machine, folded)) != reportedKeys.end())
            continue;  // its key is reported already
        // Reached for values in a key that passed as an ancestor of a known one, for example a
        // value placed directly in "Software\Halvane".
        r->unknown.push_back({v.where, "value " + label + " in key \"" + v.keyPath + "\", where the library reads no value"});
    }
}

const char* TypeName(DWORD type) {
    switch (type) {
        case vorlog::REG_NONE: return "REG_NONE";
        case vorlog::REG_SZ: return "REG_SZ";
        case vorlog::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case vorlog::REG_BINARY: return "REG_BINARY";
        case vorlog::REG_DWORD: return "REG_DWORD";
        case vorlog::REG_MULTI_SZ: return "REG_MULTI_SZ";
        case vorlog::REG_QWORD: return "REG_QWORD";
        default: return "another type";
    }
}

struct Found {
    DWORD value;
    std::string where;
};

class Evaluator {
public:
    Evaluator(const RegistryView& view, SettingsReport* r) : view_(view), r_(*r) {}

    // One hive's query as the library makes it: a 4-byte buffer and only a
    // REG_DWORD of exactly 4 bytes counts; any other size counts as absent.
    std::optional<Found> Query(bool machine, const char* key, const char* name, const std::string& label) {
        const std::optional<RegEntry> v = view_.Find(machine, key, name);
        if (!v) return std::nullopt;
        if (v->type != vorlog::REG_DWORD) {
            r_.refused.push_back({v->where, label + ": " + TypeName(v->type) + ", not REG_DWORD"});
            return std::nullopt;
        }
        if (v->data.size() != 4) {
            r_.refused.push_back({v->where, label + ": REG_DWORD of " + std::to_string(v->data.size()) +
                                                " bytes, not 4"});
            return std::nullopt;
        }
        DWORD value = 0;  // the library clears the variable before each read
        for (std::size_t i = 0; i < v->data.size(); ++i) value |= static_cast<DWORD>(v->data[i]) << (8 * i);
        return Found{value, v->where};
    }

    // The settings key: the machine hive wins whenever it holds a REG_DWORD.
    std::optional<Found> ReadDword(const char* name) {
        // A machine value of the wrong type or size also leaves f empty, so the user hive is then
        // asked although the machine hive holds the name. The range is not looked at here; Run()
        // checks it afterwards.
        std::optional<Found> f = Query(true, kSettingsKey, name, name);
        if (!f) return Query(false, kSettingsKey, name, name);
        // A user value behind a machine value is never looked at.
        if (auto shadowed = view_.Find(false, kSettingsKey, name)) {
            r_.notRead.push_back({shadowed->where, std::string(name) + ": not read, the machine hive holds it (" +
                                                       f->where + ")"});
        }
        return f;
    }

    // Goes to Find() directly rather than through Query(), so a value that is not consulted gets
    // this one remark and none about its type or size. With refused set, the remark makes
    // CheckPassed() false; otherwise it is informational.
    void NotRead(const char* name, const std::string& why, bool refused = false) {
        for (bool machine : {true, false}) {
            if (auto v = view_.Find(machine, kSettingsKey, name)) {
                (refused ? r_.refused : r_.notRead).push_back({v->where, std::string(name) + ": " + why});
            }
        }
    }

    void Run() {
        for (std::string& s : r_.source) s = "built-in";
        if (r_.shared.decides) {
            r_.cfg.EnableTracing = r_.shared.enableTracing;
            r_.source[0] = "shared configuration (" + r_.shared.path + ")";
            const std::string why = "not read, the shared configuration decides";
            if (auto v = view_.Find(true, kPolicyKey, "EnableTracing")) {
                r_.notRead.push_back({v->where, "EnableTracing (policy key): " + why});
            }
            for (const char* name : kFieldNames) NotRead(name, why);
            return;
        }

        std::optional<Found> enable = Query(true, kPolicyKey, "EnableTracing", "EnableTracing (policy key)");
        if (enable) {
            NotRead("EnableTracing", "not read, the policy key decides (" + enable->where + ")");
        } else {
            enable = ReadDword("EnableTracing");
        }
        if (enable && enable->value == 0) {
            r_.cfg.EnableTracing = 0;
            r_.source[0] = enable->where;
            for (std::size_t step : vorlog::kLoadOrder) {
                if (kSettingRows[step].rule == SettingRule::kSwitch) continue;
                NotRead(kFieldNames[step], "not read, tracing is disabled (" + enable->where + ")");
            }
            return;
        }
        if (enable) {
            // A nonzero value leaves the record at 1; it is not copied.
            r_.source[0] = enable->where + " (any nonzero value means 1)";
        }

        bool minStored = false;
        for (std::size_t step : vorlog::kLoadOrder) {
            const SettingRow& row = kSettingRows[step];
            const char* name = row.name;
            if (row.rule == SettingRule::kSwitch) continue;  // decided above
            if (row.rule == SettingRule::kAtLeastMinBuffers) {
                if (!minStored) {
                    NotRead(name, "not read, MinBuffers was not stored", /*refused=*/true);
                    continue;
                }
                std::optional<Found> f = ReadDword(name);
                if (!f) continue;
                if (f->value < r_.cfg.MinBuffers) {
                    r_.refused.push_back({f->where, std::string(name) + " = " + std::to_string(f->value) +
                                                        ": less than MinBuffers (" + std::to_string(r_.cfg.MinBuffers) +
                                                        ")"});
                    continue;
                }
                r_.cfg.*row.field = f->value;
                r_.source[step] = f->where;
                continue;
            }
            std::optional<Found> f = ReadDword(name);
            if (!f) continue;
            if (f->value < row.min || f->value > row.max) {
                r_.refused.push_back({f->where, std::string(name) + " = " + std::to_string(f->value) + ": outside " +
                                                    std::to_string(row.min) + ".." + std::to_string(row.max)});
                continue;
            }
            r_.cfg.*row.field = f->value;
            r_.source[step] = f->where;
            if (row.field == &VorlogCfgData::MinBuffers) minStored = true;
        }
    }

private:
    // Both are references, so the view and the report must outlive the Evaluator.
    const RegistryView& view_;
    SettingsReport& r_;
};

}  // namespace

std::string AcceptedValues(const vorlog::SettingRow& row) {
    switch (row.rule) {
        case SettingRule::kSwitch: return "0 turns tracing off; any other value leaves it on";
        case SettingRule::kRange:
            if (row.min == 0 && row.max == 0xFFFFFFFFu) return "any value";
            return std::to_string(row.min) + ".." + std::to_string(row.max);
        case SettingRule::kAtLeastMinBuffers:
            return "MinBuffers.." + std::to_string(row.max) + ", read only when MinBuffers is stored";
    }
    return {};
}

std::string FormatSettingValue(const vorlog::SettingRow& row, vorlog::DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, row.hex ? "0x%08X" : "%u", value);
    return text;
}

SettingsReport EvaluateSettings() {
    SettingsReport r;
    const std::unique_ptr<RegistryView> view = OpenRegistryView();
    r.hives = view->Hives();
    r.shared = EvaluateSharedConfig();
    // Parse problems and names are checked whatever the shared configuration decided, so a
    // misspelt name is reported even when the registry values are not used.
    view->Problems(&r);
    std::vector<StoredKey> keys;
    std::vector<StoredValue> values;
    view->List(&keys, &values);
    CheckNames(keys, values, &r);
    Evaluator(*view, &r).Run();
    return r;
}

}  // namespace vorlogctl
