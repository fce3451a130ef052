// The registry of the POSIX back end: its two hive files, parsed by the
// store's own parser, so that the tool sees exactly what the library sees.
#include "settings_report.h"
#include "vorlog/platform/posix/registry/registry_store.h"

namespace vorlogctl {
namespace {

using vorlog::posix::reg::FoldName;
using vorlog::posix::reg::Hive;
using vorlog::posix::reg::HiveKind;

std::string Where(const Hive& hive, int line) { return hive.file + ":" + std::to_string(line); }

class HiveFiles : public RegistryView {
public:
    // Both hives are loaded once, on construction, and the two objects stay fixed for the life of
    // the view, so Find(), List() and Problems() answer from the same parsed content and their
    // line numbers agree.
    HiveFiles()
        : machine_(vorlog::posix::reg::LoadHive(HiveKind::Machine)), user_(vorlog::posix::reg::LoadHive(HiveKind::User)) {}

    std::vector<HiveInfo> Hives() const override {
        return {{"machine", machine_->file.empty() ? "(no location)" : machine_->file, machine_->present},
                {"user", user_->file.empty() ? "(no location)" : user_->file, user_->present}};
    }

    // The maps are keyed by folded names, so key and name are folded before each lookup. A missing
    // key and a missing value both give nullopt.
    std::optional<RegEntry> Find(bool machine, const char* key, const char* name) const override {
        const Hive& h = machine ? *machine_ : *user_;
        const vorlog::posix::reg::Key* k = h.FindKey(FoldName(key));
        if (k == nullptr) return std::nullopt;
        const auto it = k->values.find(FoldName(name));
        if (it == k->values.end()) return std::nullopt;
        return RegEntry{it->second.type, it->second.data, Where(h, it->second.line)};
    }

    // Hands out the spelling found in the file (key.path, v.name), not the folded map keys, so
    // that remarks quote what was written.
    void List(std::vector<StoredKey>* keys, std::vector<StoredValue>* values) const override {
        for (const Hive* h : {machine_.get(), user_.get()}) {
            const bool machine = h == machine_.get();
            for (const auto& [folded, key] : h->keys) {
                keys->push_back({machine, key.path, Where(*h, key.line)});
                for (const auto& [n, v] : key.values) values->push_back({machine, key.path, v.name, Where(*h, v.line)});
            }
        }
    }

    void Problems(SettingsReport* r) const override {
        for (const Hive* h : {machine_.get(), user_.get()}) {
            for (const auto& d : h->diagnostics) {
                r->malformed.push_back({d.line == 0 ? h->file : Where(*h, d.line),
                                        d.reason + (d.text.empty() ? "" : ": " + d.text)});
            }
            // Notices land in "unknown" and diagnostics in "malformed"; an entry in either makes
            // CheckPassed() false.
            for (const auto& d : h->notices) r->unknown.push_back({Where(*h, d.line), d.reason + ": " + d.text});
        }
    }

private:
    std::shared_ptr<const Hive> machine_, user_;
};

}  // namespace

std::unique_ptr<RegistryView> OpenRegistryView() { return std::make_unique<HiveFiles>(); }

}  // namespace vorlogctl
