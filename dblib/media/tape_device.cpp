/*
 * Drives a tape through a ring buffer that a background thread fills ahead of reads (mode 0) or
 * drains behind writes (mode 1), always in whole transfers of kTapeTransfer bytes. Open reads the
 * settings, opens the drive, starts TTapeIOThread and waits until it idles; ReadData and WriteData
 * copy bytes out of or into the ring and call StartPass to give the thread work. The ring
 * counters, the mode and the drive condition flags are shared under the thread's mutex. The thread
 * reports each transfer by bumping m_progress and notifying m_wakeCaller, and m_ready with m_work
 * clear means it is idle. Marks, end of media, no data and overflow become flags through
 * TranslateLocked rather than errors, and a reader meets them only after the bytes before them are
 * used up.
 */
#include "media/tape_device.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <thread>

#include "frame/registry.h"
#include "platform/diag.h"

namespace kdm::media {

using platform::TapeDrive;

namespace {

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kMaxRingMiB = 128;
// Capacities are decimal bytes from 1 GB to 20 TB; a reported or configured value outside this
// range is ignored.
constexpr int64_t kMinCapacity = 1000000000LL;
constexpr int64_t kMaxCapacity = 20000000000000LL;
// A pass asks the drive again once m_remaining has fallen by more than this since the last query.
constexpr int64_t kRefreshInterval = 128LL << 20; // ask the drive every 128 MiB
// SeekTo reads and discards forward when the target lies within the buffered bytes plus this
// reach.
constexpr int64_t kForwardSeekReach = 1 << 20;    // read on this far instead of positioning
constexpr uint32_t kRequiredLow = 0x201400;       // fixed block, write protect, logical position
constexpr uint32_t kRequiredHigh = 0x82444000;    // logical blocks, filemarks, reverse, write marks
// ORed into featuresHigh after every drive query, so that bit of kRequiredHigh is always met; the
// feature tests on featuresHigh mask it off.
constexpr uint32_t kHighBit = 0x80000000;

// Rounds up to a multiple of unit, e.g. RoundUp(5000, 4096) is 8192.
uint32_t RoundUp(uint32_t v, uint32_t unit) {
    return (v + unit - 1) / unit * unit;
}

} // namespace

// Unknown codes get the generic text.
const char* TapeCodeText(int32_t code) {
    switch (code) {
    case kTapeEndOfData:
        return "TTapeDevice: End of data detected.";
    case kTapeEndOfMedia:
        return "TTapeDevice: End of physical media.";
    case kTapeSetmarkDetected:
        return "TTapeDevice: Setmark detected.";
    case kTapeFilemarkDetected:
        return "TTapeDevice: Filemark detected.";
    case kTapeReadModeExpected:
        return "TTapeDevice: Invalid tape device mode. Read mode expected.";
    case kTapeWriteModeExpected:
        return "TTapeDevice: Invalid tape device mode. Write mode expected.";
    default:
        return "TTapeDevice: Unknown condition.";
    }
}

// Throws ETapeException, the type SeekTo catches to fall back to positioning the drive.
void RaiseTapeCode(int32_t code) {
    throw ETapeException(TapeCodeText(code), 0, code);
}

TTapeSettings ReadTapeSettings(int32_t drive) {
    TTapeSettings s;
    char key[257];
    std::snprintf(key, sizeof key, kTapeDevicesKey, drive);
    const int32_t mb = RegReadInteger(key, "ReadWriteCacheSizeMB", 0);
    // A missing value reads 0, so it and anything outside 1..128 MiB fall back to 6 MiB; e.g. 200
    // gives 6291456 bytes.
    s.ringSize = (mb >= 1 && uint32_t(mb) <= kMaxRingMiB ? uint32_t(mb) : 6u) * kMiB;
    // E.g. 400 gives 400,000000000 bytes; outside the range both capacity settings keep their
    // defaults and ForceUseTapeCapacity is not read.
    const int64_t capacity = int64_t(RegReadInteger(key, "TapeCapacityGB", 0)) * 1000000000LL;
    if (capacity >= kMinCapacity && capacity <= kMaxCapacity) {
        s.configuredCapacity = capacity;
        s.forceCapacity = RegReadBool(key, "ForceUseTapeCapacity", false);
    }
    char device[1024] = {};
    // One byte short of the zeroed buffer, so the string read always stays terminated.
    uint32_t size = sizeof device - 1, type = 0;
    if (RegRawRead(key, "Device", device, &size, &type) &&
        (type == platform::kRegSz || type == platform::kRegExpandSz) && device[0] != '\0')
        s.device = device;
    else
        s.device = "/dev/nst" + std::to_string(drive);
    return s;
}

// --- TTapeIOThread ----------------------------------------------------------

TTapeIOThread::TTapeIOThread(TTapeDevice& device, uint32_t ringSize) : m_device(device) {
    // At least one transfer and a whole number of transfers, so a transfer that starts on a block
    // boundary never runs past the end of the ring.
    m_size = RoundUp(std::max(ringSize, kTapeTransfer), kTapeTransfer);
    // ReadData starts a pass when fewer bytes than this are buffered, WriteData when fewer are
    // free.
    m_lowWater = RoundUp(m_size / 2, kTapeTransfer);
    void* p = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw EException("TTapeIOThread: ring buffer allocation failed.");
    m_ring = static_cast<uint8_t*>(p);
    std::lock_guard lock(m_mutex);
    ResetRing();
}

TTapeIOThread::~TTapeIOThread() {
    // The thread may be inside a drive call that takes minutes (a rewind, a
    // drive that hangs); it uses the ring and the device, so neither may go
    // before it is out.
    if (!StopAndWait(30000)) {
        diag::Warning("Tape drive: waiting for the drive to finish its operation.\n");
        StopAndWait(-1);
    }
    if (m_ring)
        ::munmap(m_ring, m_size);
}

// The wait in Execute re-checks its predicate, so this lets the thread out only when work is
// pending or termination has been asked for.
void TTapeIOThread::BreakBlockingCalls() {
    std::lock_guard lock(m_mutex);
    m_wakeThread.notify_all();
}

// Empties the ring and clears the read-ahead stop and the recorded error; callers hold the mutex
// and first wait for the thread to idle.
void TTapeIOThread::ResetRing() {
    m_fill = m_drain = 0;
    m_free = m_size;
    m_partial = 0;
    m_readAheadStopped = false;
    m_wrapped = false;
    m_filledSinceReset = 0;
    m_readEnabled = true;
    m_lastDeviceError = 0;
}

// Called with the mutex held. In read mode it does nothing once a mark or an error has ended
// read-ahead, and it clears a stop that ResetIdleRing or FlushRing set. Clearing m_ready makes
// WaitReady wait for the end of the pass it asks for.
void TTapeIOThread::StartPass() {
    if (m_device.m_mode == 0) {
        if (!m_readEnabled)
            return;
        m_readAheadStopped = false;
    }
    m_ready = false;
    m_work = true;
    m_wakeThread.notify_all();
}

void TTapeIOThread::Execute() {
    while (!ShouldTerminate()) {
        bool write = false;
        {
            std::unique_lock lock(m_mutex);
            // Marks the thread idle and wakes callers in WaitReady or WaitProgress before it
            // sleeps.
            m_ready = true;
            m_wakeCaller.notify_all();
            m_wakeThread.wait(lock, [&] { return m_work || ShouldTerminate(); });
            if (ShouldTerminate())
                break;
            // A pass asked for while the last one ran finds m_ready set
            // again: it is busy until it ends, or a flush would reset the
            // ring under it.
            m_work = false;
            m_ready = false;
            // The mode is read under the lock, so a pass keeps the mode it started with.
            write = m_device.m_mode == 1;
        }
        try {
            if (write)
                WritePass();
            else
                ReadPass();
        } catch (...) {
            // A pass that throws is logged and the thread goes back to waiting for work.
            diag::Error(kMsgTapeThread);
        }
    }
    // On exit m_ended and m_ready are set, so every caller wait returns, with false.
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_ready = true;
    m_wakeCaller.notify_all();
}

void TTapeIOThread::ReadPass() {
    std::unique_lock lock(m_mutex);
    // An error stopped read-ahead and stays until the ring is reset; a pass
    // started in between must not clear it.
    if (!m_readEnabled)
        return;
    m_lastDeviceError = 0;
    // Reads only while more than one transfer is free, so the ring is never filled completely.
    while (m_readEnabled && !m_readAheadStopped && m_free > kTapeTransfer &&
           m_lastDeviceError == 0 && !ShouldTerminate()) {
        // Transfers start on block boundaries: after a short one nothing
        // more can be read until the ring is reset.
        if (m_fill % kTapeTransfer != 0) {
            m_readEnabled = false;
            m_readAheadStopped = true;
            if (m_lastDeviceError == 0)
                m_lastDeviceError = platform::kTapeIoDevice;
            ++m_progress;
            m_wakeCaller.notify_all();
            break;
        }
        uint8_t* at = m_ring + m_fill;
        // Marks the slot being read into so SeekTo does not count it as bytes it can step back
        // over.
        m_readInFlight = true;
        lock.unlock();
        uint32_t done = 0;
        // The drive call runs without the lock so the caller can keep consuming meanwhile.
        const uint32_t code = m_device.m_drive->Read(at, kTapeTransfer, done);
        lock.lock();
        uint32_t error = m_device.TranslateLocked(code);
        // Zero bytes with no error and no mark is taken as end of data.
        if (error == 0 && done == 0 && !m_device.m_filemark && !m_device.m_setmark)
            m_device.m_noData = true;
        if (error == 0 && done > 0 && done < kTapeTransfer && !m_device.m_filemark &&
            !m_device.m_setmark && !m_device.m_noData)
            error = platform::kTapeIoDevice; // a part of a block, for no reason given
        done = std::min(done, kTapeTransfer);
        // m_remaining falls as the caller consumes, so this re-queries after more than 128 MiB
        // have been read.
        if (m_remainingAtLastQuery - m_remaining > kRefreshInterval) {
            int64_t remaining = 0, capacity = 0;
            lock.unlock();
            const uint32_t q = m_device.QueryRemaining(remaining, capacity);
            lock.lock();
            if (m_device.TranslateLocked(q) == 0) {
                // The drive stands ahead of the caller by the buffered bytes, so they are added
                // back: 10 GB reported with 4 MiB unread gives 10 GB plus 4 MiB.
                m_remaining = m_remainingAtLastQuery = remaining + (m_size - m_free);
                m_capacity = capacity;
            }
        }
        m_readInFlight = false;
        m_free -= done;
        m_filledSinceReset += done;
        m_fill += done;
        if (m_fill >= m_size) {
            m_fill -= m_size;
            m_wrapped = true;
        }
        // A mark or an error ends read-ahead until the ring is reset, so the
        // caller meets it once the bytes before it are consumed.
        if (m_device.m_filemark || m_device.m_setmark || m_device.m_noData || error != 0) {
            m_readEnabled = false;
            m_readAheadStopped = true;
        }
        if (error != 0)
            m_lastDeviceError = error;
        // Each transfer bumps m_progress, which ends a WaitProgress.
        ++m_progress;
        m_wakeCaller.notify_all();
    }
}

// Only whole transfers are written; a shorter tail waits until FlushRing pads it.
void TTapeIOThread::WritePass() {
    std::unique_lock lock(m_mutex);
    m_lastDeviceError = 0;
    while (m_size - m_free >= kTapeTransfer && m_lastDeviceError == 0 && !m_device.m_overflow &&
           !ShouldTerminate()) {
        const uint8_t* at = m_ring + m_drain;
        lock.unlock();
        uint32_t done = 0;
        const uint32_t code = m_device.m_drive->Write(at, kTapeTransfer, done);
        lock.lock();
        uint32_t error = m_device.TranslateLocked(code);
        // Zero bytes without an error is taken as a full tape and ends the pass through
        // m_overflow.
        if (error == 0 && done == 0)
            m_device.m_overflow = true;
        else if (error == 0 && done != kTapeTransfer)
            error = platform::kTapeIoDevice;
        if (done != kTapeTransfer)
            done = 0; // the ring keeps a block the drive did not take whole
        if (m_remainingAtLastQuery - m_remaining > kRefreshInterval) {
            int64_t remaining = 0, capacity = 0;
            lock.unlock();
            const uint32_t q = m_device.QueryRemaining(remaining, capacity);
            lock.lock();
            if (m_device.TranslateLocked(q) == 0) {
                // Bytes still in the ring will take tape too, so they are subtracted from what the
                // drive reports.
                m_remaining = m_remainingAtLastQuery = remaining - (m_size - m_free);
                m_capacity = capacity;
            }
        }
        m_free += done;
        m_drain += done;
        if (m_drain >= m_size)
            m_drain -= m_size;
        if (error != 0)
            m_lastDeviceError = error;
        ++m_progress;
        m_wakeCaller.notify_all();
    }
}

// --- TTapeDevice ------------------------------------------------------------

TTapeDevice::TTapeDevice(int32_t drive) {
    Open(ReadTapeSettings(drive));
}

TTapeDevice::TTapeDevice(const TTapeSettings& settings) {
    Open(settings);
}

void TTapeDevice::Open(const TTapeSettings& s) {
    m_configuredCapacity = s.configuredCapacity;
    m_forceCapacity = s.forceCapacity;
    uint32_t error = 0;
    m_drive = platform::OpenTapeDrive(s.device, &error);
    if (!m_drive) {
        // A failure without a code still raises with a nonzero code.
        m_lastError = error ? error : platform::kTapeGenFailure;
        RaiseSystem(m_lastError);
    }
    // The thread is made after the drive because its passes call it.
    m_thread = std::make_unique<TTapeIOThread>(*this, s.ringSize);
    if (!m_thread->Start())
        throw EException("TTapeDevice: the I/O thread could not be started.");
    std::unique_lock lock(m_thread->m_mutex);
    // Returns once the thread has reached its first idle wait.
    WaitReady(lock);
}

TTapeDevice::~TTapeDevice() {
    if (m_drive) {
        try {
            // Release flushes and unlocks the tape; errors are swallowed during destruction.
            Release(false, false);
        } catch (...) {
        }
    }
    m_thread.reset(); // stops the thread before the drive goes
    m_drive.reset();
}

// The drive code travels as the exception's second argument.
void TTapeDevice::RaiseSystem(uint32_t code) {
    throw EException("\n" + platform::TapeErrorText(code), int32_t(code), 100);
}

// Caller holds the mutex. The five listed conditions only set flags and return 0, so callers go on
// and inspect the flags; any other code, 0 included, is stored in m_lastError and returned.
uint32_t TTapeDevice::TranslateLocked(uint32_t code) {
    switch (code) {
    case platform::kTapeEndOfMedia:
        m_endOfMedia = true;
        return 0;
    case platform::kTapeFilemark:
        m_filemark = true;
        return 0;
    case platform::kTapeSetmark:
        m_setmark = true;
        return 0;
    case platform::kTapeNoData:
        m_noData = true;
        return 0;
    case platform::kTapeEomOverflow:
        m_overflow = true;
        return 0;
    default:
        m_lastError = code;
        return code;
    }
}

void TTapeDevice::Check(uint32_t code) {
    uint32_t error = 0;
    {
        std::lock_guard lock(m_thread->m_mutex);
        error = TranslateLocked(code);
    }
    if (error != 0)
        RaiseSystem(error);
}

// Called after each ring reset so conditions met at the old position do not carry over.
void TTapeDevice::ClearFlagsLocked() {
    m_endOfMedia = m_overflow = m_noData = m_filemark = m_setmark = false;
}

TTapeDevice::TFlags TTapeDevice::Flags() {
    std::lock_guard lock(m_thread->m_mutex);
    return {m_endOfMedia, m_overflow, m_noData, m_filemark, m_setmark};
}

// Wakes on a finished transfer, an idle thread with no pending work, or thread exit; returns false
// only on exit.
bool TTapeDevice::WaitProgress(std::unique_lock<std::mutex>& lock, uint64_t seen) {
    TTapeIOThread& t = *m_thread;
    t.m_wakeCaller.wait(
        lock, [&] { return t.m_progress != seen || (t.m_ready && !t.m_work) || t.m_ended; });
    return !t.m_ended;
}

bool TTapeDevice::WaitReady(std::unique_lock<std::mutex>& lock) {
    TTapeIOThread& t = *m_thread;
    t.m_wakeCaller.wait(lock, [&] { return (t.m_ready && !t.m_work) || t.m_ended; });
    return !t.m_ended;
}

bool TTapeDevice::ReadDriveParameters() {
    platform::TapeDriveInfo info;
    // A media change or bus reset is answered by asking once more.
    uint32_t code = m_drive->GetDriveInfo(info);
    if (code == platform::kTapeMediaChanged || code == platform::kTapeBusReset)
        code = m_drive->GetDriveInfo(info);
    if (code != 0)
        return false;
    info.featuresHigh |= kHighBit;
    m_driveInfo = info;
    m_canSetBlockSize = (info.featuresHigh & platform::kFeatureSetBlockSize & ~kHighBit) != 0;
    m_canLock = (info.featuresHigh & platform::kFeatureLockUnlock & ~kHighBit) != 0;
    m_reportsCapacity = (info.featuresLow & platform::kFeatureTapeCapacity) != 0;
    m_reportsRemaining = (info.featuresLow & platform::kFeatureTapeRemaining) != 0;
    return true;
}

// Needs a capacity from the drive or the settings, all required feature bits, and blocks no larger
// than one transfer, either by default or settable.
bool TTapeDevice::IsSuitable() {
    if (!ReadDriveParameters())
        return false;
    if (!m_reportsCapacity && m_configuredCapacity <= 0)
        return false;
    const platform::TapeDriveInfo& d = m_driveInfo;
    if ((d.featuresLow & kRequiredLow) != kRequiredLow ||
        (d.featuresHigh & kRequiredHigh) != kRequiredHigh)
        return false;
    return d.defaultBlockSize <= kTapeTransfer ||
           (m_canSetBlockSize && d.minimumBlockSize <= kTapeTransfer);
}

// m_readAheadStopped makes a running read pass stop after its current transfer; then the ring is
// emptied and the flags cleared, dropping any buffered bytes.
void TTapeDevice::ResetIdleRing() {
    std::unique_lock lock(m_thread->m_mutex);
    m_thread->m_readAheadStopped = true;
    WaitReady(lock);
    m_thread->ResetRing();
    ClearFlagsLocked();
}

bool TTapeDevice::LoadMedia() {
    ResetIdleRing();
    uint32_t code = 0;
    // The whole load sequence repeats while it ends in a media change or bus reset; the continue
    // below jumps to that test, so other codes end it.
    do {
        m_capacityValid = m_remainingValid = false;
        code = m_drive->PrepareTape(TapeDrive::Prepare::Load, false);
        if (code == 0) {
            code = m_drive->GetStatus();
            // A media change after loading is accepted as success here.
            if (code == platform::kTapeMediaChanged)
                code = 0;
        }
        if (code == 0)
            code = m_drive->PrepareTape(TapeDrive::Prepare::Lock, false);
        if (code == 0)
            code = m_drive->Rewind();
        if (code != 0)
            continue;
        try {
            // Arguments are partition 1, block 0; the result is not checked.
            m_drive->SetLogicalBlock(1, 0);
            // With forceCapacity both validity flags stay false, so QueryRemaining uses the
            // configured capacity and the tape position.
            if (!m_forceCapacity) {
                platform::TapeMediaInfo media;
                const bool ok = m_drive->GetMediaInfo(media) == 0;
                m_capacityValid = m_reportsCapacity && ok && media.capacity >= kMinCapacity &&
                                  media.capacity <= kMaxCapacity;
                m_remainingValid = m_reportsRemaining && ok && media.remaining >= kMinCapacity &&
                                   media.remaining <= kMaxCapacity;
            }
            // SyncPosition raises through Check; a failure becomes kTapeNotReady, ending the loop
            // with false.
            SyncPosition();
        } catch (...) {
            code = platform::kTapeNotReady;
        }
    } while (code == platform::kTapeMediaChanged || code == platform::kTapeBusReset);
    return code == 0;
}

bool TTapeDevice::Initialize(uint8_t mode) {
    try {
        ResetIdleRing();
        StoreMode(mode);
        if (!ReadDriveParameters())
            return false;
        // Turns ECC on and compression, data padding and setmark reporting off, keeping the other
        // drive settings.
        platform::TapeDriveInfo set = m_driveInfo;
        set.ecc = 1;
        set.compression = 0;
        set.dataPadding = 0;
        set.reportSetmarks = 0;
        Check(m_drive->SetDriveInfo(set));
        // Read again so the feature flags match what the drive accepted.
        if (!ReadDriveParameters())
            return false;
        if (m_canSetBlockSize)
            Check(
                m_drive->SetMediaBlockSize(std::min(m_driveInfo.maximumBlockSize, kTapeTransfer)));
        platform::TapeMediaInfo media;
        Check(m_drive->GetMediaInfo(media));
        m_blockSize = media.blockSize;
        m_writeProtected = media.writeProtected;
        SyncPosition();
        // Succeeds only with blocks of at least 512 bytes that divide a transfer, so each transfer
        // is whole blocks.
        return m_blockSize >= 512 && kTapeTransfer % m_blockSize == 0;
    } catch (const EException& e) {
        diag::Error(kMsgTapeInitialize, e.Message());
    } catch (...) {
        diag::Error(kMsgTapeInitializeUnknown);
    }
    return false;
}

uint32_t TTapeDevice::QueryRemaining(int64_t& remaining, int64_t& capacity) {
    platform::TapeMediaInfo media;
    // Starts nonzero so without any valid drive figure the configured capacity is used and
    // remaining is estimated.
    uint32_t code = 1;
    if (m_capacityValid || m_remainingValid)
        code = m_drive->GetMediaInfo(media);
    capacity = m_capacityValid && code == 0 ? media.capacity : m_configuredCapacity;
    if (m_remainingValid && code == 0) {
        remaining = media.remaining;
        return 0;
    }
    uint32_t partition = 0;
    uint64_t block = 0;
    if (const uint32_t r = m_drive->GetLogicalPosition(partition, block); r != 0)
        return r;
    // Estimates 96% of capacity minus the bytes before the current block: 400,000,000,000 capacity
    // at block 1,000,000 with 65,536-byte blocks gives 384,000,000,000 − 65,536,000,000 =
    // 318,464,000,000.
    remaining = int64_t(double(capacity) * 0.96) - int64_t(block) * m_blockSize;
    if (remaining < 0) {
        remaining = 0;
        // Past the estimate it reports end of media, which TranslateLocked turns into a flag, not
        // an error.
        return platform::kTapeEndOfMedia;
    }
    return 0;
}

// Takes the byte position from the drive, which matches the caller only with an empty ring;
// callers flush or reset it first. Returns the block number.
int64_t TTapeDevice::SyncPosition() {
    uint32_t partition = 0;
    uint64_t block = 0;
    Check(m_drive->GetLogicalPosition(partition, block));
    int64_t remaining = 0, capacity = 0;
    Check(QueryRemaining(remaining, capacity));
    std::lock_guard lock(m_thread->m_mutex);
    m_thread->m_bytePosition = int64_t(block) * m_blockSize;
    m_thread->m_remaining = m_thread->m_remainingAtLastQuery = remaining;
    m_thread->m_capacity = capacity;
    return int64_t(block);
}

int64_t TTapeDevice::BytePosition() {
    std::lock_guard lock(m_thread->m_mutex);
    return m_thread->m_bytePosition;
}

void TTapeDevice::GetRemaining(int64_t* remaining, int64_t* capacity) {
    std::lock_guard lock(m_thread->m_mutex);
    *remaining = m_thread->m_remaining;
    *capacity = m_thread->m_capacity;
}

bool TTapeDevice::HasRoom(int64_t count) {
    std::lock_guard lock(m_thread->m_mutex);
    // Once both end of media and overflow are seen there is no room regardless of the estimate.
    if (m_endOfMedia && m_overflow)
        return false;
    return m_thread->m_remaining >= count;
}

// A null buffer skips bytes, as SeekTo uses it.
void TTapeDevice::ReadData(void* buffer, uint32_t count) {
    if (m_mode != 0)
        RaiseTapeCode(kTapeReadModeExpected);
    TTapeIOThread& t = *m_thread;
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        std::unique_lock lock(t.m_mutex);
        uint32_t buffered = t.m_size - t.m_free;
        if (buffered < t.m_lowWater) {
            // An empty ring with read-ahead ended raises the first of no data, setmark, filemark,
            // device error, else end of data.
            if (buffered == 0 && !t.m_readEnabled) {
                if (m_noData)
                    RaiseTapeCode(kTapeEndOfData);
                if (m_setmark)
                    RaiseTapeCode(kTapeSetmarkDetected);
                if (m_filemark)
                    RaiseTapeCode(kTapeFilemarkDetected);
                // Read-ahead stopped for another reason: nothing will come.
                if (t.m_lastDeviceError != 0)
                    RaiseSystem(t.m_lastDeviceError);
                RaiseTapeCode(kTapeEndOfData);
            }
            const uint64_t seen = t.m_progress;
            t.StartPass();
            if (buffered == 0) {
                // False means the thread has ended; the call returns with bytes still missing.
                if (!WaitProgress(lock, seen))
                    return;
                if (t.m_lastDeviceError != 0 && t.m_size == t.m_free)
                    RaiseSystem(t.m_lastDeviceError);
                continue;
            }
            // With some bytes buffered it yields once so the started pass can take the lock, then
            // uses what is there.
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
            buffered = t.m_size - t.m_free;
        }
        // Copies only up to the ring's end; the wrapped rest comes in the next round.
        const uint32_t n = std::min({count, buffered, t.m_size - t.m_drain});
        const uint32_t at = t.m_drain;
        // The copy runs unlocked because the thread writes only into free slots, never between
        // m_drain and m_fill.
        lock.unlock();
        if (out) {
            std::memcpy(out, t.m_ring + at, n);
            out += n;
        }
        lock.lock();
        t.m_bytePosition += n;
        t.m_remaining -= n;
        t.m_free += n;
        t.m_drain += n;
        if (t.m_drain >= t.m_size)
            t.m_drain -= t.m_size;
        count -= n;
    }
}

