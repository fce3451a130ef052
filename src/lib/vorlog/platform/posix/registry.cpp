/*
 * Serves registry reads from two text files in .reg format, one for the machine root and one for
 * the user root. An open loads and parses the file into a Hive, checks that the key exists, and
 * stores the hive with the case-folded path in a locked handle table. A query resolves the handle,
 * finds the value in that stored snapshot and copies it out, converted to UTF-8 for the narrow
 * functions. Key and value names are folded both when parsed and when looked up, so both sides
 * must use FoldName. Parse errors become diagnostics in the hive and do not make an open fail by
 * themselves.
 */
#include "vorlog/platform/posix/registry_store.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/errors.h"

namespace vorlog {
namespace posix::reg {
namespace {

// 16u << 20 is 16,777,216 bytes. LoadHive gives up on a file beyond this, so a huge file cannot
// fill memory.
constexpr std::size_t kMaxHiveFileBytes = 16u << 20;

// Spelled out instead of calling isspace, which depends on the locale and is undefined for
// negative char values such as UTF-8 bytes where char is signed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the same storage as s, so it lives no longer than the text behind it.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Administrators write a comment after the data; what follows a ';' outside
// quoted text is ignored.
std::string_view StripComment(std::string_view s) {
    // Cuts at the first ';' without looking at quotes, so callers use it only on unquoted data:
    // "hex:01,02 ; note" becomes "hex:01,02".
    const std::size_t semicolon = s.find(';');
    return Trim(semicolon == std::string_view::npos ? s : s.substr(0, semicolon));
}

// The size test comes first so that a text shorter than the prefix fails at once. The prefix may
// be given in either case.
bool StartsWithFolded(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && FoldName(s.substr(0, prefix.size())) == FoldName(prefix);
}

// Returns 0 to 15, or -1 for a character that is not a hex digit, which ParseHex takes as failure.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to maxDigits hex digits and nothing else.
std::optional<std::uint64_t> ParseHex(std::string_view s, std::size_t maxDigits) {
    // The digit limit also rules out overflow: callers pass 2 or 8, far below the 16 digits that
    // fill 64 bits.
    if (s.empty() || s.size() > maxDigits) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        // Each digit shifts the earlier ones up by four bits: "1f" gives 1, then (1 << 4) | 15 =
        // 31.
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

// Writes the low byte first whatever the byte order of the machine, so U+20AC becomes AC 20.
// QueryValueUtf8 reads the pairs back in the same order.
void AppendUtf16Le(std::vector<BYTE>& out, std::u16string_view s) {
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
}

// A quoted string starting at s[0] == '"'. On success returns the unescaped
// text and the rest after the closing quote.
std::optional<std::string> ParseQuoted(std::string_view s, std::string_view* pRest, std::string* pWhy) {
    // The text is built up in a copy because escapes shorten it. *pRest is written only on success
    // and *pWhy only on failure.
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            *pRest = s.substr(i + 1);
            return out;
        }
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
                *pWhy = "a backslash in a quoted string must be followed by \\ or \"";
                return std::nullopt;
            }
            // The pre-increment steps over the backslash and takes the character after it, so an
            // escaped quote cannot end the string on the next round.
            out.push_back(s[++i]);
            continue;
        }
        out.push_back(c);
    }
    *pWhy = "unterminated quoted string";
    return std::nullopt;
}

// Splits a key path into components; false on an empty component.
bool SplitKeyPath(std::string_view path, std::vector<std::string_view>* pParts) {
    pParts->clear();
    // An empty path is accepted with no parts, so a caller that needs at least one component must
    // test for that itself, as ParseKeyLine does.
    if (path.empty()) return true;
    std::size_t start = 0;
    while (true) {
        const std::size_t pos = path.find('\\', start);
        const std::string_view part = path.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        // Catches a leading, doubled or trailing backslash: "A\" leaves an empty part after the
        // last separator and fails.
        if (part.empty()) return false;
        pParts->push_back(part);
        if (pos == std::string_view::npos) return true;
        start = pos + 1;
    }
}

// Called with from = 1 to drop the root name: the parts of "ROOT\Software\App" give
// "Software\App". A path of the root alone gives an empty string, which is the key of the root
// itself.
std::string JoinParts(const std::vector<std::string_view>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out.push_back('\\');
        out.append(parts[i]);
    }
    return out;
}

