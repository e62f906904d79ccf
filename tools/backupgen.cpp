/*
 * Writes a synthetic backup medium: a medium header, one table description per backup record type
 * below kIdDbeFields, an optional reserved region, then clusters. Each cluster holds data followed
 * by a directory of records. TClusterBuilder collects one cluster's data pool and records, and
 * Flush writes them in one pass. Flush records every offset in TBackupLayout so that tests can
 * find them or damage them. All rows follow from contents.seed through Rand, so EventOf and
 * PictureOf can rebuild any event or picture from its source and index. Fields of TBackupContents
 * can plant faults: a foreign medium id, a wrong directory check, other picture lengths, other
 * cluster numbers. TruncateFile and FlipByte damage a written file afterwards.
 */
#include "backupgen.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unistd.h>

#include "media/medium_format.h"
#include "picgen.h"
#include "schema/schema.h"

namespace kdmgen {

namespace {

namespace media = kdm::media;
namespace sql = kdm::sql;

constexpr int32_t kArabic = 1025, kEnglish = 1033, kTurkish = 1055;
// Pictures of one event are 200 ms apart, events start 37 s apart, and each source is shifted by a
// further 13 s.
constexpr uint32_t kPictureSpacingMs = 200;
constexpr uint32_t kEventSpacingMs = 37000;
constexpr uint32_t kSourceShiftMs = 13000;

struct TText {
    const char* utf8;
    int32_t language;
};

// Every text fits code page 1256, in which it is stored: a letter the code
// page lacks would be kept as "?".
const TText kNames[] = {
    {"محمد العلي", kArabic},    {"فاطمة الزهراء", kArabic},   {"أحمد حسن", kArabic},
    {"خالد بن سعيد", kArabic},  {"نور الهدى", kArabic},       {"John Smith", kEnglish},
    {"Maria Lopez", kEnglish},  {"Pierre Lefèvre", kEnglish}, {"Anna Müller", kEnglish},
    {"Mehmet Yücel", kTurkish}, {"Hüseyin Koç", kTurkish},    {"Emine Gül", kTurkish},
};
const TText kCompanies[] = {
    {"شركة النور", kArabic}, {"مؤسسة الفجر", kArabic},       {"Gulf Trading LLC", kEnglish},
    {"Acme GmbH", kEnglish}, {"Anadolu Lojistik", kTurkish},
};
const TText kFreeTexts[] = {
    {"Visa checked", kEnglish},
    {"تأشيرة صالحة لمدة سنة", kArabic},
    {"Belge kontrol edildi", kTurkish},
    {"Passport expires soon; second document seen.", kEnglish},
};
const char* const kEventTypeNames[] = {"Document check", "Motion", "Alarm", "Door", "Manual"};

// As a recorder writes it: the level's factor is the quantiser scale.
uint32_t MakeAlg(int family, int level) {
    return kdmpic::compAlgOf(family, level);
}

// Scrambles all 64 bits. Rand chains it over the seed with the salt, the source and the index, so
// each salted choice of a row gets its own value. Salt 1, for example, picks the event type and
// salt 2 picks the ring, and the two do not follow each other.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t Rand(const TBackupContents& contents, int source, int64_t index, uint32_t salt) {
    return Mix(Mix(Mix(contents.seed ^ (uint64_t(salt) << 32)) ^ uint64_t(source)) ^
               uint64_t(index));
}

// The fixed start from which EventOf counts every event's time.
kdm::TNativeDateTime BaseTime() {
    kdm::TGenericDateTime g{};
    g.year = 2026;
    g.month = 1;
    g.day = 5;
    g.hour = 8;
    kdm::TNativeDateTime n{};
    kdm::GenericToNative(g, &n);
    return n;
}

// Converts to a total in milliseconds and splits it back into day and time of day. For example,
// day d at kMsPerDay - 500 ms plus 1000 ms gives day d + 1 at 500 ms.
kdm::TNativeDateTime AddMs(kdm::TNativeDateTime t, int64_t ms) {
    int64_t total = int64_t(t.day) * kdm::kMsPerDay + t.ms + ms;
    return {static_cast<uint32_t>(total % kdm::kMsPerDay),
            static_cast<uint32_t>(total / kdm::kMsPerDay)};
}

// Field offsets by name, looked up once per table.
uint32_t Offset(uint8_t tableId, const char* field) {
    const sql::TKdmStructTableDef* t = sql::FindSchemaTableById(tableId);
    for (uint32_t i = 0; t && i < t->fieldCount; ++i)
        if (std::strcmp(t->fields[i].name, field) == 0)
            return t->fields[i].offset;
    throw std::logic_error(std::string("no field ") + field);
}

uint32_t RecordSize(uint8_t tableId) {
    return sql::FindSchemaTableById(tableId)->recordSize;
}

// A zeroed record in the table's schema layout. Each setter writes the byte 0x80 at the field's
// offset and the value right after it, then returns *this for chaining. A field never set stays
// all zero.
class TRecord {
public:
    explicit TRecord(uint8_t tableId) : m_table(tableId), m_bytes(RecordSize(tableId), 0) {}
    uint8_t Table() const { return m_table; }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

