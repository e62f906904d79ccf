// Dokvira's settings (QSettings, organisation and application "Dokvira"),
// the colour table of the document information print, and the Arabic
// display font.
#pragma once

#include <QColor>
#include <QFont>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>

namespace dokvira {

namespace key {
inline constexpr const char* Username = "Username";
inline constexpr const char* Hostname = "Hostname";
inline constexpr const char* DefaultUsername = "DefaultUsername";
inline constexpr const char* DefaultHostname = "DefaultHostname";
inline constexpr const char* DefaultInputLanguage = "DefaultInputLanguage";
inline constexpr const char* EventTypeID = "EventTypeID";
inline constexpr const char* MaxRowCount = "MaxRowCount";
inline constexpr const char* DocInfoColor = "DocInfoColor";
inline constexpr const char* ProcessEventsAtStartup = "ProcessEventsAtStartup";
inline constexpr const char* PrintDocInfoOnPicture = "PrintDocInfoOnPicture";
inline constexpr const char* KeepPictureAspectRatio = "KeepPictureAspectRatio";
inline constexpr const char* OpenDocWindowMaximized = "OpenDocWindowMaximized";
inline constexpr const char* SaveAndClose = "SaveAndClose";
} // namespace key

inline constexpr int kMaxRowLimit = 9999;
inline constexpr int kDefaultColorIndex = 13;

// Missing, not a number, negative or above 9999: 9999. Zero is kept.
int parseMaxRowCount(const QString& text);
// Not a 32-bit decimal number: -1 (unconfigured).
qint32 parseEventTypeId(const QString& text);
// Not a number or outside the colour table: 13.
int parseColorIndex(const QString& text);

struct NamedColor {
    const char* name;
    QColor color;
};
const std::array<NamedColor, 18>& colorTable();

class StationSettings {
public:
    // Without a store: QSettings("Dokvira", "Dokvira").
    explicit StationSettings(QSettings* store = nullptr);

    // Missing values read as an empty string.
    QString text(const char* name) const;
    void setText(const char* name, const QString& value);
    // True exactly when the value is "Yes".
    bool isYes(const char* name) const { return text(name) == QLatin1String("Yes"); }
    void setYes(const char* name, bool on) {
        setText(name, on ? QStringLiteral("Yes") : QString());
    }

    int maxRowCount() const { return parseMaxRowCount(text(key::MaxRowCount)); }
    qint32 eventTypeId() const { return parseEventTypeId(text(key::EventTypeID)); }
    int docInfoColorIndex() const { return parseColorIndex(text(key::DocInfoColor)); }
    QColor docInfoColor() const { return colorTable()[docInfoColorIndex()].color; }

    QSettings& store() { return *m_store; }

private:
    std::unique_ptr<QSettings> m_owned;
    QSettings* m_store;
};

struct FontChoice {
    QString family; // empty: the application's font
    int pointSize;
};
// "Traditional Arabic" 10 pt, else an installed Arabic family 10 pt, else
// "Tahoma" 8 pt, else the application font at 10 pt.
FontChoice chooseArabicFont(const QStringList& installedFamilies);
QFont arabicDisplayFont();

} // namespace dokvira