// A null source writes zeros, as FlushRing does to pad.
void TTapeDevice::WriteData(const void* bytes, uint32_t count) {
    if (m_mode != 1)
        RaiseTapeCode(kTapeWriteModeExpected);
    TTapeIOThread& t = *m_thread;
    const auto* in = static_cast<const uint8_t*>(bytes);
    std::unique_lock lock(t.m_mutex);
    while (count > 0) {
        while (t.m_free == 0) {
            const uint64_t seen = t.m_progress;
            t.StartPass();
            if (!WaitProgress(lock, seen))
                return;
            if (t.m_lastDeviceError != 0)
                RaiseSystem(t.m_lastDeviceError);
            if (m_overflow)
                RaiseTapeCode(kTapeEndOfMedia);
        }
        const uint32_t n = std::min({count, t.m_free, t.m_size - t.m_fill});
        const uint32_t at = t.m_fill;
        lock.unlock();
        if (in) {
            std::memcpy(t.m_ring + at, in, n);
            in += n;
        } else {
            std::memset(t.m_ring + at, 0, n);
        }
        lock.lock();
        // Offset into the current transfer: writing one transfer plus 100 bytes leaves 100.
        t.m_partial = (t.m_partial + n) % kTapeTransfer;
        t.m_bytePosition += n;
        t.m_remaining -= n;
        t.m_free -= n;
        t.m_fill += n;
        t.m_filledSinceReset += n;
        if (t.m_fill >= t.m_size) {
            t.m_fill -= t.m_size;
            t.m_wrapped = true;
        }
        count -= n;
    }
    if (m_overflow)
        RaiseTapeCode(kTapeEndOfMedia);
    // Below the low-water mark of free room a pass is started without waiting for it.
    if (t.m_free < t.m_lowWater) {
        t.StartPass();
        lock.unlock();
        std::this_thread::yield();
    }
}

