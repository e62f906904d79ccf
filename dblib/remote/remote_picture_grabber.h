// The picture grabber of a remote database: the live-picture record layout
// asked once at open, then one picture per grab stored as the grabber's row.
#pragma once

#include <cstdint>

#include "frame/picture_grabber.h"
#include "frame/rows.h"
#include "platform/sync.h"

namespace kdm {

class TKdmRemoteDatabase;

// QueryLivePicStructure values the grabber sends.
inline constexpr int32_t kLivePicStructureFirst = 0;
inline constexpr int64_t kLivePicStructureSecond = -1;

class TKdmRemotePictureGrabber : public TKdmPictureGrabber {
public:
    explicit TKdmRemotePictureGrabber(TKdmRemoteDatabase* database);
    ~TKdmRemotePictureGrabber() override;

    void Open() override;
    void Abort() override { m_abort.Set(); }
    void Grab(int64_t v, uint8_t a, uint8_t b, uint32_t c, uint32_t w) override;

    // The current picture's row, for tests.
    const TKdmDBIRow& Row() const { return m_row; }

private:
    TKdmRemoteDatabase* m_remote;
    platform::Event m_abort; // manual reset, unsignalled at creation
    TKdmDBIRow m_row;
};

} // namespace kdm
