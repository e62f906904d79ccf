// Layout switching on a real X server: the station's XKB implementation
// locks the group, and a connection of the test's own reads it back from the
// server. Runs under xvfb-run with the xcb platform; skipped elsewhere.
#include "keyboard.h"
#include "test_registry.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#if DOKVIRA_HAVE_XKB
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#endif

using namespace dokvira;

namespace {

bool setLayouts(const QString& layouts) {
    QProcess p;
    p.start(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), layouts});
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class XkbLayoutTest : public QObject {
    Q_OBJECT
#if DOKVIRA_HAVE_XKB
    Display* m_observer = nullptr;

    // The server's locked group, as any other client sees it.
    int serverGroup() {
        XkbStateRec state{};
        if (XkbGetState(m_observer, XkbUseCoreKbd, &state) != Success)
            return -1;
        return state.locked_group;
    }
#endif

private slots:
    void initTestCase() {
#if !DOKVIRA_HAVE_XKB
        QSKIP("built without X11");
#else
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (xvfb-run, QT_QPA_PLATFORM=xcb)");
        m_observer = XOpenDisplay(nullptr);
        QVERIFY(m_observer);
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        QVERIFY(XkbQueryExtension(m_observer, &opcode, &event, &error, &major, &minor));
#endif
    }
    void cleanupTestCase() {
#if DOKVIRA_HAVE_XKB
        if (m_observer) {
            setLayouts(QStringLiteral("us"));
            XCloseDisplay(m_observer);
        }
#endif
    }
    // Each step activates a layout and expects the group the server then
    // has locked, counted from 0 along the setxkbmap layout list.
    void switches_data() {
        QTest::addColumn<QString>("layouts");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("groups");
        QTest::addColumn<QList<int>>("languages");
        QTest::newRow("to Arabic and back")
            << "us,ara" << QStringList{kLayoutArabic, kLayoutEnglish, kLayoutArabic}
            << QList<int>{1, 0, 1} << QList<int>{1025, 1033, 1025};
        QTest::newRow("three layouts")
            << "us,ara,tr" << QStringList{kLayoutTurkish, kLayoutArabic, kLayoutEnglish}
            << QList<int>{2, 1, 0} << QList<int>{1055, 1025, 1033};
        QTest::newRow("Arabic listed first")
            << "ara,us" << QStringList{kLayoutEnglish, kLayoutArabic} << QList<int>{1, 0}
            << QList<int>{1033, 1025};
        // A layout the display lacks, or an unknown name, keeps the group.
        QTest::newRow("Turkish not configured")
            << "us,ara" << QStringList{kLayoutArabic, kLayoutTurkish} << QList<int>{1, 1}
            << QList<int>{1025, 1025};
        QTest::newRow("unknown name") << "us,ara" << QStringList{kLayoutArabic, "00000407"}
                                      << QList<int>{1, 1} << QList<int>{1025, 1025};
    }
    void switches() {
        QFETCH(QString, layouts);
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, groups);
        QFETCH(QList<int>, languages);
#if DOKVIRA_HAVE_XKB
        if (!setLayouts(layouts))
            QSKIP("setxkbmap could not set the layouts (x11-xkb-utils, xkb-data)");
        // Each case starts from the first group; setxkbmap keeps the lock.
        XkbLockGroup(m_observer, XkbUseCoreKbd, 0);
        XSync(m_observer, False);
        QTRY_COMPARE(serverGroup(), 0);
        // The group names are read when the implementation is made.
        std::unique_ptr<KeyboardLayouts> k = createKeyboardLayouts();
        QVERIFY2(!dynamic_cast<RecordingKeyboardLayouts*>(k.get()),
                 "the display offers XKB, but the recording fallback was chosen");
        for (qsizetype i = 0; i < steps.size(); ++i) {
            k->activate(steps[i]);
            QTRY_COMPARE(serverGroup(), groups[i]);
            QCOMPARE(k->currentLanguage(), languages[i]);
        }
#endif
    }
};
DOKVIRA_TEST(XkbLayoutTest)

#include "xkb_tests.moc"
