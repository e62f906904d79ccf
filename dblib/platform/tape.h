// Tape drives of the operating system: the Linux SCSI tape driver
// (/dev/nstN) and the file-backed virtual tape ("vtape:DIR", see VTAPE.md).
//
// Every operation answers a tape status in the Windows tape vocabulary the
// rest of the library speaks (0, 1100 end of media, 1101 filemark, ...), so
// the tape device above it translates conditions and errors in one place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kdm::platform {

enum : uint32_t {
    kTapeOk = 0,
    kTapeInvalidFunction = 1,
    kTapeFileNotFound = 2,
    kTapeAccessDenied = 5,
    kTapeWriteProtect = 19,
    kTapeNotReady = 21,
    kTapeGenFailure = 31,
    kTapeNotSupported = 50,
    kTapeInvalidParameter = 87,
    kTapeBusy = 170,
    kTapeEndOfMedia = 1100,
    kTapeFilemark = 1101,
    kTapeBeginningOfMedia = 1102,
    kTapeSetmark = 1103,
    kTapeNoData = 1104,
    kTapeInvalidBlockLength = 1106,
    kTapeMediaChanged = 1110,
    kTapeBusReset = 1111,
    kTapeNoMedia = 1112,
    kTapeIoDevice = 1117,
    kTapeEomOverflow = 1129,
};

// Drive feature bits (low word, and high word stored with bit 31 set).
enum : uint32_t {
    kFeatureTapeCapacity = 0x00000100,
    kFeatureTapeRemaining = 0x00000200,
    kFeatureFixedBlock = 0x00000400,
    kFeatureVariableBlock = 0x00000800,
    kFeatureWriteProtect = 0x00001000,
    kFeatureEcc = 0x00010000,
    kFeatureCompression = 0x00020000,
    kFeatureGetLogicalBlock = 0x00200000,
    kFeatureHigh = 0x80000000,
    kFeatureLoadUnload = 0x80000001,
    kFeatureLockUnlock = 0x80000004,
    kFeatureSetBlockSize = 0x80000010,
    kFeatureLogicalBlock = 0x80004000,
    kFeatureEndOfData = 0x80010000,
    kFeatureFilemarks = 0x80040000,
    kFeatureSetmarks = 0x80100000,
    kFeatureReversePosition = 0x80400000,
    kFeatureWriteSetmarks = 0x81000000,
    kFeatureWriteFilemarks = 0x82000000,
};

// The drive information record (32 bytes in the Windows layout).
struct TapeDriveInfo {
    uint8_t ecc = 0;
    uint8_t compression = 0;
    uint8_t dataPadding = 0;
    uint8_t reportSetmarks = 0;
    uint32_t defaultBlockSize = 0;
    uint32_t maximumBlockSize = 0;
    uint32_t minimumBlockSize = 0;
    uint32_t maximumPartitionCount = 0;
    uint32_t featuresLow = 0;
    uint32_t featuresHigh = 0;
    uint32_t eotWarningZoneSize = 0;
};

struct TapeMediaInfo {
    int64_t capacity = 0;  // bytes; 0 when the drive cannot tell
    int64_t remaining = 0; // bytes; 0 when the drive cannot tell
    uint32_t blockSize = 0;
    uint32_t partitionCount = 1;
    bool writeProtected = false;
};

class TapeDrive {
public:
    enum class Prepare { Load, Unload, Lock, Unlock };

    virtual ~TapeDrive() = default;

    virtual uint32_t GetDriveInfo(TapeDriveInfo& info) = 0;
    // Error correction, compression, padding, setmark reports, warning zone.
    virtual uint32_t SetDriveInfo(const TapeDriveInfo& info) = 0;
    virtual uint32_t GetMediaInfo(TapeMediaInfo& info) = 0;
    virtual uint32_t SetMediaBlockSize(uint32_t blockSize) = 0;
    virtual uint32_t PrepareTape(Prepare operation, bool immediate) = 0;
    virtual uint32_t GetStatus() = 0;
    virtual uint32_t Rewind() = 0;
    // Partition 0: the current one.
    virtual uint32_t SetLogicalBlock(uint32_t partition, uint64_t block) = 0;
    // Positive: forward past count filemarks; negative: back over them,
    // stopping in front of the last one crossed.
    virtual uint32_t SpaceFilemarks(int64_t count) = 0;
    virtual uint32_t SpaceEndOfData() = 0;
    virtual uint32_t GetLogicalPosition(uint32_t& partition, uint64_t& block) = 0;
    virtual uint32_t WriteFilemarks(uint32_t count) = 0;
    virtual uint32_t WriteSetmarks(uint32_t count) = 0;
    // Conditions come with the bytes moved before them (1101 with the data
    // in front of a filemark, 1100 with a write that reached early warning).
    virtual uint32_t Read(void* buffer, uint32_t count, uint32_t& done) = 0;
    virtual uint32_t Write(const void* buffer, uint32_t count, uint32_t& done) = 0;
};

inline constexpr char kVirtualTapePrefix[] = "vtape:";

// "vtape:DIR" opens a virtual tape, anything else a tape device node.
// Null with *error set when the drive cannot be opened.
std::unique_ptr<TapeDrive> OpenTapeDrive(const std::string& device, uint32_t* error);

// The description of a tape status; "Tape error %u." for one not listed.
std::string TapeErrorText(uint32_t code);
uint32_t TapeStatusFromErrno(int error);

} // namespace kdm::platform
