/*
 * Turns REGEDIT4 text into a Document and formats values to be written back into it. Parse splits
 * the content into lines that keep their terminators, then walks them once. Bracketed headers open
 * Sections, and quoted or @ names followed by '=' become Entries. Hex data may continue over lines
 * that end in a backslash. A line that does not fit is recorded as a Problem with a 1-based line
 * number and the walk goes on. Keys and names are compared in the ASCII lower case that Fold
 * gives, and FormatValue, Terminate and Join produce the text of edits.
 */
#include "platform/regedit_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kdm::platform::regedit {

namespace {

// A value of kMaxValueBytes written as wrapped hex stays well below this.
constexpr size_t kMaxLogicalLine = 4u << 20;
// ValidKey refuses longer keys, and ValidName refuses longer names with kMaxNameLength.
constexpr size_t kMaxKeyLength = 65535;
constexpr size_t kMaxNameLength = 16383;
// FormatValue starts a continuation line before an item when the line, the item and the trailing
// backslash together would pass this column.
constexpr size_t kWrapColumn = 76;

// Only A to Z change; every other byte, including non-ASCII, passes through, so folding keeps
// lengths and byte positions.
char FoldChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string Fold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = FoldChar(c);
    return out;
}

namespace {

// Only s is folded, so the prefix must already be lower case, as every caller here writes it.
bool StartsWithFolded(std::string_view s, std::string_view lowerPrefix) {
    if (s.size() < lowerPrefix.size())
        return false;
    for (size_t i = 0; i < lowerPrefix.size(); ++i)
        if (FoldChar(s[i]) != lowerPrefix[i])
            return false;
    return true;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::string_view Trim(std::string_view s) {
    return TrimRight(TrimLeft(s));
}

namespace {

bool EndsWithNewline(const std::string& line) {
    return !line.empty() && line.back() == '\n';
}

} // namespace

// A line without its terminator ("\n" or "\r\n").
std::string_view Body(const std::string& line) {
    std::string_view s(line);
    if (!s.empty() && s.back() == '\n')
        s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r')
        s.remove_suffix(1);
    return s;
}

namespace {

// Each line keeps its '\n', and a last line without one is kept as it is: "a\nb" gives "a\n" and
// "b". Empty content gives no lines, so joining the result gives back content exactly.
std::vector<std::string> SplitLines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t nl = content.find('\n', start);
        size_t end = nl == std::string::npos ? content.size() : nl + 1;
        lines.emplace_back(content, start, end - start);
        start = end;
    }
    return lines;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = FoldChar(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 1 to 8 hex digits, nothing else.
bool ParseHex32(std::string_view s, uint32_t& out) {
    // Nine or more digits would overflow 32 bits, so they are refused rather than wrapped. No sign
    // or prefix is accepted.
    if (s.empty() || s.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0)
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

// Comma-separated bytes of one or two hex digits; blanks around them are
// allowed because continuation lines are indented.
bool ParseHexBytes(std::string_view s, std::vector<uint8_t>& out) {
    out.clear();
    // An empty or all-blank list is a valid value with no bytes, as in "hex:".
    if (Trim(s).empty())
        return true;
    while (true) {
        size_t comma = s.find(',');
        std::string_view item = Trim(s.substr(0, comma));
        // Empty items refuse ",," and a trailing comma; for example, " 1, ff" gives {0x01, 0xff}.
        if (item.empty() || item.size() > 2)
            return false;
        uint32_t v = 0;
        if (!ParseHex32(item, v))
            return false;
        out.push_back(static_cast<uint8_t>(v));
        if (comma == std::string_view::npos)
            return true;
        s.remove_prefix(comma + 1);
    }
}

// A quoted text starting at s[pos]; only \\ and \" are escapes, as regedit
// writes them. On success pos is just past the closing quote.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out) {
    out.clear();
    // s[pos] must be the opening quote, which is skipped without being checked.
    size_t i = pos + 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
                return false;
            out.push_back(s[i + 1]);
            i += 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    // The text ended before a closing quote.
    return false;
}

std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A line that can only continue a hex value: digits, commas, blanks and
// perhaps a further backslash. Anything else (a key header, the next value)
// ends a dangling continuation instead of being swallowed by it.
bool IsHexContinuation(std::string_view body) {
    // A blank line is not a continuation, so a backslash followed by an empty line ends as
    // dangling.
    std::string_view t = Trim(body);
    if (t.empty())
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (HexDigit(c) >= 0 || c == ',' || IsBlank(c))
            continue;
        // A backslash is accepted only as the last character, where it continues the value once
        // more.
        if (c == '\\' && i + 1 == t.size())
            continue;
        return false;
    }
    return true;
}

enum class DataKind { kValue, kDeletion, kBad };

DataKind ParseData(std::string_view data, RegValue& value, std::string& why) {
    data = Trim(data);
    // "-" as the data deletes the value on import, and Parse keeps it only as lines.
    if (data == "-")
        return DataKind::kDeletion;
    if (!data.empty() && data.front() == '"') {
        size_t pos = 0;
        std::string text;
        if (!ParseQuoted(data, pos, text)) {
            why = "unterminated string or unknown escape";
            return DataKind::kBad;
        }
        // Anything after the closing quote, as in "a" x, makes the whole value bad.
        if (!Trim(data.substr(pos)).empty()) {
            why = "text after the string";
            return DataKind::kBad;
        }
        value = MakeString(text);
        return DataKind::kValue;
    }
    if (StartsWithFolded(data, "dword:")) {
        uint32_t v = 0;
        // "dword:0000002a" gives 42. Blanks after the colon are trimmed, and more than eight
        // digits are refused.
        if (!ParseHex32(Trim(data.substr(6)), v)) {
            why = "bad dword";
            return DataKind::kBad;
        }
        value = MakeDword(v);
        return DataKind::kValue;
    }
    // A plain "hex:" means kRegBinary. The "hex(N):" form takes its type from the digits between
    // the parentheses, so "hex(2):00" gives type 2 with one zero byte.
    uint32_t type = kRegBinary;
    std::string_view bytes;
    if (StartsWithFolded(data, "hex:")) {
        bytes = data.substr(4);
    } else if (StartsWithFolded(data, "hex(")) {
        size_t close = data.find("):");
        if (close == std::string_view::npos || !ParseHex32(data.substr(4, close - 4), type)) {
            why = "bad hex type";
            return DataKind::kBad;
        }
        bytes = data.substr(close + 2);
    } else {
        why = "unrecognised value";
        return DataKind::kBad;
    }
    // The type is stored before the bytes are checked. A bad byte list leaves value half filled,
    // but kBad keeps it out of the entries.
    value.type = type;
    if (!ParseHexBytes(bytes, value.data)) {
        why = "bad hex bytes";
        return DataKind::kBad;
    }
    return DataKind::kValue;
}

} // namespace

Document Parse(const std::string& content) {
    Document doc;
    doc.lines = SplitLines(content);
    const std::vector<std::string>& lines = doc.lines;
    // Only the first terminated line decides crlf; a file with mixed endings follows its first
    // line.
    for (const std::string& line : lines) {
        if (EndsWithNewline(line)) {
            doc.crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
            break;
        }
    }
    auto problem = [&doc](size_t index, std::string reason) {
        doc.problems.push_back({index + 1, std::move(reason)});
    };

    size_t i = 0;
    if (!lines.empty()) {
        std::string_view first = Body(lines[0]);
        // Three leading bytes matching this prefix are dropped before the header is compared.
        if (first.substr(0, 3) == "\xEF\xBB\xBF")
            first.remove_prefix(3);
        // Without the header, i stays 0, so the first line is also parsed as content after being
        // reported.
        if (Fold(Trim(first)) == "regedit4")
            i = 1;
        else
            problem(0, "missing REGEDIT4 header");
    }

    const size_t none = static_cast<size_t>(-1);
    size_t current = none;
    while (i < lines.size()) {
        std::string_view body = Body(lines[i]);
        // A line holding NUL is reported and skipped whole.
        if (body.find('\0') != std::string_view::npos) {
            problem(i, "NUL byte");
            ++i;
            continue;
        }
        if (body.size() > kMaxLogicalLine) {
            problem(i, "line too long");
            ++i;
            continue;
        }
        std::string_view t = Trim(body);
        if (t.empty() || t.front() == ';') {
            ++i;
            continue;
        }
        if (t.front() == '[') {
            // "[]" is refused by the size check. current becomes none, so the values under a bad
            // header are reported as outside a key instead of joining the previous section.
            if (t.size() < 3 || t.back() != ']') {
                problem(i, "bad key header");
                current = none;
            } else {
                std::string_view key = t.substr(1, t.size() - 2);
                Section s;
                // A "[-...]" section deletes its key. Its values are not stored as entries, but
                // its insertAt still advances past them.
                s.deletion = key.front() == '-';
                s.folded = Fold(key);
                // Until a value follows, new values go just after the header line.
                s.insertAt = i + 1;
                doc.sections.push_back(std::move(s));
                current = doc.sections.size() - 1;
            }
            ++i;
            continue;
        }
        if (t.front() != '"' && t.front() != '@') {
            problem(i, "unrecognised line");
            ++i;
            continue;
        }

        std::string name;
        size_t pos = 0;
        // "@" names the default value, whose name stays empty.
        if (t.front() == '@') {
            pos = 1;
        } else if (!ParseQuoted(t, pos, name)) {
            problem(i, "bad value name");
            ++i;
            continue;
        }
        std::string_view rest = TrimLeft(t.substr(pos));
        if (rest.empty() || rest.front() != '=') {
            problem(i, "missing '='");
            ++i;
            continue;
        }
        rest = TrimLeft(rest.substr(1));

        size_t last = i;
        std::string joined;
        std::string_view data = rest;
        bool bad = false;
        std::string why;
        // Only hex data can span lines; strings and dwords end on their own line.
        if (StartsWithFolded(rest, "hex")) {
            joined.assign(TrimRight(rest));
            while (!joined.empty() && joined.back() == '\\') {
                joined.pop_back();
                // A following line that is not hex, such as the next value or a header, is left to
                // be parsed on its own.
                if (last + 1 >= lines.size() || !IsHexContinuation(Body(lines[last + 1]))) {
                    bad = true;
                    why = "dangling continuation";
                    break;
                }
                ++last;
                joined.append(TrimRight(Body(lines[last])));
                if (joined.size() > kMaxLogicalLine) {
                    bad = true;
                    why = "value too long";
                    // Swallow the rest of the continuation as part of the bad value.
                    while (last + 1 < lines.size() && IsHexContinuation(Body(lines[last + 1])) &&
                           TrimRight(Body(lines[last])).ends_with('\\'))
                        ++last;
                    break;
                }
            }
            data = joined;
        }

        RegValue value;
        DataKind kind = bad ? DataKind::kBad : ParseData(data, value, why);
        if (kind == DataKind::kBad) {
            problem(i, why);
        } else if (current == none) {
            problem(i, "value outside a key");
        } else if (kind == DataKind::kValue && !doc.sections[current].deletion) {
            Entry e;
            e.section = current;
            e.folded = Fold(name);
            e.name = std::move(name);
            e.firstLine = i;
            e.lineCount = last - i + 1;
            e.value = std::move(value);
            doc.entries.push_back(std::move(e));
        }
        // insertAt moves past every value line, bad ones and continuations included, so an added
        // value lands after them.
        if (current != none)
            doc.sections[current].insertAt = last + 1;
        // Continuation lines were consumed with their value and are not parsed again.
        i = last + 1;
    }
    return doc;
}

// key and name must already be folded, because they are compared with the folded fields as they
// are. The reverse walk returns the last matching entry.
const Entry* FindEntry(const Document& doc, const std::string& key, const std::string& name) {
    // A later line overrides an earlier one, as when the file is imported.
    for (auto it = doc.entries.rbegin(); it != doc.entries.rend(); ++it)
        if (it->folded == name && doc.sections[it->section].folded == key)
            return &*it;
    return nullptr;
}

// key must be folded. A subkey section also counts: "a\b" makes "a" present, but "ab" does not.
// Deletion sections are skipped and do not hide an earlier "[a]".
bool HasKey(const Document& doc, const std::string& key) {
    for (const Section& s : doc.sections) {
        if (s.deletion)
            continue;
        if (s.folded == key || (s.folded.size() > key.size() && s.folded.starts_with(key) &&
                                s.folded[key.size()] == '\\'))
            return true;
    }
    return false;
}

// Keys become "[...]" lines: no control characters, no empty component, and
// no leading '-', which would read back as a deletion.
bool ValidKey(std::string_view key) {
    // The doubled backslash test catches empty components such as "a\\b", and the checks on the
    // ends catch "\a" and "a\".
    if (key.empty() || key.size() > kMaxKeyLength || key.front() == '-' || key.front() == '\\' ||
        key.back() == '\\' || key.find("\\\\") != std::string_view::npos)
        return false;
    for (char c : key)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    // Blanks at either end are refused, because Parse trims the header and would read back a
    // different key.
    return Trim(key).size() == key.size();
}

// NUL, CR and LF would break the value's line. Quotes and backslashes are fine because Quote
// escapes them.
bool ValidName(std::string_view name) {
    if (name.size() > kMaxNameLength)
        return false;
    for (char c : name)
        if (c == '\0' || c == '\r' || c == '\n')
            return false;
    return true;
}

namespace {

std::string HexByte(uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

} // namespace

// The lines of one value, without terminators. Hex data wraps like
// regedit's own exports: a trailing backslash, continuation indented by two.
std::vector<std::string> FormatValue(std::string_view name, const RegValue& value) {
    // An empty name is written as @, so an empty name and the default value are the same thing
    // here.
    std::string head = (name.empty() ? std::string("@") : Quote(name)) + "=";
    const std::vector<uint8_t>& d = value.data;
    // A string is written quoted only when its data ends in one NUL and holds no NUL, CR or LF
    // before that. Bytes "ab\0" give "ab"; any other string falls through to hex with its type.
    if (value.type == kRegSz && !d.empty() && d.back() == 0) {
        std::string_view text(reinterpret_cast<const char*>(d.data()), d.size() - 1);
        if (text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos)
            return {head + Quote(text)};
    }
    if (value.type == kRegDword && d.size() == 4) {
        // The four bytes are read low byte first, so {0x2a,0,0,0} is written as dword:0000002a.
        uint32_t v = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", v);
        return {head + "dword:" + buf};
    }
    std::string line = head;
    if (value.type == kRegBinary) {
        line += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", value.type);
        line += buf;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < d.size(); ++i) {
        std::string item = HexByte(d[i]);
        if (i + 1 < d.size())
            item += ',';
        // The check on i keeps the first byte on the head line however long the name is. The +1
        // leaves room for the backslash.
        if (line.size() + item.size() + 1 > kWrapColumn && i > 0) {
            out.push_back(line + "\\");
            // The continuation is indented by two blanks, which IsHexContinuation and
            // ParseHexBytes trim away when the file is read back.
            line = "  ";
        }
        line += item;
    }
    out.push_back(line);
    return out;
}

// A terminator is added only when missing, so calling this twice adds one.
void Terminate(std::string& line, const char* eol) {
    if (!EndsWithNewline(line))
        line += eol;
}

// The lines are concatenated as they are, so each line must already carry its terminator, as
// Parse's lines and Terminate ensure.
std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += l;
    return out;
}

} // namespace kdm::platform::regedit
