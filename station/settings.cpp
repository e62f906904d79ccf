/*
 * Reads and writes the station's settings through a QSettings store. Stored texts become checked
 * numbers with defaults. The file also holds the fixed colour table that the colour index selects
 * from, and picks the Arabic display font from the installed families.
 */
#include "settings.h"

#include <QFontDatabase>
#include <QGuiApplication>

namespace dokvira {

int parseMaxRowCount(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    // Examples: "abc", "-5" and "10000" all give 9999, while "0" stays 0.
    if (!ok || value < 0 || value > kMaxRowLimit)
        return kMaxRowLimit;
    return value;
}

qint32 parseEventTypeId(const QString& text) {
    bool ok = false;
    const qint32 value = text.toInt(&ok);
    // A stored "-1" reads the same as a missing or malformed value.
    return ok ? value : -1;
}

int parseColorIndex(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    // Bounded by the table size, so docInfoColor can index the table directly. For example, "18"
    // gives 13, which is Red.
    if (!ok || value < 0 || value >= static_cast<int>(colorTable().size()))
        return kDefaultColorIndex;
    return value;
}

const std::array<NamedColor, 18>& colorTable() {
    // Gray and Silver appear twice: the stored index, not the name, selects.
    static const std::array<NamedColor, 18> table = {{
        {"Aqua", QColor(0, 255, 255)},
        {"Black", QColor(0, 0, 0)},
        {"Blue", QColor(0, 0, 255)},
        {"Gray", QColor(128, 128, 128)},
        {"Fuchsia", QColor(255, 0, 255)},
        {"Gray", QColor(128, 128, 128)},
        {"Green", QColor(0, 128, 0)},
        {"Lime", QColor(0, 255, 0)},
        {"Silver", QColor(192, 192, 192)},
        {"Maroon", QColor(128, 0, 0)},
        {"Navy", QColor(0, 0, 128)},
        {"Olive", QColor(128, 128, 0)},
        {"Purple", QColor(128, 0, 128)},
        {"Red", QColor(255, 0, 0)},
        {"Silver", QColor(192, 192, 192)},
        {"Teal", QColor(0, 128, 128)},
        {"White", QColor(255, 255, 255)},
        {"Yellow", QColor(255, 255, 0)},
    }};
    return table;
}

StationSettings::StationSettings(QSettings* store) : m_store(store) {
    // With no store given, the settings own one. m_store then points into m_owned and lives
    // exactly as long as this object.
    if (!m_store) {
        m_owned = std::make_unique<QSettings>(QStringLiteral("Dokvira"), QStringLiteral("Dokvira"));
        m_store = m_owned.get();
    }
}

QString StationSettings::text(const char* name) const {
    // Keys are Latin-1 names. A missing key gives an invalid QVariant, whose text is empty.
    return m_store->value(QLatin1String(name)).toString();
}

void StationSettings::setText(const char* name, const QString& value) {
    m_store->setValue(QLatin1String(name), value);
}

FontChoice chooseArabicFont(const QStringList& installed) {
    // QStringList::contains compares case-sensitively here, so a family must be installed under
    // exactly the name written.
    if (installed.contains(QLatin1String("Traditional Arabic")))
        return {QStringLiteral("Traditional Arabic"), 10};
    // Families of the Debian Arabic font packages, best first.
    for (const char* family : {"Amiri", "Noto Naskh Arabic", "KacstBook", "Noto Sans Arabic"}) {
        if (installed.contains(QLatin1String(family)))
            return {QLatin1String(family), 10};
    }
    if (installed.contains(QLatin1String("Tahoma")))
        return {QStringLiteral("Tahoma"), 8};
    return {QString(), 10};
}

QFont arabicDisplayFont() {
    const FontChoice choice = chooseArabicFont(QFontDatabase::families());
    QFont font = QGuiApplication::font();
    // An empty family keeps the application's family and changes only the size.
    if (!choice.family.isEmpty())
        font.setFamily(choice.family);
    font.setPointSize(choice.pointSize);
    return font;
}

} // namespace dokvira