// Turns the text of one file into a Hive, line by line. State carried between lines is the current
// key and whether the last key line failed; a bad line is reported and parsing goes on with the
// next one.
class Parser {
public:
    // Root and file name are copied into the hive, so they need not outlive the call. The hive
    // counts as present from here on, even if the header turns out to be missing.
    Parser(std::string_view root, std::string fileName) {
        hive_.root = std::string(root);
        hive_.file = std::move(fileName);
        hive_.present = true;
    }

    // Can be used once per parser, because the result is moved out of hive_.
    Hive Run(std::string_view text) {
        // Must live as long as the parsing: for UTF-16 input the views in lines_ point into this
        // string.
        std::string converted;
        text = Decode(text, &converted);
        SplitLines(text);
        std::size_t i = 0;
        while (i < lines_.size() && Trim(lines_[i]).empty()) ++i;
        // A file that is empty or holds only blank lines gives an empty hive without a diagnostic.
        if (i == lines_.size()) return std::move(hive_);
        if (Trim(lines_[i]) != kHeader && Trim(lines_[i]) != kHeader4) {
            Report(static_cast<int>(i + 1),
                   "missing header \"" + std::string(kHeader) + "\" (or \"" + std::string(kHeader4) +
                       "\"); the file is ignored",
                   lines_[i]);
            return std::move(hive_);
        }
        // ParseLine returns the last line it used, which may lie beyond i when a hex list
        // continues; the loop's ++i then moves to the first unread line.
        for (++i; i < lines_.size(); ++i) i = ParseLine(i);
        return std::move(hive_);
    }

private:
    // Files written by the registry editor are UTF-16LE with a byte-order
    // mark; hand-written ones are usually UTF-8. Both are accepted.
    std::string_view Decode(std::string_view text, std::string* pStorage) {
        // The byte-order mark FF FE selects UTF-16LE; the loop starts at 2 to skip it.
        if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
            static_cast<unsigned char>(text[1]) == 0xFE) {
            std::u16string wide;
            // Joins two bytes into one unit, low byte first: 41 00 gives U+0041. An odd byte at
            // the end has no partner and is dropped.
            for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
                wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                                     (static_cast<unsigned char>(text[i + 1]) << 8)));
            }
            *pStorage = Utf16ToUtf8(wide);
            return *pStorage;
        }
        // A UTF-8 byte-order mark is taken off, as it would otherwise stand before the header and
        // make the comparison in Run fail.
        if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        return text;
    }

    void SplitLines(std::string_view text) {
        std::size_t start = 0;
        // The <= lets a text that ends in a newline yield one last empty line, which the parser
        // skips. Line numbers stay right because blank lines are kept too.
        while (start <= text.size()) {
            const std::size_t pos = text.find('\n', start);
            std::string_view line = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
            // Takes off one '\r', so files with CRLF and LF line ends give the same lines.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines_.push_back(line);
            if (pos == std::string_view::npos) break;
            start = pos + 1;
        }
    }

    // Copies the line text, since the diagnostic outlives the buffer that the view points into.
    void Report(int line, std::string reason, std::string_view text) {
        hive_.diagnostics.push_back(Diagnostic{line, std::move(reason), std::string(text)});
    }

    // Returns the index of the last physical line consumed.
    std::size_t ParseLine(std::size_t i) {
        // Indexes start at 0 and reported lines at 1.
        const int lineNo = static_cast<int>(i + 1);
        const std::string_view line = Trim(lines_[i]);
        if (line.empty() || line.front() == ';') return i;
        if (line.front() == '[') {
            ParseKeyLine(line, lineNo);
            return i;
        }
        if (line.front() == '"' || line.front() == '@') return ParseValueLine(i);
        Report(lineNo, "neither a key line, a value line nor a comment", lines_[i]);
        return i;
    }

    // The key line ends at the first ']' that only a comment follows, so
    // that a key name may hold ']' and a comment may follow the key.
    static std::string_view KeyLineWithoutComment(std::string_view line) {
        // For "[ROOT\a]b] ; note" the first ']' is followed by "b]", so the search goes on; the
        // second is followed by a comment and ends the key.
        for (std::size_t pos = line.find(']'); pos != std::string_view::npos; pos = line.find(']', pos + 1)) {
            const std::string_view after = Trim(line.substr(pos + 1));
            if (after.empty() || after.front() == ';') return line.substr(0, pos + 1);
        }
        // No ']' qualified. The line goes back whole, and the caller's test of the last character
        // reports it or accepts it.
        return line;
    }

    // Accepts the full root name or its short form, in either case. Each file holds one root, so a
    // key of the other root is refused.
    bool IsOwnRoot(std::string_view name) const {
        const std::string folded = FoldName(name);
        if (folded == FoldName(hive_.root)) return true;
        const std::string_view abbreviation = hive_.root == kMachineRoot ? kMachineRootShort : kUserRootShort;
        return folded == FoldName(abbreviation);
    }

    void ParseKeyLine(std::string_view line, int lineNo) {
        // Both fields are set to the failed state first, so each early return below leaves the
        // following values ignored without a report for each one. Clearing the pointer also keeps
        // it from pointing at a key that a removal erases.
        currentKey_ = nullptr;
        keyLineFailed_ = true;
        line = KeyLineWithoutComment(line);
        // Also guards the substr below: a line of just "[" fails here, so size() - 2 cannot wrap
        // around.
        if (line.back() != ']') {
            Report(lineNo, "a key line must end with ']'; the values up to the next key line are ignored", line);
            return;
        }
        std::string_view path = line.substr(1, line.size() - 2);
        // "[-ROOT\a]" removes a key instead of naming one. The '-' must follow the bracket
        // directly.
        const bool remove = !path.empty() && path.front() == '-';
        if (remove) path.remove_prefix(1);
        std::vector<std::string_view> parts;
        if (!SplitKeyPath(path, &parts) || parts.empty()) {
            Report(lineNo, "empty key name or empty path component; the values up to the next key line are ignored",
                   line);
            return;
        }
        if (!IsOwnRoot(parts[0])) {
            Report(lineNo, "key of another root: this file holds " + hive_.root +
                               "; the values up to the next key line are ignored",
                   line);
            return;
        }
        const std::string sub = JoinParts(parts, 1);
        const std::string folded = FoldName(sub);
        // The key line is valid from here on. After a removal there is no current key, so values
        // that follow are reported as lying outside any key.
        keyLineFailed_ = false;
        if (remove) {
            for (auto it = hive_.keys.begin(); it != hive_.keys.end();) {
                // Removing "a\b" takes "a\b" and "a\b\c" but keeps "a\bc", because the character
                // after the prefix must be a backslash. An empty path is the root and clears
                // everything read so far.
                const bool below = folded.empty() || it->first == folded ||
                                   (it->first.size() > folded.size() && it->first.compare(0, folded.size(), folded) == 0 &&
                                    it->first[folded.size()] == '\\');
                it = below ? hive_.keys.erase(it) : std::next(it);
            }
            return;
        }
        // A key named twice is one key: later values are added to it, and it keeps the spelling
        // and line number of its first appearance.
        auto [it, inserted] = hive_.keys.try_emplace(folded);
        if (inserted) {
            it->second.path = sub;
            it->second.line = lineNo;
        }
        currentKey_ = &it->second;
    }

    std::size_t ParseValueLine(std::size_t i) {
        const int lineNo = static_cast<int>(i + 1);
        const std::string_view first = lines_[i];
        std::string_view line = Trim(first);

        // Stays empty for '@', so the default value is stored under the empty name, which a query
        // with a null or empty name then looks up.
        std::string name;
        std::string_view rest;
        std::string why;
        if (line.front() == '@') {
            rest = line.substr(1);
        } else {
            std::optional<std::string> quoted = ParseQuoted(line, &rest, &why);
            if (!quoted) {
                Report(lineNo, "value name: " + why, first);
                return SkipContinuation(i);
            }
            name = std::move(*quoted);
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != '=') {
            Report(lineNo, "expected '=' after the value name", first);
            return SkipContinuation(i);
        }
        rest = Trim(rest.substr(1));
        // String data may hold ';'; its comment is taken off after the closing quote.
        if (rest.empty() || rest.front() != '"') rest = StripComment(rest);

        // Only hex lists continue over several lines; a string value may
        // legitimately end with a backslash ("C:\\").
        std::string joined;
        // Index of the last line used by this entry. Later returns hand it back so that
        // continuation lines are not parsed again.
        std::size_t last = i;
        if (StartsWithFolded(rest, "hex")) {
            joined.assign(rest);
            // Each round takes off the backslash and appends the next line without its comment and
            // outer spaces: "hex:01,\" and "  02" become "hex:01,02".
            while (!joined.empty() && joined.back() == '\\') {
                joined.pop_back();
                // Nothing is stored for a list cut off by the end of the file, even if the bytes
                // so far are valid.
                if (last + 1 >= lines_.size()) {
                    Report(lineNo, "the hex list continues past the end of the file", first);
                    return last;
                }
                ++last;
                joined.append(StripComment(lines_[last]));
            }
            rest = joined;
        }

        // Tested only after the continuation lines were joined, so a hex list below a bad key line
        // is passed over as a whole.
        if (currentKey_ == nullptr) {
            if (!keyLineFailed_) Report(lineNo, "value outside any key", first);
            return last;
        }

        // "name"=- deletes a value set earlier in this file; if there is none, nothing happens.
        if (rest == "-") {
            currentKey_->values.erase(FoldName(name));
            return last;
        }
        Value value;
        value.name = name;
        value.line = lineNo;
        // Parses into a local value, so bad data neither replaces an earlier good value nor leaves
        // a half-filled one behind.
        if (!ParseData(rest, &value, &why)) {
            Report(lineNo, why, first);
            return last;
        }
        Value& slot = currentKey_->values[FoldName(name)];
        // Real line numbers start at 1, so a nonzero line means the slot was already filled. The
        // last entry wins, and the repeat is a notice, not a diagnostic.
        if (slot.line != 0) {
            hive_.notices.push_back(Diagnostic{lineNo,
                                               "the value is set again; this entry replaces the one of line " +
                                                   std::to_string(slot.line),
                                               std::string(first)});
        }
        slot = std::move(value);
        return last;
    }

    std::size_t SkipContinuation(std::size_t i) {
        // A malformed hex entry still owns its continuation lines, so that
        // they are not read as lines of their own.
        const std::string_view t = Trim(lines_[i]);
        // Called before the data has been parsed, so it recognizes a hex entry by the text "=hex"
        // and a backslash at the end of the line. Other lines are treated as complete.
        if (t.empty() || t.back() != '\\' || FoldName(t).find("=hex") == std::string::npos) return i;
        std::size_t last = i;
        while (last + 1 < lines_.size()) {
            ++last;
            const std::string_view c = Trim(lines_[last]);
            // The first line without a trailing backslash still belongs to the list, so it is
            // consumed before the loop stops.
            if (c.empty() || c.back() != '\\') break;
        }
        return last;
    }

    // Chooses the form by its prefix and fills type and data. On failure *pWhy holds the reason
    // and *pValue may be partly filled, so the caller must drop it.
    static bool ParseData(std::string_view rest, Value* pValue, std::string* pWhy) {
        if (!rest.empty() && rest.front() == '"') {
            std::string_view after;
            std::optional<std::string> text = ParseQuoted(rest, &after, pWhy);
            if (!text) {
                *pWhy = "string data: " + *pWhy;
                return false;
            }
            const std::string_view tail = Trim(after);
            // Only a comment may follow the string: "a" ; note is accepted, "a" b is refused.
            if (!tail.empty() && tail.front() != ';') {
                *pWhy = "text after the closing quote of the string data";
                return false;
            }
            bool valid = true;
            const std::u16string wide = Utf8ToUtf16(*text, &valid);
            if (!valid) {
                *pWhy = "string data is not valid UTF-8";
                return false;
            }
            pValue->type = REG_SZ;
            AppendUtf16Le(pValue->data, wide);
            // The terminating zero is part of the stored data, so "A" takes four bytes: 41 00 00
            // 00. The explicit length 1 is needed because a view made from the literal alone would
            // be empty.
            AppendUtf16Le(pValue->data, std::u16string_view(u"\0", 1));
            return true;
        }
        if (StartsWithFolded(rest, "dword:")) {
            const std::optional<std::uint64_t> v = ParseHex(Trim(rest.substr(6)), 8);
            if (!v) {
                *pWhy = "dword data must be 1 to 8 hexadecimal digits";
                return false;
            }
            pValue->type = REG_DWORD;
            // Stores the number low byte first: dword:1234 becomes 34 12 00 00.
            for (int b = 0; b < 4; ++b) pValue->data.push_back(static_cast<BYTE>(*v >> (8 * b)));
            return true;
        }
        if (StartsWithFolded(rest, "hex")) {
            std::string_view list = rest.substr(3);
            DWORD type = REG_BINARY;
            if (!list.empty() && list.front() == '(') {
                const std::size_t close = list.find(')');
                // The '(' is at index 0, so close is at least 1 and close - 1 cannot wrap. "hex()"
                // gives an empty text, which ParseHex refuses.
                const std::optional<std::uint64_t> t =
                    close == std::string_view::npos ? std::nullopt : ParseHex(list.substr(1, close - 1), 8);
                if (!t) {
                    *pWhy = "hex(N): N must be 1 to 8 hexadecimal digits";
                    return false;
                }
                // The number is taken as the type without a check against known types: hex(7)
                // gives type 7.
                type = static_cast<DWORD>(*t);
                list.remove_prefix(close + 1);
            }
            if (list.empty() || list.front() != ':') {
                *pWhy = "expected ':' after hex or hex(N)";
                return false;
            }
            list = Trim(list.substr(1));
            pValue->type = type;
            // "hex:" with nothing after it is a valid value of zero bytes.
            if (list.empty()) return true;
            std::size_t start = 0;
            while (true) {
                const std::size_t comma = list.find(',', start);
                const std::string_view tok =
                    Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
                // An empty token fails, so "01,,02" and a trailing comma such as "01," are both
                // errors.
                const std::optional<std::uint64_t> b = ParseHex(tok, 2);
                if (!b) {
                    *pWhy = "hex data must be bytes of 1 or 2 hexadecimal digits separated by commas";
                    return false;
                }
                pValue->data.push_back(static_cast<BYTE>(*b));
                if (comma == std::string_view::npos) return true;
                start = comma + 1;
            }
        }
        *pWhy = "unknown data: expected \"text\", dword:, hex: or hex(N):";
        return false;
    }

    // The result under construction; Run moves it out at the end.
    Hive hive_;
    // Views into the caller's text or into the converted copy held by Run; neither may go away
    // while parsing.
    std::vector<std::string_view> lines_;
    // The key that value lines are added to, pointing into hive_.keys. Null before the first key
    // line, after a bad one and after a removal.
    Key* currentKey_ = nullptr;
    bool keyLineFailed_ = false;  // the values after a bad key line were already reported with it
};

