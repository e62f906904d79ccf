// One tape drive as a byte stream for the backup tape reader and the tape
// writer. A background TTapeIOThread moves whole 64 KiB blocks between the
// drive and a ring buffer, filling ahead of a reader or draining behind a
// writer; the caller's side keeps the logical byte position, an estimate of
// the room left, and turns tape marks into flags and ETapeExceptions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frame/exceptions.h"
#include "frame/thread.h"
#include "platform/tape.h"

namespace kdm::media {

// ETapeException: first number 0, second the code below.
enum ETapeCode : int32_t {
    kTapeEndOfData = 1,
    kTapeEndOfMedia = 2,
    kTapeSetmarkDetected = 3,
    kTapeFilemarkDetected = 4,
    kTapeReadModeExpected = 16,
    kTapeWriteModeExpected = 17,
};
const char* TapeCodeText(int32_t code);
[[noreturn]] void RaiseTapeCode(int32_t code);

inline constexpr uint32_t kTapeTransfer = 65536;
inline constexpr char kTapeDevicesKey[] =
    "SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\TapeDevices\\TAPE%d";
inline constexpr char kMsgTapeInitialize[] = "TTapeDevice::Initialize: %s\n";
inline constexpr char kMsgTapeInitializeUnknown[] = "TTapeDevice::Initialize: Unknown Exception.\n";
inline constexpr char kMsgTapeThread[] = "Exception in TapeIOThread::Execute()\n";

// The settings of drive n from the configuration store.
struct TTapeSettings {
    uint32_t ringSize = 6u << 20;
    int64_t configuredCapacity = 0;
    bool forceCapacity = false;
    std::string device; // "/dev/nst<n>" unless the store names another
};
TTapeSettings ReadTapeSettings(int32_t drive);

class TTapeDevice;

class TTapeIOThread : public CThread {
public:
    TTapeIOThread(TTapeDevice& device, uint32_t ringSize);
    ~TTapeIOThread() override;
    const char* TypeName() const override { return "TTapeIOThread"; }
    void BreakBlockingCalls() override;

    uint32_t RingSize() const { return m_size; }
    uint32_t LowWater() const { return m_lowWater; }

protected:
    void Execute() override;

private:
    friend class TTapeDevice;
    void ReadPass();
    void WritePass();
    // Both under m_mutex.
    void ResetRing();
    void StartPass();

    TTapeDevice& m_device;
    std::mutex m_mutex;
    std::condition_variable m_wakeThread; // work requested or stop
    std::condition_variable m_wakeCaller; // progress, idle or ended
    bool m_work = false;
    bool m_ready = false;
    bool m_ended = false;
    uint64_t m_progress = 0;
    bool m_readEnabled = false;

    uint8_t* m_ring = nullptr;
    uint32_t m_size = 0;
    uint32_t m_lowWater = 0;
    uint32_t m_fill = 0;
    uint32_t m_drain = 0;
    uint32_t m_free = 0;
    uint32_t m_partial = 0;
    bool m_readAheadStopped = false;
    // A read transfer into the ring at m_fill has not been counted yet.
    bool m_readInFlight = false;
    bool m_wrapped = false;
    uint64_t m_filledSinceReset = 0;
    int64_t m_bytePosition = 0;
    int64_t m_remaining = 0;
    int64_t m_capacity = 0;
    int64_t m_remainingAtLastQuery = 0;
    uint32_t m_lastDeviceError = 0;
};

class TTapeDevice {
public:
    // Opens drive n as the configuration store names it; raises the
    // translated system error when it cannot be opened.
    explicit TTapeDevice(int32_t drive);
    // The same on a named device ("/dev/nst0", "vtape:DIR") with settings.
    TTapeDevice(const TTapeSettings& settings);
    ~TTapeDevice();
    TTapeDevice(const TTapeDevice&) = delete;
    TTapeDevice& operator=(const TTapeDevice&) = delete;

