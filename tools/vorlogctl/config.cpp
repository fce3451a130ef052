// vorlogctl config: the settings as the library would load them, with the
// source of each, the shared-configuration decision, the values refused,
// unknown or not read, and malformed lines.
#include <cstdio>

#include "commands.h"
#include "output.h"
#include "settings_report.h"

namespace vorlogctl {
namespace {

// The parser writes these fields while it reads the command line, and `RunConfig` reads them
// afterwards.
struct Options {
    bool json = false;
    bool check = false;
};

nlohmann::ordered_json Remarks(const std::vector<SettingsRemark>& remarks) {
    // Starting from an explicit array makes an empty list print as [] instead of null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const SettingsRemark& r : remarks) list.push_back({{"where", r.where}, {"text", r.text}});
    return list;
}

void PrintJson(const SettingsReport& r) {
    nlohmann::ordered_json doc;
    nlohmann::ordered_json hives = nlohmann::ordered_json::array();
    for (const HiveInfo& h : r.hives) hives.push_back({{"hive", h.label}, {"location", h.location}, {"present", h.present}});
    doc["hives"] = hives;
    const SharedConfigDecision& s = r.shared;
    nlohmann::ordered_json shared = {{"library", "NoltClientServiceDll.dll"}, {"found", s.found}};
    shared["path"] = s.found ? nlohmann::ordered_json(s.path) : nlohmann::ordered_json(nullptr);
    shared["found_by"] = s.found ? nlohmann::ordered_json(s.how) : nlohmann::ordered_json(nullptr);
    shared["searched"] = s.searched;
    shared["loaded"] = s.loaded;
    shared["feature_flag"] = s.flagQueried ? nlohmann::ordered_json{{"result", s.flagResult}, {"value", s.flag}}
                                           : nlohmann::ordered_json(nullptr);
    shared["setting"] = s.settingQueried ? nlohmann::ordered_json{{"category", "Analytics"},
                                                                  {"name", "vorwakeTracing"},
                                                                  {"result", s.settingResult},
                                                                  {"value", s.setting}}
                                         : nlohmann::ordered_json(nullptr);
    shared["decides"] = s.decides;
    shared["summary"] = s.summary;
    doc["shared_configuration"] = shared;
    nlohmann::ordered_json settings;
    for (std::size_t i = 0; i < vorlog::kSettingCount; ++i) {
        const vorlog::SettingRow& row = vorlog::kSettingRows[i];
        settings[row.name] = {{"value", r.cfg.*row.field},
                              {"source", r.source[i]},
                              {"built_in", row.builtIn},
                              {"accepts", AcceptedValues(row)}};
    }
    doc["settings"] = settings;
    doc["refused"] = Remarks(r.refused);
    doc["unknown"] = Remarks(r.unknown);
    doc["malformed"] = Remarks(r.malformed);
    doc["not_read"] = Remarks(r.notRead);
    doc["check_passed"] = r.CheckPassed();
    OutJson(doc);
}

void PrintRemarks(const char* title, const std::vector<SettingsRemark>& remarks) {
    // An empty list prints nothing at all, not even its title, so a clean configuration ends after
    // the settings table.
    if (remarks.empty()) return;
    Outf("\n%s\n", title);
    for (const SettingsRemark& r : remarks) Outf("  %s: %s\n", r.where.c_str(), r.text.c_str());
}

void PrintText(const SettingsReport& r) {
    for (const HiveInfo& h : r.hives) {
        const std::string label = (h.label == "machine" ? "Machine hive:" : "User hive:");
        Outf("%-14s%s%s\n", label.c_str(), h.location.c_str(), h.present ? "" : " (not present)");
    }
    Outf("\nShared configuration: %s\n", r.shared.summary.c_str());
    for (const std::string& step : r.shared.searched) Outf("  searched: %s\n", step.c_str());

    Outf("\n%-18s %-12s %s\n", "Setting", "Value", "Source");
    for (std::size_t i = 0; i < vorlog::kSettingCount; ++i) {
        const vorlog::SettingRow& row = vorlog::kSettingRows[i];
        Outf("%-18s %-12s %s\n", row.name, FormatSettingValue(row, r.cfg.*row.field).c_str(), r.source[i].c_str());
    }
    PrintRemarks("Refused values (the library does not use them):", r.refused);
    PrintRemarks("Unknown names and repeated entries (the library ignores them):", r.unknown);
    PrintRemarks("Malformed lines (they count as absent):", r.malformed);
    PrintRemarks("Not read:", r.notRead);
}

int RunConfig(const Options& o) {
    const SettingsReport r = EvaluateSettings();
    if (o.json) {
        PrintJson(r);
    } else {
        PrintText(r);
        // The closing check line belongs to the text form only. With `--json` the output stays a
        // single object, which carries the verdict as `check_passed`.
        if (o.check) {
            // Values that were not read are left out of the count, since being shadowed is no
            // problem in itself. Two refused values and one malformed line give "3 problem(s)".
            const std::size_t n = r.refused.size() + r.unknown.size() + r.malformed.size();
            if (n == 0) {
                Out("\ncheck: every value is known and accepted\n");
            } else {
                Outf("\ncheck: %zu problem(s)\n", n);
            }
        }
    }
    // `&&` binds tighter than `?:`, so failure needs both `--check` and a report that did not
    // pass. This holds for both output forms; without `--check` the result is `kExitOk` whatever
    // the report holds.
    return o.check && !r.CheckPassed() ? kExitFailure : kExitOk;
}

// Each setting's built-in value and what the library accepts, from the
// library's own table.
std::string SettingsTable() {
    std::string text = "Settings (built-in value; accepted values):\n";
    for (const vorlog::SettingRow& row : vorlog::kSettingRows) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-18s %-11s %s\n", row.name, FormatSettingValue(row, row.builtIn).c_str(),
                      AcceptedValues(row).c_str());
        text += line;
    }
    return text;
}

}  // namespace

