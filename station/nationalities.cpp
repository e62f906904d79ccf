/*
 * Splits comma lists in which an item may be quoted, parses whole 64-bit integers, and looks up
 * nationalities. NationalityList lookups treat its items as alternating id and name, with the
 * first pair reserved: its id never yields a name, and hasNationalities skips it.
 */
#include "nationalities.h"

#include <charconv>

namespace dokvira {

namespace {

bool isBlank(char c) {
    // The unsigned cast makes control bytes blank too, but no byte of 0x80 and above, so non-ASCII
    // text stays inside items.
    return static_cast<unsigned char>(c) <= ' ';
}

} // namespace

// Blanks also end an unquoted item, so "a b" yields two items. Trace of `a, "b""c"d ,`: "a", then
// `b"cd` (the doubled quote gives one quote, and d is glued on after the closing quote), then an
// empty item for the trailing comma. A leading comma gives an empty first item, empty input gives
// no items, and an unclosed quote takes the rest of the text.
std::vector<std::string> splitCommaList(std::string_view text) {
    std::vector<std::string> items;
    size_t i = 0;
    const size_t n = text.size();
    auto skipBlanks = [&] {
        while (i < n && isBlank(text[i]))
            ++i;
    };
    skipBlanks();
    while (i < n) {
        std::string item;
        if (text[i] == '"') {
            ++i;
            while (i < n) {
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
            // Text glued to the closing quote still belongs to the item.
            while (i < n && text[i] != ',' && !isBlank(text[i]))
                item += text[i++];
        } else {
            while (i < n && text[i] != ',' && !isBlank(text[i]))
                item += text[i++];
        }
        items.push_back(std::move(item));
        skipBlanks();
        if (i < n && text[i] == ',') {
            ++i;
            skipBlanks();
            // A trailing comma ends the list with an empty item.
            if (i >= n)
                items.emplace_back();
        }
    }
    return items;
}

// Accepts only the whole text as a decimal number: empty text, a leading '+', blanks, trailing
// characters or a value outside int64 all fail. A leading '-' is accepted.
bool parseInt64(std::string_view text, int64_t& value) {
    if (text.empty())
        return false;
    const char* first = text.data();
    const char* last = first + text.size();
    if (*first == '+')
        return false;
    auto [ptr, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && ptr == last;
}

std::string NationalityList::nameOf(int64_t id) const {
    return nameOf(std::to_string(id));
}

std::string NationalityList::nameOf(std::string_view idText) const {
    // Ids sit at even positions; the first position never names anyone.
    for (size_t i = 0; i + 1 < m_items.size(); i += 2) {
        if (m_items[i] == idText)
            return i == 0 ? kNotSpecified : m_items[i + 1];
    }
    return kNotSpecified;
}

std::string NationalityList::idTextOf(std::string_view name) const {
    // Returns the id text of the first pair whose name matches, or an empty string if none does.
    for (size_t i = 1; i < m_items.size(); i += 2) {
        if (m_items[i] == name)
            return m_items[i - 1];
    }
    return {};
}

int64_t NationalityList::idOf(std::string_view name) const {
    int64_t id = 0;
    // Returns 0 both for an unknown name and for an id text that is not a whole integer.
    return parseInt64(idTextOf(name), id) ? id : 0;
}

bool NationalityList::hasNationalities() const {
    int64_t id = 0;
    // Starts at the second pair; true once any pair has an integer id and a non-empty name.
    for (size_t i = 2; i + 1 < m_items.size(); i += 2)
        if (parseInt64(m_items[i], id) && !m_items[i + 1].empty())
            return true;
    return false;
}

std::vector<std::string> NationalityList::names() const {
    std::vector<std::string> out;
    // Returns every name, including the first pair's.
    for (size_t i = 1; i < m_items.size(); i += 2)
        out.push_back(m_items[i]);
    return out;
}

} // namespace dokvira
