// The Linux SCSI tape driver behind the tape interface. The driver reports
// tape conditions through its status bits rather than error numbers, so
// each call asks for the status where a condition may have ended it.
#include "platform/tape.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include "platform/vtape.h"

namespace kdm::platform {

namespace {

// Pairs a status code with its message for TapeErrorText.
struct TStatusText {
    uint32_t code;
    const char* text;
};

// TapeErrorText searches this table in order; a code missing from it gets a numeric text instead.
constexpr TStatusText kStatusTexts[] = {
    {kTapeOk, "No error."},
    {kTapeInvalidFunction, "The device does not support this operation."},
    {kTapeFileNotFound, "No tape device of this name exists."},
    {kTapeAccessDenied, "No permission to use the tape device."},
    {kTapeWriteProtect, "The tape is write-protected."},
    {kTapeNotReady, "The tape drive is not ready."},
    {kTapeGenFailure, "The tape drive failed."},
    {kTapeNotSupported, "The tape drive cannot do this."},
    {kTapeInvalidParameter, "A tape drive parameter is out of range."},
    {kTapeBusy, "The tape device is in use."},
    {kTapeEndOfMedia, "Early warning: the end of the tape is near."},
    {kTapeFilemark, "Filemark reached."},
    {kTapeBeginningOfMedia, "Beginning of the tape reached."},
    {kTapeSetmark, "Setmark reached."},
    {kTapeNoData, "End of recorded data reached."},
    {kTapeInvalidBlockLength, "Block length not accepted by the tape drive."},
    {kTapeMediaChanged, "The tape in the drive has changed."},
    {kTapeBusReset, "The drive's bus was reset."},
    {kTapeNoMedia, "No tape in the drive."},
    {kTapeIoDevice, "Input/output error on the tape device."},
    {kTapeEomOverflow, "Physical end of the tape reached."},
};

// Owns the descriptor passed in and closes it on destruction. Each method returns a tape status
// code, converting errno through TapeStatusFromErrno.
class LinuxTape final : public TapeDrive {
public:
    // readOnly is true when OpenTapeDrive had to fall back to a read-only open.
    LinuxTape(int fd, bool readOnly) : m_fd(fd), m_readOnly(readOnly) {}
    ~LinuxTape() override { ::close(m_fd); }