// Tries XDG_CONFIG_HOME, then HOME, then the user's password entry. Returns an empty string when
// none gives an absolute path, and HiveFilePath passes that on as "no file".
std::string HomeConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The base-directory convention ignores relative values.
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    std::string base;
    if (home != nullptr && home[0] == '/') {
        base = home;
    } else {
        passwd pw{};
        passwd* result = nullptr;
        std::vector<char> buf(16384);
        // A missing entry is reported as return value 0 with a null result, so both are tested.
        // pw_dir points into buf and is copied before buf goes away.
        if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
            result->pw_dir != nullptr && result->pw_dir[0] == '/') {
            base = result->pw_dir;
        }
    }
    if (base.empty()) return {};
    return base + "/.config";
}

}  // namespace

// Folds ASCII letters only, without regard to the locale. Other characters keep their bytes, so
// names that differ in the case of an accented letter stay different.
std::string FoldName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Finds only keys that have a key line of their own. A key implied by a deeper one, such as "a"
// when only "a\b" is written, gives null although KeyExists accepts it.
const Key* Hive::FindKey(const std::string& foldedPath) const {
    const auto it = keys.find(foldedPath);
    return it == keys.end() ? nullptr : &it->second;
}

bool Hive::KeyExists(const std::string& foldedPath) const {
    // The root exists even when its file is missing or empty, so it can be opened.
    if (foldedPath.empty()) return true;
    auto it = keys.lower_bound(foldedPath);
    // Any key below foldedPath would sort after it, so reaching the end rules those out too.
    if (it == keys.end()) return false;
    if (it->first == foldedPath) return true;
    // Keys below foldedPath sort right after "foldedPath\" among the keys
    // that start with foldedPath.
    it = keys.lower_bound(foldedPath + "\\");
    // A second search is needed because other names can sort in between: "a!x" comes before "a\b",
    // so the first search for "a" stops at "a!x".
    return it != keys.end() && it->first.compare(0, foldedPath.size() + 1, foldedPath + "\\") == 0;
}

