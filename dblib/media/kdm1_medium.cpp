#include "media/kdm1_medium.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/crc32.h"
#include "frame/datetime.h"
#include "frame/exceptions.h"
#include "platform/diag.h"
#include "schema/schema.h"

namespace kdm::media {

using local::TKdmEventRecord;
using local::TKdmEventTypeRecord;
using local::TKdmPictureRecord;
using local::TKdmRecorderRecord;
using local::TKdmRingbufferRecord;
using local::TKdmVideoChRecord;

namespace {

// IDs of the two made-up event type records; AddBlockEntries maps an entry's event kind to one of
// them.
constexpr int64_t kEventTypeNormal = 32768;
constexpr int64_t kEventTypeTorvena = 32769;

// Little-endian reads: bytes 01 02 03 04 give 0x04030201.
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
// Little-endian writes, the inverse of Get32 and Get16.
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Unicode of code page 437's upper half.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

char ToCp1252(uint16_t u) {
    // Code points below 0x80 and from 0xA0 to 0xFF are the same byte in code page 1252, so they
    // pass unchanged.
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
        return char(u);
    if (u == 0x0192)
        return char(0x83);
    // The single and double straight lines must be tested before the box-drawing range below, or
    // they would become '+'.
    if (u == 0x2500 || u == 0x2550)
        return '-';
    if (u == 0x2502 || u == 0x2551)
        return '|';
    if (u >= 0x2500 && u < 0x2580)
        return '+'; // the other box-drawing corners and crossings
    return '?';
}

// Skips every character that is not a digit.
int64_t Digits(const uint8_t* p, size_t n) {
    // Example: the bytes "0 4a2" give 42, and a field with no digits gives 0.
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        if (p[i] >= '0' && p[i] <= '9')
            v = v * 10 + (p[i] - '0');
    return v;
}

template <class F> void SetTime(F& field, const TNativeDateTime& t) {
    // Milliseconds go in the low 32 bits and the day in the high 32, so as an unsigned value the
    // day is the more significant half.
    field.Set(uint64_t(t.ms) | uint64_t(t.day) << 32);
}

template <size_t N> void SetText(local::TKdmStringField<N>& field, const std::string& text) {
    // Zeroing the whole field first leaves the unused text bytes zero; text longer than N is cut
    // to N characters.
    std::memset(&field, 0, sizeof field);
    field.flags = local::kPresent;
    const size_t n = std::min(text.size(), N);
    field.length = uint8_t(n);
    std::memcpy(field.text, text.data(), n);
}

template <size_t N> std::string TextOf(const local::TKdmStringField<N>& field) {
    // Clamping the stored length to N keeps a damaged length byte from reading past the text.
    return std::string(field.text, std::min<size_t>(field.length, N));
}

// The packed local time; false for a time no recorder wrote.
bool UnpackTime(uint32_t packed, TNativeDateTime* t) {
    // Bits 0-5 hold seconds, 6-11 minutes, 12-16 hours, 17-21 the day, 22-25 the month and 26-31
    // the years since 1993; day 0 marks an unwritten time, and GenericToNative rejects other
    // impossible dates.
    TGenericDateTime g{};
    g.second = packed & 0x3F;
    g.minute = (packed >> 6) & 0x3F;
    g.hour = (packed >> 12) & 0x1F;
    g.day = (packed >> 17) & 0x1F;
    g.month = (packed >> 22) & 0x0F;
    g.year = (packed >> 26) + 1993;
    return g.day != 0 && GenericToNative(g, t);
}

} // namespace

// The 32-byte index entry stores its length in 16-bit words, so decoded lengths are even and at
// most 131070; bytes 10-25 and 31 are not read.
TCdIndexEntry DecodeIndexEntry(const uint8_t* e) {
    TCdIndexEntry x;
    x.length = uint32_t(Get16(e)) * 2;
    x.sector = Get16(e + 2);
    x.compression = e[4];
    x.flags = e[5];
    x.packedTime = Get32(e + 6);
    x.eventNo = int32_t(Get32(e + 26));
    x.camera = e[30];
    return x;
}

void EncodeIndexEntry(const TCdIndexEntry& x, uint8_t* e) {
    // The entry is zeroed first so unread bytes come out zero; an odd length loses its low bit.
    std::memset(e, 0, 32);
    Put16(e, uint16_t(x.length / 2));
    Put16(e + 2, x.sector);
    e[4] = x.compression;
    e[5] = x.flags;
    Put32(e + 6, x.packedTime);
    Put32(e + 26, uint32_t(x.eventNo));
    e[30] = x.camera;
}

uint32_t PackCdTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                    uint32_t second) {
    // Same layout as UnpackTime; example: 1994-01-02 03:04:05 packs to 5 + 4·64 + 3·4096 +
    // 2·131072 + 1·4194304 + 1·67108864 = 71577861.
    return second | minute << 6 | hour << 12 | day << 17 | month << 22 | (year - 1993) << 26;
}

