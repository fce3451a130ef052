// The parser of .reg text: one hive file's text to keys and values, with a
// diagnostic for every line it cannot take.
#include "vorlog/platform/posix/registry/registry_store.h"

#include <iterator>
#include <optional>

namespace vorlog::posix::reg {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Administrators write a comment after the data; what follows a ';' outside
// quoted text is ignored.
std::string_view StripComment(std::string_view s) {
    const std::size_t semicolon = s.find(';');
    return Trim(semicolon == std::string_view::npos ? s : s.substr(0, semicolon));
}

bool StartsWithFolded(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && FoldName(s.substr(0, prefix.size())) == FoldName(prefix);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to maxDigits hex digits and nothing else.
std::optional<std::uint64_t> ParseHex(std::string_view s, std::size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

void AppendUtf16Le(std::vector<BYTE>& out, std::u16string_view s) {
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
}

// A quoted string starting at s[0] == '"'. On success returns the unescaped
// text and the rest after the closing quote.
std::optional<std::string> ParseQuoted(std::string_view s, std::string_view* pRest, std::string* pWhy) {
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
    if (path.empty()) return true;
    std::size_t start = 0;
    while (true) {
        const std::size_t pos = path.find('\\', start);
        const std::string_view part = path.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (part.empty()) return false;
        pParts->push_back(part);
        if (pos == std::string_view::npos) return true;
        start = pos + 1;
    }
}

std::string JoinParts(const std::vector<std::string_view>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out.push_back('\\');
        out.append(parts[i]);
    }
    return out;
}

class Parser {
public:
    Parser(std::string_view root, std::string fileName) {
        hive_.root = std::string(root);
        hive_.file = std::move(fileName);
        hive_.present = true;
    }

    Hive Run(std::string_view text) {
        std::string converted;
        text = Decode(text, &converted);
        SplitLines(text);
        std::size_t i = 0;
        while (i < lines_.size() && Trim(lines_[i]).empty()) ++i;
        if (i == lines_.size()) return std::move(hive_);
        if (Trim(lines_[i]) != kHeader && Trim(lines_[i]) != kHeader4) {
            Report(static_cast<int>(i + 1),
                   "missing header \"" + std::string(kHeader) + "\" (or \"" + std::string(kHeader4) +
                       "\"); the file is ignored",
                   lines_[i]);
            return std::move(hive_);
        }
        for (++i; i < lines_.size(); ++i) i = ParseLine(i);
        return std::move(hive_);
    }

private:
    // Files written by the registry editor are UTF-16LE with a byte-order
    // mark; hand-written ones are usually UTF-8. Both are accepted.
    std::string_view Decode(std::string_view text, std::string* pStorage) {
        if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
            static_cast<unsigned char>(text[1]) == 0xFE) {
            std::u16string wide;
            for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
                wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                                     (static_cast<unsigned char>(text[i + 1]) << 8)));
            }
            *pStorage = Utf16ToUtf8(wide);
            return *pStorage;
        }
        if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        return text;
    }

    void SplitLines(std::string_view text) {
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t pos = text.find('\n', start);
            std::string_view line = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines_.push_back(line);
            if (pos == std::string_view::npos) break;
            start = pos + 1;
        }
    }

    void Report(int line, std::string reason, std::string_view text) {
        hive_.diagnostics.push_back(Diagnostic{line, std::move(reason), std::string(text)});
    }

    // Returns the index of the last physical line consumed.
    std::size_t ParseLine(std::size_t i) {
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
        for (std::size_t pos = line.find(']'); pos != std::string_view::npos; pos = line.find(']', pos + 1)) {
            const std::string_view after = Trim(line.substr(pos + 1));
            if (after.empty() || after.front() == ';') return line.substr(0, pos + 1);
        }
        return line;
    }

    bool IsOwnRoot(std::string_view name) const {
        const std::string folded = FoldName(name);
        if (folded == FoldName(hive_.root)) return true;
        const std::string_view abbreviation = hive_.root == kMachineRoot ? kMachineRootShort : kUserRootShort;
        return folded == FoldName(abbreviation);
    }

    void ParseKeyLine(std::string_view line, int lineNo) {
        currentKey_ = nullptr;
        keyLineFailed_ = true;
        line = KeyLineWithoutComment(line);
        if (line.back() != ']') {
            Report(lineNo, "a key line must end with ']'; the values up to the next key line are ignored", line);
            return;
        }
        std::string_view path = line.substr(1, line.size() - 2);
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
        keyLineFailed_ = false;
        if (remove) {
            for (auto it = hive_.keys.begin(); it != hive_.keys.end();) {
                const bool below = folded.empty() || it->first == folded ||
                                   (it->first.size() > folded.size() && it->first.compare(0, folded.size(), folded) == 0 &&
                                    it->first[folded.size()] == '\\');
                it = below ? hive_.keys.erase(it) : std::next(it);
            }
            return;
        }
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
        std::size_t last = i;
        if (StartsWithFolded(rest, "hex")) {
            joined.assign(rest);
            while (!joined.empty() && joined.back() == '\\') {
                joined.pop_back();
                if (last + 1 >= lines_.size()) {
                    Report(lineNo, "the hex list continues past the end of the file", first);
                    return last;
                }
                ++last;
                joined.append(StripComment(lines_[last]));
            }
            rest = joined;
        }

        if (currentKey_ == nullptr) {
            if (!keyLineFailed_) Report(lineNo, "value outside any key", first);
            return last;
        }

        if (rest == "-") {
            currentKey_->values.erase(FoldName(name));
            return last;
        }
        Value value;
        value.name = name;
        value.line = lineNo;
        if (!ParseData(rest, &value, &why)) {
            Report(lineNo, why, first);
            return last;
        }
        Value& slot = currentKey_->values[FoldName(name)];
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
        if (t.empty() || t.back() != '\\' || FoldName(t).find("=hex") == std::string::npos) return i;
        std::size_t last = i;
        while (last + 1 < lines_.size()) {
            ++last;
            const std::string_view c = Trim(lines_[last]);
            if (c.empty() || c.back() != '\\') break;
        }
        return last;
    }

    static bool ParseData(std::string_view rest, Value* pValue, std::string* pWhy) {
        if (!rest.empty() && rest.front() == '"') {
            std::string_view after;
            std::optional<std::string> text = ParseQuoted(rest, &after, pWhy);
            if (!text) {
                *pWhy = "string data: " + *pWhy;
                return false;
            }
            const std::string_view tail = Trim(after);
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
            for (int b = 0; b < 4; ++b) pValue->data.push_back(static_cast<BYTE>(*v >> (8 * b)));
            return true;
        }
        if (StartsWithFolded(rest, "hex")) {
            std::string_view list = rest.substr(3);
            DWORD type = REG_BINARY;
            if (!list.empty() && list.front() == '(') {
                const std::size_t close = list.find(')');
                const std::optional<std::uint64_t> t =
                    close == std::string_view::npos ? std::nullopt : ParseHex(list.substr(1, close - 1), 8);
                if (!t) {
                    *pWhy = "hex(N): N must be 1 to 8 hexadecimal digits";
                    return false;
                }
                type = static_cast<DWORD>(*t);
                list.remove_prefix(close + 1);
            }
            if (list.empty() || list.front() != ':') {
                *pWhy = "expected ':' after hex or hex(N)";
                return false;
            }
            list = Trim(list.substr(1));
            pValue->type = type;
            if (list.empty()) return true;
            std::size_t start = 0;
            while (true) {
                const std::size_t comma = list.find(',', start);
                const std::string_view tok =
                    Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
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

    Hive hive_;
    std::vector<std::string_view> lines_;
    Key* currentKey_ = nullptr;
    bool keyLineFailed_ = false;  // the values after a bad key line were already reported with it
};

}  // namespace

Hive ParseRegText(std::string_view text, std::string_view root, std::string fileName) {
    return Parser(root, std::move(fileName)).Run(text);
}

}  // namespace vorlog::posix::reg
