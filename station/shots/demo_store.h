// Demonstration data for the screenshot program only: a handful of document
// events with Arabic and Latin names and one generated picture. The product
// never uses it; it reads a recorder.
#pragma once

#include "store.h"

namespace dokvira::shots {

class DemoStore : public DocumentStore {
public:
    DemoStore();
    FetchEnd fetchEvents(int64_t eventTypeId, const QByteArray& filter, int maxRows,
                         std::vector<RawEventRow>& rows) override;
    bool fetchEventTypes(QStringList& types) override;
    PictureRecord fetchPicture(int64_t eventId) override;
    int32_t startEvent(const TCmdStartKdmEvent& request) override;

    // A document photographed by the synthetic camera, as a JPEG file picture.
    static PictureRecord documentPicture(const QString& name, const QString& number);

private:
    std::vector<RawEventRow> m_events; // newest first
};

} // namespace dokvira::shots