    // kNoKey leaves the field untouched and zero.
    TRecord& Huge(const char* f, int64_t v) {
        if (v == kNoKey)
            return *this;
        return Put(f, &v, 8);
    }
    TRecord& Int(const char* f, int32_t v) { return Put(f, &v, 4); }
    TRecord& DWord(const char* f, uint32_t v) { return Put(f, &v, 4); }
    TRecord& Byte(const char* f, uint8_t v) { return Put(f, &v, 1); }
    TRecord& Double(const char* f, double v) { return Put(f, &v, 8); }
    TRecord& Time(const char* f, kdm::TNativeDateTime t) {
        uint32_t v[2] = {t.ms, t.day};
        return Put(f, v, 8);
    }
    // Empty: NULL.
    TRecord& Text(const char* f, const std::string& text, size_t strSize) {
        // A 3-byte prefix precedes the text, with the length in its third byte, and the text is
        // cut to strSize. For example, "Ring 1" stores 6.
        if (text.empty())
            return *this;
        uint8_t* p = At(f);
        const size_t n = std::min(text.size(), strSize);
        p[0] = 0x80;
        p[1] = 0;
        p[2] = static_cast<uint8_t>(n);
        std::memcpy(p + 3, text.data(), n);
        return *this;
    }
    // After the leading byte: the attributes at +1, the length at +5, and the data's absolute file
    // position at +9.
    TRecord& Blob(const char* f, uint32_t attributes, uint32_t length, uint64_t position) {
        uint8_t* p = At(f);
        p[0] = 0x80;
        std::memcpy(p + 1, &attributes, 4);
        std::memcpy(p + 5, &length, 4);
        std::memcpy(p + 9, &position, 8);
        return *this;
    }

private:
    uint8_t* At(const char* f) { return &m_bytes[Offset(m_table, f)]; }
    TRecord& Put(const char* f, const void* v, size_t n) {
        uint8_t* p = At(f);
        p[0] = 0x80;
        std::memcpy(p + 1, v, n);
        return *this;
    }
    uint8_t m_table;
    std::vector<uint8_t> m_bytes;
};

// a fills the first 8 bytes and b the last 8.
KdmGuid GuidFrom(uint64_t a, uint64_t b) {
    KdmGuid g;
    std::memcpy(reinterpret_cast<uint8_t*>(&g), &a, 8);
    std::memcpy(reinterpret_cast<uint8_t*>(&g) + 8, &b, 8);
    return g;
}

bool IsZero(const KdmGuid& g) {
    static const KdmGuid zero{};
    return std::memcmp(&g, &zero, 16) == 0;
}

// Pos counts the bytes written so far, and the builders use it as the file offset of what they
// write next. Close throws when fclose fails, which is where a delayed write error shows. After
// Close the destructor does nothing.
class TFileOut {
public:
    explicit TFileOut(const std::string& path) : m_file(std::fopen(path.c_str(), "wb")) {
        if (!m_file)
            throw std::runtime_error("cannot create " + path);
        std::setvbuf(m_file, nullptr, _IOFBF, 1 << 20);
    }
    ~TFileOut() {
        if (m_file)
            std::fclose(m_file);
    }
    void Write(const void* p, size_t n) {
        if (n && std::fwrite(p, 1, n, m_file) != n)
            throw std::runtime_error("write failed");
        m_pos += n;
    }
    // Writes in steps of at most 256 bytes from a static zero block.
    void Zeros(size_t n) {
        static const uint8_t zeros[256] = {};
        while (n) {
            const size_t k = std::min(n, sizeof zeros);
            Write(zeros, k);
            n -= k;
        }
    }
    void Close() {
        if (std::fclose(m_file) != 0) {
            m_file = nullptr;
            throw std::runtime_error("close failed");
        }
        m_file = nullptr;
    }
    uint64_t Pos() const { return m_pos; }

private:
    std::FILE* m_file;
    uint64_t m_pos = 0;
};

// Collects one cluster's picture data and directory, then writes it.
class TClusterBuilder {
public:
    // Nothing reaches the file before Flush. Begin stores the current file position as the cluster
    // start, so every offset can be computed before any write. Begin must come before AddData or
    // Add.
    TClusterBuilder(const TBackupContents& contents, TBackupLayout& layout, TFileOut& out)
        : m_contents(contents), m_layout(layout), m_out(out) {}