Hive ParseRegText(std::string_view text, std::string_view root, std::string fileName) {
    return Parser(root, std::move(fileName)).Run(text);
}

std::string HiveFilePath(HiveKind kind) {
    const char* dir = std::getenv("VORLOG_REGISTRY_DIR");
    // The override applies to both hives and is used as given, so a relative directory depends on
    // the current directory.
    if (dir != nullptr && dir[0] != '\0') {
        return std::string(dir) + (kind == HiveKind::Machine ? "/system.reg" : "/user.reg");
    }
    if (kind == HiveKind::Machine) return "/etc/vorlog/system.reg";
    const std::string config = HomeConfigDir();
    return config.empty() ? std::string() : config + "/vorlog/user.reg";
}

std::shared_ptr<const Hive> LoadHive(HiveKind kind) {
    const std::string file = HiveFilePath(kind);
    const std::string_view root = kind == HiveKind::Machine ? kMachineRoot : kUserRoot;
    auto empty = [&](std::string reason) {
        auto hive = std::make_shared<Hive>();
        hive->file = file;
        hive->root = std::string(root);
        if (!reason.empty()) hive->diagnostics.push_back(Diagnostic{0, std::move(reason), {}});
        return hive;
    };
    if (file.empty()) return empty({});
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int err = errno;
        // A file that does not exist is a normal state and gives an empty hive without a
        // diagnostic. Other errors, such as a denied permission, are recorded.
        if (err == ENOENT || err == ENOTDIR) return empty({});
        return empty(std::string("cannot read the file: ") + std::strerror(err));
    }
    std::string text;
    char buf[65536];
    // The last block is usually short, which makes read fail although bytes arrived; gcount() > 0
    // keeps them. The next round reads nothing and ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        // Checked after each block of at most 64 KiB, so memory use exceeds the limit by no more
        // than one block.
        if (text.size() > kMaxHiveFileBytes) return empty("the file is larger than 16 MiB; it is ignored");
    }
    return std::make_shared<Hive>(ParseRegText(text, root, file));
}

