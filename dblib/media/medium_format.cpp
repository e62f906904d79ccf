/*
 * Lays out the medium format's fixed-size blocks. Each Encode writes its fields little-endian at
 * fixed offsets into a zeroed block and seals it: a tag goes in bytes 0–3 and a check value over
 * bytes 8 onward goes in bytes 4–7. Each Decode reads the same offsets back and verifies that
 * seal. Table descriptions add a name, record type, record length and field entries. A directory
 * entry is an entry header (method, type, stored length) followed by the record either raw or
 * zero-run encoded, whichever is shorter; DecodeZeroRun reverses that encoding into a bounded
 * buffer.
 */
#include "media/medium_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "schema/schema.h"

namespace kdm::media {

namespace {

// Low byte first: every multi-byte field of the format is little-endian whatever the host's byte
// order.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) {
    return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32;
}
// GUIDs are stored as their raw 16 bytes in host layout with no byte swapping; the static_assert
// below pins their size.
void PutGuid(uint8_t* p, const KdmGuid& g) {
    std::memcpy(p, &g, 16);
}
KdmGuid GetGuid(const uint8_t* p) {
    KdmGuid g;
    std::memcpy(&g, p, 16);
    return g;
}

// Copies a name of at most 32 characters into a zeroed 33-byte slot.
void PutName(uint8_t* p, const std::string& name) {
    // Longer names are cut. No terminator is written, so the zeroed block supplies it.
    std::memcpy(p, name.data(), std::min<size_t>(name.size(), kMaxNameLength));
}
// Stops at the first zero or after kMaxNameLength bytes, so a slot with no terminator still yields
// a bounded name.
std::string GetName(const uint8_t* p) {
    size_t n = 0;
    while (n < kMaxNameLength && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Blocks start zeroed, so the gaps between fields are zero and the check value depends only on the
// fields.
THeaderBytes Start() {
    return THeaderBytes{};
}

// Sealing must come after every field is written, since the check value covers bytes 8 to the
// block's end.
THeaderBytes Finish(EBlock kind, THeaderBytes& b) {
    SealBlock(kind, b.data());
    return b;
}

} // namespace

static_assert(sizeof(KdmGuid) == 16);

const TBlockFormat& BlockFormat(EBlock kind) {
    for (const TBlockFormat& f : kBlockFormats)
        if (f.kind == kind)
            return f;
    return kBlockFormats[0];
}

// The tag is written to bytes 0–3 and the check value of everything after byte 7 to bytes 4–7, so
// neither of them is covered by the check.
void SealBlock(EBlock kind, uint8_t* block) {
    const TBlockFormat& f = BlockFormat(kind);
    std::memcpy(block, f.tag, 4);
    Put32(block + 4, CheckValue(block + 8, f.size - 8));
}

// The tag is compared first, so a block of another kind reports BadTag rather than BadCheckValue.
EBlockCheck VerifyBlock(EBlock kind, const uint8_t* block) {
    const TBlockFormat& f = BlockFormat(kind);
    if (std::memcmp(block, f.tag, 4) != 0)
        return EBlockCheck::BadTag;
    if (Get32(block + 4) != CheckValue(block + 8, f.size - 8))
        return EBlockCheck::BadCheckValue;
    return EBlockCheck::Ok;
}

THeaderBytes Encode(const TMediumHeader& h) {
    THeaderBytes b = Start();
    Put32(&b[8], h.version);
    Put32(&b[12], h.tableCount);
    PutGuid(&b[16], h.mediumId);
    Put32(&b[40], h.mediumChanges);
    b[44] = h.hasReservedRegion ? 1 : 0;
    return Finish(EBlock::MediumHeader, b);
}

THeaderBytes Encode(const TReservedRegionHeader& h) {
    THeaderBytes b = Start();
    Put32(&b[12], h.skipBytes);
    return Finish(EBlock::Reserved, b);
}

THeaderBytes Encode(const TClusterHeader& h) {
    THeaderBytes b = Start();
    PutGuid(&b[8], h.mediumId);
    Put64(&b[24], h.directoryPosition);
    Put32(&b[32], h.clusterNo);
    PutGuid(&b[36], h.sourceId);
    return Finish(EBlock::Cluster, b);
}

THeaderBytes Encode(const TDirectoryHeader& h) {
    THeaderBytes b = Start();
    PutGuid(&b[8], h.mediumId);
    Put32(&b[24], h.length);
    Put32(&b[28], h.storedLength);
    Put32(&b[32], h.clusterNo);
    Put64(&b[36], h.position);
    Put32(&b[44], h.directoryCheck);
    b[56] = h.footerCopy ? 1 : 0;
    PutGuid(&b[60], h.sourceId);
    return Finish(EBlock::Directory, b);
}

THeaderBytes Encode(const TTapeHeader& h) {
    THeaderBytes b = Start();
    PutGuid(&b[8], h.mediumId);
    Put32(&b[24], h.blockSize);
    Put32(&b[32], kTapeHeaderConstant);
    Put32(&b[36], h.createdMs);
    Put32(&b[40], h.createdDay);
    return Finish(EBlock::TapeHeader, b);
}

THeaderBytes Encode(const TSessionFooter& h) {
    THeaderBytes b = Start();
    PutGuid(&b[8], h.mediumId);
    Put32(&b[24], h.directoryCount);
    Put64(&b[28], h.position);
    return Finish(EBlock::SessionFooter, b);
}

// Every header decoder fills the fields before verifying, so they hold the raw bytes' values even
// when the result is not Ok; callers must check the result first.
EBlockCheck Decode(const uint8_t* b, TMediumHeader& out) {
    out.version = Get32(b + 8);
    out.tableCount = Get32(b + 12);
    out.mediumId = GetGuid(b + 16);
    out.mediumChanges = Get32(b + 40);
    out.hasReservedRegion = b[44] != 0;
    return VerifyBlock(EBlock::MediumHeader, b);
}

EBlockCheck Decode(const uint8_t* b, TReservedRegionHeader& out) {
    out.skipBytes = Get32(b + 12);
    return VerifyBlock(EBlock::Reserved, b);
}

EBlockCheck Decode(const uint8_t* b, TClusterHeader& out) {
    out.mediumId = GetGuid(b + 8);
    out.directoryPosition = Get64(b + 24);
    out.clusterNo = Get32(b + 32);
    out.sourceId = GetGuid(b + 36);
    return VerifyBlock(EBlock::Cluster, b);
}

EBlockCheck Decode(const uint8_t* b, TDirectoryHeader& out) {
    out.mediumId = GetGuid(b + 8);
    out.length = Get32(b + 24);
    out.storedLength = Get32(b + 28);
    out.clusterNo = Get32(b + 32);
    out.position = Get64(b + 36);
    out.directoryCheck = Get32(b + 44);
    out.footerCopy = b[56] != 0;
    out.sourceId = GetGuid(b + 60);
    const EBlockCheck c = VerifyBlock(EBlock::Directory, b);
    // A correctly sealed header whose storedLength is below length is still BadContent, so readers
    // may rely on the stored bytes covering the whole directory.
    if (c == EBlockCheck::Ok && out.storedLength < out.length)
        return EBlockCheck::BadContent;
    return c;
}

EBlockCheck Decode(const uint8_t* b, TTapeHeader& out) {
    out.mediumId = GetGuid(b + 8);
    out.blockSize = Get32(b + 24);
    out.createdMs = Get32(b + 36);
    out.createdDay = Get32(b + 40);
    return VerifyBlock(EBlock::TapeHeader, b);
}

EBlockCheck Decode(const uint8_t* b, TSessionFooter& out) {
    out.mediumId = GetGuid(b + 8);
    out.directoryCount = Get32(b + 24);
    out.position = Get64(b + 28);
    return VerifyBlock(EBlock::SessionFooter, b);
}

std::vector<uint8_t> EncodeTableDescription(const TTableDescription& desc) {
    // Field entries beyond kMaxFieldEntries are dropped; the count byte at offset 95 records how
    // many were kept, and unused entry slots stay zero.
    std::vector<uint8_t> b(kTableDescSize, 0);
    PutName(&b[8], desc.name);
    b[41] = desc.recordType;
    Put16(&b[42], desc.physicalLength);
    const size_t count = std::min<size_t>(desc.fields.size(), kMaxFieldEntries);
    b[95] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) {
        uint8_t* e = &b[kFieldEntriesOffset + i * kFieldEntrySize];
        const TFieldEntry& f = desc.fields[i];
        Put32(e, f.type);
        Put16(e + 4, f.offset);
        e[6] = f.lengthParam;
        PutName(e + 7, f.name);
    }
    SealBlock(EBlock::TableDesc, b.data());
    return b;
}

EBlockCheck DecodeTableDescription(const uint8_t* b, TTableDescription& out) {
    // Unlike the header decoders, this one checks the seal before anything is written to out.
    const EBlockCheck c = VerifyBlock(EBlock::TableDesc, b);
    if (c != EBlockCheck::Ok)
        return c;
    out.name = GetName(b + 8);
    out.recordType = b[41];
    out.physicalLength = Get16(b + 42);
    const uint32_t count = b[95];
    // A count above kMaxFieldEntries is refused even with a valid seal; by then name, type and
    // length are overwritten, but the field list keeps its old contents.
    if (count > kMaxFieldEntries)
        return EBlockCheck::BadContent;
    out.fields.clear();
    out.fields.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = b + kFieldEntriesOffset + i * kFieldEntrySize;
        out.fields.push_back({Get32(e), Get16(e + 4), e[6], GetName(e + 7)});
    }
    return EBlockCheck::Ok;
}

