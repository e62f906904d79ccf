/*
 * Covers what the station needs before its windows exist: the path of the single-instance lock,
 * the nationality list, and a test for whether any display is reachable. The nationality list is
 * read from disk, parsed, and rejected when it is unopenable, oversized, unreadable or holds no
 * usable pair. On rejection the caller gets a message naming the file and the directory.
 */
#include "startup.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace dokvira {

QString instanceLockPath() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // The runtime location can be unknown; the temporary directory is used then.
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir + QStringLiteral("/Dokvira.lock");
}

std::optional<NationalityList> loadNationalities(const QString& directory, QString& error) {
    QFile file(QDir(directory).filePath(QLatin1String(kNationalityFile)));
    // The list is a few kilobytes; anything far larger is not a nationality list.
    constexpr qint64 kMaxSize = 4 * 1024 * 1024;
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Cannot open the nationality list \"%1\" (%2). It was looked for "
                               "in %3.")
                    .arg(QLatin1String(kNationalityFile), file.errorString(),
                         QDir::toNativeSeparators(directory));
        return std::nullopt;
    }
    // Checked before reading, so an oversized file is never loaded into memory.
    if (file.size() > kMaxSize) {
        error = QStringLiteral("The nationality list \"%1\" in %2 is too large.")
                    .arg(QLatin1String(kNationalityFile), QDir::toNativeSeparators(directory));
        return std::nullopt;
    }
    const QByteArray text = file.readAll();
    NationalityList list =
        NationalityList::parse(std::string_view(text.constData(), size_t(text.size())));
    // Checked after readAll, so a read that stopped short is reported even though parsing already
    // ran on what arrived.
    if (file.error() != QFileDevice::NoError || !list.hasNationalities()) {
        // Accepted, it would show every nationality as "Not specified".
        error = QStringLiteral("The nationality list \"%1\" in %2 is empty or unreadable: it "
                               "holds no pairs of a nationality id and a name.")
                    .arg(QLatin1String(kNationalityFile), QDir::toNativeSeparators(directory));
        return std::nullopt;
    }
    return list;
}

bool displayAvailable() {
    // Only checks that the variables are set, not that a display actually answers.
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ||
           qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

} // namespace dokvira
