// CD-image generator: writes a first-generation medium (2048-byte header,
// 8 MiB blocks of pictures each followed by its information block, a
// 32-byte index entry per picture and a block trailer) from a small
// description, optionally damaged. The pictures come from the picture
// generator, so they decode; tests ask the layout what a reader should find.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kdmgen {

struct TCdContents {
    uint32_t seed = 1;
    int cameras = 4;
    std::vector<std::string> cameraNames; // code page 437; missing: "CAM <n>"
    bool varyNames = false;               // later pictures of a camera carry other names
    uint32_t year = 2003, month = 5, day = 17, hour = 10, minute = 20, second = 0;
    int pictures = 60;
    int picturesPerSecond = 3; // consecutive pictures share one packed time
    int picturesPerEvent = 6;  // 0: no events
    int torvenaEvery = 2;      // every n-th event is a TORVENA event (kind 6, field bit set)
    int scenes = 2;
    uint8_t compression = 7; // level 1, scale 1.0: decodes like the reference
    uint8_t ring = 0;
    uint32_t headerUnits = 0;
    uint32_t version = 1;
    int picturesPerBlock = 0; // 0: as many as fit

    // Damage.
    int claimedBlocks = -1;        // the header's block count; -1: the real one
    std::vector<int> badTrailers;  // blocks whose trailer check value is wrong
    std::vector<int> badTimes;     // pictures whose entry carries month 13
    std::vector<int> badPositions; // pictures whose entry points past the data area
    int badHeader = 0;             // 1 check value, 2 magic, 3 version 2
    int64_t truncateTo = -1;       // cut the image to this many bytes
};

struct TCdPicture {
    int block = 0;
    int entry = 0;
    int camera = 0;
    uint32_t packedTime = 0;
    int32_t eventNo = 0;
    uint8_t flags = 0;
    int scene = 0;
    uint64_t sector = 0; // absolute, in 512-byte sectors
    uint32_t length = 0;
    std::string cameraName; // as written, code page 437
};

struct TCdLayout {
    uint64_t size = 0;
    int blocks = 0;
    std::vector<TCdPicture> pictures;
    std::vector<std::vector<uint8_t>> scenes;     // picture bytes of each scene
    std::vector<std::vector<uint8_t>> references; // their reference decode, top-down BGR
};

// Throws std::runtime_error when the image cannot be written.
TCdLayout WriteCdImage(const TCdContents& contents, const std::string& path);

// Name of camera c in the picture's information block.
std::string CdCameraName(const TCdContents& contents, int camera, int nthPicture);

} // namespace kdmgen