    void Begin(int source) {
        m_open = true;
        m_source = source;
        m_start = m_out.Pos();
        m_data.clear();
        m_directory.clear();
        m_recordBytes = 0;
        m_records = 0;
        m_events = 0;
        m_pictures = 0;
    }
    bool Open() const { return m_open; }
    int Source() const { return m_source; }

    // Position the data will have in the file.
    TPoolEntry AddData(const std::vector<uint8_t>& bytes) {
        TPoolEntry e{m_start + media::kHeaderSize + m_data.size(),
                     static_cast<uint32_t>(bytes.size())};
        m_data.insert(m_data.end(), bytes.begin(), bytes.end());
        m_data.resize(media::PaddedSize(m_data.size()), 0);
        return e;
    }

    // A record that would push the directory past directoryRecordBytes closes this cluster and
    // opens a new one for the same source. A cluster never stays empty, so a single record larger
    // than the limit still goes alone into a fresh cluster. Pool positions are absolute, so rows
    // in later clusters can still point into the first cluster's data.
    void Add(const TRecord& r) {
        const auto& b = r.Bytes();
        if (m_records > 0 && m_recordBytes + b.size() > m_contents.directoryRecordBytes) {
            const int source = m_source;
            Flush();
            Begin(source);
        }
        media::AppendRecordEntry(m_directory, r.Table(), b.data(), static_cast<uint16_t>(b.size()));
        m_recordBytes += b.size();
        ++m_records;
        // These counts go into the cluster's layout entry.
        m_events += r.Table() == sql::kIdEvents ? 1 : 0;
        m_pictures += r.Table() == sql::kIdPictures ? 1 : 0;
    }