TTableDescription DescribeTable(const sql::TKdmStructTableDef& table) {
    TTableDescription d;
    d.name = table.name;
    d.recordType = table.tableId;
    d.physicalLength = static_cast<uint16_t>(table.recordSize);
    for (uint32_t i = 0; i < table.fieldCount; ++i) {
        const sql::TKdmStructFieldDef& f = table.fields[i];
        d.fields.push_back({f.type, static_cast<uint16_t>(f.offset), f.strSize, f.name});
    }
    return d;
}

const std::vector<uint8_t>& BackupRecordTypes() {
    static const std::vector<uint8_t> types = {
        sql::kIdPictures,          sql::kIdEvents,    sql::kIdVideoChannels, sql::kIdEventTypes,
        sql::kIdVideoGroups,       sql::kIdMonitors,  sql::kIdRecorders,     sql::kIdRingBuffers,
        sql::kIdIsEventTypesVidCh, sql::kIdRelays,    sql::kIdCamCycles,     sql::kIdTimeRanges,
        sql::kIdDbeFields,         sql::kIdDbeTables,
    };
    return types;
}

// Each run of one to nine zeros becomes the single code 0xE0 + run − 1. A literal byte in
// 0xE0–0xE8 gets a 0x00 escape in front, and all other bytes pass unchanged. For example, 00 00 00
// 41 E3 becomes E2 41 00 E3, and twelve zeros become E8 E2. Output is appended to out, and input
// made only of bytes 0xE0–0xE8 doubles in size.
void EncodeZeroRun(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < size) {
        const uint8_t c = data[i];
        if (c == 0) {
            size_t run = 1;
            while (run < 9 && i + run < size && data[i + run] == 0)
                ++run;
            out.push_back(static_cast<uint8_t>(0xE0 + run - 1));
            i += run;
            continue;
        }
        if (c >= 0xE0 && c <= 0xE8)
            out.push_back(0x00);
        out.push_back(c);
        ++i;
    }
}