// In write mode the last transfer is padded with zeros and the ring drained; in read mode buffered
// bytes are dropped. Both end with an empty ring and cleared flags.
void TTapeDevice::FlushRing(bool* filemark) {
    TTapeIOThread& t = *m_thread;
    if (m_mode == 1) {
        uint32_t partial = 0;
        {
            std::lock_guard lock(t.m_mutex);
            partial = t.m_partial;
        }
        if (partial != 0)
            WriteData(nullptr, kTapeTransfer - partial);
        std::unique_lock lock(t.m_mutex);
        while (t.m_free != t.m_size) {
            const uint32_t before = t.m_free;
            t.StartPass();
            if (!WaitReady(lock))
                break;
            if (t.m_lastDeviceError != 0)
                RaiseSystem(t.m_lastDeviceError);
            if (m_overflow)
                RaiseTapeCode(kTapeEndOfMedia);
            // Passes write whole transfers only: what is left is no block
            // of the caller's, and waiting for it would never end.
            if (t.m_free == before)
                RaiseSystem(platform::kTapeIoDevice);
        }
    }
    std::unique_lock lock(t.m_mutex);
    if (m_mode == 0)
        t.m_readAheadStopped = true;
    WaitReady(lock);
    // A read-ahead error concerns bytes nobody asked for; only a writer's
    // error loses data.
    if (m_mode == 1) {
        if (t.m_lastDeviceError != 0)
            RaiseSystem(t.m_lastDeviceError);
        if (m_overflow)
            RaiseTapeCode(kTapeEndOfMedia);
    }
    t.ResetRing();
    t.m_lastDeviceError = 0;
    // The filemark is reported before ClearFlagsLocked wipes it.
    if (filemark)
        *filemark = m_filemark;
    ClearFlagsLocked();
}

