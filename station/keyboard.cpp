/*
 * Maps layout and language names to the three language constants and offers two keyboard
 * switchers. On an X display with the keyboard extension, the XKB switcher reads the group names
 * once, maps each to a language by its leading word, and switches by locking the first group of
 * the asked-for language; it reads the current language back from the extension's state. Elsewhere
 * the recording switcher only remembers the last recognised layout. keyboard() builds the chosen
 * switcher on first use, and setKeyboard can replace it.
 */
#include "keyboard.h"

#include <QGuiApplication>

#if DOKVIRA_HAVE_XKB
#include <QtGui/qguiapplication_platform.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#endif

#include <vector>

namespace dokvira {

int languageOfLayout(const QString& layoutName) {
    // Lowercasing first lets "0000041F" match the lowercase Turkish constant.
    const QString name = layoutName.toLower();
    if (name == QLatin1String(kLayoutArabic))
        return kLangArabic;
    if (name == QLatin1String(kLayoutEnglish))
        return kLangEnglish;
    if (name == QLatin1String(kLayoutTurkish))
        return kLangTurkish;
    return 0;
}

QString layoutOfLanguageName(const QString& languageName) {
    // The match is case-sensitive: "arabic" gives an empty string.
    if (languageName == QLatin1String("Arabic"))
        return QLatin1String(kLayoutArabic);
    if (languageName == QLatin1String("English"))
        return QLatin1String(kLayoutEnglish);
    if (languageName == QLatin1String("Turkish"))
        return QLatin1String(kLayoutTurkish);
    return {};
}

void RecordingKeyboardLayouts::activate(const QString& layoutName) {
    const int language = languageOfLayout(layoutName);
    // An unknown layout returns before touching either field, so the earlier choice and name
    // remain.
    if (language == 0)
        return;
    m_language = language;
    m_last = layoutName;
}

#if DOKVIRA_HAVE_XKB
namespace {

// XKB names its groups after the layout ("Arabic", "English (US)",
// "Turkish"); a group is chosen by the language word at the start.
class XkbKeyboardLayouts : public KeyboardLayouts {
public:
    // Group names are read only here; groups added to the display later are not seen.
    explicit XkbKeyboardLayouts(Display* display) : m_display(display) { readGroupNames(); }

    void activate(const QString& layoutName) override {
        const int language = languageOfLayout(layoutName);
        for (size_t g = 0; g < m_groupLanguages.size(); ++g) {
            // The first matching group wins; the language check stops an unknown name from
            // matching groups whose names mapped to 0.
            if (language != 0 && m_groupLanguages[g] == language) {
                XkbLockGroup(m_display, XkbUseCoreKbd, static_cast<unsigned>(g));
                // Xlib buffers requests; flushing makes the switch take effect now.
                XFlush(m_display);
                return;
            }
        }
        // The display has no such group: the operator keeps the current one.
    }

    int currentLanguage() const override {
        XkbStateRec state;
        // A failed state query reports 0, the same as an unknown language.
        if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success)
            return 0;
        const size_t group = state.group;
        // A group with no read name, such as group 3 when three names were read, gives 0.
        return group < m_groupLanguages.size() ? m_groupLanguages[group] : 0;
    }

private:
    void readGroupNames() {
        XkbDescPtr desc = XkbAllocKeyboard();
        if (!desc)
            return;
        if (XkbGetNames(m_display, XkbGroupNamesMask, desc) == Success && desc->names) {
            // Groups are numbered without gaps, so stopping at the first empty name keeps the
            // vector index equal to the group number.
            for (int g = 0; g < XkbNumKbdGroups; ++g) {
                const Atom atom = desc->names->groups[g];
                if (atom == None)
                    break;
                char* name = XGetAtomName(m_display, atom);
                m_groupLanguages.push_back(
                    languageOfGroupName(QString::fromUtf8(name ? name : "")));
                if (name)
                    XFree(name);
            }
        }
        XkbFreeKeyboard(desc, 0, True);
    }

    static int languageOfGroupName(const QString& name) {
        // A prefix match, so "English (US)" counts as English; it is case-sensitive.
        if (name.startsWith(QLatin1String("Arabic")))
            return kLangArabic;
        if (name.startsWith(QLatin1String("English")))
            return kLangEnglish;
        if (name.startsWith(QLatin1String("Turkish")))
            return kLangTurkish;
        return 0;
    }

    Display* m_display;
    std::vector<int> m_groupLanguages;
};

} // namespace
#endif

std::unique_ptr<KeyboardLayouts> createKeyboardLayouts() {
#if DOKVIRA_HAVE_XKB
    // Without an application object, the X11 interface or the extension, this falls through to the
    // recording switcher.
    if (auto* x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        Display* display = x11->display();
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (display && XkbQueryExtension(display, &opcode, &event, &error, &major, &minor))
            return std::make_unique<XkbKeyboardLayouts>(display);
    }
#endif
    return std::make_unique<RecordingKeyboardLayouts>();
}

namespace {
std::unique_ptr<KeyboardLayouts>& instance() {
    // A function-local static, so nothing exists until the first call.
    static std::unique_ptr<KeyboardLayouts> layouts;
    return layouts;
}
} // namespace

KeyboardLayouts& keyboard() {
    auto& layouts = instance();
    if (!layouts)
        layouts = createKeyboardLayouts();
    return *layouts;
}

// Passing null makes the next keyboard() call build a fresh switcher.
void setKeyboard(std::unique_ptr<KeyboardLayouts> layouts) {
    instance() = std::move(layouts);
}

} // namespace dokvira