    bool IsSuitable();
    bool LoadMedia();
    bool Initialize(uint8_t mode);
    bool HasCapacity() const { return m_capacityValid || m_configuredCapacity > 0; }
    uint8_t SetMode(uint8_t mode);
    uint8_t Mode() const { return m_mode; }

    // buffer null: read and discard.
    void ReadData(void* buffer, uint32_t count);
    // bytes null: write zeros.
    void WriteData(const void* bytes, uint32_t count);
    void SeekTo(int64_t position, uint32_t partition = 0);
    void Flush() { FlushRing(nullptr); }
    bool FlushAndTestFilemark();
    int64_t SyncPosition();
    int64_t BytePosition();
    void GetRemaining(int64_t* remaining, int64_t* capacity);
    bool HasRoom(int64_t count);
    void Release(bool unload, bool immediate);
    // The drive's status, straight from the drive (safe from another thread).
    uint32_t DriveStatus() { return m_drive->GetStatus(); }

    // Direct tape calls, after Flush and before SyncPosition: a condition
    // sets its flag, any other failure raises.
    void Rewind();
    void SpaceFilemarks(int64_t count);
    void SpaceEndOfData();
    void WriteFilemarks(uint32_t count);
    void SetLogicalBlock(uint64_t block, uint32_t partition = 0);

    uint32_t BlockSize() const { return m_blockSize; }
    bool WriteProtected() const { return m_writeProtected; }
    uint32_t RingSize() const { return m_thread->RingSize(); }
    uint32_t LowWater() const { return m_thread->LowWater(); }
    bool CapacityValid() const { return m_capacityValid; }
    int64_t ConfiguredCapacity() const { return m_configuredCapacity; }
    bool ForceCapacity() const { return m_forceCapacity; }
    const platform::TapeDriveInfo& DriveInfo() const { return m_driveInfo; }

    struct TFlags {
        bool endOfMedia, overflow, noData, filemark, setmark;
    };
    TFlags Flags();

private:
    friend class TTapeIOThread;

    void Open(const TTapeSettings& settings);
    bool ReadDriveParameters();
    // Sets the condition's flag and answers 0, or answers the error.
    // Caller holds the ring lock.
    uint32_t TranslateLocked(uint32_t code);
    // Translates and raises a real error (takes the lock).
    void Check(uint32_t code);
    [[noreturn]] void RaiseSystem(uint32_t code);
    // Capacity and remaining space as the drive or the estimate give them.
    uint32_t QueryRemaining(int64_t& remaining, int64_t& capacity);
    void FlushRing(bool* filemark);
    void ClearFlagsLocked();
    // Waits for the I/O thread to be idle, then empties the ring.
    void ResetIdleRing();
    // m_mode under the ring lock: the I/O thread picks its pass by it.
    void StoreMode(uint8_t mode);
    // Waits until the pass in hand is over or a transfer happened.
    // Returns false when the thread has ended.
    bool WaitProgress(std::unique_lock<std::mutex>& lock, uint64_t seen);
    bool WaitReady(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<platform::TapeDrive> m_drive;
    std::unique_ptr<TTapeIOThread> m_thread;
    uint32_t m_lastError = 0;
    uint32_t m_blockSize = kTapeTransfer;
    bool m_writeProtected = false;
    bool m_canSetBlockSize = false;
    bool m_canLock = false;
    bool m_reportsCapacity = false;
    bool m_reportsRemaining = false;
    bool m_capacityValid = false;
    bool m_remainingValid = false;
    // The five conditions, guarded by the ring lock.
    bool m_endOfMedia = false;
    bool m_overflow = false;
    bool m_noData = false;
    bool m_filemark = false;
    bool m_setmark = false;
    bool m_forceCapacity = false;
    int64_t m_configuredCapacity = 0;
    uint8_t m_mode = 0;
    platform::TapeDriveInfo m_driveInfo{};
};

} // namespace kdm::media
