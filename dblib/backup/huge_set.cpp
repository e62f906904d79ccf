/*
 * Implements THugeSet by splitting each key into a page key (its upper 48 bits) and its low 16
 * bits. Keys of a page without a TPage sit in the ascending m_loose vector; when a fifth key of
 * that page arrives, they all move into a new TPage's sorted list. A page list turns into a
 * 65536-bit bitmap on its 4097th key. m_pages stays sorted by page key for binary search, and
 * m_count counts the distinct keys added.
 */
#include "backup/huge_set.h"

#include <algorithm>

namespace kdm::backup {

namespace {
constexpr uint64_t kLowMask = 0xFFFF;
}

bool THugeSet::TPage::Add(uint16_t low) {
    if (bitmap) {
        // The word is low / 64 and the bit is low % 64: 130 sets bit 2 of word 2.
        uint64_t& word = bitmap[low >> 6];
        const uint64_t bit = uint64_t(1) << (low & 63);
        if (word & bit)
            return false;
        word |= bit;
        return true;
    }
    auto it = std::lower_bound(list.begin(), list.end(), low);
    if (it != list.end() && *it == low)
        return false;
    if (list.size() < kListLimit) {
        list.insert(it, low);
        return true;
    }
    // The 4097th key: a bitmap from now on, never a list again.
    bitmap = std::make_unique<uint64_t[]>(65536 / 64);
    std::fill(bitmap.get(), bitmap.get() + 65536 / 64, 0);
    for (uint16_t v : list)
        bitmap[v >> 6] |= uint64_t(1) << (v & 63);
    // Swapping with an empty vector releases the list's memory, which clear() would keep.
    std::vector<uint16_t>().swap(list);
    bitmap[low >> 6] |= uint64_t(1) << (low & 63);
    return true;
}

bool THugeSet::TPage::Contains(uint16_t low) const {
    if (bitmap)
        return (bitmap[low >> 6] >> (low & 63)) & 1;
    return std::binary_search(list.begin(), list.end(), low);
}

std::vector<THugeSet::TPage>::iterator THugeSet::FindPage(uint64_t pageKey) {
    auto it = std::lower_bound(m_pages.begin(), m_pages.end(), pageKey,
                               [](const TPage& p, uint64_t k) { return p.pageKey < k; });
    return it != m_pages.end() && it->pageKey == pageKey ? it : m_pages.end();
}

std::vector<THugeSet::TPage>::const_iterator THugeSet::FindPage(uint64_t pageKey) const {
    auto it = std::lower_bound(m_pages.begin(), m_pages.end(), pageKey,
                               [](const TPage& p, uint64_t k) { return p.pageKey < k; });
    return it != m_pages.end() && it->pageKey == pageKey ? it : m_pages.end();
}

bool THugeSet::Add(int64_t signedKey) {
    // The unsigned view orders negative keys by their bit pattern: -1 falls in page
    // 0xFFFFFFFFFFFF0000.
    const uint64_t key = static_cast<uint64_t>(signedKey);
    const uint64_t pageKey = key & ~kLowMask;
    auto page = FindPage(pageKey);
    if (page != m_pages.end()) {
        if (!page->Add(static_cast<uint16_t>(key & kLowMask)))
            return false;
        ++m_count;
        return true;
    }
    // The loose keys of this page lie together from the first not below the page key.
    auto first = std::lower_bound(m_loose.begin(), m_loose.end(), pageKey);
    auto last = first;
    bool present = false;
    while (last != m_loose.end() && (*last & ~kLowMask) == pageKey) {
        present = present || *last == key;
        ++last;
    }
    if (present)
        return false;
    // Up to four loose keys per page are kept; the fifth distinct key moves all five into a page,
    // e.g. 0x10001 to 0x10005.
    if (last - first < kLooseLimit) {
        m_loose.insert(std::lower_bound(first, last, key), key);
        ++m_count;
        return true;
    }
    TPage made;
    made.pageKey = pageKey;
    for (auto it = first; it != last; ++it)
        made.list.push_back(static_cast<uint16_t>(*it & kLowMask));
    made.Add(static_cast<uint16_t>(key & kLowMask));
    m_loose.erase(first, last);
    auto at = std::lower_bound(m_pages.begin(), m_pages.end(), pageKey,
                               [](const TPage& p, uint64_t k) { return p.pageKey < k; });
    m_pages.insert(at, std::move(made));
    ++m_count;
    return true;
}

bool THugeSet::Contains(int64_t signedKey) const {
    const uint64_t key = static_cast<uint64_t>(signedKey);
    // A key is never both loose and in a page, because making a page erases that page's loose
    // keys.
    auto page = FindPage(key & ~kLowMask);
    if (page != m_pages.end())
        return page->Contains(static_cast<uint16_t>(key & kLowMask));
    return std::binary_search(m_loose.begin(), m_loose.end(), key);
}

void THugeSet::Clear() {
    m_count = 0;
    m_pages.clear();
    m_loose.clear();
}

} // namespace kdm::backup