bool CdHeaderValid(const uint8_t* h) {
    const uint32_t version = Get32(h + 8);
    // The first four bytes must hold the check value of the rest of the header, followed by the
    // magic and one of the two accepted versions at offset 8.
    return Get32(h) == CheckValue(h + 4, kCdHeaderSize - 4) && Get32(h + 4) == kCdMagic &&
           (version == kCdVersion1 || version == kCdVersion2);
}

int32_t ProbeCdMedium(const char* fileName) {
    // Checks a file's header without connecting or loading anything.
    THugeFileStream stream(fileName, THugeFileStream::kReadShared);
    uint8_t header[kCdHeaderSize];
    if (stream.Read(header, kCdHeaderSize) != kCdHeaderSize)
        return kCdShortHeader;
    return CdHeaderValid(header) ? kCdOk : kCdBadHeader;
}

uint32_t CdCompressionAlgorithm(uint8_t code) {
    // Gives the value stored in PicCompAlg; every code other than 0 and 51 gets the last value.
    switch (code) {
    case 0:
        return 0x01020080;
    case 51:
        return 0x01000200;
    default:
        return 0x01010100;
    }
}

std::string OemToAnsi(const uint8_t* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i)
        out += text[i] < 0x80 ? char(text[i]) : ToCp1252(kCp437High[text[i] - 0x80]);
    return out;
}

// --- TKdm1Medium ------------------------------------------------------------

void TKdm1Medium::PrepareMadeUpRecords() {
    // Starting the counter at -1 makes the first picture's PicID 0, because AddBlockEntries
    // increments before use.
    m_pictureCounter = -1;
    m_pictures.clear();
    m_events.clear();
    m_channels.clear();
    m_infoLoaded = false;
    // Table setup runs before any of the lists below are filled.
    FinishTableSetup();
    const uint8_t ring = RingNumber();

    TKdmEventTypeRecord type{};
    type.EventTypeID.Set(kEventTypeNormal);
    type.EventActive.Set(1);
    SetText(type.EventName, "KALDOMERIS I - Event");
    ListByTableId(sql::kIdEventTypes)->AddRecord(reinterpret_cast<uint8_t*>(&type), sizeof type);
    // Resetting the record keeps fields of the first type from carrying into the second.
    type = {};
    type.EventTypeID.Set(kEventTypeTorvena);
    type.EventActive.Set(1);
    SetText(type.EventName, "KALDOMERIS I - TORVENA event");
    ListByTableId(sql::kIdEventTypes)->AddRecord(reinterpret_cast<uint8_t*>(&type), sizeof type);

    TKdmRecorderRecord recorder{};
    recorder.RecorderID.Set(0);
    SetText(recorder.RecorderName, "KALDOMERIS I");
    SetText(recorder.RecorderIntName, "KDM1");
    ListByTableId(sql::kIdRecorders)
        ->AddRecord(reinterpret_cast<uint8_t*>(&recorder), sizeof recorder);

    TKdmRingbufferRecord rb{};
    rb.RingID.Set(ring);
    char name[16];
    // Ring names are one-based: ring 0 is named "RING1".
    std::snprintf(name, sizeof name, "RING%d", ring + 1);
    SetText(rb.RingName, name);
    rb.RingActive.Set(1);
    rb.RingSize.Set(1000);
    ListByTableId(sql::kIdRingBuffers)->AddRecord(reinterpret_cast<uint8_t*>(&rb), sizeof rb);

    // With -1 the first entry normally starts a new stamp group; flushing the still empty picture
    // map then returns at once.
    m_lastStamp = -1;
    m_ring = ring;
}

