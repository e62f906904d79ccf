// The service's journal: what clients added, one entry per answered change,
// on the device before the answer goes out, so that neither a restart nor
// kill -9 loses an answered change.
//
// File: "KDMJRNL1" (8 bytes), then entries, each a 4-byte little-endian
// payload length, the 4-byte check value of the payload, and the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kdm::recorder {

inline constexpr size_t kJournalMaxEntry = 1 << 20;

class CJournal {
public:
    using Apply = std::function<void(const uint8_t* payload, size_t size)>;

    CJournal() = default;
    ~CJournal();
    CJournal(const CJournal&) = delete;
    CJournal& operator=(const CJournal&) = delete;

    // Opens the journal, creating it when missing, and hands every intact
    // entry to `apply` in order. A last entry cut short by a crash is cut
    // off and named in *warning. Damage that a torn last write cannot
    // explain (an intact entry behind it, or more bytes than one entry) is
    // left as it is and Open fails; Salvage recovers such a file.
    bool Open(const std::string& path, const Apply& apply, std::string* warning,
              std::string* error);
    // Copies every intact entry of the journal at `path`, before and after
    // any damage, into a new journal that takes its place; the damaged file
    // is kept beside it under *kept. An intact journal is left untouched
    // (*kept empty). *report says what was found.
    static bool Salvage(const std::string& path, std::string* kept, std::string* report,
                        std::string* error);
    // Writes one entry and waits until the device holds it. False (and the
    // journal unchanged) when it could not be written.
    bool Append(const void* payload, size_t size, std::string* error);
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    int64_t Entries() const { return m_entries; }

private:
    int m_fd = -1;
    int64_t m_end = 0; // the end of the last intact entry
    int64_t m_entries = 0;
    std::string m_path;
};

} // namespace kdm::recorder
