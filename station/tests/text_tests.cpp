// Code page 1256, the nationality list, the settings, the library binding and
// the start-up checks.
#include "cp1256.h"
#include "dbi.h"
#include "documentdata.h"
#include "fake_store.h"
#include "keyboard.h"
#include "nationalities.h"
#include "settings.h"
#include "startup.h"
#include "test_registry.h"

#include <kdmdci.h>

#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <typeinfo>

using namespace dokvira;
using namespace dokvira::test;

namespace {} // namespace

class TextTest : public QObject {
    Q_OBJECT
private slots:
    // Every byte value 0 to 255 must decode to one character and encode back to the same byte,
    // with nothing reported missing; otherwise some byte value would not survive a round trip.
    void everyByteRoundTrips() {
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all.append(static_cast<char>(b));
        const QString text = fromCp1256(all);
        QCOMPARE(text.size(), 256);
        QString missing;
        QCOMPARE(toCp1256(text, &missing), all);
        QVERIFY(missing.isEmpty());
    }
    // The test checks each row in both directions, so a row fails if either the encoder or the
    // decoder disagrees with it.
    void knownCharacters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("ascii") << u("ACME Ltd") << QByteArray("ACME Ltd");
        QTest::newRow("arabic name") << u("محمد") << QByteArray("\xe3\xcd\xe3\xcf");
        QTest::newRow("alef and yeh") << u("ا ي") << QByteArray("\xc7 \xed");
        QTest::newRow("euro and peh") << u("€پ") << QByteArray("\x80\x81");
        QTest::newRow("latin accents") << u("café ü ç") << QByteArray("caf\xe9 \xfc \xe7");
        QTest::newRow("arabic comma") << u("،") << QByteArray("\xa1");
    }
    void knownCharacters() {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(toCp1256(text), bytes);
        QCOMPARE(fromCp1256(bytes), text);
    }
    // The missing column lists each unstorable character once, in the order it first appears.
    // "Doğan Şahin ılık İzmir" gives "ğŞıİ", and each occurrence is stored as '?'. A character
    // outside the BMP yields one '?', not two, even though it takes two UTF-16 units.
    void unencodable_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("turkish") << u("Doğan Şahin ılık İzmir") << u("ğŞıİ")
                                 << QByteArray("Do?an ?ahin ?l?k ?zmir");
        QTest::newRow("each once") << u("ğğğ") << u("ğ") << QByteArray("???");
        QTest::newRow("outside the BMP") << u("a😀b") << u("😀") << QByteArray("a?b");
        QTest::newRow("all storable")
            << u("Ahmet ç ü") << QString() << QByteArray("Ahmet \xe7 \xfc");
    }
    // The characters returned through the out-parameter must equal what cp1256Unencodable reports.
    // The message is empty exactly when nothing is missing, and it must name each missing
    // character.
    void unencodable() {
        QFETCH(QString, text);
        QFETCH(QString, missing);
        QFETCH(QByteArray, stored);
        QString found;
        QCOMPARE(toCp1256(text, &found), stored);
        QCOMPARE(found, missing);
        QCOMPARE(cp1256Unencodable(text), missing);
        const QString message = unencodableMessage(found);
        QCOMPARE(message.isEmpty(), missing.isEmpty());
        // toUcs4 makes a character outside the BMP be looked for as one code point, not as two
        // surrogate halves.
        for (char32_t c : missing.toUcs4())
            QVERIFY2(message.contains(QString::fromUcs4(&c, 1)), qPrintable(message));
    }
};
DOKVIRA_TEST(TextTest)