    // The cluster's index is the number of clusters written so far. clusterNumbers can give it
    // another number, and the last matching pair wins. Offsets follow the write order below. For
    // example, start 1000 with 300 bytes of data puts the directory header at 1000 + kHeaderSize +
    // 300 and the end at directoryBytes + storedLength. The zeros pad the directory up to its
    // stored length.
    void Flush() {
        if (!m_open)
            return;
        m_open = false;
        const uint32_t index = static_cast<uint32_t>(m_layout.clusters.size());
        uint32_t number = index;
        for (auto [i, n] : m_contents.clusterNumbers)
            if (i == index)
                number = n;
        const KdmGuid foreign = GuidFrom(0x0BADF00D0BADF00Dull, index);
        TClusterLayout c;
        c.cluster = m_start;
        c.data = m_start + media::kHeaderSize;
        c.directory = c.data + m_data.size();
        c.directoryBytes = c.directory + media::kHeaderSize;
        c.directoryLength = static_cast<uint32_t>(m_directory.size());
        c.storedLength = media::StoredLength(c.directoryLength);
        c.end = c.directoryBytes + c.storedLength;
        c.source = m_source;
        c.records = m_records;
        c.events = m_events;
        c.pictures = m_pictures;

        media::TClusterHeader clu;
        clu.mediumId = int(index) == m_contents.foreignMediumCluster ? foreign : m_layout.mediumId;
        clu.directoryPosition = c.directory;
        clu.clusterNo = number;
        clu.sourceId = m_layout.sourceIds[m_source];
        media::TDirectoryHeader dir;
        dir.mediumId =
            int(index) == m_contents.foreignMediumDirectory ? foreign : m_layout.mediumId;
        dir.length = c.directoryLength;
        dir.storedLength = c.storedLength;
        dir.clusterNo = number;
        dir.position = c.directory;
        dir.directoryCheck = media::CheckValue(m_directory.data(), m_directory.size());
        // Flipping one bit makes the stored check differ from the directory's real check.
        if (int(index) == m_contents.badDirectoryCheck)
            dir.directoryCheck ^= 0x00010000u;
        dir.sourceId = clu.sourceId;

        m_out.Write(media::Encode(clu).data(), media::kHeaderSize);
        m_out.Write(m_data.data(), m_data.size());
        m_out.Write(media::Encode(dir).data(), media::kHeaderSize);
        m_out.Write(m_directory.data(), m_directory.size());
        m_out.Zeros(c.storedLength - c.directoryLength);
        m_layout.clusters.push_back(c);
    }

private:
    const TBackupContents& m_contents;
    TBackupLayout& m_layout;
    TFileOut& m_out;
    bool m_open = false;
    int m_source = 0;
    uint64_t m_start = 0;
    std::vector<uint8_t> m_data;
    std::vector<uint8_t> m_directory;
    uint64_t m_recordBytes = 0;
    uint32_t m_records = 0;
    uint32_t m_events = 0;
    uint32_t m_pictures = 0;
};

// At least one channel, even when recorders or channelsPerRecorder is 0.
int ChannelCount(const TBackupContents& contents) {
    return std::max(1, contents.recorders * contents.channelsPerRecorder);
}

// Writes recorders, rings, video groups, channels and event types, in that order. Channel c
// belongs to recorder c / channelsPerRecorder, clamped to the last recorder, with a local number
// of c % channelsPerRecorder. With 16 per recorder, channel 17 is recorder 1, local 1. Channels
// take groups in turn.
void WriteSetupRecords(const TBackupContents& contents, TClusterBuilder& cb) {
    char text[80];
    for (int r = 0; r < contents.recorders; ++r) {
        std::snprintf(text, sizeof text, "Recorder %d", r + 1);
        std::string intName = "KDM" + std::to_string(r + 1);
        cb.Add(TRecord(sql::kIdRecorders)
                   .Huge("RecorderID", RecorderKey(r))
                   .Text("RecorderName", text, 64)
                   .Text("RecorderIntName", intName, 32));
    }
    for (int i = 0; i < contents.ringBuffers; ++i) {
        std::snprintf(text, sizeof text, "Ring %d", i + 1);
        cb.Add(TRecord(sql::kIdRingBuffers)
                   .Huge("RingID", RingKey(i))
                   .Text("RingName", text, 32)
                   .Byte("RingActive", 1)
                   .DWord("RingSize", 1000u * (i + 1)));
    }
    for (int g = 0; g < contents.videoGroups; ++g) {
        std::snprintf(text, sizeof text, "Group %d", g + 1);
        cb.Add(TRecord(sql::kIdVideoGroups)
                   .Huge("VideoGroupID", VideoGroupKey(g))
                   .Text("VideoGroupName", text, 32)
                   .Text("VideoGroupDesc", "Cameras of one floor", 100));
    }
    for (int c = 0; c < ChannelCount(contents); ++c) {
        std::snprintf(text, sizeof text, "Camera %d", c + 1);
        const int r = c / std::max(1, contents.channelsPerRecorder);
        TRecord rec(sql::kIdVideoChannels);
        rec.Huge("VideoChID", ChannelKey(c))
            .Huge("RecorderID", RecorderKey(std::min(r, contents.recorders - 1)))
            .Byte("VideoChLocal",
                  static_cast<uint8_t>(c % std::max(1, contents.channelsPerRecorder)))
            .Byte("VideoChActive", 1)
            .DWord("VideoChGlobal", static_cast<uint32_t>(c))
            .Text("VideoChText", text, 64)
            .DWord("VideoChCaps", 3);
        if (contents.videoGroups > 0)
            rec.Huge("VideoGroupID", VideoGroupKey(c % contents.videoGroups));
        cb.Add(rec);
    }
    for (int t = 0; t < contents.eventTypes; ++t)
        cb.Add(TRecord(sql::kIdEventTypes)
                   .Huge("EventTypeID", EventTypeKey(t))
                   .Byte("EventActive", 1)
                   .Text("EventName", EventTypeName(t), 32)
                   .Text("EventText", "Generated event type", 100)
                   .DWord("EventSystem", t == 0 ? 0 : 1));
}

// The GMT times are one hour before the local times, and the prehistory starts 1 s before the
// start. Optional parameters are written only when nonzero, so they stay NULL otherwise. The free
// text is a blob that points at its entry in the pool.
TRecord EventRecord(const TBackupContents& contents, const TEventDesc& e,
                    const TBackupLayout& layout) {
    TRecord r(sql::kIdEvents);
    r.Huge("EventID", e.key)
        .Huge("EventPrevID", e.prevKey)
        .Huge("EventTypeID", EventTypeKey(e.typeIndex))
        .Time("EventStartTime", e.start)
        .Time("EventStopTime", e.stop)
        .Time("EventPrehistTime", AddMs(e.start, -1000))
        .Time("EventStartGMT", AddMs(e.start, -3600000))
        .Time("EventStopGMT", AddMs(e.stop, -3600000))
        .Time("EventPrehistGMT", AddMs(e.start, -3601000))
        .Int("EventKind", e.typeIndex == 0 ? 2 : 1);
    if (contents.ringBuffers > 0)
        r.Byte("EventLogicalRing", static_cast<uint8_t>(RingKey(e.ring)));
    if (e.nationality)
        r.Huge("EventParam1", e.nationality);
    if (e.docNo)
        r.Huge("EventParam2", e.docNo);
    if (e.nameLanguage)
        r.Huge("EventParam3", e.nameLanguage);
    if (e.companyLanguage)
        r.Huge("EventParam4", e.companyLanguage);
    if (e.freeLanguage)
        r.Double("EventDouble1", e.freeLanguage);
    r.Text("EventText1", e.name, 32).Text("EventText2", e.company, 32);
    if (e.freeText >= 0) {
        const TPoolEntry& p = layout.freeTexts[e.freeText];
        r.Blob("EventData", 0, p.length, p.position);
    }
    return r;
}

// A matching entry in pictureLengths replaces the length stored in the record, while the position
// still points at the scene's data.
uint32_t PictureLength(const TBackupContents& contents, int64_t key, uint32_t length) {
    for (const auto& [picture, written] : contents.pictureLengths)
        if (picture == key)
            return written;
    return length;
}

// PicTimeStamp is the picture time as day * kMsPerDay + ms.
TRecord PictureRecord(const TBackupContents& contents, const TPictureDesc& p, int64_t eventKey,
                      const TBackupLayout& layout) {
    const TPoolEntry& data = layout.scenes[p.scene];
    TRecord r(sql::kIdPictures);
    r.Huge("PicID", p.key)
        .Huge("RefPicID", p.refKey)
        .Huge("EventID", eventKey)
        .Huge("VideoChID", ChannelKey(p.channel))
        .Time("PicTime", p.time)
        .Time("PicGMT", AddMs(p.time, -3600000))
        .Huge("PicTimeStamp", int64_t(p.time.day) * kdm::kMsPerDay + p.time.ms)
        .Int("PicCompAlg", static_cast<int32_t>(p.compAlg))
        .Byte("PicSignalType", 1)
        .Byte("PicVideoType", 0)
        .Byte("PicTopField", p.topField)
        .Byte("PicArchived", 0)
        .Blob("PicData", 0, PictureLength(contents, p.key, data.length), data.position);
    if (contents.ringBuffers > 0)
        r.Byte("PicLogicalRing", static_cast<uint8_t>(RingKey(p.ring)));
    return r;
}

// The whole list is checked before any row is added, so a bad index throws without adding a row.
// Each listed event is followed by its own pictures, in list order.
void WriteListedRows(const TBackupContents& contents, const TBackupLayout& layout,
                     TClusterBuilder& cb) {
    for (const TPictureDesc& p : contents.pictureList)
        if (p.event < 0 || size_t(p.event) >= contents.eventList.size() || p.scene < 0 ||
            size_t(p.scene) >= layout.scenes.size())
            throw std::logic_error("a listed picture names no listed event or scene");
    for (const TEventDesc& e : contents.eventList)
        if (e.freeText >= int(layout.freeTexts.size()))
            throw std::logic_error("a listed event names no free text");
    for (size_t i = 0; i < contents.eventList.size(); ++i) {
        const TEventDesc& e = contents.eventList[i];
        cb.Add(EventRecord(contents, e, layout));
        for (TPictureDesc p : contents.pictureList) {
            if (size_t(p.event) != i)
                continue;
            if (p.compAlg == 0) // the algorithm of its scene, as MakeScene writes it
                p.compAlg = MakeAlg(1 + p.scene % 2, contents.level);
            cb.Add(PictureRecord(contents, p, e.key, layout));
        }
    }
}

} // namespace