// Decodes strictly but without stopping: each bad byte becomes U+FFFD and clears the flag. Callers
// that must refuse bad text, as ParseData does, look at *pValid; it may be null.
std::u16string Utf8ToUtf16(std::string_view s, bool* pValid) {
    std::u16string out;
    bool valid = true;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0;
        // The sequence length by lead byte. It stays 0 for stray continuation bytes, for C0 and
        // C1, which could only start overlong forms, and for F5 and up, which lie past U+10FFFF.
        std::size_t n = 0;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            n = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            n = 4;
        }
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            // Adds six bits per byte: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses values that need fewer bytes (E0 80 80), surrogates (ED A0 80 is U+D800) and
        // values above the Unicode range (F4 90 80 80 is 0x110000).
        if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
            ok = false;
        }
        if (!ok) {
            valid = false;
            out.push_back(u'\uFFFD');
            // Moves on by one byte only, so a valid character right after a broken lead byte is
            // still decoded.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits the remaining 20 bits into two halves: U+1F600 leaves 0xF600, which gives
            // 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    if (pValid != nullptr) *pValid = valid;
    return out;
}

// Reverses Utf8ToUtf16 for well-formed text. A surrogate without its partner becomes U+FFFD, so
// the result is valid UTF-8 for any input.
std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The ++i skips the second half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace posix::reg

