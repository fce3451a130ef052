#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "nolt_service.h"
#include "settings_file.h"

namespace nolt {

std::string SettingsFilePath() {
    if (const char* env = std::getenv(NOLT_SETTINGS_FILE_ENV); env != nullptr && *env != '\0') return env;

    // dli_fname is the path the library was loaded by, so a relative load
    // resolves against the working directory, as the loader did.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&SettingsFilePath), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash + 1);
    return path + NOLT_SETTINGS_FILE_NAME;
}

}  // namespace nolt