// An unknown name returns false and leaves contents unchanged.
bool ApplyPreset(const std::string& name, TBackupContents& contents) {
    if (name == "demo") {
        // What a document-check station holds: documents in its pictures.
        contents.documentScenes = 2;
        contents.recorders = 1;
        contents.channelsPerRecorder = 16;
        contents.eventTypes = 3;
        contents.events = 5000;
        contents.pictures = 50000;
        return true;
    }
    if (name == "bench") {
        contents.recorders = 1;
        contents.channelsPerRecorder = 16;
        contents.eventTypes = 3;
        contents.events = 100000;
        contents.pictures = 1000000;
        return true;
    }
    return false;
}

// Beyond the named types, names count from 1: index 5 gives "Event type 6".
std::string EventTypeName(int typeIndex) {
    if (typeIndex < int(std::size(kEventTypeNames)))
        return kEventTypeNames[typeIndex];
    return "Event type " + std::to_string(typeIndex + 1);
}
// Each table's keys come from a separate base, so keys of different tables do not overlap for
// small counts.
int64_t EventTypeKey(int typeIndex) {
    return 10 + typeIndex;
}
int64_t ChannelKey(int channel) {
    return 100 + channel;
}
int64_t RecorderKey(int recorder) {
    return 7 + recorder;
}
int64_t RingKey(int ring) {
    return 1 + ring;
}
int64_t VideoGroupKey(int group) {
    return 50 + group;
}
std::string FreeText(int index) {
    return ToCp1256(kFreeTexts[index].utf8);
}

