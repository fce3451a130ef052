// vorlogctl config: the settings as the library would load them, with the
// source of each, the values refused or passed over, and malformed lines.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "settings_report.h"

namespace vorlogctl {
namespace {

void PrintHelp(std::FILE* out) {
    std::fprintf(out,
                 "usage: vorlogctl config\n"
                 "\n"
                 "Shows the settings as the library would load them from the registry store:\n"
                 "the policy key \"Software\\Policies\\Halvane\\KVA Client\\VORLOG\" (machine hive)\n"
                 "first, then \"Software\\Halvane\\KVA Client\\VORLOG\" value by value, machine hive\n"
                 "before user hive. Each setting shows its value and its source (file:line, or\n"
                 "built-in). Values outside their range, values passed over (wrong type, shadowed,\n"
                 "not read) and malformed lines are listed with file:line and the reason.\n"
                 "\n"
                 "Hives: VORLOG_REGISTRY_DIR/{system,user}.reg when set; otherwise\n"
                 "/etc/vorlog/system.reg and $XDG_CONFIG_HOME/vorlog/user.reg (~/.config).\n"
                 "When the shared-configuration library NoltClientServiceDll.dll is installed and\n"
                 "its feature flag is on, it decides EnableTracing instead and the registry is\n"
                 "not read; this command shows the registry only.\n");
}

void PrintHive(const char* label, const vorlog::posix::reg::Hive& h) {
    std::printf("%-14s%s%s\n", label, h.file.empty() ? "(no location)" : h.file.c_str(),
                h.present ? "" : " (not present)");
}

void PrintRemarks(const char* title, const std::vector<SettingsRemark>& remarks) {
    if (remarks.empty()) return;
    std::printf("\n%s\n", title);
    for (const SettingsRemark& r : remarks) std::printf("  %s: %s\n", r.where.c_str(), r.text.c_str());
}

}  // namespace

int RunConfig(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp(stdout);
            return 0;
        }
        std::fprintf(stderr, "vorlogctl config: unknown option '%s'\n", argv[i]);
        PrintHelp(stderr);
        return 2;
    }
    const SettingsReport r = EvaluateSettings();
    PrintHive("Machine hive:", *r.machine);
    PrintHive("User hive:", *r.user);
    std::printf("\n%-18s %-12s %s\n", "Setting", "Value", "Source");
    const vorlog::DWORD values[8] = {r.cfg.EnableTracing,     r.cfg.QuotaInMB,      r.cfg.Level,      r.cfg.Class,
                                     r.cfg.LogMgmtTimerInSec, r.cfg.BufferSizeInKB, r.cfg.MinBuffers, r.cfg.MaxBuffers};
    for (int i = 0; i < 8; ++i) {
        char value[16];
        std::snprintf(value, sizeof value, i == 3 ? "0x%08X" : "%u", values[i]);
        std::printf("%-18s %-12s %s\n", kFieldNames[i], value, r.source[i].c_str());
    }
    PrintRemarks("Refused values:", r.refused);
    PrintRemarks("Passed over:", r.passedOver);
    PrintRemarks("Malformed lines (they count as absent):", r.malformed);
    return 0;
}

}  // namespace vorlogctl
