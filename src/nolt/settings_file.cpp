/*
 * Reads integers from an INI-like text of sections and key=value lines. ReadSettingsFile fetches
 * the whole text, and LookupInt then walks it line by line, remembering whether the wanted section
 * is the current one. The walk goes on after a match, because a later line may override the value
 * or prove the text malformed. No state is kept between calls.
 */
#include "settings_file.h"

#include <charconv>
#include <cstdint>

#include "nolt_service.h"

namespace nolt {
namespace {

// The carriage return is included so that lines ending in \r\n parse like those ending in \n.
constexpr std::string_view kBlank = " \t\r";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlank);
    return s.substr(first, last - first + 1);
}

// Decimal, optional sign, the whole text, within 32 bits.
bool ParseInt(std::string_view s, int* out) {
    // from_chars takes a minus but no plus, so the plus is removed by hand. Without the second
    // check "+-5" would then pass as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return false;
    }
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // "12x" fails because parsing stops before the end, 2147483648 because it exceeds 32 bits, and
    // an empty text because it has no digits.
    if (ec != std::errc{} || end != s.data() + s.size()) return false;
    *out = v;
    return true;
}

}  // namespace

int LookupInt(std::string_view text, std::string_view section, std::string_view key, int* value) {
    if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());

    bool inSection = false;
    bool haveSection = false;
    bool found = false;
    int result = 0;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = Trim(text.substr(0, eol));
        // A last line without a newline is still handled; the text then becomes empty and ends the
        // loop.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

        // Comments take a whole line: "a=1 ; note" is malformed, because everything after the
        // equals sign must be a number.
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            // A lone "[" fails here too, so the line has at least two characters when the brackets
            // are cut off.
            if (line.back() != ']') return NOLT_E_MALFORMED;
            const std::string_view name = Trim(line.substr(1, line.size() - 2));
            if (name.empty()) return NOLT_E_MALFORMED;
            haveSection = true;
            // A section may be opened again later; its keys then count as if they stood together.
            inSection = name == section;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || !haveSection) return NOLT_E_MALFORMED;
        const std::string_view name = Trim(line.substr(0, eq));
        int parsed = 0;
        // Values are parsed in other sections as well, which is how a bad number anywhere fails
        // the lookup.
        if (name.empty() || !ParseInt(Trim(line.substr(eq + 1)), &parsed)) return NOLT_E_MALFORMED;
        if (inSection && name == key) {
            found = true;
            result = parsed;
        }
    }
    if (!found) return NOLT_E_NOT_FOUND;
    *value = result;
    return NOLT_OK;
}

int ReadSettingsFile(std::string* text) {
    const std::string path = SettingsFilePath();
    if (path.empty()) return NOLT_E_NO_FILE;
    return ReadSettingsFileAt(path, text);
}

}  // namespace nolt