class NationalityTest : public QObject {
    Q_OBJECT
private slots:
    // Commas and any of space, CR, LF or tab separate items. Quotes group text, and a doubled
    // quote inside them gives one quote. An empty field between two commas is kept, and an
    // unterminated quote runs to the end. In "line per pair" only the final comma yields a
    // trailing empty item; the comma before the middle newline does not.
    void split_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("plain") << QByteArray("1,Afghan,2,Albanian")
                               << QStringList{"1", "Afghan", "2", "Albanian"};
        QTest::newRow("quoted comma and blank")
            << QByteArray("0,\"Not specified\",9,\"Stateless, refugee\"")
            << QStringList{"0", "Not specified", "9", "Stateless, refugee"};
        QTest::newRow("blanks separate")
            << QByteArray("1 Afghan\r\n2\tAlbanian") << QStringList{"1", "Afghan", "2", "Albanian"};
        QTest::newRow("line per pair") << QByteArray("1,Afghan,\n2,Albanian,\n")
                                       << QStringList{"1", "Afghan", "2", "Albanian", ""};
        QTest::newRow("doubled quote")
            << QByteArray("\"a \"\"b\"\" c\"") << QStringList{"a \"b\" c"};
        QTest::newRow("empty between commas") << QByteArray("1,,2") << QStringList{"1", "", "2"};
        QTest::newRow("unterminated quote")
            << QByteArray("1,\"Open end") << QStringList{"1", "Open end"};
        QTest::newRow("empty file") << QByteArray() << QStringList{};
    }
    void split() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, items);
        QStringList got;
        for (const std::string& s : splitCommaList(std::string_view(text.constData(), text.size())))
            got << QString::fromStdString(s);
        QCOMPARE(got, items);
    }
    // The list "0,Not specified,5,Egyptian,7,Sri Lankan,9" ends with an id that has no name. That
    // id, an unknown id, a negative id and the first-position id 0 all map to "Not specified".
    void mapping_data() {
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("name");
        QTest::newRow("found") << qint64(5) << "Egyptian";
        QTest::newRow("quoted name") << qint64(7) << "Sri Lankan";
        QTest::newRow("missing id") << qint64(99) << "Not specified";
        QTest::newRow("first position") << qint64(0) << "Not specified";
        QTest::newRow("id without a name") << qint64(9) << "Not specified";
        QTest::newRow("negative") << qint64(-5) << "Not specified";
    }
    void mapping() {
        QFETCH(qint64, id);
        QFETCH(QString, name);
        const NationalityList list =
            NationalityList::parse("0,\"Not specified\",5,Egyptian,7,\"Sri Lankan\",9");
        QCOMPARE(QString::fromStdString(list.nameOf(id)), name);
    }
    void firstPositionIsNeverAName() {
        // A list that does not start with "Not specified" still maps its
        // very first id to it.
        const NationalityList list = NationalityList::parse("3,Afghan,4,Albanian");
        QCOMPARE(list.nameOf(3), std::string("Not specified"));
        // Ids after the first pair map to their own names as usual.
        QCOMPARE(list.nameOf(4), std::string("Albanian"));
    }
    // 0 serves both as the id of "Not specified" and as the answer for any name not found. A name
    // whose id is not a number ("x1,Odd") also gives 0, as does the text of an id used as a name.
    void nameToId_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("id");
        QTest::newRow("found") << "Egyptian" << qint64(5);
        QTest::newRow("not specified") << "Not specified" << qint64(0);
        QTest::newRow("unknown") << "Martian" << qint64(0);
        QTest::newRow("id text is not a name") << "5" << qint64(0);
        QTest::newRow("id not a number") << "Odd" << qint64(0);
    }
    void nameToId() {
        QFETCH(QString, name);
        QFETCH(qint64, id);
        const NationalityList list =
            NationalityList::parse("0,\"Not specified\",5,Egyptian,x1,Odd");
        QCOMPARE(list.idOf(name.toStdString()), id);
    }
    // The list is loaded from the source tree. Items must come in id/name pairs, every id must
    // parse, and no id or name may repeat. The first pair is left out of the nameOf check because
    // nameOf always maps the first position to "Not specified".
    void shippedList() {
        QString error;
        auto list = loadNationalities(QStringLiteral(DOKVIRA_SOURCE_DIR), error);
        QVERIFY2(list.has_value(), qPrintable(error));
        QCOMPARE(list->items().size() % 2, size_t(0));
        QSet<QString> ids, names;
        for (size_t i = 0; i < list->items().size(); i += 2) {
            int64_t id = 0;
            QVERIFY(parseInt64(list->items()[i], id));
            const QString name = QString::fromStdString(list->items()[i + 1]);
            // Ids are kept as text through QString::number, so a QSet<QString> can track them the
            // same way as names.
            QVERIFY2(!ids.contains(QString::number(id)), qPrintable(name));
            QVERIFY2(!names.contains(name), qPrintable(name));
            ids << QString::number(id);
            names << name;
            if (i > 0)
                QCOMPARE(QString::fromStdString(list->nameOf(id)), name);
        }
        QVERIFY(names.contains("Not specified"));
        QVERIFY(names.contains("Turkish"));
        QVERIFY(names.contains("Stateless, refugee document"));
        QVERIFY(names.size() > 100);
    }
};
DOKVIRA_TEST(NationalityTest)

