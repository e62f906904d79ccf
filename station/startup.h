// What the program checks before its windows exist.
#pragma once

#include "nationalities.h"

#include <QString>

#include <optional>

namespace dokvira {

inline constexpr uint32_t kDciInterfaceVersion = 0x10005;
inline constexpr const char* kNationalityFile = "param1.dat";

// The lock that keeps a second instance out, in the runtime directory.
QString instanceLockPath();

// Reads the nationality list; a file that cannot be read gives nothing and
// a message naming the file and the directory it was looked for in.
std::optional<NationalityList> loadNationalities(const QString& directory, QString& error);

// True when the program can open a window at all: a display, or a Qt
// platform chosen explicitly.
bool displayAvailable();

} // namespace dokvira
