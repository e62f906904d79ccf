// First-generation media as local databases. The format holds only
// pictures, each described by a 32-byte index entry in blocks of 8 MiB and
// followed by a 256-byte information block; TKdm1Medium makes up the
// records the format lacks and derives pictures, events and video channels
// from the entries; TKdmCDMedium reads it from a file or CD image.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local/huge_stream.h"
#include "local/local_medium.h"
#include "local/records.h"

namespace kdm::media {

// Medium header (2048 bytes): check value of bytes 4..2047 @0, magic @4,
// version (1 or 0x10000) @8, identifier part A @12, further 2048-byte
// header units u @16, identifier part B @20, data blocks n (i16) @32,
// ring number @34.
inline constexpr uint32_t kCdHeaderSize = 2048;
inline constexpr uint32_t kCdMagic = 0x47118904;
inline constexpr uint32_t kCdVersion1 = 1;
inline constexpr uint32_t kCdVersion2 = 0x10000;
inline constexpr uint32_t kCdBlockSize = 8388608;
inline constexpr uint32_t kCdSector = 512;
inline constexpr uint32_t kCdSectorsPerBlock = kCdBlockSize / kCdSector;
// The last 15872 bytes of a block: 480 entries of 32 bytes, then the
// trailer (check value of bytes 4..511 @0, magic @4, entries in use (i16) @8).
inline constexpr uint32_t kCdIndexSize = 15360;
inline constexpr uint32_t kCdTrailerSize = 512;
inline constexpr uint32_t kCdIndexOffset = kCdBlockSize - kCdIndexSize - kCdTrailerSize;
inline constexpr uint32_t kCdMaxEntries = kCdIndexSize / 32;
inline constexpr uint32_t kCdTrailerMagic = 0x19652507;
inline constexpr uint32_t kCdInfoSize = 256;
// Index entry (32 bytes): length in 2-byte units (u16) @0, sector relative
// to the block (u16) @2, compression code @4, flags @5 (bits 0-2 event
// kind, 3 video type, 4 signal type, 5 field), packed local time @6 (bits
// 0-5 s, 6-11 min, 12-16 h, 17-21 day, 22-25 month, 26-31 year - 1993),
// event number (i32) @26, camera @30.
struct TCdIndexEntry {
    uint32_t length = 0; // bytes
    uint16_t sector = 0;
    uint8_t compression = 0;
    uint8_t flags = 0;
    uint32_t packedTime = 0;
    int32_t eventNo = 0;
    uint8_t camera = 0;
};
TCdIndexEntry DecodeIndexEntry(const uint8_t* entry);
void EncodeIndexEntry(const TCdIndexEntry& e, uint8_t* entry);
uint32_t PackCdTime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                    uint32_t second);

// Answers of the probe and results of a connect.
enum ECdResult : int32_t {
    kCdOk = 0,
    kCdBadBlock = 1,
    kCdCancelled = 100,
    kCdNoBlock = 200,
    kCdShortHeader = 201,
    kCdBadHeader = 202,
};
// Checks check value, magic and version of a 2048-byte header.
bool CdHeaderValid(const uint8_t* header);
// Opens the file and checks its header: 0, 201 or 202. Raises when the
// file cannot be opened.
int32_t ProbeCdMedium(const char* fileName);

uint32_t CdCompressionAlgorithm(uint8_t code);
// Code page 437 text to code page 1252.
std::string OemToAnsi(const uint8_t* text, size_t length);

inline constexpr char kMsgCdSeek[] = "TKdmCDMedium: stream seek error!";
inline constexpr char kMsgCdRead[] = "TKdmCDMedium: stream read error!";
inline constexpr char kMsgCdBlockSkipped[] = "TKdmCDMedium: block %d skipped: damaged trailer.\n";
inline constexpr char kMsgCdEntrySkipped[] =
    "TKdmCDMedium: block %d entry %d skipped: impossible %s.\n";

class TKdm1Medium : public local::TKdmLocalMedium {
protected:
    explicit TKdm1Medium(const KdmGuid* aliasGuid) : TKdmLocalMedium(aliasGuid) {}

    virtual bool ReadSectors(int64_t sector, uint32_t length, void* buffer) = 0;
    // Raises on failure.
    virtual void ReadBlockIndex(int32_t block, int64_t* firstSector, uint8_t* trailer,
                                uint8_t* index) = 0;
    virtual void ReadInformationBlock(const local::TKdmPictureRecord& picture, uint8_t* buffer) = 0;
    virtual uint8_t RingNumber() = 0;

    // Records of the format's missing tables; empties the pending lists.
    void PrepareMadeUpRecords();
    // Adds the used entries of one block; false when its trailer is damaged.
    bool AddBlockEntries(int32_t block, int64_t firstSector, const uint8_t* trailer,
                         const uint8_t* index);
    void FlushPendingLists();

private:
    void FlushPendingPictures();
    const uint8_t* InformationBlock(const local::TKdmPictureRecord& picture);

    std::map<int64_t, local::TKdmPictureRecord> m_pictures;
    std::map<int64_t, local::TKdmEventRecord> m_events;
    std::map<int64_t, local::TKdmVideoChRecord> m_channels;
    int64_t m_lastStamp = -1;
    uint8_t m_ring = 0;
    int64_t m_pictureCounter = -1;
    std::array<uint8_t, kCdInfoSize> m_info{};
    bool m_infoLoaded = false;
};

class TKdmCDMedium : public TKdm1Medium {
public:
    static constexpr size_t kFileNameCapacity = 259;

    TKdmCDMedium(const char* fileName, const KdmGuid* aliasGuid);
    ~TKdmCDMedium() override;

    int32_t InternalLocalConnect() override;
    bool IsMediumOpen() override { return m_stream != nullptr; }
    void CloseMedium() override { m_stream.reset(); }
    void GetMediumId(KdmGuid* id) override;
    int64_t GetMediumSize() override { return m_fileSize; }
    const char* GetMediumName() override { return m_fileName.c_str(); }
    bool FetchBlob(local::TKdmLocalRecordList* list, int64_t position, uint32_t length,
                   void* buffer) override;
    bool IsSequential() override { return false; }

    int32_t BlockCount() const { return m_blocks; }

protected:
    bool ReadSectors(int64_t sector, uint32_t length, void* buffer) override;
    void ReadBlockIndex(int32_t block, int64_t* firstSector, uint8_t* trailer,
                        uint8_t* index) override;
    void ReadInformationBlock(const local::TKdmPictureRecord& picture, uint8_t* buffer) override;
    uint8_t RingNumber() override { return m_header[34]; }

private:
    void ReadAt(int64_t offset, void* buffer, uint32_t length);

    std::string m_fileName;
    std::unique_ptr<THugeFileStream> m_stream;
    std::array<uint8_t, kCdHeaderSize> m_header{};
    int64_t m_fileSize = 0;
    int64_t m_dataStart = 0;
    int32_t m_blocks = 0;
};

} // namespace kdm::media