namespace {

// What one code byte other than the escape writes: its value (zero for a
// run) and how far the output moves on.
struct ZeroRunStep {
    // Indexed by code byte: value is 0 for the run codes 0xE0–0xE8 and the byte itself otherwise,
    // and advance is the run length (1 for 0xE0, 9 for 0xE8) or else 1.
    std::array<uint8_t, 256> value;
    std::array<uint8_t, 256> advance;
};

constexpr ZeroRunStep BuildZeroRunSteps() {
    ZeroRunStep t{};
    for (int c = 0; c < 256; ++c) {
        const bool run = c >= 0xE0 && c <= 0xE8;
        t.value[size_t(c)] = run ? 0 : uint8_t(c);
        t.advance[size_t(c)] = run ? uint8_t(c - 0xDF) : 1;
    }
    return t;
}

constexpr ZeroRunStep kZeroRunSteps = BuildZeroRunSteps();
// The fast path stores value as a 64-bit word, which needs the low byte to land at out[n] with the
// seven bytes above it zero.
static_assert(std::endian::native == std::endian::little, "a code's value is stored as a word");

} // namespace

size_t DecodeZeroRun(const uint8_t* data, size_t size, uint8_t* out, size_t capacity) {
    size_t n = 0, i = 0;
    // While nine more bytes fit, every code writes nine (its value, then
    // zeros) without a bounds check and without a branch on its kind: what
    // lies past the new end is overwritten by the next code.
    while (i < size && n + 9 <= capacity) {
        const uint8_t c = data[i++];
        // An escape copies the next byte literally; an escape at the very end of the input is
        // dropped.
        if (c == 0x00) {
            if (i < size)
                out[n++] = data[i++];
            continue;
        }
        const uint64_t word = kZeroRunSteps.value[c];
        // memcpy writes the value and seven zeros and the next line writes the ninth byte, so even
        // a nine-zero run is written whole; advance then keeps only the bytes the code stands for.
        std::memcpy(out + n, &word, sizeof word);
        out[n + 8] = 0;
        n += kZeroRunSteps.advance[c];
    }
    // Near the end of out, each code is written byte by byte, and bytes that do not fit are
    // counted but not stored. The result is therefore the full decoded length: with E2 41 and
    // capacity 2, two zeros are stored and 4 is returned, which the caller can compare with
    // capacity.
    for (; i < size; ++i) {
        const uint8_t c = data[i];
        size_t run = 1;
        uint8_t v = c;
        if (c == 0x00) {
            if (++i >= size)
                break;
            v = data[i];
        } else if (c >= 0xE0 && c <= 0xE8) {
            run = size_t(c - 0xDF);
            v = 0;
        }
        for (size_t k = 0; k < run; ++k, ++n)
            if (n < capacity)
                out[n] = v;
    }
    return n;
}

void AppendRecordEntry(std::vector<uint8_t>& directory, uint8_t recordType, const uint8_t* record,
                       uint16_t size) {
    std::vector<uint8_t> packed;
    packed.reserve(size);
    EncodeZeroRun(record, size, packed);
    // The zero-run form is used only when it is strictly shorter, and the length field holds the
    // stored length, not the record size. For example, a 100-byte record of 10 nonzero bytes
    // outside 0xE0–0xE8 followed by 90 zeros packs to 10 + 10 = 20 bytes, stored with
    // kMethodZeroRun and length 20.
    const bool compress = packed.size() < size;
    const size_t length = compress ? packed.size() : size;
    uint8_t header[kEntryHeaderSize];
    header[0] = compress ? kMethodZeroRun : kMethodNone;
    header[1] = recordType;
    Put16(header + 2, static_cast<uint16_t>(length));
    directory.insert(directory.end(), header, header + kEntryHeaderSize);
    if (compress)
        directory.insert(directory.end(), packed.begin(), packed.end());
    else
        directory.insert(directory.end(), record, record + size);
}

} // namespace kdm::media
