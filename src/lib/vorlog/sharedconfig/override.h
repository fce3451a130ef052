#pragma once

#include "vorlog/settings.h"

namespace vorlog {

// The shared-configuration override of the settings load. Returns true when
// the sibling library decided EnableTracing (stored in cfg, reported); false
// when it declines and the registry decides. May throw; the loader catches.
bool ApplySharedConfigOverride(VorlogCfgData* cfg);

}  // namespace vorlog
