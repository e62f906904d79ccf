/*
 * Produces a live picture per channel on demand and copies it into a database row. Newest finds or
 * creates a channel's state, but only for channels the check accepts. It returns the cached
 * picture while it is younger than kLiveFramePeriodMs, and otherwise draws the one shared scene
 * and encodes both of its fields into a new picture. Three locks are involved: `m_lock` guards the
 * channel map, each camera's lock guards its picture, and `m_renderLock` guards the shared scene.
 * FillLiveRow writes a picture into a row of the six fields Layout describes.
 */
#include "recorder/live_cameras.h"

#include <cstring>

#include "platform/clock.h"
#include "recorder/live_scene.h"

namespace kdm::recorder {

CLiveCameras::CLiveCameras(ChannelCheck exists) : m_exists(std::move(exists)) {}

std::vector<TFieldDescription> CLiveCameras::Layout() {
    const char* table = "LIVEPICTURES";
    return {
        {table, "VideoChID", kFieldInt64, 0, 0},   {table, "PicTime", kFieldDateTime, 0, 0},
        {table, "PicCompAlg", kFieldUInt32, 0, 0}, {table, "PicTopField", kFieldUInt8, 0, 0},
        {table, "PicData", kFieldBlob, 0, 0},      {table, "PicFrameNo", kFieldInt64, 0, 0},
    };
}

// Returns nullptr when the channel is unknown and no check is set or the check rejects it. The
// camera lock is held while rendering, so concurrent callers for the same channel wait and then
// share the fresh picture.
std::shared_ptr<const TLivePicture> CLiveCameras::Newest(int64_t channel) {
    Camera* camera = nullptr;
    {
        std::lock_guard guard(m_lock);
        auto it = m_cameras.find(channel);
        if (it == m_cameras.end()) {
            if (!m_exists || !m_exists(channel))
                return nullptr;
            it = m_cameras.emplace(channel, std::make_unique<Camera>()).first;
        }
        camera = it->second.get();
    }
    std::lock_guard guard(camera->lock);
    const int64_t now = platform::MonotonicMs();
    if (camera->picture && now - camera->renderedAt < kLiveFramePeriodMs)
        return camera->picture;
    std::vector<kdmpic::FieldCoefs> fields;
    platform::ClockDateTime clock{};
    uint32_t centiseconds = 0;
    {
        std::lock_guard render(m_renderLock);
        clock = platform::NowLocal();
        // The time is cut to centiseconds, and the scene is drawn with the same value the picture
        // carries. Example: 1234 ms gives 123, so the picture time is 1230 ms.
        centiseconds = clock.milliseconds / 10;
        DrawLiveScene(m_scene, channel, centiseconds);
        for (int parity = 0; parity < 2; ++parity)
            fields.push_back(kdmpic::coefficientsOf(
                kdmpic::encodeJpeg(kdmpic::fieldOf(m_scene, parity), kLiveLevel)));
    }
    auto picture = std::make_shared<TLivePicture>();
    picture->channel = channel;
    // Frame numbers count up per camera, starting at 1 with its first render.
    picture->frame = ++camera->frames;
    picture->time = TNativeDateTime{centiseconds * 10, clock.day};
    picture->compAlg = kdmpic::compAlgOf(2, kLiveLevel);
    picture->data = kdmpic::makePicture(2, fields, false);
    camera->picture = std::move(picture);
    camera->renderedAt = now;
    return camera->picture;
}

namespace {

// Clears the field, marks it present and copies the raw bytes of `value` at kValueOffset, so T
// must be trivially copyable.
template <class T> void Put(TKdmDBIField& field, const T& value) {
    field.Clear();
    field.Buffer()[kValueFlagsOffset] = kValuePresent;
    std::memcpy(field.Buffer() + kValueOffset, &value, sizeof value);
}

} // namespace

void FillLiveRow(const TLivePicture& picture, TKdmDBIRow& row) {
    // The bookmark starts empty, its head is zeroed, and the frame number is stored at the
    // position offset.
    SetEmptyBookmark(row.Bookmark());
    std::memset(row.Bookmark(), 0, kBookmarkHeadSize);
    std::memcpy(row.Bookmark() + kBookmarkPositionOffset, &picture.frame, sizeof picture.frame);
    Put(*row[kLiveChannel], picture.channel);
    Put(*row[kLiveTime], picture.time);
    Put(*row[kLiveCompAlg], picture.compAlg);
    Put(*row[kLiveTopField], kLiveTopFieldTwoFields);
    Put(*row[kLiveFrame], picture.frame);
    TKdmDBIField& data = *row[kLiveData];
    data.Clear();
    data.Buffer()[kValueFlagsOffset] = kValuePresent;
    // The blob's length goes into the field buffer, and its bytes go into a blob block resized to
    // that length.
    const auto length = static_cast<uint32_t>(picture.data.size());
    std::memcpy(data.Buffer() + kBlobLengthOffset, &length, sizeof length);
    data.BlobBlock()->ResizeForOverwrite(length);
    if (length > 0)
        std::memcpy(data.BlobBlock()->Data(), picture.data.data(), length);
}

} // namespace kdm::recorder
