// The byte format of second-generation backup media (files and tapes):
// 128-byte headers, table descriptions, directories of record entries and
// the zero-run compression of one record. Readers, writers and the test
// generator all encode and decode through this one file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/crc32.h"
#include "kdmdbi.h"

namespace kdm::sql {
struct TKdmStructTableDef;
}

namespace kdm::media {

// Every block's check value (frame/crc32.h).
using kdm::CheckValue;

// Every block starts with tag[4] and the check value[4] over bytes 8..end.
enum class EBlock : uint8_t {
    MediumHeader,  // MHD0 128: version@8 u32=1, tables@12 u32, medium id@16[16], 0@32[8],
                   //           medium changes@40 u32, reserved region follows@44 u8
    TableDesc,     // MTI0 4096: name@8[33], record type@41 u8, physical length@42 u16, 0@44[51],
                   //            field count@95 u8 (<=100), fields@96[40*100]
    Reserved,      // REG0 128: bytes to skip after the header@12 u32
    Cluster,       // CLU0 128: medium id@8[16], directory position@24 u64 (0 on tape),
                   //           cluster number@32 u32, source database id@36[16]
    Directory,     // DIR0 128: medium id@8[16], length L@24 u32, stored length@28 u32 (L to 16),
                   //           cluster@32 u32, own position@36 u64, check of L bytes@44 u32,
                   //           0@48[8], footer copy@56 u8, 0@57[3], source database id@60[16]
    TapeHeader,    // MTA0 128: medium id@8[16], block size@24 u32, 0@28 u32, 65536@32 u32,
                   //           created ms since midnight UTC@36 u32, created day@40 u32
    SessionFooter, // MEOS 128: medium id@8[16], directory copies@24 u32, own position@28 u64,
                   //           0@36 u64
};

struct TBlockFormat {
    EBlock kind;
    char tag[5];
    uint32_t size;
};

inline constexpr TBlockFormat kBlockFormats[] = {
    {EBlock::MediumHeader, "MHD0", 128},  {EBlock::TableDesc, "MTI0", 4096},
    {EBlock::Reserved, "REG0", 128},      {EBlock::Cluster, "CLU0", 128},
    {EBlock::Directory, "DIR0", 128},     {EBlock::TapeHeader, "MTA0", 128},
    {EBlock::SessionFooter, "MEOS", 128},
};

const TBlockFormat& BlockFormat(EBlock kind);

inline constexpr uint32_t kHeaderSize = 128;
inline constexpr uint32_t kTableDescSize = 4096;
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint32_t kMaxFieldEntries = 100;
inline constexpr uint32_t kFieldEntrySize = 40;
inline constexpr uint32_t kFieldEntriesOffset = 96;
inline constexpr uint32_t kMaxNameLength = 32;
inline constexpr uint32_t kEntryHeaderSize = 4;    // method u8, record type u8, length u16
inline constexpr uint32_t kRecordWorkBuffer = 512; // largest decoded record a reader keeps
inline constexpr uint32_t kPictureAlignment = 16;  // picture data and directories padded to it
inline constexpr uint32_t kMaxDirectoryRecords = 8u << 20; // record bytes per directory
inline constexpr uint64_t kMaxClusterPictureBytes = 1ull << 30;
inline constexpr uint32_t kPicDataPositionOffset = 9; // inside the 17-byte PicData field
inline constexpr uint32_t kTapeHeaderConstant = 65536;

enum ECompression : uint8_t { kMethodNone = 0, kMethodZeroRun = 1 };

// Outcome of decoding a block.
enum class EBlockCheck { Ok, BadTag, BadCheckValue, BadContent };

// Stamps tag and check value into a block of the kind's size.
void SealBlock(EBlock kind, uint8_t* block);
// Tag first, then check value.
EBlockCheck VerifyBlock(EBlock kind, const uint8_t* block);

using THeaderBytes = std::array<uint8_t, kHeaderSize>;

struct TMediumHeader {
    uint32_t version = kFormatVersion;
    uint32_t tableCount = 0;
    KdmGuid mediumId{};
    uint32_t mediumChanges = 0;
    bool hasReservedRegion = false;
};

struct TReservedRegionHeader {
    uint32_t skipBytes = 0;
};

struct TClusterHeader {
    KdmGuid mediumId{};
    uint64_t directoryPosition = 0;
    uint32_t clusterNo = 0;
    KdmGuid sourceId{};
};

struct TDirectoryHeader {
    KdmGuid mediumId{};
    uint32_t length = 0;
    uint32_t storedLength = 0;
    uint32_t clusterNo = 0;
    uint64_t position = 0;
    uint32_t directoryCheck = 0;
    bool footerCopy = false;
    KdmGuid sourceId{};
};

struct TTapeHeader {
    KdmGuid mediumId{};
    uint32_t blockSize = 0;
    uint32_t createdMs = 0;
    uint32_t createdDay = 0;
};

struct TSessionFooter {
    KdmGuid mediumId{};
    uint32_t directoryCount = 0;
    uint64_t position = 0;
};

THeaderBytes Encode(const TMediumHeader& h);
THeaderBytes Encode(const TReservedRegionHeader& h);
THeaderBytes Encode(const TClusterHeader& h);
THeaderBytes Encode(const TDirectoryHeader& h);
THeaderBytes Encode(const TTapeHeader& h);
THeaderBytes Encode(const TSessionFooter& h);

// Each reads 128 bytes, checks tag and check value and fills `out`; `out`
// is filled even on a bad check value so a reader can report what it saw.
EBlockCheck Decode(const uint8_t* block, TMediumHeader& out);
EBlockCheck Decode(const uint8_t* block, TReservedRegionHeader& out);
EBlockCheck Decode(const uint8_t* block, TClusterHeader& out);
// BadContent: stored length shorter than L.
EBlockCheck Decode(const uint8_t* block, TDirectoryHeader& out);
EBlockCheck Decode(const uint8_t* block, TTapeHeader& out);
EBlockCheck Decode(const uint8_t* block, TSessionFooter& out);

inline uint32_t StoredLength(uint32_t length) {
    return (length + 15u) & ~15u;
}
inline uint64_t PaddedSize(uint64_t size) {
    return (size + 15u) & ~uint64_t(15);
}

// One field entry of a table description.
struct TFieldEntry {
    uint32_t type = 0;
    uint16_t offset = 0;
    uint8_t lengthParam = 0;
    std::string name;
};

struct TTableDescription {
    std::string name;
    uint8_t recordType = 0;
    uint16_t physicalLength = 0;
    std::vector<TFieldEntry> fields;
};

// Names longer than 32 characters and more than 100 fields are cut.
std::vector<uint8_t> EncodeTableDescription(const TTableDescription& desc);
// Expects kTableDescSize bytes. BadContent: more than 100 field entries.
// Names without a terminator inside their slot end at 32 characters.
EBlockCheck DecodeTableDescription(const uint8_t* block, TTableDescription& out);

// The description of a table of the compiled-in schema: its physical
// layout is the in-memory record layout.
TTableDescription DescribeTable(const sql::TKdmStructTableDef& table);
// Record types a backup describes, in the order of the type table.
const std::vector<uint8_t>& BackupRecordTypes();

// Zero-run compression of one physical record (method 1).
void EncodeZeroRun(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
// Writes at most `capacity` bytes to `out`; returns the full decoded length,
// which exceeds `capacity` when the input decodes to more.
size_t DecodeZeroRun(const uint8_t* data, size_t size, uint8_t* out, size_t capacity);

// Appends one record entry: method 1 when that is shorter, else method 0.
void AppendRecordEntry(std::vector<uint8_t>& directory, uint8_t recordType, const uint8_t* record,
                       uint16_t size);

} // namespace kdm::media
