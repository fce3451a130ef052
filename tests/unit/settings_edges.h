// Each row of the settings table at the edges of what it accepts, for the
// tests of the loader and of `vorlogctl config`. A case of the MaxBuffers row
// has MinBuffers = kEdgeMinBuffers stored first.
#pragma once

#include <string>
#include <vector>

#include "vorlog/settings_table.h"

namespace vorlog::testing {

inline constexpr DWORD kEdgeMinBuffers = 4;

struct EdgeCase {
    std::string name;
    const SettingRow* row;
    DWORD value;
    bool stored;
};

inline std::vector<EdgeCase> SettingEdgeCases() {
    std::vector<EdgeCase> cases;
    auto add = [&](const SettingRow& row, DWORD value, bool stored) {
        cases.push_back({std::string(row.name) + "_" + std::to_string(value) + (stored ? "_stored" : "_refused"), &row,
                         value, stored});
    };
    for (const SettingRow& row : kSettingRows) {
        switch (row.rule) {
            case SettingRule::kSwitch:
                add(row, 0, true);
                add(row, 1, false);  // nonzero leaves the built-in 1, with no line
                add(row, 0xFFFFFFFFu, false);
                break;
            case SettingRule::kRange:
                if (row.min > 0) add(row, row.min - 1, false);
                add(row, row.min, true);
                add(row, row.max, true);
                if (row.max < 0xFFFFFFFFu) add(row, row.max + 1, false);
                break;
            case SettingRule::kAtLeastMinBuffers:
                add(row, kEdgeMinBuffers - 1, false);
                add(row, kEdgeMinBuffers, true);
                add(row, row.max, true);
                break;
        }
    }
    return cases;
}

}  // namespace vorlog::testing