// The ceiling of event * pictures / events. With 3 events and 10 pictures the first pictures are
// 0, 4, 7 and 10, so the events get 4, 3 and 3 pictures.
int FirstPictureOf(const TBackupContents& contents, int event) {
    if (contents.events <= 0)
        return 0;
    return static_cast<int>((int64_t(event) * contents.pictures + contents.events - 1) /
                            contents.events);
}

// The key does not depend on the source. Each event links to the one before it. Only type 0 events
// get a name, a company, a nationality, a document number or a free text. Each choice has one
// extra slot meaning "none", so with 12 names, n = 12 leaves the name empty. The document number
// is set in 9 of 10 cases.
TEventDesc EventOf(const TBackupContents& contents, int source, int index) {
    TEventDesc e;
    e.key = 1000 + index;
    e.prevKey = index > 0 ? e.key - 1 : kNoKey;
    e.typeIndex =
        contents.eventTypes > 0 ? int(Rand(contents, source, index, 1) % contents.eventTypes) : 0;
    e.pictureCount = FirstPictureOf(contents, index + 1) - FirstPictureOf(contents, index);
    e.start =
        AddMs(BaseTime(), int64_t(index) * kEventSpacingMs + int64_t(source) * kSourceShiftMs);
    e.stop = AddMs(e.start, int64_t(std::max(1, e.pictureCount)) * kPictureSpacingMs);
    e.ring =
        contents.ringBuffers > 0 ? int(Rand(contents, source, index, 2) % contents.ringBuffers) : 0;
    if (e.typeIndex != 0)
        return e;
    const uint64_t n = Rand(contents, source, index, 3) % (std::size(kNames) + 1);
    if (n < std::size(kNames)) {
        e.name = ToCp1256(kNames[n].utf8);
        e.nameLanguage = kNames[n].language;
    }
    const uint64_t c = Rand(contents, source, index, 4) % (std::size(kCompanies) + 1);
    if (c < std::size(kCompanies)) {
        e.company = ToCp1256(kCompanies[c].utf8);
        e.companyLanguage = kCompanies[c].language;
    }
    e.nationality = int64_t(Rand(contents, source, index, 5) % 16); // 0: not specified
    if (Rand(contents, source, index, 6) % 10 != 0)
        e.docNo = 4711000 + int64_t(Rand(contents, source, index, 7) % 500);
    const uint64_t f = Rand(contents, source, index, 8) % (std::size(kFreeTexts) + 1);
    if (f < std::size(kFreeTexts)) {
        e.freeText = int(f);
        e.freeLanguage = kFreeTexts[f].language;
    }
    return e;
}

// The event is the floor of index * events / pictures, which agrees with FirstPictureOf: with 3
// events and 10 pictures, picture 4 is the first picture of event 1. k is the position within the
// event, and only the first picture has no reference. Type 0 events use the document scenes placed
// after the natural ones: scenes 4 and documentScenes 2 give scene 4 or 5.
TPictureDesc PictureOf(const TBackupContents& contents, int source, int index) {
    TPictureDesc p;
    p.key = 500000 + index;
    p.event = contents.pictures > 0 ? int(int64_t(index) * contents.events / contents.pictures) : 0;
    const int k = index - FirstPictureOf(contents, p.event);
    p.refKey = k > 0 ? p.key - 1 : kNoKey;
    p.channel = int(Rand(contents, source, index, 11) % ChannelCount(contents));
    const TEventDesc e = EventOf(contents, source, p.event);
    p.time = AddMs(e.start, int64_t(k) * kPictureSpacingMs);
    p.scene = int(Rand(contents, source, index, 12) % std::max(1, contents.scenes));
    if (e.typeIndex == 0 && contents.documentScenes > 0)
        p.scene = std::max(1, contents.scenes) +
                  int(Rand(contents, source, index, 13) % contents.documentScenes);
    p.family = 1 + p.scene % 2;
    p.compAlg = MakeAlg(p.family, contents.level);
    p.topField = static_cast<uint8_t>(index % 2);
    p.ring = e.ring;
    return p;
}

