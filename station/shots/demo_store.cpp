/*
 * Serves fixed demonstration data through the DocumentStore interface: six prepared event rows,
 * two event types and one synthetic document picture. Rows are kept in the raw form a recorder
 * query yields, with texts as CP1256 bytes and times with their comma suffix. The station's own
 * row conversion therefore applies to them unchanged. The picture is drawn, reduced to one field
 * and JPEG-encoded so it goes through the real decoder.
 */
#include "demo_store.h"

#include "cp1256.h"
#include "keyboard.h"
#include "picgen.h"

#include <kdmdci.h>

#include <QFont>
#include <QImage>
#include <QPainter>

namespace dokvira::shots {

namespace {

RawEventRow event(int64_t id, const char* time, const char* name, const char* company,
                  int64_t nationality, int64_t docId, int32_t language, const char* free) {
    // Builds one row from UTF-8 literals. Each text goes through toCp1256, and the one language
    // value is used for name, company and free data alike.
    RawEventRow r;
    r.eventId = id;
    // The time keeps its three-digit suffix after the comma, which eventTimeText drops for
    // display.
    r.startTime = QByteArray(time);
    r.name = toCp1256(QString::fromUtf8(name));
    r.company = toCp1256(QString::fromUtf8(company));
    r.nationalityId = nationality;
    r.freeData = toCp1256(QString::fromUtf8(free));
    r.docId = docId;
    r.nameLanguage = language;
    r.companyLanguage = language;
    r.freeDataLanguage = language;
    return r;
}

} // namespace

DemoStore::DemoStore() {
    m_events = {
        event(1012, "2026/12/12 14:05:09,123", "محمد عبد الله", "شركة النور", 35, 48213377,
              kLangArabic, "تأشيرة عمل"),
        event(1011, "2026/12/12 13:58:41,870", "Emre Kaya", "Anadolu Lojistik", 108, 55102,
              kLangTurkish, "transit"),
        event(1010, "2026/12/12 13:40:02,004", "John Miller", "ACME Ltd", 18, 0, kLangEnglish, ""),
        event(1009, "2026/12/12 12:11:55,500", "فاطمة الزهراء", "", 91, 7781230, kLangArabic,
              "مرافقة"),
        event(1008, "2026/12/12 11:02:17,999", "Mehmet Demir", "", 108, 0, kLangTurkish, ""),
        event(1007, "2026/12/11 17:45:30,250", "خالد حسن", "مؤسسة الفجر", 0, 301122, kLangArabic,
              ""),
    };
}

// Ignores the event type and filter. It copies rows newest first until rows holds maxRows entries,
// counting any rows already in it, so a maxRows of zero or less adds nothing.
FetchEnd DemoStore::fetchEvents(int64_t, const QByteArray&, int maxRows,
                                std::vector<RawEventRow>& rows) {
    for (const RawEventRow& r : m_events) {
        if (static_cast<int>(rows.size()) >= maxRows)
            break;
        rows.push_back(r);
    }
    // Never reports failure or cancellation.
    return FetchEnd::Complete;
}

bool DemoStore::fetchEventTypes(QStringList& types) {
    // Alternating id and name, the same shape the recorder store's fetchEventTypes gives. "3"
    // matches the EventTypeID the screenshot program stores.
    types = QStringList{"3", "Document check", "4", "Gate opened"};
    return true;
}

PictureRecord DemoStore::fetchPicture(int64_t) {
    // Returns the same name and number as event 1012, whatever id is asked for.
    return documentPicture(QStringLiteral("MUHAMMAD ABDULLAH"), QStringLiteral("48213377"));
}

int32_t DemoStore::startEvent(const TCmdStartKdmEvent&) {
    return 0;
}

PictureRecord DemoStore::documentPicture(const QString& name, const QString& number) {
    // A passport page on a desk, drawn at the recorder's 704 x 576.
    QImage img(704, 576, QImage::Format_RGB888);
    img.fill(QColor(70, 60, 52));
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(232, 226, 205));
        p.setPen(QPen(QColor(120, 110, 90), 3));
        p.drawRoundedRect(QRectF(92, 88, 520, 360), 18, 18);
        p.setBrush(QColor(150, 160, 178));
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(122, 150, 150, 190));
        p.setBrush(QColor(210, 190, 170));
        p.drawEllipse(QRectF(162, 175, 70, 86));
        p.drawRoundedRect(QRectF(140, 270, 114, 70), 30, 30);
        p.setPen(QColor(40, 40, 60));
        QFont f(QStringLiteral("DejaVu Sans"), 17, QFont::Bold);
        p.setFont(f);
        p.drawText(QPointF(122, 130), QStringLiteral("PASSPORT"));
        f.setPointSize(13);
        f.setBold(false);
        p.setFont(f);
        p.drawText(QPointF(300, 180), name);
        p.drawText(QPointF(300, 220), QStringLiteral("No. ") + number);
        p.drawText(QPointF(300, 260), QStringLiteral("2031/05/14"));
        f.setFamily(QStringLiteral("DejaVu Sans Mono"));
        f.setPointSize(11);
        p.setFont(f);
        p.drawText(QPointF(122, 390), QStringLiteral("P<XXX") + name.toUpper().replace(' ', '<') +
                                          QStringLiteral("<<<<<<<<<<<<"));
        p.drawText(QPointF(122, 420), number + QStringLiteral("<<0XXX8001014M3105148<<<<<<<<"));
    }
    // The recorder stores one field; the decoder doubles it back to a frame.
    kdmpic::Bitmap b;
    b.width = img.width();
    // Only even scanlines are kept, so 576 rows become 288. Each pixel is converted from RGB to
    // BGR byte order.
    b.height = img.height() / 2;
    b.bgr.resize(size_t(b.width) * b.height * 3);
    for (int y = 0; y < b.height; ++y) {
        const uchar* src = img.constScanLine(2 * y);
        for (int x = 0; x < b.width; ++x) {
            uint8_t* d = &b.bgr[(size_t(y) * b.width + x) * 3];
            d[0] = src[3 * x + 2];
            d[1] = src[3 * x + 1];
            d[2] = src[3 * x + 0];
        }
    }
    const std::vector<uint8_t> jpeg = kdmpic::encodeJpeg(b, 3);
    PictureRecord r;
    r.found = true;
    r.data = QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()));
    r.compAlg = DCI_MAKE_ALG(DCI_FAMILY_JPEGFILE, 3, 256);
    // With topField 0, decompressFlags takes neither branch. The decoder therefore gets its
    // starting flags plus field-to-frame and fill-from-next.
    r.topField = 0;
    // Raw time text in the same form as the event rows, suffix included.
    r.picTime = "2026/12/12 14:05:09,123";
    return r;
}

} // namespace dokvira::shots
