// A set of 64-bit keys sized for millions of picture keys: keys sharing
// their upper 48 bits live together in a page (a sorted list of their low
// 16 bits, or a bitmap once the list grows past 4096); keys with few
// neighbours stay loose, 8 bytes each.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kdm::backup {

class THugeSet {
public:
    static constexpr uint32_t kListLimit = 4096;
    static constexpr uint32_t kLooseLimit = 4; // loose neighbours before a page is made

    // True when the key was absent.
    bool Add(int64_t key);
    bool Contains(int64_t key) const;
    uint64_t Count() const { return m_count; }
    void Clear();

private:
    struct TPage {
        uint64_t pageKey = 0; // the key with its low 16 bits cleared
        std::vector<uint16_t> list;
        std::unique_ptr<uint64_t[]> bitmap; // 65536 bits once converted
        bool Add(uint16_t low);
        bool Contains(uint16_t low) const;
    };

    std::vector<TPage>::iterator FindPage(uint64_t pageKey);
    std::vector<TPage>::const_iterator FindPage(uint64_t pageKey) const;

    uint64_t m_count = 0;
    std::vector<TPage> m_pages;    // by page key
    std::vector<uint64_t> m_loose; // ascending
};

} // namespace kdm::backup
