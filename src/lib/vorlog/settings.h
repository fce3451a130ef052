// The process-wide settings record, loaded once from the shared-configuration
// override and the registry.
#pragma once

#include "vorlog/platform/types.h"
#include "vorlog/settings_table.h"

namespace vorlog {

// Never null; the same record for every call. The first call in the process
// loads it (concurrent first calls load it once); it never changes afterwards.
VorlogCfgData* GetVorlogCfgData();

// 1 when subKey\valueName holds a REG_DWORD of exactly 4 bytes under
// HKEY_LOCAL_MACHINE or, failing that, under HKEY_CURRENT_USER (stored in
// *pdwValue); 0 otherwise, with *pdwValue left as it was. A value of another
// type or size is passed over.
int ReadRegistryDword(const WCHAR* subKey, const WCHAR* valueName, DWORD* pdwValue);

// Back to "not loaded" with the built-in values, as at library load.
void ResetSettingsForTesting();

}  // namespace vorlog