class SettingsTest : public QObject {
    Q_OBJECT
private slots:
    // Values from 0 to 9999 are kept as given, 0 included. A missing, negative or non-numeric
    // value gives 9999, and so does anything above the limit: "10000" gives 9999.
    void maxRowCount_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("rows");
        QTest::newRow("missing") << QString() << 9999;
        QTest::newRow("zero kept") << "0" << 0;
        QTest::newRow("hundred") << "100" << 100;
        QTest::newRow("limit") << "9999" << 9999;
        QTest::newRow("negative") << "-5" << 9999;
        QTest::newRow("not a number") << "abc" << 9999;
        QTest::newRow("above the limit") << "10000" << 9999;
    }
    void maxRowCount() {
        QFETCH(QString, text);
        QFETCH(int, rows);
        QCOMPARE(parseMaxRowCount(text), rows);
    }
    // -1 means no id. "4294967296" is 2^32 and does not fit 32 bits, so it must be rejected rather
    // than truncated.
    void eventTypeId_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("id");
        QTest::newRow("missing") << QString() << -1;
        QTest::newRow("not a number") << "seven" << -1;
        QTest::newRow("number") << "7" << 7;
        QTest::newRow("beyond 32 bits") << "4294967296" << -1;
    }
    void eventTypeId() {
        QFETCH(QString, text);
        QFETCH(int, id);
        QCOMPARE(parseEventTypeId(text), id);
    }
    // The table has 18 entries, indexes 0 to 17. A missing value, index 18 or -1 falls back to
    // index 13, which is red.
    void colorIndex_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("index");
        QTest::addColumn<QColor>("color");
        QTest::newRow("default") << QString() << 13 << QColor(255, 0, 0);
        QTest::newRow("aqua") << "0" << 0 << QColor(0, 255, 255);
        QTest::newRow("second gray") << "5" << 5 << QColor(128, 128, 128);
        QTest::newRow("yellow") << "17" << 17 << QColor(255, 255, 0);
        QTest::newRow("past the table") << "18" << 13 << QColor(255, 0, 0);
        QTest::newRow("negative") << "-1" << 13 << QColor(255, 0, 0);
    }
    void colorIndex() {
        QFETCH(QString, text);
        QFETCH(int, index);
        QFETCH(QColor, color);
        TempSettings t;
        // A null text leaves the key unset, so the missing case is tested apart from an empty
        // stored value.
        if (!text.isNull())
            t.settings.setText(key::DocInfoColor, text);
        QCOMPARE(t.settings.docInfoColorIndex(), index);
        QCOMPARE(t.settings.docInfoColor(), color);
    }
    // Table order is fixed, and "Gray" and "Silver" each appear twice (positions 3 and 5, 8 and
    // 14), so a color is identified by its index, not its name.
    void colorNames() {
        QStringList names;
        for (const NamedColor& c : colorTable())
            names << QString::fromLatin1(c.name);
        QCOMPARE(names, (QStringList{"Aqua", "Black", "Blue", "Gray", "Fuchsia", "Gray", "Green",
                                     "Lime", "Silver", "Maroon", "Navy", "Olive", "Purple", "Red",
                                     "Silver", "Teal", "White", "Yellow"}));
    }
    // Only the exact text "Yes" counts as on. The check is case-sensitive, and "true" or an empty
    // value is off.
    void yesRule_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("on");
        QTest::newRow("Yes") << "Yes" << true;
        QTest::newRow("lower case") << "yes" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("missing") << QString() << false;
        QTest::newRow("true") << "true" << false;
    }
    void yesRule() {
        QFETCH(QString, stored);
        QFETCH(bool, on);
        TempSettings t;
        if (!stored.isNull())
            t.settings.setText(key::SaveAndClose, stored);
        QCOMPARE(t.settings.isYes(key::SaveAndClose), on);
    }
    // setYes(false) stores an empty string, not "No". Missing keys read as a null text, and as -1
    // and 9999 for the numeric settings.
    void storeNamesAndMissingValues() {
        TempSettings t;
        QCOMPARE(t.settings.text(key::Username), QString());
        t.settings.setYes(key::KeepPictureAspectRatio, true);
        t.settings.setYes(key::OpenDocWindowMaximized, false);
        // sync writes the values to the file before a second QSettings object reads that same
        // file.
        t.store.sync();
        QSettings reread(t.store.fileName(), QSettings::IniFormat);
        QCOMPARE(reread.value("KeepPictureAspectRatio").toString(), QString("Yes"));
        QCOMPARE(reread.value("OpenDocWindowMaximized").toString(), QString(""));
        QCOMPARE(t.settings.eventTypeId(), -1);
        QCOMPARE(t.settings.maxRowCount(), 9999);

        // A default StationSettings stores under "Dokvira", even though main sets both application
        // names to "DokviraTests".
        StationSettings product;
        QCOMPARE(product.store().organizationName(), QString("Dokvira"));
        QCOMPARE(product.store().applicationName(), QString("Dokvira"));
    }
    // Traditional Arabic is chosen whenever it is installed, even when Tahoma comes earlier in the
    // list. With only Amiri or only Tahoma that font is chosen, and Tahoma gets 8 points instead
    // of 10. With none of them the family is a null string at 10 points.
    void arabicFont_data() {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("points");
        QTest::newRow("traditional arabic")
            << QStringList{"Tahoma", "Traditional Arabic", "Amiri"} << "Traditional Arabic" << 10;
        QTest::newRow("debian arabic") << QStringList{"DejaVu Sans", "Amiri"} << "Amiri" << 10;
        QTest::newRow("tahoma") << QStringList{"DejaVu Sans", "Tahoma"} << "Tahoma" << 8;
        QTest::newRow("nothing arabic") << QStringList{"DejaVu Sans"} << QString() << 10;
    }
    void arabicFont() {
        QFETCH(QStringList, installed);
        QFETCH(QString, family);
        QFETCH(int, points);
        const FontChoice c = chooseArabicFont(installed);
        QCOMPARE(c.family, family);
        QCOMPARE(c.pointSize, points);
    }
    // A layout spelled in upper case must map to the same language as the Turkish constant. An
    // unlisted layout maps to 0.
    void keyboardLayouts_data() {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<int>("language");
        QTest::newRow("arabic") << kLayoutArabic << 1025;
        QTest::newRow("english") << kLayoutEnglish << 1033;
        QTest::newRow("turkish") << kLayoutTurkish << 1055;
        QTest::newRow("turkish upper case") << "0000041F" << 1055;
        QTest::newRow("unknown") << "00000407" << 0;
    }
    void keyboardLayouts() {
        QFETCH(QString, layout);
        QFETCH(int, language);
        QCOMPARE(languageOfLayout(layout), language);
        // English is activated first, so after an unknown layout the current language must still
        // be 1033: an unknown layout leaves the active language unchanged.
        RecordingKeyboardLayouts k;
        k.activate(QLatin1String(kLayoutEnglish));
        k.activate(layout);
        QCOMPARE(k.currentLanguage(), language ? language : 1033);
    }
    // A language name that has no layout gives a null string.
    void languageNames() {
        QCOMPARE(layoutOfLanguageName("Arabic"), QString(kLayoutArabic));
        QCOMPARE(layoutOfLanguageName("English"), QString(kLayoutEnglish));
        QCOMPARE(layoutOfLanguageName("Turkish"), QString(kLayoutTurkish));
        QCOMPARE(layoutOfLanguageName("German"), QString());
    }
};
DOKVIRA_TEST(SettingsTest)

