// Text of the recorder's document fields is stored in the Arabic Windows code
// page 1256; the station shows and edits it as Unicode.
#pragma once

#include <QByteArray>
#include <QString>

namespace dokvira {

// Every one of the 256 bytes has a character, so decoding never fails.
QString fromCp1256(const QByteArray& bytes);

// Characters the code page cannot hold become '?'. `unencodable`, when given,
// receives each such character once, in order of first appearance.
QByteArray toCp1256(const QString& text, QString* unencodable = nullptr);

// The characters of `text` that code page 1256 cannot hold, each once.
QString cp1256Unencodable(const QString& text);

} // namespace dokvira