const uint8_t* TKdm1Medium::InformationBlock(const TKdmPictureRecord& picture) {
    // Caches the current entry's information block; AddBlockEntries clears m_infoLoaded for each
    // entry, so the event and the channel name code of one entry share a single read.
    if (!m_infoLoaded) {
        ReadInformationBlock(picture, m_info.data());
        m_infoLoaded = true;
    }
    return m_info.data();
}

bool TKdm1Medium::AddBlockEntries(int32_t block, int64_t firstSector, const uint8_t* trailer,
                                  const uint8_t* index) {
    // A trailer with a wrong check value or magic rejects the whole block, and none of its entries
    // are added.
    if (Get32(trailer) != CheckValue(trailer + 4, kCdTrailerSize - 4) ||
        Get32(trailer + 4) != kCdTrailerMagic)
        return false;
    // The count is stored signed; the index holds no more than 480 entries.
    const int32_t count = std::clamp<int32_t>(int16_t(Get16(trailer + 8)), 0, kCdMaxEntries);
    for (int32_t k = 0; k < count; ++k) {
        // Entries are 32 bytes apart in the index.
        const TCdIndexEntry e = DecodeIndexEntry(index + 32 * k);
        TNativeDateTime t{};
        if (!UnpackTime(e.packedTime, &t)) {
            diag::Warning(kMsgCdEntrySkipped, block, k, "time");
            continue;
        }
        // Picture and information block lie in the block's data area.
        if (uint64_t(e.sector) * kCdSector + e.length + kCdInfoSize > kCdIndexOffset) {
            // The picture and the information block that follows it must end before
            // kCdIndexOffset, where the index begins; the uint64_t product cannot overflow.
            diag::Warning(kMsgCdEntrySkipped, block, k, "position or length");
            continue;
        }
        m_infoLoaded = false;
        // Microseconds since day 1; for example day 2 at 1500 ms gives (kMsPerDay + 1500)·1000. A
        // new stamp flushes the waiting group first, even when that group began in an earlier
        // block.
        const int64_t stamp = ((int64_t(t.day) - 1) * kMsPerDay + t.ms) * 1000;
        if (stamp != m_lastStamp) {
            FlushPendingPictures();
            m_lastStamp = stamp;
        }

        TKdmPictureRecord pic{};
        pic.PicID.Set(++m_pictureCounter);
        pic.VideoChID.Set(e.camera);
        SetTime(pic.PicTime, t);
        SetTime(pic.PicGMT, t);
        pic.PicTimeStamp.Set(stamp);
        pic.PicCompAlg.Set(int32_t(CdCompressionAlgorithm(e.compression)));
        // Set flag bits 0x10, 0x08 and 0x20 store 0 and clear bits store 1; the low three bits
        // carry the event kind.
        pic.PicSignalType.Set((e.flags & 0x10) ? 0 : 1);
        pic.PicVideoType.Set((e.flags & 0x08) ? 0 : 1);
        pic.PicTopField.Set((e.flags & 0x20) ? 0 : 1);
        pic.PicLogicalRing.Set(m_ring);
        pic.PicArchived.Set(1);
        pic.PicData.flags = local::kPresent;
        const uint32_t attribute = 0;
        // The absolute sector is the block's first sector plus the entry's sector;
        // ReadInformationBlock and FetchBlob read from here.
        const int64_t position = firstSector + e.sector;
        std::memcpy(pic.PicData.attribute, &attribute, 4);
        std::memcpy(pic.PicData.length, &e.length, 4);
        std::memcpy(pic.PicData.position, &position, 8);

        // Event number 0 means the picture belongs to no event.
        if (e.eventNo != 0) {
            pic.EventID.Set(e.eventNo);
            const uint8_t kind = e.flags & 0x07;
            // Kinds 1 to 5 are normal events and kind 6 is TORVENA; kinds 0 and 7 get type 0.
            const int64_t type = kind >= 1 && kind <= 5 ? kEventTypeNormal
                                 : kind == 6            ? kEventTypeTorvena
                                                        : 0;
            auto found = m_events.find(e.eventNo);
            // A known event only moves its stop times to this entry's time; its type and start
            // times stay those of the first entry seen.
            if (found != m_events.end()) {
                SetTime(found->second.EventStopTime, t);
                SetTime(found->second.EventStopGMT, t);
            } else {
                TKdmEventRecord ev{};
                ev.EventID.Set(e.eventNo);
                ev.EventTypeID.Set(type);
                SetTime(ev.EventStartTime, t);
                SetTime(ev.EventStopTime, t);
                SetTime(ev.EventStartGMT, t);
                SetTime(ev.EventStopGMT, t);
                ev.EventLogicalRing.Set(m_ring);
                ev.EventKind.Set(0);
                if (type == kEventTypeTorvena) {
                    // TORVENA details come from digit fields of the information block: Param4 from
                    // bytes 0-9, Param3 from 10-17, Param2 from 20-25, and a date and time from
                    // 26-37. The two year digits are passed to GenericToNative unchanged, and a
                    // date it rejects stores the zero time.
                    const uint8_t* info = InformationBlock(pic);
                    ev.EventKind.Set(1);
                    ev.EventParam2.Set(Digits(info + 20, 6));
                    ev.EventParam3.Set(Digits(info + 10, 8));
                    ev.EventParam4.Set(Digits(info + 0, 10));
                    TGenericDateTime g{};
                    g.year = uint32_t(Digits(info + 26, 2));
                    g.month = uint32_t(Digits(info + 28, 2));
                    g.day = uint32_t(Digits(info + 30, 2));
                    g.hour = uint32_t(Digits(info + 32, 2));
                    g.minute = uint32_t(Digits(info + 34, 2));
                    g.second = uint32_t(Digits(info + 36, 2));
                    TNativeDateTime when{};
                    if (!GenericToNative(g, &when))
                        when = {};
                    SetTime(ev.EventTime1, when);
                }
                m_events.emplace(e.eventNo, ev);
            }
        }

        // The name is read from the information block for a new channel, one with NULL text, or
        // one whose text still equals "CAM n", where n is camera + 1.
        const std::string defaultName = "CAM " + std::to_string(e.camera + 1);
        auto channel = m_channels.find(e.camera);
        const bool isNew = channel == m_channels.end();
        if (isNew || !channel->second.VideoChText.Present() ||
            TextOf(channel->second.VideoChText) == defaultName) {
            const uint8_t* info = InformationBlock(pic);
            // The length byte sits at 132 and the text starts at 133; the clamp keeps the read
            // inside the kCdInfoSize buffer.
            const size_t length = std::min<size_t>(info[132], kCdInfoSize - 133);
            const std::string name = OemToAnsi(info + 133, length);
            if (isNew) {
                TKdmVideoChRecord vc{};
                vc.VideoChID.Set(e.camera);
                vc.RecorderID.Set(0);
                vc.VideoChLocal.Set(e.camera);
                vc.VideoChActive.Set(1);
                // The global channel number is the camera number plus one.
                vc.VideoChGlobal.Set(uint32_t(e.camera) + 1);
                channel = m_channels.emplace(e.camera, vc).first;
            }
            // An empty name leaves the text NULL, so a later block can name it.
            if (!name.empty())
                SetText(channel->second.VideoChText, name);
        }
        m_pictures.emplace(pic.PicID.Get(), pic);
    }
    return true;
}