    uint32_t GetDriveInfo(TapeDriveInfo& info) override {
        mtget st{};
        if (::ioctl(m_fd, MTIOCGET, &st) != 0)
            return TapeStatusFromErrno(errno);
        info = TapeDriveInfo{};
        info.ecc = 1;
        // This reports the last setting SetDriveInfo saw accepted, starting at 0, and not a value
        // read from the drive.
        info.compression = m_compression;
        // The default block size is the block size field taken out of the drive status register.
        info.defaultBlockSize = uint32_t((st.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
        // The driver does not hand out the block limits; it accepts what
        // the drive does and refuses the rest with EINVAL.
        info.minimumBlockSize = 1;
        info.maximumBlockSize = 1u << 24;
        // One partition only, which is why GetLogicalPosition always answers partition 1.
        info.maximumPartitionCount = 1;
        info.featuresLow = kFeatureFixedBlock | kFeatureVariableBlock | kFeatureWriteProtect |
                           kFeatureGetLogicalBlock | kFeatureEcc | kFeatureCompression;
        info.featuresHigh = kFeatureLoadUnload | kFeatureLockUnlock | kFeatureSetBlockSize |
                            kFeatureLogicalBlock | kFeatureEndOfData | kFeatureFilemarks |
                            kFeatureSetmarks | kFeatureReversePosition | kFeatureWriteSetmarks |
                            kFeatureWriteFilemarks;
        return kTapeOk;
    }

    // Only compression is acted on. The call reports success even when the drive refuses it, and
    // m_compression then keeps its old value.
    uint32_t SetDriveInfo(const TapeDriveInfo& info) override {
        // Error correction and padding are the drive's own; compression is
        // best effort, as drives without it refuse the request.
        if (Op(MTCOMPRESSION, info.compression ? 1 : 0) == kTapeOk)
            m_compression = info.compression;
        return kTapeOk;
    }

    uint32_t GetMediaInfo(TapeMediaInfo& info) override {
        mtget st{};
        if (::ioctl(m_fd, MTIOCGET, &st) != 0)
            return TapeStatusFromErrno(errno);
        if (GMT_DR_OPEN(st.mt_gstat))
            return kTapeNoMedia;
        info = TapeMediaInfo{};
        info.blockSize = uint32_t((st.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
        // A descriptor opened read-only counts as write-protected even when the tape itself is
        // not.
        info.writeProtected = m_readOnly || GMT_WR_PROT(st.mt_gstat);
        return kTapeOk;
    }

    uint32_t SetMediaBlockSize(uint32_t blockSize) override { return Op(MTSETBLK, blockSize); }

    // The second argument is ignored.
    uint32_t PrepareTape(Prepare operation, bool) override {
        switch (operation) {
        case Prepare::Load:
            return Op(MTLOAD, 0);
        case Prepare::Unload:
            return Op(MTUNLOAD, 0);
        case Prepare::Lock:
            return Op(MTLOCK, 0);
        case Prepare::Unlock:
            return Op(MTUNLOCK, 0);
        }
        // This is reached only for a value outside the four listed operations.
        return kTapeInvalidParameter;
    }

    uint32_t GetStatus() override {
        mtget st{};
        if (::ioctl(m_fd, MTIOCGET, &st) != 0)
            return TapeStatusFromErrno(errno);
        if (GMT_DR_OPEN(st.mt_gstat))
            return kTapeNoMedia;
        // An open door is checked first, so an empty drive reads as no media rather than not
        // ready.
        return GMT_ONLINE(st.mt_gstat) ? kTapeOk : kTapeNotReady;
    }

    uint32_t Rewind() override { return Op(MTREW, 0); }

    // The partition is ignored. Blocks above INT32_MAX are refused because the seek count is an
    // int.
    uint32_t SetLogicalBlock(uint32_t, uint64_t block) override {
        if (block > uint64_t(INT32_MAX))
            return kTapeInvalidParameter;
        return Op(MTSEEK, int(block));
    }

    uint32_t SpaceFilemarks(int64_t count) override {
        if (count == 0)
            return kTapeOk;
        // The lower bound is -INT32_MAX, not INT32_MIN, so negating count at the next step always
        // fits in an int.
        if (count > INT32_MAX || count < -int64_t(INT32_MAX))
            return kTapeInvalidParameter;
        // A positive count spaces forward over filemarks, and a negative one spaces backward by
        // its magnitude.
        const uint32_t r = count > 0 ? Op(MTFSF, int(count)) : Op(MTBSF, int(-count));
        // Only an I/O error is looked at further. The status bits may name the mark or end that
        // stopped the spacing. Otherwise forward spacing reports no data and backward spacing
        // reports the beginning of media.
        if (r != kTapeIoDevice)
            return r;
        return Condition(count > 0 ? kTapeNoData : kTapeBeginningOfMedia);
    }

    uint32_t SpaceEndOfData() override { return Op(MTEOM, 0); }

    uint32_t GetLogicalPosition(uint32_t& partition, uint64_t& block) override {
        mtpos pos{};
        if (::ioctl(m_fd, MTIOCPOS, &pos) != 0)
            return TapeStatusFromErrno(errno);
        // Partition 1 is fixed, matching the single partition reported by GetDriveInfo.
        partition = 1;
        block = uint64_t(pos.mt_blkno);
        return kTapeOk;
    }

    uint32_t WriteFilemarks(uint32_t count) override { return Op(MTWEOF, int(count)); }
    uint32_t WriteSetmarks(uint32_t count) override { return Op(MTWSM, int(count)); }

    uint32_t Read(void* buffer, uint32_t count, uint32_t& done) override {
        // done is zeroed first, so a failed read reports nothing transferred.
        done = 0;
        const ssize_t n = ::read(m_fd, buffer, count);
        if (n < 0)
            return Condition(TapeStatusFromErrno(errno));
        done = uint32_t(n);
        // A full read is plain success. A short one, including 0 bytes, gets its status from
        // Condition, with filemark as the fallback.
        if (done == count)
            return kTapeOk;
        // A short read stops at a tape mark or the end of recorded data.
        return Condition(kTapeFilemark);
    }

    uint32_t Write(const void* buffer, uint32_t count, uint32_t& done) override {
        done = 0;
        const ssize_t n = ::write(m_fd, buffer, count);
        if (n < 0)
            return errno == ENOSPC ? kTapeEomOverflow : TapeStatusFromErrno(errno);
        done = uint32_t(n);
        mtget st{};
        // The early warning is returned even when every byte was written, so callers must look at
        // done instead of treating this status as a failure.
        if (::ioctl(m_fd, MTIOCGET, &st) == 0 && GMT_EOT(st.mt_gstat))
            return kTapeEndOfMedia;
        // A short write without the warning bit is also reported as end of media.
        return done == count ? kTapeOk : kTapeEndOfMedia;
    }

private:
    // Runs one MTIOCTOP operation with the given count; success is kTapeOk, and any failure is its
    // errno converted.
    uint32_t Op(short op, int count) {
        mtop mt{};
        mt.mt_op = op;
        mt.mt_count = count;
        return ::ioctl(m_fd, MTIOCTOP, &mt) == 0 ? kTapeOk : TapeStatusFromErrno(errno);
    }

    // The condition the status bits show, else `fallback`.
    uint32_t Condition(uint32_t fallback) {
        // If the status cannot be read, the fallback is returned unchanged.
        mtget st{};
        if (::ioctl(m_fd, MTIOCGET, &st) != 0)
            return fallback;
        if (GMT_SM(st.mt_gstat))
            return kTapeSetmark;
        if (GMT_EOD(st.mt_gstat))
            return kTapeNoData;
        if (GMT_EOF(st.mt_gstat))
            return kTapeFilemark;
        // The order of the checks decides which condition wins. Beginning of tape counts only when
        // the caller expected it, as in backward spacing, so a short read near the start is not
        // reported that way.
        if (GMT_BOT(st.mt_gstat) && fallback == kTapeBeginningOfMedia)
            return kTapeBeginningOfMedia;
        if (GMT_EOT(st.mt_gstat))
            return kTapeEndOfMedia;
        return fallback;
    }

    const int m_fd;
    const bool m_readOnly;
    uint8_t m_compression = 0;
};

} // namespace

// Converts errno values to tape status codes. 0 gives kTapeOk, and any number not listed gives
// kTapeGenFailure.
uint32_t TapeStatusFromErrno(int error) {
    switch (error) {
    case 0:
        return kTapeOk;
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
        return kTapeFileNotFound;
    case EACCES:
    case EPERM:
        return kTapeAccessDenied;
    case EROFS:
        return kTapeWriteProtect;
    case EBUSY:
        return kTapeBusy;
    case ENOMEDIUM:
        return kTapeNoMedia;
    case EINVAL:
        return kTapeInvalidParameter;
    case ENOSPC:
        return kTapeEomOverflow;
    case ENOTTY:
    case ENOSYS:
        return kTapeInvalidFunction;
    case EIO:
        return kTapeIoDevice;
    default:
        return kTapeGenFailure;
    }
}

std::string TapeErrorText(uint32_t code) {
    for (const TStatusText& t : kStatusTexts)
        if (t.code == code)
            return t.text;
    // 48 bytes holds the text for the largest 32-bit code.
    char text[48];
    std::snprintf(text, sizeof text, "Tape error %u.", code);
    return text;
}

// *error is set on every path: kTapeOk on success, or the reason when null is returned.
std::unique_ptr<TapeDrive> OpenTapeDrive(const std::string& device, uint32_t* error) {
    *error = kTapeOk;
    const size_t prefix = sizeof kVirtualTapePrefix - 1;
    // Names that begin with the virtual prefix go to OpenVirtualTape, with the prefix removed.
    if (device.compare(0, prefix, kVirtualTapePrefix) == 0)
        return OpenVirtualTape(device.substr(prefix), error);
    // Non-blocking open: an empty drive still opens, and says so later.
    bool readOnly = false;
    int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // A read-only device or a refused write permission gets a second, read-only try, and the drive
    // then reports itself write-protected.
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
        fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        readOnly = true;
    }
    if (fd < 0) {
        *error = TapeStatusFromErrno(errno);
        return nullptr;
    }
    // Blocking mode is restored once the open has succeeded, so later reads, writes and operations
    // wait for the drive.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    mtget st{};
    // A descriptor that does not answer the status request is closed and reported as
    // kTapeInvalidFunction.
    if (::ioctl(fd, MTIOCGET, &st) != 0) { // not a tape device
        *error = kTapeInvalidFunction;
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<LinuxTape>(fd, readOnly);
}

} // namespace kdm::platform
