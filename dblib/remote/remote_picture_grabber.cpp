#include "remote/remote_picture_grabber.h"

#include "frame/exceptions.h"
#include "protocol/command_catalogue.h"
#include "remote/remote_database.h"

namespace kdm {

namespace {

// Counts the answer's unread payload for the limiter before the row is
// read, so that an answer whose row fails to decode is still paid for.
class TGrabResult : public CCMD_RecorderGrabPicture_Result {
public:
    explicit TGrabResult(CBandwidthLimiter& limiter) : m_limiter(limiter) {}
    int Read(CKDMIIBuf& buffer) override {
        const int32_t unread = buffer.Remaining();
        if (unread > 0)
            m_limiter.AddReceived(static_cast<uint64_t>(unread));
        return CCMD_RecorderGrabPicture_Result::Read(buffer);
    }

private:
    CBandwidthLimiter& m_limiter;
};

} // namespace

TKdmRemotePictureGrabber::TKdmRemotePictureGrabber(TKdmRemoteDatabase* database)
    : TKdmPictureGrabber(database), m_remote(database) {}

TKdmRemotePictureGrabber::~TKdmRemotePictureGrabber() {
    TKdmDBIRow::Unbind(Fields());
}

void TKdmRemotePictureGrabber::Open() {
    TEnterCriticalSection guard(Lock());
    SetOpened(false);
    Fields().Clear();
    CCMD_QueryLivePicStructure_Params params(kLivePicStructureFirst, kLivePicStructureSecond);
    CCMD_QueryLivePicStructure_Result result;
    m_remote->Run(params, result);
    BuildFieldDefs(result.fields, Fields());
    m_row.BuildFields(Fields());
    SetEmptyBookmark(m_row.Bookmark());
    m_row.Bind(Fields());
    SetOpened(true);
}

void TKdmRemotePictureGrabber::Grab(int64_t v, uint8_t a, uint8_t b, uint32_t c, uint32_t w) {
    TEnterCriticalSection guard(Lock());
    RequireOpened();
    CBandwidthLimiter& limiter = m_remote->Limiter();
    CCMD_RecorderGrabPicture_Params params(v, a, b, c, w);
    TGrabResult result(limiter);
    result.row = &m_row;
    try {
        limiter.Wait(&m_abort);
        m_remote->Run(params, result, &m_abort);
    } catch (const ECmdAborted&) {
        // The abort is used up by the grab it ended.
        m_abort.Reset();
        throw;
    }
}

} // namespace kdm