void TKdm1Medium::FlushPendingPictures() {
    // The waiting pictures all share one stamp. In the map's iteration order the j-th picture gets
    // stamp + j·(1000000 / k); with k = 4 the offsets are 0, 250000, 500000 and 750000 µs, and the
    // first picture keeps its own times.
    const int64_t k = int64_t(m_pictures.size());
    if (k == 0)
        return;
    local::TKdmLocalRecordList* list = ListByTableId(sql::kIdPictures);
    int64_t j = 0;
    for (auto& [id, pic] : m_pictures) {
        if (j > 0) {
            const int64_t stamp = pic.PicTimeStamp.Get() + j * (1000000 / k);
            pic.PicTimeStamp.Set(stamp);
            const int64_t ms = stamp / 1000;
            // Inverts the stamp formula from AddBlockEntries: whole milliseconds, then the
            // remainder within the day and the one-based day.
            const TNativeDateTime t{uint32_t(ms % kMsPerDay), uint32_t(ms / kMsPerDay + 1)};
            SetTime(pic.PicTime, t);
            SetTime(pic.PicGMT, t);
        }
        list->AddRecord(reinterpret_cast<uint8_t*>(&pic), sizeof pic);
        ++j;
    }
    m_pictures.clear();
}

void TKdm1Medium::FlushPendingLists() {
    // Pictures go first. Events and channels are added only here, after every block has had the
    // chance to update their stop times and names.
    FlushPendingPictures();
    local::TKdmLocalRecordList* events = ListByTableId(sql::kIdEvents);
    for (auto& [id, ev] : m_events)
        events->AddRecord(reinterpret_cast<uint8_t*>(&ev), sizeof ev);
    local::TKdmLocalRecordList* channels = ListByTableId(sql::kIdVideoChannels);
    for (auto& [id, vc] : m_channels)
        channels->AddRecord(reinterpret_cast<uint8_t*>(&vc), sizeof vc);
    // Clearing the maps keeps a second call from adding the same records twice.
    m_events.clear();
    m_channels.clear();
}