class BindingTest : public QObject {
    Q_OBJECT
private slots:
    // Each listed code has its own exception class, and 0, 1, 3, 13 and any other unlisted code
    // fall to EDBIGeneric. Code -1 must drop the message it was given. Types are compared by
    // typeid name, so throwing a subclass instead would fail even though it is still caught as
    // EDBI.
    void exceptionClass_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        auto row = [](const char* name, int code, const std::type_info& t, const char* m) {
            QTest::newRow(name) << code << QString(t.name()) << QString(m);
        };
        row("tcp", 2, typeid(EDBITCPError), "x");
        row("handle", 4, typeid(EDBIInvalidHandle), "x");
        row("recorder", 5, typeid(EDBIRecorderSpecific), "x");
        row("release lock", 6, typeid(EDBIReleaseLockEvent), "x");
        row("interface", 7, typeid(EDBIInterfaceError), "x");
        row("heap", 8, typeid(EDBIHeapError), "x");
        row("param", 9, typeid(EDBIParamError), "x");
        row("dbe", 10, typeid(EDBIDbeError), "x");
        row("sql", 11, typeid(EDBISQLError), "x");
        row("timeout", 12, typeid(EDBICmdTimeout), "x");
        row("aborted carries no message", -1, typeid(EDBICmdAborted), "");
        row("not implemented", -2, typeid(EDBICmdNotImplemented), "x");
        row("generic 1", 1, typeid(EDBIGeneric), "x");
        row("generic 3", 3, typeid(EDBIGeneric), "x");
        row("generic 0", 0, typeid(EDBIGeneric), "x");
        row("generic 13", 13, typeid(EDBIGeneric), "x");
    }
    // The sub-codes 17 and -3 must come back unchanged whatever class is thrown.
    void exceptionClass() {
        QFETCH(int, code);
        QFETCH(QString, type);
        QFETCH(QString, message);
        try {
            throwDbiException(code, QStringLiteral("x"), 17, -3);
            QFAIL("nothing thrown");
        } catch (const EDBI& e) {
            QCOMPARE(QString(typeid(e).name()), type);
            QCOMPARE(e.code(), code);
            QCOMPARE(e.message(), message);
            QCOMPARE(e.sub1(), 17);
            QCOMPARE(e.sub2(), -3);
        }
    }
    // The handle is expected to be unknown to the library. check must then throw EDBIInvalidHandle
    // with code 4 and the library's own message text.
    void libraryFailureBecomesItsClass() {
        KdmBool open = 0;
        try {
            check(DataSet_Active(0x7FFFFFF0u, &open));
            QFAIL("an unknown handle was accepted");
        } catch (const EDBIInvalidHandle& e) {
            QCOMPARE(e.code(), 4);
            QCOMPARE(e.message(), QString("Invalid dataset handle."));
        }
    }
    // A successful library call runs first, so no error is pending. throwLastError must still
    // throw: an EDBIGeneric with code and sub-codes all 0 and the text "Unknown error.".
    void nothingReportedIsUnknownError() {
        char digest[33] = {};
        check(DBI_EncodeString(digest, "secret", sizeof(digest)));
        try {
            throwLastError();
            QFAIL("nothing thrown");
        } catch (const EDBIGeneric& e) {
            QCOMPARE(e.code(), 0);
            QCOMPARE(e.sub1(), 0);
            QCOMPARE(e.sub2(), 0);
            QCOMPARE(e.message(), QString("Unknown error."));
        }
    }
    // Results 300 to 307 each have their own text, and any other result falls back to the text for
    // 300. The 306 text holds a literal backslash followed by n, not a line break.
    void connectTexts_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::newRow("300") << 300 << "Unknown error while trying to connect KDM Database.";
        QTest::newRow("301") << 301
                             << "Host not found. Check TCP/IP connection to KDM Database host.";
        QTest::newRow("302") << 302 << "Unknown username or bad password.";
        QTest::newRow("303") << 303 << "Database connection limit exceeded.";
        QTest::newRow("304") << 304 << "Client application mismatch.";
        QTest::newRow("305") << 305 << "Server interface mismatch.";
        QTest::newRow("306") << 306
                             << "Second user authentication is required for this user which is "
                                "not supported for this application.\\nConfigure user settings "
                                "via Setvanor.";
        QTest::newRow("307") << 307 << "Port disabled. Check if KDM Database running.";
        QTest::newRow("other") << 1 << "Unknown error while trying to connect KDM Database.";
    }
    void connectTexts() {
        QFETCH(int, result);
        QFETCH(QString, text);
        try {
            throw EDbConnectFailed(result);
        } catch (const EDbConnectFailed& e) {
            QCOMPARE(e.result(), result);
            QCOMPARE(e.message(), text);
        }
    }
};
DOKVIRA_TEST(BindingTest)