// ---- The registry functions -------------------------------------------------

namespace {

using posix::reg::Hive;
using posix::reg::HiveKind;

// What a handle stands for: the hive as it was read at the open, and the path below its root.
// Queries through the handle keep seeing that snapshot even if the file changes.
struct OpenKey {
    std::shared_ptr<const Hive> hive;
    std::string foldedPath;
};

// Opened keys live in a table of their own so that a stale or forged HKEY is
// refused instead of dereferenced. Values step by 4 from 0x1000 and never
// reach the predefined keys (0x80000000 and up).
struct KeyTable {
    // Guards both keys and next; files are read and parsed outside it.
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, OpenKey> keys;
    std::uintptr_t next = 0x1000;
};

KeyTable& Keys() {
    static KeyTable* table = new KeyTable;  // never destroyed: used until the process ends
    return *table;
}

// Tells the two supported roots from table handles. Other predefined keys give nullopt and then
// fail the table lookup as unknown handles.
std::optional<HiveKind> PredefinedHive(HKEY h) {
    if (h == HKEY_LOCAL_MACHINE) return HiveKind::Machine;
    if (h == HKEY_CURRENT_USER) return HiveKind::User;
    return std::nullopt;
}

std::optional<OpenKey> Resolve(HKEY h) {
    // A root comes back with a null hive, because nothing has been loaded for it. The caller must
    // load one before using it, as QueryValueUtf8 does.
    if (PredefinedHive(h)) return OpenKey{nullptr, {}};
    KeyTable& t = Keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.keys.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == t.keys.end()) return std::nullopt;
    // Returns a copy, whose shared pointer keeps the hive alive if another thread closes the
    // handle during a query.
    return it->second;
}

