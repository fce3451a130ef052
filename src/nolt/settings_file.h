// The settings file of NoltClientServiceDll: locating, reading and looking up.
// Internal to the library; the format is described in docs/shared-config.md.
#pragma once

#include <string>
#include <string_view>

namespace nolt {

// Files larger than this are refused as malformed rather than read whole.
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;

// Looks up `key` in section `section` of the settings text. The whole text is
// checked, so a malformed line anywhere fails the lookup. Returns NOLT_OK and
// stores the value, NOLT_E_MALFORMED, or NOLT_E_NOT_FOUND; *value is written
// only on success. When a key appears twice in a section, the last one wins.
int LookupInt(std::string_view text, std::string_view section, std::string_view key, int* value);

// Reads the settings file into *text: the file named by NOLT_SETTINGS_FILE
// when that variable is set and not empty, otherwise NoltClientServiceDll.ini
// in the directory of this library. Returns NOLT_OK, NOLT_E_NO_FILE, or
// NOLT_E_MALFORMED for a file over kMaxSettingsFileBytes.
int ReadSettingsFile(std::string* text);

// Reads the file at path into *text when it is a regular file of at most
// kMaxSettingsFileBytes (defined per platform). Returns NOLT_OK,
// NOLT_E_NO_FILE (absent, unreadable, or no regular file: a FIFO or a
// device there is refused without waiting on it), or NOLT_E_MALFORMED for a
// file over the limit.
int ReadSettingsFileAt(const std::string& path, std::string* text);

// Where ReadSettingsFile looks, or an empty string when the library cannot
// tell its own location (defined per platform).
std::string SettingsFilePath();

}  // namespace nolt