class StartupTest : public QObject {
    Q_OBJECT
private slots:
    // XDG_RUNTIME_DIR points at a temporary directory, so the lock path must land inside it.
    // tryLock(0) returns at once, so the second lock fails while the first is held and succeeds
    // after unlock.
    void secondInstanceIsRefused() {
        QTemporaryDir dir;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
        const QString path = instanceLockPath();
        QVERIFY(path.startsWith(dir.path()));
        QLockFile first(path);
        QVERIFY(first.tryLock(0));
        QLockFile second(path);
        QVERIFY(!second.tryLock(0));
        first.unlock();
        QVERIFY(second.tryLock(0));
        qunsetenv("XDG_RUNTIME_DIR");
    }
    // Missing, empty or without a single usable pair: refused, naming the
    // file; one usable pair is enough.
    void unusableNationalityList_data() {
        // The first pair never yields a name, so a usable list needs at least a second pair, and
        // "first pair only" is refused.
        QTest::addColumn<bool>("write");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("missing") << false << QByteArray() << false;
        QTest::newRow("empty") << true << QByteArray() << false;
        QTest::newRow("blanks only") << true << QByteArray(" \r\n\t") << false;
        // The explicit length keeps the bytes after the embedded zeros, which a plain C string
        // would cut off.
        QTest::newRow("binary") << true << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << false;
        QTest::newRow("names without ids")
            << true << QByteArray("Egyptian,Turkish,Syrian,Greek") << false;
        QTest::newRow("first pair only") << true << QByteArray("0,\"Not specified\"") << false;
        QTest::newRow("one usable pair")
            << true << QByteArray("0,\"Not specified\",5,Egyptian") << true;
    }
    // param1.dat is written only when the row asks for it. A refusal must name both the file and
    // the directory it was looked for in.
    void unusableNationalityList() {
        QFETCH(bool, write);
        QFETCH(QByteArray, content);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        if (write) {
            QFile f(dir.filePath("param1.dat"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QString error;
        const auto list = loadNationalities(dir.path(), error);
        QCOMPARE(list.has_value(), accepted);
        if (accepted) {
            QCOMPARE(list->nameOf(5), std::string("Egyptian"));
            return;
        }
        QVERIFY2(error.contains("param1.dat"), qPrintable(error));
        QVERIFY2(error.contains(dir.path()), qPrintable(error));
    }
    void pictureLibraryVersion() {
        // The interface version the library reports at run time must equal the constant the
        // station was built against.
        QCOMPARE(static_cast<uint32_t>(DCI_InterfaceVersion()), kDciInterfaceVersion);
    }
    // With no display available, the program must exit with code 1 within 20 seconds. Its standard
    // error must mention xvfb-run on a single line; the output is trimmed first so a trailing
    // newline is not counted.
    void noDisplaySaysSoInOneLine() {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // QT_QPA_PLATFORM is removed too, so no platform override is left in the environment.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(DOKVIRA_PROGRAM), {});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitCode(), 1);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains("xvfb-run"), qPrintable(err));
        QCOMPARE(err.trimmed().count('\n'), 0);
    }
};
DOKVIRA_TEST(StartupTest)

#include "text_tests.moc"
