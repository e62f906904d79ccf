// Test doubles: a document store with scripted answers, prompts that record
// what they were asked, and settings in a file of the test's own.
#pragma once

#include "dbi.h"
#include "keyboard.h"
#include "nationalities.h"
#include "prompts.h"
#include "settings.h"
#include "store.h"

#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <vector>

namespace dokvira::test {

// Test sources are UTF-8; QString's const char* constructor is not assumed.
inline QString u(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A short list with "Not specified" and two nationalities the rows use.
inline NationalityList smallList() {
    return NationalityList::parse("0,\"Not specified\",5,Egyptian,110,Turkish");
}

// One field element of a sent start request, copied out of the request.
struct SentField {
    QByteArray name;
    bool present = false;
    int32_t type = 0;
    int64_t asInt64 = 0;
    double asDouble = 0;
    QByteArray bytes; // string or blob contents
};

struct SentRequest {
    TCmdStartKdmEvent header{};
    std::vector<SentField> fields;
};

class FakeStore : public DocumentStore {
public:
    // Oldest first, as a recorder keeps them.
    std::vector<RawEventRow> events;
    bool eventTypesFail = false;
    QStringList eventTypes;
    PictureRecord picture;
    int32_t startResult = 0;
    // How fetches end; rows are returned for Complete and Failed only.
    FetchEnd fetchEnd = FetchEnd::Complete;
    // Non-zero: startEvent throws this library error code after recording.
    int32_t startError = 0;
    bool connected = true;

    std::vector<QByteArray> statements;
    std::vector<SentRequest> sent;

    // Each request as the statement a recorder would be sent.
    FetchEnd fetchEvents(int64_t eventTypeId, const QByteArray& filter, int maxRows,
                         std::vector<RawEventRow>& rows) override {
        statements.push_back(eventStatement(eventTypeId, filter));
        if (!connected)
            return FetchEnd::ConnectionLost;
        if (fetchEnd == FetchEnd::Complete || fetchEnd == FetchEnd::Failed)
            for (auto it = events.rbegin(); it != events.rend() && int(rows.size()) < maxRows; ++it)
                rows.push_back(*it);
        return fetchEnd;
    }
    bool isConnected() override { return connected; }
    bool fetchEventTypes(QStringList& types) override {
        if (eventTypesFail)
            return false;
        types = eventTypes;
        return true;
    }
    PictureRecord fetchPicture(int64_t eventId) override {
        statements.push_back(pictureStatement(eventId));
        return picture;
    }
    int32_t startEvent(const TCmdStartKdmEvent& request) override {
        SentRequest s;
        s.header = request;
        for (const TKdmEventFieldDesc* f = request.fields; f; f = f->next) {
            SentField out;
            out.name = QByteArray(f->name);
            out.present = f->present;
            out.type = f->type;
            if (f->type == KDM_FIELD_INT64)
                out.asInt64 = f->value.asInt64;
            else if (f->type == KDM_FIELD_DOUBLE)
                out.asDouble = f->value.asDouble;
            else if (f->type == KDM_FIELD_STRING && f->value.asString)
                out.bytes = QByteArray(f->value.asString);
            else if (f->type == KDM_FIELD_BLOB && f->value.asBlob.data)
                out.bytes = QByteArray(static_cast<const char*>(f->value.asBlob.data),
                                       f->value.asBlob.length);
            s.fields.push_back(out);
            if (s.fields.size() > 16)
                break; // a broken chain must not hang the test
        }
        sent.push_back(std::move(s));
        if (startError != 0)
            throwDbiException(startError, QStringLiteral("StartKdmEvent: scripted failure."), 0, 0);
        return startResult;
    }
};

struct Prompt {
    QString kind;
    QString text;
};

class RecordingPrompts : public Prompts {
public:
    std::vector<Prompt> seen;
    std::deque<bool> answers; // confirm answers; Yes when none is left

    void error(QWidget*, const QString& text) override { seen.push_back({"error", text}); }
    void warning(QWidget*, const QString& text) override { seen.push_back({"warning", text}); }
    void information(QWidget*, const QString& text) override {
        seen.push_back({"information", text});
    }
    bool confirm(QWidget*, const QString& text) override {
        seen.push_back({"confirm", text});
        if (answers.empty())
            return true;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    QStringList texts() const {
        QStringList out;
        for (const Prompt& p : seen)
            out << p.text;
        return out;
    }
};

// Installs recording prompts and keyboard for the lifetime of a test.
struct Doubles {
    RecordingPrompts* prompts;
    RecordingKeyboardLayouts* keyboard;
    Doubles() {
        auto p = std::make_unique<RecordingPrompts>();
        prompts = p.get();
        setPrompts(std::move(p));
        auto k = std::make_unique<RecordingKeyboardLayouts>();
        keyboard = k.get();
        setKeyboard(std::move(k));
    }
    ~Doubles() {
        setPrompts(nullptr);
        setKeyboard(nullptr);
    }
};

// Settings in an INI file of the test's own.
struct TempSettings {
    QTemporaryDir dir;
    QSettings store{dir.filePath(QStringLiteral("dokvira.ini")), QSettings::IniFormat};
    StationSettings settings{&store};
};

inline RawEventRow rawEvent(int64_t id, const QByteArray& time, const QByteArray& name,
                            int64_t nationality = 0, int64_t docId = 0, int64_t nameLang = 0) {
    RawEventRow r;
    r.eventId = id;
    r.startTime = time;
    r.name = name;
    r.company = QByteArray();
    r.nationalityId = nationality;
    r.freeData = QByteArray();
    r.docId = docId;
    r.nameLanguage = nameLang;
    r.companyLanguage = 0;
    r.freeDataLanguage = 0;
    return r;
}

} // namespace dokvira::test