// Needs a terminated string; null gives an empty one.
std::u16string WideToU16(const WCHAR* s) {
    std::u16string out;
    if (s != nullptr) {
        for (; *s != 0; ++s) out.push_back(*s);
    }
    return out;
}

LONG OpenKeyUtf8(HKEY hKey, const char* subKey, DWORD ulOptions, HKEY* phkResult) {
    if (phkResult == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    if (ulOptions != 0) return static_cast<LONG>(ERROR_INVALID_PARAMETER);

    // The files are read again on every open, so that a changed hive takes
    // effect for the next process as on Windows (the library reads once).
    std::shared_ptr<const Hive> hive;
    std::string path;
    // Roots are handled here and do not reach Resolve, so a parent found in the other branch has a
    // hive to read the root from.
    if (const std::optional<HiveKind> kind = PredefinedHive(hKey)) {
        hive = posix::reg::LoadHive(*kind);
    } else {
        const std::optional<OpenKey> parent = Resolve(hKey);
        if (!parent) return static_cast<LONG>(ERROR_INVALID_HANDLE);
        // Re-read the hive the parent belongs to.
        hive = posix::reg::LoadHive(parent->hive->root == posix::reg::kMachineRoot ? HiveKind::Machine : HiveKind::User);
        // The path is looked up in the newly read file, so a parent key that has since been
        // removed from it no longer opens.
        path = parent->foldedPath;
    }

    // A null or empty subkey opens the parent again under a new handle, which must be closed on
    // its own.
    std::string_view sub = subKey != nullptr ? std::string_view(subKey) : std::string_view();
    if (!sub.empty() && sub.front() == '\\') return static_cast<LONG>(ERROR_BAD_PATHNAME);
    // One trailing backslash is tolerated: "Software\App\" opens the same key as "Software\App".
    if (!sub.empty() && sub.back() == '\\') sub.remove_suffix(1);
    if (!sub.empty()) {
        if (sub.find("\\\\") != std::string_view::npos) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        if (!path.empty()) path.push_back('\\');
        path.append(posix::reg::FoldName(sub));
    }
    // Checked before a handle is made, so a failed open leaves the table unchanged and *phkResult
    // null.
    if (!hive->KeyExists(path)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);

    KeyTable& t = Keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    const std::uintptr_t id = t.next;
    t.next += 4;
    if (t.next >= 0x80000000u) t.next = 0x1000;
    t.keys[id] = OpenKey{std::move(hive), std::move(path)};
    *phkResult = reinterpret_cast<HKEY>(id);
    return static_cast<LONG>(ERROR_SUCCESS);
}

// Finds the value and converts it for the narrow form when asked: string
// types come back in the narrow code page (UTF-8 here), as Windows converts
// them for the A functions.
LONG QueryValueUtf8(HKEY hKey, const char* valueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData,
                    bool narrow) {
    if (lpReserved != nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (lpData != nullptr && lpcbData == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);

    std::optional<OpenKey> key = Resolve(hKey);
    if (!key) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    // A query straight on a root reads the file each time, while an opened key uses its stored
    // hive.
    if (!key->hive) key->hive = posix::reg::LoadHive(*PredefinedHive(hKey));

    const posix::reg::Key* k = key->hive->FindKey(key->foldedPath);
    // A key that exists only through its subkeys has no values, so a query on it gives the same
    // error as a missing value.
    if (k == nullptr) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const auto it = k->values.find(posix::reg::FoldName(valueName != nullptr ? valueName : ""));
    if (it == k->values.end()) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const posix::reg::Value& v = it->second;

    std::vector<BYTE> converted;
    const std::vector<BYTE>* data = &v.data;
    // Only text types are converted; numbers and binary data go out byte for byte in both forms.
    if (narrow && (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == 7 /* REG_MULTI_SZ */)) {
        std::u16string wide;
        // Rebuilds the UTF-16 units and ignores an odd last byte, which hex data may contain.
        // Zeros are converted along with the text, so "A" goes from 41 00 00 00 to 41 00.
        for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
            wide.push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
        }
        const std::string text = posix::reg::Utf16ToUtf8(wide);
        converted.assign(text.begin(), text.end());
        data = &converted;
    }

    // Set before the size checks, so the caller learns the type even with ERROR_MORE_DATA or when
    // asking only for the size.
    if (lpType != nullptr) *lpType = v.type;
    // The size after conversion, so narrow and wide queries of one value can report different
    // sizes.
    const DWORD size = static_cast<DWORD>(data->size());
    if (lpcbData == nullptr) return static_cast<LONG>(ERROR_SUCCESS);
    if (lpData == nullptr) {
        *lpcbData = size;
        return static_cast<LONG>(ERROR_SUCCESS);
    }
    // Nothing is copied when the buffer is too small; the caller gets the needed size and can ask
    // again.
    if (*lpcbData < size) {
        *lpcbData = size;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size != 0) std::memcpy(lpData, data->data(), size);
    *lpcbData = size;
    return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace

// The registry functions return their error and leave the thread's last
// error alone, as on Windows. The 32-bit and 64-bit views are one store.
namespace os {

LONG RegOpenKeyExW(HKEY hKey, const WCHAR* lpSubKey, DWORD ulOptions, REGSAM /*samDesired*/, HKEY* phkResult) {
    // Keeps the converted name alive for the call below, which receives a pointer into it.
    const std::string sub = lpSubKey != nullptr ? posix::reg::Utf16ToUtf8(WideToU16(lpSubKey)) : std::string();
    return OpenKeyUtf8(hKey, lpSubKey != nullptr ? sub.c_str() : nullptr, ulOptions, phkResult);
}

LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM /*samDesired*/, HKEY* phkResult) {
    return OpenKeyUtf8(hKey, lpSubKey, ulOptions, phkResult);
}

LONG RegQueryValueExW(HKEY hKey, const WCHAR* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData) {
    // A null name becomes an empty one here, which selects the default value just as null does in
    // the narrow form.
    const std::string name = posix::reg::Utf16ToUtf8(WideToU16(lpValueName));
    return QueryValueUtf8(hKey, name.c_str(), lpReserved, lpType, lpData, lpcbData, /*narrow=*/false);
}

LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData) {
    return QueryValueUtf8(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData, /*narrow=*/true);
}

// Closing a root does nothing and succeeds. Closing another handle drops its hold on the hive, and
// a second close of it gives ERROR_INVALID_HANDLE as long as the number has not been handed out
// again.
LONG RegCloseKey(HKEY hKey) {
    if (PredefinedHive(hKey)) return static_cast<LONG>(ERROR_SUCCESS);
    KeyTable& t = Keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.keys.erase(reinterpret_cast<std::uintptr_t>(hKey)) == 1 ? static_cast<LONG>(ERROR_SUCCESS)
                                                                      : static_cast<LONG>(ERROR_INVALID_HANDLE);
}

}  // namespace os
}  // namespace vorlog
