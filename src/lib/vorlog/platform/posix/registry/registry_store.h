// The registry store of the POSIX back end: two hives kept as text files in
// the format of "Windows Registry Editor Version 5.00" files, one for the
// machine (HKEY_LOCAL_MACHINE) and one for the user (HKEY_CURRENT_USER).
// The parser is exposed so that tests, the fuzz target and `vorlogctl
// config` see exactly what the registry functions see.
//
// Accepted lines, after leading and trailing white space:
//   Windows Registry Editor Version 5.00     the first non-blank line
//     (or REGEDIT4, the header of the older format)
//   ; comment                                 ignored, as are blank lines
//   [HKEY_LOCAL_MACHINE\Software\Key]         a key line (the file's own root;
//                                             HKLM and HKCU name them too)
//   [-HKEY_LOCAL_MACHINE\Software\Key]        removes that key and its subkeys
//   "Name"=dword:0000000a                     REG_DWORD, 1 to 8 hex digits
//   "Name"="text"                             REG_SZ; \\ and \" are the escapes
//   "Name"=hex:01,02  hex(N):..               REG_BINARY, or type N (hex(2):
//                                             REG_EXPAND_SZ as UTF-16LE bytes,
//                                             hex(b): REG_QWORD); a trailing
//                                             backslash continues the list on
//                                             the next line
//   @=...                                     the key's default value
//   "Name"=-                                  removes the value
// A comment may also follow a key line or the data of a value line: after a
// ';' outside quoted text the rest of the line is ignored.
// Key and value names compare case-insensitively (ASCII letters). A later
// entry for the same value replaces an earlier one (noted). A line that fits none of
// these counts as absent and is recorded as a diagnostic with its line
// number; every other line still counts. A file without the header line is
// ignored as a whole (one diagnostic).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlog/platform/types.h"

namespace vorlog::posix::reg {

inline constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kHeader4 = "REGEDIT4";
inline constexpr std::string_view kMachineRoot = "HKEY_LOCAL_MACHINE";
inline constexpr std::string_view kUserRoot = "HKEY_CURRENT_USER";
inline constexpr std::string_view kMachineRootShort = "HKLM";
inline constexpr std::string_view kUserRootShort = "HKCU";

enum class HiveKind { Machine, User };

struct Value {
    std::string name;         // as written; empty for the default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;   // as the wide query returns it: strings in UTF-16LE with terminator
    int line = 0;             // first line of the entry
};

struct Key {
    std::string path;         // below the root, as first written, e.g. "Software\\Halvane"
    int line = 0;
    std::map<std::string, Value> values;  // by folded name
};

struct Diagnostic {
    int line = 0;             // 0: the file as a whole
    std::string reason;
    std::string text;         // the line as written (the first line of a continued entry)
};

struct Hive {
    std::string file;         // where it was read from; empty when no location is known
    bool present = false;     // the file exists and could be read
    std::string refused;      // why the file was not read: another user could have written or placed it
    std::string root;         // the root that its key lines must name
    std::map<std::string, Key> keys;    // by folded path
    std::vector<Diagnostic> diagnostics;
    std::vector<Diagnostic> notices;    // entries that count but replace an earlier entry of the same value

    // The key at a folded path below the root, or null. "" is the root itself.
    const Key* FindKey(const std::string& foldedPath) const;
    // Whether the key exists: the root, a key of the file, or a key above one.
    bool KeyExists(const std::string& foldedPath) const;
};

// ASCII letters to lower case; other bytes unchanged.
std::string FoldName(std::string_view name);

// Parses the text of one hive file. root is kMachineRoot or kUserRoot; the
// file name only labels the result. Never throws on malformed input.
Hive ParseRegText(std::string_view text, std::string_view root, std::string fileName);

// The file of a hive: VORLOG_REGISTRY_DIR/{system,user}.reg when that
// variable is set; otherwise /etc/vorlog/system.reg and
// $XDG_CONFIG_HOME/vorlog/user.reg (~/.config when unset or relative).
std::string HiveFilePath(HiveKind kind);

// Reads and parses the hive file. A missing file gives an empty hive with
// present == false and no diagnostic; an unreadable one a diagnostic. A file
// that another user could have written or placed (see trusted_file.h) is
// not read: an empty hive with refused set and a diagnostic.
std::shared_ptr<const Hive> LoadHive(HiveKind kind);

// UTF-8 and UTF-16 conversions of the store (invalid sequences become
// U+FFFD). Utf8ToUtf16 reports whether the input was valid UTF-8.
std::u16string Utf8ToUtf16(std::string_view s, bool* pValid = nullptr);
std::string Utf16ToUtf8(std::u16string_view s);

}  // namespace vorlog::posix::reg
