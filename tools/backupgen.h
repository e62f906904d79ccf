// Backup-file generator: writes a second-generation backup file from a
// description of recorder contents (recorders, ring buffers, video groups,
// channels, event types, events with document data, pictures), optionally
// damaged in the ways a reader must survive. Every record is a function of
// the seed, so tests ask the same functions what a reader should find.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frame/datetime.h"
#include "kdmdbi.h"

namespace kdmgen {

// The event and picture descriptions the file is written from.
inline constexpr int64_t kNoKey = -1;

struct TEventDesc {
    int64_t key = 0;
    int64_t prevKey = kNoKey;
    int typeIndex = 0; // 0: the document-check type
    kdm::TNativeDateTime start{}, stop{};
    int ring = 0;
    // Document data (type 0 only); empty text, 0 number: NULL.
    std::string name, company; // code page 1256
    int64_t nationality = 0;
    int64_t docNo = 0;
    int32_t nameLanguage = 0, companyLanguage = 0, freeLanguage = 0;
    int freeText = -1;
    int pictureCount = 0;
};

struct TPictureDesc {
    int64_t key = 0;
    int64_t refKey = kNoKey;
    int event = 0; // index of its event in the same source
    int channel = 0;
    kdm::TNativeDateTime time{};
    int scene = 0;
    int family = 1;
    uint32_t compAlg = 0;
    uint8_t topField = 0;
    int ring = 0;
};

struct TBackupContents {
    uint32_t seed = 1;
    int recorders = 1;
    int channelsPerRecorder = 16;
    int ringBuffers = 2;
    int videoGroups = 2;
    int eventTypes = 3;
    int events = 5000;
    int pictures = 50000;
    int scenes = 6; // distinct pictures in the shared pool
    // > 0: as many pictures of identity documents follow the scenes in the
    // pool, and the pictures of document-check events show them.
    int documentScenes = 0;
    int level = 5;                            // quantisation level of the scenes
    int sources = 1;                          // source databases, all with the same serial numbers
    uint32_t directoryRecordBytes = 8u << 20; // uncompressed record bytes per cluster
    uint32_t reservedRegionBytes = 0;         // > 0: a REG0 region of that size
    bool withClusters = true;                 // false: MHD0 and MTI0 only
    KdmGuid mediumId{};                       // all zero: derived from the seed

    // Not empty: exactly these events, each followed by its pictures, are
    // written instead of the seeded ones (`events` and `pictures` are then
    // ignored). TPictureDesc::event indexes this list; scene and freeText
    // index the pools, which keep `scenes` and the fixed free texts; a
    // picture's compAlg 0 stands for the algorithm of its scene.
    std::vector<TEventDesc> eventList;
    std::vector<TPictureDesc> pictureList;

    // Damage written with valid check values, so only the identity checks
    // of a reader can catch it.
    std::vector<std::pair<uint32_t, uint32_t>> clusterNumbers; // cluster index, number written
    int foreignMediumCluster = -1;                             // its CLU0 names another medium
    int foreignMediumDirectory = -1;                           // its DIR0 names another medium
    int badDirectoryCheck = -1; // its DIR0 carries a wrong directory check value
    // PicID, the PicData length written for it (its data stays where it was).
    std::vector<std::pair<int64_t, uint32_t>> pictureLengths;
};

// demo: 1 recorder, 16 channels, 3 event types, 5 000 events, 50 000
// pictures; bench: 100 000 events, 1 000 000 pictures. False: unknown name.
bool ApplyPreset(const std::string& name, TBackupContents& contents);

struct TClusterLayout {
    uint64_t cluster = 0;   // CLU0
    uint64_t data = 0;      // picture data
    uint64_t directory = 0; // DIR0
    uint64_t directoryBytes = 0;
    uint32_t directoryLength = 0;
    uint32_t storedLength = 0;
    uint64_t end = 0;
    int source = 0;
    uint32_t records = 0;
    uint32_t events = 0;
    uint32_t pictures = 0;
};

struct TPoolEntry {
    uint64_t position = 0;
    uint32_t length = 0;
};

struct TBackupLayout {
    uint64_t fileSize = 0;
    std::vector<uint64_t> tableDescriptions;
    int64_t reservedRegion = -1;
    std::vector<TClusterLayout> clusters;
    std::vector<TPoolEntry> scenes;    // picture data of scene i
    std::vector<TPoolEntry> freeTexts; // EventData of free text i
    KdmGuid mediumId{};
    std::vector<KdmGuid> sourceIds;
};

// Writes the file; throws std::runtime_error when it cannot.
TBackupLayout WriteBackup(const TBackupContents& contents, const std::string& path);

TEventDesc EventOf(const TBackupContents& contents, int source, int index);
TPictureDesc PictureOf(const TBackupContents& contents, int source, int index);
// Index of the first picture of an event.
int FirstPictureOf(const TBackupContents& contents, int event);

// Names of the event types, recorders, ... as written.
std::string EventTypeName(int typeIndex);
int64_t EventTypeKey(int typeIndex);
int64_t ChannelKey(int channel);
int64_t RecorderKey(int recorder);
int64_t RingKey(int ring);
int64_t VideoGroupKey(int group);
std::string FreeText(int index); // code page 1256

// The scene bitmap of a pool entry and its reference decode (libjpeg-turbo
// on the JPEG the coefficients came from): top-down BGR, 704 x 288.
struct TScene {
    std::vector<uint8_t> picture;   // family 1 or 2
    std::vector<uint8_t> reference; // top-down BGR
    int family = 1;
    uint32_t compAlg = 0;
};
TScene MakeScene(const TBackupContents& contents, int scene);
inline constexpr int kSceneWidth = 704;
inline constexpr int kSceneHeight = 288;

// Code page 1256 from UTF-8: ASCII, the Arabic letters and the Latin letters
// that the code page has; anything else becomes '?'.
std::string ToCp1256(const std::string& utf8);

// Damage after writing.
void TruncateFile(const std::string& path, uint64_t size);
void FlipByte(const std::string& path, uint64_t offset, uint8_t mask = 0xFF);

} // namespace kdmgen