Command AddConfig(CLI::App& parent) {
    auto options = std::make_shared<Options>();
    CLI::App* app = parent.add_subcommand("config", "Show the settings as the library loads them, with sources and problems");
    const std::string details =
        "Show the settings as the library would load them, with the source of each.\n"
        "First the shared-configuration library NoltClientServiceDll.dll: when it is found (by its\n"
        "bare name, then through the registry value \"X86\" under\n"
        "\"Software\\Halvane\\Ambrel\\Modules\\NoltClientServiceDll.dll\") and its feature flag is on,\n"
        "its setting Analytics/vorwakeTracing alone decides EnableTracing and the registry is not\n"
        "read. The search runs from this tool's directory; a host in another directory searches its own.\n"
        "Otherwise the registry: the policy key \"Software\\Policies\\Halvane\\KVA Client\\VORLOG\"\n"
        "(machine hive) first, then \"Software\\Halvane\\KVA Client\\VORLOG\" value by value,\n"
        "machine hive before user hive.\n"
        "\n"
        "Lists the values refused (outside their range, wrong type or size), names and keys that\n"
        "the library never reads (a typo such as \"Levle\"), values set twice, malformed lines, and\n"
        "values not read (shadowed by the machine hive, or not needed).\n"
        "\n" +
        SettingsTable() +
        "\n"
        "Level is the highest event level recorded: 1 critical, 2 error, 3 warning, 4 information,\n"
        "5 verbose; 6 to 8 lie above verbose and record every standard level (and levels a provider\n"
        "defines up to that number); 0 sets no level limit, so every level is recorded. Events\n"
        "written with level 0 are recorded at any Level. Class is loaded and shown, and nothing\n"
        "else uses it.\n"
#ifdef _WIN32
        "\nThe registry is the real one, read with the library's own calls.\n"
#else
        "\nHives: VORLOG_REGISTRY_DIR/{system,user}.reg when set; otherwise /etc/vorlog/system.reg\n"
        "and $XDG_CONFIG_HOME/vorlog/user.reg (~/.config). Sources read file:line.\n"
#endif
        "\n"
        "Exit status: 0; with --check 1 when any value is refused, unknown or set twice, or a\n"
        "line is malformed; 2 for a usage error.";
    app->add_flag("--json", options->json, "One JSON object: settings, sources, remarks, shared configuration");
    app->add_flag("--check", options->check, "Exit with 1 when any value is refused or unknown");
    app->footer(details + "\n\n" "Examples:\n  vorlogctl config\n  vorlogctl config --check && echo fine\n  vorlogctl config --json");
    return {app, [options] { return RunConfig(*options); }};
}

}  // namespace vorlogctl