// Scene indexes at or beyond max(1, scenes) are document bitmaps, and the rest are natural ones.
// The picture is built from the JPEG's coefficients. The decoded reference is kept to compare
// against what a reader decodes.
TScene MakeScene(const TBackupContents& contents, int scene) {
    TScene s;
    const uint32_t seed = contents.seed * 131 + uint32_t(scene) * 7 + 1;
    const kdmpic::Bitmap bitmap = scene >= std::max(1, contents.scenes)
                                      ? kdmpic::documentBitmap(kSceneWidth, kSceneHeight, seed)
                                      : kdmpic::naturalBitmap(kSceneWidth, kSceneHeight, seed);
    const std::vector<uint8_t> jpeg = kdmpic::encodeJpeg(bitmap, contents.level);
    s.family = 1 + scene % 2;
    s.picture = kdmpic::makePicture(s.family, {kdmpic::coefficientsOf(jpeg)}, false);
    s.reference = kdmpic::decodeJpegReference(jpeg).bgr;
    s.compAlg = MakeAlg(s.family, contents.level);
    return s;
}

// Decodes UTF-8 by the lead byte only, without checking the continuation bytes. A sequence cut
// short at the end uses the bytes that are there. ASCII is copied as is, and any other code point
// missing from kMap becomes "?".
std::string ToCp1256(const std::string& utf8) {
    struct TMap {
        uint16_t cp;
        uint8_t byte;
    };
    static const TMap kMap[] = {
        {0x00A0, 0xA0}, {0x00D7, 0xD7}, {0x00E0, 0xE0}, {0x00E2, 0xE2}, {0x00E7, 0xE7},
        {0x00E8, 0xE8}, {0x00E9, 0xE9}, {0x00EA, 0xEA}, {0x00EB, 0xEB}, {0x00EE, 0xEE},
        {0x00EF, 0xEF}, {0x00F4, 0xF4}, {0x00F7, 0xF7}, {0x00F9, 0xF9}, {0x00FB, 0xFB},
        {0x00FC, 0xFC}, {0x060C, 0xA1}, {0x061B, 0xBA}, {0x061F, 0xBF}, {0x0621, 0xC1},
        {0x0622, 0xC2}, {0x0623, 0xC3}, {0x0624, 0xC4}, {0x0625, 0xC5}, {0x0626, 0xC6},
        {0x0627, 0xC7}, {0x0628, 0xC8}, {0x0629, 0xC9}, {0x062A, 0xCA}, {0x062B, 0xCB},
        {0x062C, 0xCC}, {0x062D, 0xCD}, {0x062E, 0xCE}, {0x062F, 0xCF}, {0x0630, 0xD0},
        {0x0631, 0xD1}, {0x0632, 0xD2}, {0x0633, 0xD3}, {0x0634, 0xD4}, {0x0635, 0xD5},
        {0x0636, 0xD6}, {0x0637, 0xD8}, {0x0638, 0xD9}, {0x0639, 0xDA}, {0x063A, 0xDB},
        {0x0640, 0xDC}, {0x0641, 0xDD}, {0x0642, 0xDE}, {0x0643, 0xDF}, {0x0644, 0xE1},
        {0x0645, 0xE3}, {0x0646, 0xE4}, {0x0647, 0xE5}, {0x0648, 0xE6}, {0x0649, 0xEC},
        {0x064A, 0xED}, {0x064B, 0xF0}, {0x064C, 0xF1}, {0x064D, 0xF2}, {0x064E, 0xF3},
        {0x064F, 0xF5}, {0x0650, 0xF6}, {0x0651, 0xF8}, {0x0652, 0xFA},
    };
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const uint8_t c = static_cast<uint8_t>(utf8[i]);
        uint32_t cp = c;
        size_t len = 1;
        if (c >= 0xF0)
            len = 4, cp = c & 0x07;
        else if (c >= 0xE0)
            len = 3, cp = c & 0x0F;
        else if (c >= 0xC0)
            len = 2, cp = c & 0x1F;
        for (size_t k = 1; k < len && i + k < utf8.size(); ++k)
            cp = cp << 6 | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
        i += len;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        char b = '?';
        for (const TMap& m : kMap)
            if (m.cp == cp)
                b = static_cast<char>(m.byte);
        out += b;
    }
    return out;
}

