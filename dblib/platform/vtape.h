// The virtual tape: a tape drive kept in a directory (layout in VTAPE.md).
// Tests, generators and users without a drive open it as "vtape:DIR".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/tape.h"

namespace kdm::platform {

// The settings of vtape.conf; a missing key keeps its default here.
struct VirtualTapeConfig {
    int64_t capacity = 4000000000;  // bytes of media, tape marks count one block
    int64_t earlyWarning = 1 << 20; // writes report end of media this close to the end
    uint32_t blockSize = 65536;     // the media block size
    uint32_t defaultBlockSize = 65536;
    uint32_t minimumBlockSize = 512;
    uint32_t maximumBlockSize = 65536;
    bool canSetBlockSize = true;
    bool reportsCapacity = true;
    bool reportsRemaining = true;
    bool writeProtected = false;
    bool loaded = true;
    uint32_t featuresLow = 0;  // 0: the features this drive has
    uint32_t featuresHigh = 0; // 0: the same
    uint32_t readDelayMs = 0;  // each read takes this long: a slow drive for tests
};

// Creates DIR (and its parents) as a blank tape with these settings,
// replacing any tape that was there. False when it cannot be written.
bool CreateVirtualTape(const std::string& dir, const VirtualTapeConfig& config);

// Reads DIR/vtape.conf; defaults for a missing file or key.
VirtualTapeConfig ReadVirtualTapeConfig(const std::string& dir);

std::unique_ptr<TapeDrive> OpenVirtualTape(const std::string& dir, uint32_t* error);

} // namespace kdm::platform