// --- TKdmCDMedium -----------------------------------------------------------

TKdmCDMedium::TKdmCDMedium(const char* fileName, const KdmGuid* aliasGuid)
    : TKdm1Medium(aliasGuid),
      m_fileName(fileName ? std::string(fileName).substr(0, kFileNameCapacity) : std::string()) {}

TKdmCDMedium::~TKdmCDMedium() = default;

void TKdmCDMedium::GetMediumId(KdmGuid* id) {
    // The 16-byte medium ID is built from header bytes 0-3, 4-7, 12-15 and 20-23, so it reflects
    // whatever header was last read.
    auto* b = reinterpret_cast<uint8_t*>(id);
    std::memcpy(b, m_header.data(), 4);
    std::memcpy(b + 4, m_header.data() + 4, 4);
    std::memcpy(b + 8, m_header.data() + 12, 4);
    std::memcpy(b + 12, m_header.data() + 20, 4);
}

void TKdmCDMedium::ReadAt(int64_t offset, void* buffer, uint32_t length) {
    // Throws EException when there is no stream, the offset is negative, the seek lands elsewhere
    // or the read comes up short; ReadSectors turns these into a false result.
    if (!m_stream || offset < 0 || m_stream->Seek(THugeStream::kFromStart, offset) != offset)
        throw EException(kMsgCdSeek);
    if (m_stream->Read(buffer, length) != int64_t(length))
        throw EException(kMsgCdRead);
}

bool TKdmCDMedium::ReadSectors(int64_t sector, uint32_t length, void* buffer) {
    try {
        // Rejects sectors whose byte offset plus length would overflow int64_t.
        if (sector < 0 || sector > (INT64_MAX - length) / kCdSector)
            throw EException(kMsgCdSeek);
        ReadAt(sector * kCdSector, buffer, length);
        return true;
    } catch (const EException& e) {
        diag::Error("%s\n", e.Message());
    } catch (...) {
        diag::Error("%s\n", kMsgCdRead);
    }
    return false;
}