// When the contents give no medium id, one is made from the seed, and each source gets its own id.
// The write order is: medium header, table descriptions, reserved region, clusters. Without
// clusters the file ends after the reserved region.
TBackupLayout WriteBackup(const TBackupContents& contents, const std::string& path) {
    TBackupLayout layout;
    layout.mediumId = IsZero(contents.mediumId)
                          ? GuidFrom(Mix(contents.seed), Mix(contents.seed + 1))
                          : contents.mediumId;
    // At least one source is written.
    for (int s = 0; s < std::max(1, contents.sources); ++s)
        layout.sourceIds.push_back(GuidFrom(Mix(contents.seed ^ 0x5EED), Mix(s + 1)));

    TFileOut out(path);
    std::vector<uint8_t> types;
    for (uint8_t t : media::BackupRecordTypes())
        if (t < sql::kIdDbeFields)
            types.push_back(t);

    media::TMediumHeader mhd;
    mhd.tableCount = static_cast<uint32_t>(types.size());
    mhd.mediumId = layout.mediumId;
    mhd.hasReservedRegion = contents.reservedRegionBytes > 0;
    out.Write(media::Encode(mhd).data(), media::kHeaderSize);
    for (uint8_t t : types) {
        layout.tableDescriptions.push_back(out.Pos());
        const auto block =
            media::EncodeTableDescription(media::DescribeTable(*sql::FindSchemaTableById(t)));
        out.Write(block.data(), block.size());
    }
    if (contents.reservedRegionBytes > 0) {
        layout.reservedRegion = static_cast<int64_t>(out.Pos());
        out.Write(media::Encode(media::TReservedRegionHeader{contents.reservedRegionBytes}).data(),
                  media::kHeaderSize);
        // The filler byte changes with its position in the region.
        for (uint32_t i = 0; i < contents.reservedRegionBytes; ++i) {
            const uint8_t junk = static_cast<uint8_t>(0xC3 ^ i);
            out.Write(&junk, 1);
        }
    }
    if (!contents.withClusters) {
        out.Close();
        layout.fileSize = out.Pos();
        return layout;
    }

    TClusterBuilder cb(contents, layout, out);
    cb.Begin(0);
    // The pool: every picture record refers to one of these.
    for (int i = 0; i < std::max(1, contents.scenes) + std::max(0, contents.documentScenes); ++i)
        layout.scenes.push_back(cb.AddData(MakeScene(contents, i).picture));
    for (size_t i = 0; i < std::size(kFreeTexts); ++i) {
        const std::string t = FreeText(int(i));
        layout.freeTexts.push_back(cb.AddData(std::vector<uint8_t>(t.begin(), t.end())));
    }
    for (int s = 0; s < std::max(1, contents.sources); ++s) {
        // Source 0 is already open after Begin(0), so only later sources start a new cluster here.
        if (cb.Source() != s) {
            cb.Flush();
            cb.Begin(s);
        }
        WriteSetupRecords(contents, cb);
        // Listed rows replace the generated ones and are written again for each source.
        if (!contents.eventList.empty()) {
            WriteListedRows(contents, layout, cb);
            continue;
        }
        // The picture counter runs across events, so each event is followed by exactly the
        // pictures from its first picture up to the next event's first.
        int picture = 0;
        for (int e = 0; e < contents.events; ++e) {
            const TEventDesc ev = EventOf(contents, s, e);
            cb.Add(EventRecord(contents, ev, layout));
            for (; picture < contents.pictures && picture < FirstPictureOf(contents, e + 1);
                 ++picture)
                cb.Add(PictureRecord(contents, PictureOf(contents, s, picture), ev.key, layout));
        }
    }
    cb.Flush();
    out.Close();
    layout.fileSize = out.Pos();
    return layout;
}

void TruncateFile(const std::string& path, uint64_t size) {
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot truncate " + path);
}

// XORs one byte in place at the offset, reading it and writing it back through the same stream.
// The offset passes through long for fseek.
void FlipByte(const std::string& path, uint64_t offset, uint8_t mask) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r+b"), std::fclose);
    uint8_t b = 0;
    if (!f || std::fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fread(&b, 1, 1, f.get()) != 1)
        throw std::runtime_error("cannot read byte to flip in " + path);
    b ^= mask;
    if (std::fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fwrite(&b, 1, 1, f.get()) != 1)
        throw std::runtime_error("cannot flip byte in " + path);
}

} // namespace kdmgen