void TTapeDevice::StoreMode(uint8_t mode) {
    std::lock_guard lock(m_thread->m_mutex);
    m_mode = mode;
}

bool TTapeDevice::FlushAndTestFilemark() {
    bool filemark = false;
    FlushRing(&filemark);
    return filemark;
}

// Flushes in the old mode and resyncs the byte position before switching; returns the previous
// mode.
uint8_t TTapeDevice::SetMode(uint8_t mode) {
    const uint8_t previous = m_mode;
    if (mode != m_mode) {
        Flush();
        SyncPosition();
        StoreMode(mode);
    }
    return previous;
}

void TTapeDevice::SeekTo(int64_t position, uint32_t partition) {
    if (m_mode != 0)
        RaiseTapeCode(kTapeReadModeExpected);
    TTapeIOThread& t = *m_thread;
    {
        std::unique_lock lock(t.m_mutex);
        const int64_t d = position - t.m_bytePosition;
        const int64_t buffered = t.m_size - t.m_free;
        // Once the ring has wrapped, the oldest bytes it holds are where a
        // transfer in flight is being read to.
        const int64_t held =
            std::min<int64_t>(int64_t(std::min<uint64_t>(t.m_filledSinceReset, t.m_size)),
                              t.m_size - (t.m_readInFlight ? kTapeTransfer : 0)) -
            buffered;
        if (d < 0 && -d <= held) {
            const uint32_t back = uint32_t(-d);
            // Moves m_drain backwards, wrapping past the ring's start.
            t.m_drain = t.m_drain >= back ? t.m_drain - back : t.m_drain + t.m_size - back;
            t.m_free -= back;
            t.m_bytePosition -= back;
            t.m_remaining += back;
            return;
        }
        if (d >= 0 && d <= buffered + kForwardSeekReach) {
            lock.unlock();
            try {
                ReadData(nullptr, uint32_t(d));
                return;
            } catch (const ETapeException&) {
                // A tape mark lies in between: position the drive instead.
            }
        }
    }
    // Otherwise positions the drive and reads off the rest of the block: with 512-byte blocks,
    // position 1300 goes to block 2 and skips 276 bytes.
    Flush();
    Check(m_drive->SetLogicalBlock(partition, uint64_t(position) / m_blockSize));
    SyncPosition();
    ReadData(nullptr, uint32_t(uint64_t(position) % m_blockSize));
}

// Unlock and unload results are not checked.
void TTapeDevice::Release(bool unload, bool immediate) {
    Flush();
    m_drive->PrepareTape(TapeDrive::Prepare::Unlock, false);
    if (unload)
        m_drive->PrepareTape(TapeDrive::Prepare::Unload, immediate);
}

// These go straight to the drive without touching the ring or the tracked byte position.
void TTapeDevice::Rewind() {
    Check(m_drive->Rewind());
}
void TTapeDevice::SpaceFilemarks(int64_t count) {
    Check(m_drive->SpaceFilemarks(count));
}
void TTapeDevice::SpaceEndOfData() {
    Check(m_drive->SpaceEndOfData());
}
void TTapeDevice::WriteFilemarks(uint32_t count) {
    Check(m_drive->WriteFilemarks(count));
}
// The drive call takes partition first, the reverse of this method's argument order.
void TTapeDevice::SetLogicalBlock(uint64_t block, uint32_t partition) {
    Check(m_drive->SetLogicalBlock(partition, block));
}

} // namespace kdm::media
