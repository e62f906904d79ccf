// The synthetic cameras of the recorder: one per video channel, each
// rendering its test scene on demand and encoding it as a two-field
// family-2 picture. A picture is kept for one frame period, so grabs in
// quick succession share it and a grab never waits for more than one
// encoding.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "frame/datetime.h"
#include "picgen.h"
#include "protocol/command_catalogue.h"

namespace kdm::recorder {

// One frame of a PAL camera: two fields.
inline constexpr int64_t kLiveFramePeriodMs = 40;
inline constexpr int kLiveLevel = 5;
// The top-field value of a two-field picture, as a recorded picture has it.
inline constexpr uint8_t kLiveTopFieldTwoFields = 2;

// Column indexes of the live-picture record.
enum LiveColumn : int32_t {
    kLiveChannel = 0,  // VideoChID, Int64
    kLiveTime = 1,     // PicTime, DateTime of the drawn clock (whole hundredths)
    kLiveCompAlg = 2,  // PicCompAlg, UInt32
    kLiveTopField = 3, // PicTopField, UInt8
    kLiveData = 4,     // PicData, Blob
    kLiveFrame = 5,    // PicFrameNo, Int64: frames rendered by the channel's camera
};

struct TLivePicture {
    int64_t channel = 0;
    int64_t frame = 0;
    TNativeDateTime time{};
    uint32_t compAlg = 0;
    std::vector<uint8_t> data;
};

class CLiveCameras {
public:
    // Whether a video channel of that number exists.
    using ChannelCheck = std::function<bool(int64_t channel)>;
    explicit CLiveCameras(ChannelCheck exists);

    // The live-picture record the service announces.
    static std::vector<TFieldDescription> Layout();
    // The channel's newest picture; null for a channel that does not exist.
    // Raises std::exception when the picture cannot be made.
    std::shared_ptr<const TLivePicture> Newest(int64_t channel);

private:
    struct Camera {
        std::mutex lock; // one rendering at a time per camera
        std::shared_ptr<const TLivePicture> picture;
        int64_t renderedAt = 0;
        int64_t frames = 0;
    };
    ChannelCheck m_exists;
    std::mutex m_lock;
    // One drawing surface for every camera: 1.2 MB a camera would add up
    // over a recorder's channels.
    std::mutex m_renderLock;
    kdmpic::Bitmap m_scene;
    std::map<int64_t, std::unique_ptr<Camera>> m_cameras;
};

// Fills `row` (built from Layout()) with the picture; the bookmark carries
// the frame number as its position.
void FillLiveRow(const TLivePicture& picture, TKdmDBIRow& row);

} // namespace kdm::recorder
