// Switching the keyboard input language between Arabic, English and Turkish.
#pragma once

#include <QString>

#include <memory>

namespace dokvira {

inline constexpr int kLangArabic = 1025;
inline constexpr int kLangEnglish = 1033;
inline constexpr int kLangTurkish = 1055;

inline constexpr const char* kLayoutArabic = "00000401";
inline constexpr const char* kLayoutEnglish = "00000409";
inline constexpr const char* kLayoutTurkish = "0000041f";

// 1025, 1033, 1055 for the three layout names (case-insensitive), else 0.
int languageOfLayout(const QString& layoutName);
// "Arabic", "English", "Turkish" -> the layout name, else empty.
QString layoutOfLanguageName(const QString& languageName);

class KeyboardLayouts {
public:
    virtual ~KeyboardLayouts() = default;
    // Makes the layout the active one at once; unknown names change nothing.
    virtual void activate(const QString& layoutName) = 0;
    // The language of the active layout: 1025, 1033, 1055 or 0.
    virtual int currentLanguage() const = 0;
};

// Where the display offers no layouts to switch: keeps the chosen language,
// so everything that records the typing language still sees the choice.
class RecordingKeyboardLayouts : public KeyboardLayouts {
public:
    void activate(const QString& layoutName) override;
    int currentLanguage() const override { return m_language; }
    const QString& lastActivated() const { return m_last; }

private:
    int m_language = 0;
    QString m_last;
};

// The X keyboard extension's groups when the application runs on an X
// display that has it, otherwise the recording one.
std::unique_ptr<KeyboardLayouts> createKeyboardLayouts();

// The program-wide instance the windows use.
KeyboardLayouts& keyboard();
void setKeyboard(std::unique_ptr<KeyboardLayouts> layouts);

} // namespace dokvira
