// The nationality list "param1.dat": one comma-separated list of alternating
// items, id then name. Plain C++ so the parser can be fuzzed without Qt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dokvira {

inline constexpr const char* kNotSpecified = "Not specified";

// Splits a whole file. Items are separated by commas and/or blanks (any byte
// up to the space, so line breaks too); an item in double quotes may hold
// commas and blanks, and "" inside it stands for one double quote. Two commas
// in a row give an empty item.
std::vector<std::string> splitCommaList(std::string_view text);

class NationalityList {
public:
    NationalityList() = default;
    explicit NationalityList(std::vector<std::string> items) : m_items(std::move(items)) {}
    static NationalityList parse(std::string_view text) {
        return NationalityList(splitCommaList(text));
    }

    const std::vector<std::string>& items() const { return m_items; }

    // The name after the id; "Not specified" when the id is missing, has no
    // name after it, or is the list's very first item.
    std::string nameOf(int64_t id) const;
    std::string nameOf(std::string_view idText) const;
    // The item before the name, or an empty string when the name is unknown.
    std::string idTextOf(std::string_view name) const;
    // idTextOf read as a number; 0 when it is not one.
    int64_t idOf(std::string_view name) const;
    // At least one id (a number) with a name that a lookup can find: the
    // first pair never names anyone.
    bool hasNationalities() const;
    // Every second item starting with the second, in file order.
    std::vector<std::string> names() const;

private:
    std::vector<std::string> m_items;
};

// A whole decimal number (optional minus sign) that fits 64 bits.
bool parseInt64(std::string_view text, int64_t& value);

} // namespace dokvira