void TKdmCDMedium::ReadBlockIndex(int32_t block, int64_t* firstSector, uint8_t* trailer,
                                  uint8_t* index) {
    *firstSector = m_dataStart / kCdSector + int64_t(kCdSectorsPerBlock) * block;
    // Each block's index lies at kCdIndexOffset inside the block, and its trailer follows directly
    // after it; the block starts kCdSectorsPerBlock sectors after the previous one.
    ReadAt(*firstSector * kCdSector + kCdIndexOffset, index, kCdIndexSize);
    ReadAt(*firstSector * kCdSector + kCdIndexOffset + kCdIndexSize, trailer, kCdTrailerSize);
}

void TKdmCDMedium::ReadInformationBlock(const TKdmPictureRecord& picture, uint8_t* buffer) {
    int64_t position = 0;
    uint32_t length = 0;
    std::memcpy(&position, picture.PicData.position, 8);
    std::memcpy(&length, picture.PicData.length, 4);
    // The information block begins right after the picture data: position in sectors plus the
    // length in bytes.
    ReadAt(position * kCdSector + length, buffer, kCdInfoSize);
}

int32_t TKdmCDMedium::InternalLocalConnect() {
    // Dropping the old stream and block count means a failed connect leaves no blocks behind.
    m_stream.reset();
    m_blocks = 0;
    m_stream = std::make_unique<THugeFileStream>(m_fileName.c_str(), THugeFileStream::kReadShared);
    m_fileSize = m_stream->Size();
    if (m_stream->Read(m_header.data(), kCdHeaderSize) != kCdHeaderSize)
        return kCdShortHeader;
    if (!CdHeaderValid(m_header.data()))
        return kCdBadHeader;
    // The block count is a signed 16-bit value at offset 32, and negative counts become 0; a value
    // v at offset 16 puts the data at (v + 1) header sizes, so v = 3 gives 4·kCdHeaderSize.
    int64_t n = std::max<int16_t>(int16_t(Get16(&m_header[32])), 0);
    m_dataStart = (int64_t(Get32(&m_header[16])) + 1) * kCdHeaderSize;
    // For a truncated file the count is cut to the whole blocks that still fit.
    if (m_dataStart + n * kCdBlockSize > m_fileSize)
        n = std::max<int64_t>(m_fileSize - m_dataStart, 0) / kCdBlockSize;
    m_blocks = int32_t(n);

    // The records are reset and seeded only after the header has passed its checks.
    PrepareMadeUpRecords();
    std::vector<uint8_t> index(kCdIndexSize);
    uint8_t trailer[kCdTrailerSize];
    int32_t valid = 0, invalid = 0;
    bool cancelled = false;
    for (int32_t i = 0; i < m_blocks; ++i) {
        int64_t first = 0;
        ReadBlockIndex(i, &first, trailer, index.data());
        // A bad trailer costs only that block; the loop continues with the next one.
        if (AddBlockEntries(i, first, trailer, index.data())) {
            ++valid;
        } else {
            ++invalid;
            diag::Warning(kMsgCdBlockSkipped, i);
        }
        // Cancelling still flushes the lists below, so the records loaded so far are kept, and the
        // call returns kCdCancelled.
        if (!ReportProgress(i + 1, m_blocks)) {
            cancelled = true;
            break;
        }
    }
    FlushPendingLists();
    if (cancelled)
        return kCdCancelled;
    // Damaged blocks cost only their own pictures while others loaded.
    if (valid == 0)
        return invalid > 0 ? kCdBadBlock : kCdNoBlock;
    return kCdOk;
}

bool TKdmCDMedium::FetchBlob(local::TKdmLocalRecordList* list, int64_t position, uint32_t length,
                             void* buffer) {
    // Only the picture list has blobs; position is the absolute sector stored in PicData and
    // length is in bytes.
    if (list == nullptr || list != ListByTableId(sql::kIdPictures))
        return false;
    return ReadSectors(position, length, buffer);
}

} // namespace kdm::media
