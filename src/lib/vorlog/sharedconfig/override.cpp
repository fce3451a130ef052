/*
 * Asks the shared client first whether its feature flag is on, then for the tracing setting, and
 * writes cfg only once both answers succeed.
 */
#include "vorlog/sharedconfig/override.h"

#include "vorlog/diag_trace.h"
#include "vorlog/sharedconfig/nolt_client.h"

namespace vorlog {

bool ApplySharedConfigOverride(VorlogCfgData* cfg) {
    // The empty directory makes Load skip its first place.
    NoltClientServiceDllApi* api = NoltClientServiceDllApi::GetInstance(std::string());
    if (api == nullptr) return false;

    int32_t flag = 0;
    // A failed query and a cleared flag both decline without a trace message.
    if (api->IsQXAConfigManagerLdFeatureFlagEnabled(&flag) != 0 || flag == 0) return false;

    int32_t value = 0;
    int32_t result = api->GetBoolSetting("Analytics", "vorwakeTracing", &value);
    if (result != 0) {
        DiagTrace(nullptr, __LINE__,
                  "@GetVorlogCfgData|Error occurred while reading shared config for vorwakeTracing: result=%d",
                  static_cast<int>(result));
        return false;
    }
    // Normalised to 0 or 1, so a value of -1 is stored as 1.
    cfg->EnableTracing = value != 0 ? 1 : 0;
    DiagTrace(nullptr, __LINE__, "@GetVorlogCfgData|EnableTracing = %d", static_cast<int>(cfg->EnableTracing));
    return true;
}

}  // namespace vorlog
