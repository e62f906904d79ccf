/*
 * Turns an SQL statement into tokens one at a time for the parser, and copies every character read
 * into per-clause text buffers (select, from, where, order, with) that recognised keywords switch
 * between. Characters come in through ReadChar, which allows one character of pushback. Numbers
 * and date/time literals are recognised by walking rule graphs of CSQLSyntax node by node: each
 * node matches a character class, or nothing, and fires an action that gathers digits or builds
 * the value. Any error stays in m_state and blocks later tokens until SetSource resets it.
 * Reaching the end of the text is reported as peEofSource, which is cleared again if a token was
 * still delivered.
 */
#include "sql/sql_scanner.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "frame/datetime.h"
#include "sql/sql_diag.h"
#include "sql/syntax_actions.h"

namespace kdm::sql {

namespace {

// ASCII only; the underscore counts as a letter, so identifiers may start with it.
bool IsLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Character classes of the number rule.
uint8_t NumberClass(unsigned char c) {
    // 'E' and 'e' return tkExponent before the hex-digit range is tested, so they never yield
    // tkHexDigit; only lowercase 'x' is tkHex.
    if (IsDigit(c))
        return tkDigit;
    switch (c) {
    case '+':
        return tkPlus;
    case '-':
        return tkMinus;
    case '.':
        return tkDot;
    case 'E':
    case 'e':
        return tkExponent;
    case 'x':
        return tkHex;
    default:
        break;
    }
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
        return tkHexDigit;
    // tkEnd marks a character that is outside the number rule's classes.
    return tkEnd;
}

// Character classes of the date/time rule; the terminator is a class.
uint8_t DateTimeClass(unsigned char c) {
    if (IsDigit(c))
        return tkDigit;
    switch (c) {
    case ' ':
        return tkSpace;
    case ',':
        return tkComma;
    case '/':
        return tkSlash;
    case ':':
        return tkColon;
    // The terminating '\0' gets its own class so that the rule can match the end of the literal
    // explicitly.
    case '\0':
        return tkStringEnd;
    default:
        return tkEnd;
    }
}

// Decimal conversion independent of the process locale (a client may have
// set one with a decimal comma).
double DecimalToDouble(const char* text) {
    // The "C" locale object is created once and kept; if creation fails, strtod falls back to the
    // process locale.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0))
        return std::strtod(text, nullptr);
    return strtod_l(text, nullptr, cLocale);
}

// Digits without their leading zeros.
const char* Significant(const std::string& digits) {
    // An all-zero string such as "000" yields an empty string, which the decimal and hex
    // conversions turn into 0.
    const char* p = digits.c_str();
    while (*p == '0')
        ++p;
    return p;
}

} // namespace

// Each clause buffer is emptied and then sized to the whole source, since any clause may receive
// all of it. A null text leaves m_hasSource false, so the first NextToken reports peEofSource.
void CSQLScanner::SetSource(const char* text) {
    for (std::string& c : m_clauses) {
        c.clear();
        c.shrink_to_fit();
    }
    m_source.clear();
    m_hasSource = text != nullptr;
    if (m_hasSource) {
        m_source = text;
        for (std::string& c : m_clauses)
            c.reserve(m_source.size() + 3);
    }
    m_receiver = kSelect;
    m_cursor = 0;
    m_tokenStart = 0;
    m_state = peNoErr;
    m_pending = false;
    m_current = ' ';
    m_currentPos = 0;
    m_digits.clear();
}

// The position is the start of the last token, not the read cursor.
void CSQLScanner::GetState(uint8_t* state, uint32_t* position) const {
    if (state != nullptr)
        *state = m_state;
    if (position != nullptr)
        *position = m_tokenStart;
}

// A pushed-back character is returned without being appended again, so each source character
// enters the clause buffers once. Past the end, the cursor does not advance: peEofSource is set
// and a space is returned. Control characters below 32 also become spaces, so they act as
// separators.
void CSQLScanner::ReadChar() {
    if (m_pending) {
        m_pending = false;
        m_current = m_pushed;
        m_currentPos = m_pushedPos;
        return;
    }
    m_currentPos = static_cast<uint32_t>(m_cursor);
    unsigned char c = m_cursor < m_source.size() ? m_source[m_cursor] : '\0';
    if (c == '\0') {
        if (m_state == peNoErr)
            m_state = peEofSource;
        c = ' ';
    } else {
        ++m_cursor;
        if (c < 32)
            c = ' ';
    }
    m_current = c;
    m_clauses[m_receiver].push_back(static_cast<char>(c));
}

// Only one level of pushback exists; pushing twice without a read in between sets peCritical.
void CSQLScanner::PushBack() {
    if (m_pending) {
        m_state = peCritical;
        return;
    }
    m_pending = true;
    m_pushed = m_current;
    m_pushedPos = m_currentPos;
}

// The token is cleared first, so on any early return the caller sees tkEnd with empty text and
// zero values.
void CSQLScanner::NextToken(TSQLToken* token) {
    token->code = tkEnd;
    token->text[0] = '\0';
    token->intValue = 0;
    token->floatValue = 0;
    if (m_state != peNoErr)
        return;
    if (!m_hasSource) {
        m_state = peEofSource;
        return;
    }
    do {
        ReadChar();
        if (m_state != peNoErr)
            return;
    } while (m_current == ' ');
    m_tokenStart = m_currentPos;

    if (IsLetter(m_current))
        ScanIdentifier(token);
    else if (IsDigit(m_current))
        ScanNumber(token);
    else if (m_current == '"')
        ScanString(token);
    else if (std::strchr("<>=+-(),*/.|[]", m_current) != nullptr)
        ScanOperator(token);
    else
        m_state = peUnknownChar;

    // A token finished by reading past the end (e.g. "t" as the last character) is still delivered
    // with the state cleared; the next call then reports the end.
    if (m_state == peEofSource && token->code != tkEnd)
        m_state = peNoErr;
}

// At most kMaxIdentLength characters are accepted; one more letter or digit gives peIdentLen. The
// name is uppercased before the keyword lookup, and a keyword also switches the clause receiver.
void CSQLScanner::ScanIdentifier(TSQLToken* token) {
    size_t length = 0;
    token->text[length++] = static_cast<char>(m_current);
    for (;;) {
        ReadChar();
        if (m_state != peNoErr)
            break;
        if (!IsLetter(m_current) && !IsDigit(m_current)) {
            PushBack();
            break;
        }
        if (length == kMaxIdentLength) {
            m_state = peIdentLen;
            token->text[0] = '\0';
            return;
        }
        token->text[length++] = static_cast<char>(m_current);
    }
    // Running into the end of the text still completes the identifier.
    if (m_state != peNoErr && m_state != peEofSource)
        return;
    token->text[length] = '\0';
    for (size_t i = 0; i < length; ++i)
        if (token->text[i] >= 'a' && token->text[i] <= 'z')
            token->text[i] = static_cast<char>(token->text[i] - 'a' + 'A');
    uint8_t keyword = KeywordCode(token->text);
    token->code = keyword != 0 ? keyword : static_cast<uint8_t>(tkIdent);
    if (keyword != 0)
        CaptureClause(keyword);
}

// The keyword and the character read after it leave the clause that
// received them; the text after the keyword goes to the keyword's clause.
void CSQLScanner::CaptureClause(uint8_t keyword) {
    // When this runs, the receiving clause already holds the keyword's letters and the one
    // character read after it. Example for "select a from t": select holds " a from "; FROM moves
    // the trailing ' ' into from and cuts 5 characters, leaving " a ".
    auto cut = [](std::string& s, size_t n) { s.resize(s.size() - n); };
    std::string& sel = m_clauses[kSelect];
    std::string& from = m_clauses[kFrom];
    std::string& where = m_clauses[kWhere];
    std::string& order = m_clauses[kOrder];
    switch (keyword) {
    case tkSelect:
        // The whole select buffer except the character after SELECT is dropped, so leading text
        // before SELECT is discarded.
        if (sel.size() >= 5)
            sel.erase(0, sel.size() - 1);
        m_receiver = kSelect;
        break;
    case tkFrom:
        if (sel.size() > 4) {
            from.push_back(sel.back());
            cut(sel, 5);
        }
        m_receiver = kFrom;
        break;
    case tkWhere:
        if (from.size() > 5) {
            where.push_back(from.back());
            cut(from, 6);
        }
        m_receiver = kWhere;
        break;
    // ORDER and WITH only cut their keyword text: the character after the keyword is not carried
    // over. They cut from the first clause that is long enough, in the order tested.
    case tkOrder:
        if (where.size() >= 6)
            cut(where, 6);
        else if (from.size() >= 6)
            cut(from, 6);
        m_receiver = kOrder;
        break;
    case tkWith:
        if (order.size() > 4)
            cut(order, 5);
        else if (where.size() >= 5)
            cut(where, 5);
        else if (from.size() >= 5)
            cut(from, 5);
        m_receiver = kWith;
        break;
    default:
        break;
    }
}

void CSQLScanner::ScanOperator(TSQLToken* token) {
    switch (m_current) {
    // For "<=" and "<>" both characters are consumed; otherwise the second character is pushed
    // back for the next token.
    case '<':
        ReadChar();
        if (m_current == '=') {
            token->code = tkLessEqual;
        } else if (m_current == '>') {
            token->code = tkNotEqual;
        } else {
            token->code = tkLess;
            PushBack();
        }
        break;
    case '>':
        ReadChar();
        if (m_current == '=') {
            token->code = tkGreaterEqual;
        } else {
            token->code = tkGreater;
            PushBack();
        }
        break;
    // A lone '|' is an unknown character; only "||" is accepted.
    case '|':
        ReadChar();
        if (m_current == '|')
            token->code = tkConcat;
        else
            m_state = peUnknownChar;
        break;
    case '(':
        token->code = tkLParen;
        break;
    case ')':
        token->code = tkRParen;
        break;
    case '*':
        token->code = tkStar;
        break;
    case '+':
        token->code = tkPlus;
        break;
    case ',':
        token->code = tkComma;
        break;
    case '-':
        token->code = tkMinus;
        break;
    case '.':
        token->code = tkDot;
        break;
    case '/':
        token->code = tkSlash;
        break;
    case '=':
        token->code = tkEqual;
        break;
    case '[':
        token->code = tkLBracket;
        break;
    case ']':
        token->code = tkRBracket;
        break;
    default:
        m_state = peUnknownChar;
        break;
    }
    // The end of the text is tolerated here, so an operator at the very end is still delivered.
    if (m_state != peNoErr && m_state != peEofSource)
        token->code = tkEnd;
}

// There is no escape for a quote inside a string. The loop allows one read beyond
// kMaxStringLength, so the closing quote may come right after a full-length string. A longer or
// unterminated string gives peStr.
void CSQLScanner::ScanString(TSQLToken* token) {
    size_t collected = 0;
    bool closed = false;
    while (collected < kMaxStringLength + 1) {
        ReadChar();
        if (m_state != peNoErr)
            break;
        ++collected;
        if (m_current == '"') {
            closed = true;
            break;
        }
        token->text[collected - 1] = static_cast<char>(m_current);
    }
    if (!closed) {
        m_state = peStr;
        token->text[0] = '\0';
        return;
    }
    token->text[collected - 1] = '\0';
    token->code = tkString;
}

// m_current already holds the first digit. Nodes with tkEmpty fire their action without consuming
// a character; a matching node fires its action and then reads on; a mismatch tries the
// alternative. One of the end actions must set the token code.
void CSQLScanner::ScanNumber(TSQLToken* token) {
    m_digits.clear();
    uint8_t error = peNoErr;
    int32_t node = CSQLSyntax::kNumberRule;
    while (node != kNoNode && error == peNoErr) {
        const CSQLNode& n = m_syntax.Node(node);
        if (n.token == tkEmpty) {
            error = NumberAction(n.action, token);
            node = n.next;
        } else if (n.token == NumberClass(m_current)) {
            error = NumberAction(n.action, token);
            ReadChar();
            node = n.next;
        } else {
            node = n.alt;
        }
    }
    bool delivered = error == peNoErr && token->code != tkEnd;
    // The character after a number must be a separator. "12ab" or "1.2.3" fail with peNumSyntax,
    // or with the action's own error if one occurred. The separator is pushed back for the next
    // token.
    if (delivered && m_current != '.' && !IsLetter(m_current) && !IsDigit(m_current)) {
        PushBack();
        return;
    }
    token->code = tkEnd;
    m_state = error != peNoErr ? error : static_cast<uint8_t>(peNumSyntax);
}

uint8_t CSQLScanner::NumberAction(uint8_t action, TSQLToken* token) {
    auto append = [this](char c) -> uint8_t {
        // The digit limit covers the decimal point, exponent and sign characters appended below.
        if (m_digits.size() >= kMaxNumberDigits)
            return peNumSyntax;
        m_digits.push_back(c);
        return peNoErr;
    };
    switch (action) {
    case kActNone:
        return peNoErr;
    case kActDigit:
        return append(static_cast<char>(m_current));
    case kActHexDigit:
        return append(static_cast<char>(
            (m_current >= 'a' && m_current <= 'f') ? m_current - 'a' + 'A' : m_current));
    case kActDecimalPoint:
        return append('.');
    case kActExponent:
        return append('E');
    case kActExponentMinus:
        return append('-');
    case kActHexPrefix:
        // The prefix is valid only after a single "0", as in "0x1F". The "0" is then dropped, so
        // only the hex digits remain.
        if (m_digits != "0")
            return peNumSyntax;
        m_digits.clear();
        return peNoErr;
    case kActEndHex: {
        const char* p = Significant(m_digits);
        // Leading zeros do not count toward the 16-digit limit; "0xFF" converts to 255.
        if (std::strlen(p) > 16)
            return peNumOverflow;
        uint64_t value = 0;
        for (; *p != '\0'; ++p)
            value = value << 4 | uint64_t(IsDigit(*p) ? *p - '0' : *p - 'A' + 10);
        token->code = tkIntNumber;
        token->intValue = static_cast<int64_t>(value);
        return peNoErr;
    }
    case kActEndFloat: {
        double value = DecimalToDouble(m_digits.c_str());
        if (std::isinf(value))
            return peNumOverflow;
        token->code = tkFloatNumber;
        token->floatValue = value;
        return peNoErr;
    }
    case kActEndDecimal: {
        const char* p = Significant(m_digits);
        size_t length = std::strlen(p);
        // Once leading zeros are gone, 19-digit values are compared as strings against the int64
        // maximum. "9223372036854775808" overflows, and "007" converts to 7.
        if (length >= 20 || (length == 19 && std::strcmp(p, "9223372036854775807") > 0))
            return peNumOverflow;
        int64_t value = 0;
        for (; *p != '\0'; ++p)
            value = value * 10 + (*p - '0');
        token->code = tkIntNumber;
        token->intValue = value;
        return peNoErr;
    }
    default:
        return peCritical;
    }
}

uint8_t ParseDateTimeLiteral(const CSQLSyntax& syntax, const char* text, uint64_t* value) {
    *value = 0;
    if (text == nullptr)
        return peDaTiSyntax;
    // Leading spaces are skipped; empty or all-space text is a syntax error.
    while (*text == ' ')
        ++text;
    if (*text == '\0')
        return peDaTiSyntax;
    uint32_t parts[7] = {}; // year, month, day, hour, minute, second, millisecond
    char digits[5] = {};
    size_t count = 0;
    bool converted = false;
    uint8_t error = peNoErr;
    int32_t node = CSQLSyntax::kDateTimeRule;
    // Digit actions collect at most 4 characters per group, and a fifth digit fails. Every other
    // action closes the group. Part actions store it into parts[action - kActYear], and an empty
    // group converts to 0.
    auto act = [&](uint8_t action, unsigned char c) {
        if (action == kActDigit) {
            if (count >= 4)
                error = peDaTiSyntax;
            else
                digits[count++] = static_cast<char>(c);
            return;
        }
        digits[count] = '\0';
        if (action >= kActYear && action <= kActMillisecond)
            parts[action - kActYear] = static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
        count = 0;
        if (action == kActEndDateTime) {
            // The fourth field is passed as 0. The native day goes into the upper 32 bits and the
            // milliseconds into the lower 32.
            TGenericDateTime g{parts[0], parts[1], parts[2], 0,
                               parts[3], parts[4], parts[5], parts[6]};
            TNativeDateTime native;
            if (!GenericToNative(g, &native))
                error = peDaTiVal;
            else {
                *value = uint64_t(native.day) << 32 | native.ms;
                converted = true;
            }
        }
    };
    while (node != kNoNode && error == peNoErr) {
        const CSQLNode& n = syntax.Node(node);
        unsigned char c = static_cast<unsigned char>(*text);
        if (n.token == tkEmpty) {
            act(n.action, c);
            node = n.next;
        } else if (n.token == DateTimeClass(c)) {
            act(n.action, c);
            // The '\0' terminator is matched without advancing, so the pointer never passes the
            // end of the text.
            if (c != '\0')
                ++text;
            node = n.next;
        } else {
            node = n.alt;
        }
    }
    if (error != peNoErr)
        return error;
    // The walk can finish without reaching the end action, for example on a partial literal; this
    // still counts as a syntax error.
    return converted ? static_cast<uint8_t>(peNoErr) : static_cast<uint8_t>(peDaTiSyntax);
}

std::string CompileStateText(const std::string& source, uint8_t error, uint32_t position,
                             uint8_t expected) {
    const std::string& rule = DiagRule();
    std::string out = rule + "SOURCE AND COMPILE STATE\n" + rule + source + "\n\n";
    if (error == peNoErr) {
        out += "COMPILE STATE:  OK\n";
    } else {
        out += "COMPILE STATE:  Error: ";
        out += ErrorName(error);
        out += " discovered at Position: " + std::to_string(position) + "\n\n";
        // The source is echoed up to the error position, which is clamped to the text length,
        // followed by a '!' marker. Position 7 on "select x" prints "select !".
        out += source.substr(0, position < source.size() ? position : source.size());
        out += "!\n\n";
        out += "EXPECTED TOKEN: ";
        out += TokenName(expected);
        out += "\n\n";
    }
    out += rule + "END OF SOURCE\n" + rule;
    return out;
}

} // namespace kdm::sql
