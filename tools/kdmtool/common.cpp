#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <termios.h>
#include <unistd.h>

#include "kdmtool.h"

namespace kdmtool {

LibError LastError() {
    LibError e;
    const char* message = nullptr;
    if (DBI_GetLastError(&e.code, &e.sub1, &e.sub2, &message) && message != nullptr)
        AppendFromCodePage(message, &e.message);
    return e;
}

int ReportError(const LibError& e, const std::string& what, int fallback) {
    const std::string text = e.message.empty() ? "unknown error" : e.message;
    std::fprintf(stderr, "kdmtool: %s: %s\n", what.c_str(), text.c_str());
    return e.code == KDM_ERR_NOT_IMPLEMENTED ? kExitUnavailable : fallback;
}

int ReportLibError(const std::string& what, int fallback) {
    return ReportError(LastError(), what, fallback);
}

const std::string* Args::Option(const std::string& name) const {
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->first == name)
            return &it->second;
    return nullptr;
}

Args ParseArgs(int argc, char** argv, int first, const std::vector<std::string>& valued,
               const std::vector<std::string>& flags) {
    Args a;
    bool onlyPositional = false;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (onlyPositional || arg.size() < 2 || arg[0] != '-') {
            a.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyPositional = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            a.help = true;
            continue;
        }
        std::string name = arg, value;
        bool hasValue = false;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        const std::string bare = name.substr(name.rfind("--", 0) == 0 ? 2 : 1);
        bool isValued = false, isFlag = false;
        for (const std::string& v : valued)
            isValued |= v == bare;
        for (const std::string& f : flags)
            isFlag |= f == bare;
        if (isFlag && !hasValue) {
            a.options.emplace_back(bare, "");
        } else if (isValued) {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    a.error = "option --" + bare + " needs a value";
                    return a;
                }
                value = argv[++i];
            }
            a.options.emplace_back(bare, value);
        } else {
            a.error = "unknown option " + name;
            return a;
        }
    }
    return a;
}

int UsageError(const char* command, const std::string& message) {
    std::fprintf(stderr, "kdmtool %s: %s (see kdmtool %s --help)\n", command, message.c_str(),
                 command);
    return kExitUsage;
}

bool ParseRemote(const std::string& spec, RemoteSpec* out) {
    static const std::string kScheme = "kdm://";
    if (spec.rfind(kScheme, 0) != 0)
        return false;
    const std::string rest = spec.substr(kScheme.size());
    // The host follows the last '@' so that a password may hold one.
    const size_t at = rest.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= rest.size())
        return false;
    const std::string credentials = rest.substr(0, at);
    out->host = rest.substr(at + 1);
    if (out->host.back() == '/')
        out->host.pop_back();
    const size_t colon = credentials.find(':');
    out->user = credentials.substr(0, colon);
    out->hasPassword = colon != std::string::npos;
    out->password = out->hasPassword ? credentials.substr(colon + 1) : "";
    return !out->user.empty() && !out->host.empty() &&
           out->host.find_first_of("/@ ") == std::string::npos;
}

int TapeNumber(const std::string& device) {
    if (device.rfind("vtape:", 0) == 0) {
        // Drive numbers given to virtual tapes by PrepareSettings.
        const char* tapes = std::getenv(kTapesVariable);
        const std::string dir = device.substr(6);
        for (std::string_view rest = tapes != nullptr ? tapes : ""; !rest.empty();) {
            const size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
            const size_t eq = line.find('=');
            if (eq != std::string_view::npos && line.substr(eq + 1) == dir && !dir.empty())
                return std::atoi(std::string(line.substr(0, eq)).c_str());
        }
        return -1;
    }
    std::string digits = device;
    for (const char* prefix : {"/dev/nst", "/dev/st", "TAPE", "tape"})
        if (device.rfind(prefix, 0) == 0)
            digits = device.substr(std::strlen(prefix));
    int n = -1;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || n < 0)
        return -1;
    return n;
}

namespace {

std::string RegistryPath() {
    if (const char* file = std::getenv("KDM_REGISTRY_FILE"); file != nullptr && *file != '\0')
        return file;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/kaldomeris/registry.reg";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/kaldomeris/registry.reg";
}

// A text as a REGEDIT4 string value.
std::string RegString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

} // namespace

int PrepareSettings(int argc, char** argv) {
    if (const char* dir = std::getenv(kSettingsVariable); dir != nullptr && *dir != '\0')
        return -1; // this is the run with the settings
    std::vector<std::string> tapes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("tape:vtape:", 0) == 0 && arg.size() > 11)
            tapes.push_back(arg.substr(11));
    }
    const bool diagnostics = argc > 1 && std::strcmp(argv[1], "verify") == 0;
    if (tapes.empty() && !diagnostics)
        return -1;
    char dir[] = "/tmp/kdmtool-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        std::fprintf(stderr, "kdmtool: %s\n", std::strerror(errno));
        return kExitData;
    }
    const std::string registry = std::string(dir) + "/registry.reg";
    std::string tapeList;
    {
        // The user's settings, then what this run adds.
        std::ifstream in(RegistryPath(), std::ios::binary);
        std::stringstream user;
        if (in)
            user << in.rdbuf();
        std::string text = user.str();
        if (text.rfind("REGEDIT4", 0) != 0)
            text = "REGEDIT4\n\n";
        const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI";
        if (diagnostics)
            text += "\n[" + key + "]\n\"DebugOutput\"=dword:00000001\n";
        // Virtual tapes get drive numbers from 90 on.
        for (size_t i = 0; i < tapes.size(); ++i) {
            const int n = 90 + int(i);
            text += "\n[" + key + "\\TapeDevices\\TAPE" + std::to_string(n) +
                    "]\n\"Device\"=" + RegString("vtape:" + tapes[i]) + "\n";
            tapeList += std::to_string(n) + "=" + tapes[i] + "\n";
        }
        std::ofstream out(registry, std::ios::binary);
        out << text;
        if (!out) {
            std::fprintf(stderr, "kdmtool: cannot write %s\n", registry.c_str());
            ::rmdir(dir);
            return kExitData;
        }
    }
    ::setenv("KDM_REGISTRY_FILE", registry.c_str(), 1);
    if (diagnostics)
        ::setenv("KDM_DEBUG_OUTPUT", (std::string(dir) + "/diagnostics.log").c_str(), 1);
    ::setenv(kTapesVariable, tapeList.c_str(), 1);
    ::setenv(kSettingsVariable, dir, 1);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "kdmtool: cannot run itself: %s\n", std::strerror(errno));
    ::unlink(registry.c_str());
    ::rmdir(dir);
    return kExitData;
}

SettingsCleanup::~SettingsCleanup() {
    const char* dir = std::getenv(kSettingsVariable);
    if (dir == nullptr || *dir == '\0')
        return;
    const std::string d = dir;
    ::unlink((d + "/registry.reg").c_str());
    ::unlink((d + "/diagnostics.log").c_str());
    ::rmdir(d.c_str());
}

namespace {

// Reads a password from the terminal without echo; false when there is none.
bool PromptPassword(const std::string& prompt, std::string* password) {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios saved{};
    const bool isTty = tcgetattr(fd, &saved) == 0;
    if (isTty) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (::write(fd, prompt.data(), prompt.size()) < 0) {
        // The prompt is a courtesy; the read below still works.
    }
    std::string line;
    char c;
    bool ok = false;
    while (true) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (c == '\n') {
            ok = true;
            break;
        }
        line.push_back(c);
    }
    if (isTty)
        tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    *password = line;
    return ok;
}

} // namespace

Source::~Source() {
    if (m_db != 0) {
        Database_Disconnect(m_db);
        Database_Destroy(m_db);
    }
}

int Source::Open(const std::string& spec) {
    if (spec.empty()) {
        std::fprintf(stderr, "kdmtool: empty source\n");
        return kExitUsage;
    }
    KdmHandle h = 0;
    RemoteSpec remote;
    // A password given in the address is not repeated in messages.
    std::string shown = spec;
    if (ParseRemote(spec, &remote) && remote.hasPassword)
        shown = "kdm://" + remote.user + "@" + remote.host;
    const std::string what = "cannot open " + shown;
    if (spec.rfind("kdm://", 0) == 0) {
        if (!ParseRemote(spec, &remote)) {
            std::fprintf(stderr,
                         "kdmtool: not a recorder address (kdm://USER[:PASSWORD]@HOST): %s\n",
                         spec.c_str());
            return kExitUsage;
        }
        if (!remote.hasPassword) {
            if (const char* env = std::getenv("KDM_PASSWORD"); env != nullptr) {
                remote.password = env;
            } else if (!PromptPassword("password for " + remote.user + "@" + remote.host + ": ",
                                       &remote.password)) {
                std::fprintf(stderr, "kdmtool: no password: give it in the address, in "
                                     "KDM_PASSWORD or on a terminal\n");
                return kExitCannotOpen;
            }
        }
        // Recorders keep the MD5 text of a password, as the station sends it.
        char encoded[33] = {};
        if (!DBI_EncodeString(encoded, remote.password.c_str(), sizeof encoded))
            return ReportLibError(what, kExitCannotOpen);
        if (!DBI_CreateRemoteDatabase(&h, "kdmtool", remote.host.c_str(), remote.user.c_str(),
                                      encoded, "", "", nullptr))
            return ReportLibError(what, kExitCannotOpen);
    } else if (spec.rfind("tape:", 0) == 0) {
        const int n = TapeNumber(spec.substr(5));
        if (n < 0) {
            std::fprintf(stderr,
                         "kdmtool: not a tape drive (tape:TAPEn, tape:n, tape:/dev/nstn or "
                         "tape:vtape:DIR): %s\n",
                         spec.c_str());
            return kExitUsage;
        }
        if (!DBI_CreateTapebasedMedium(&h, n, nullptr))
            return ReportLibError(what, kExitCannotOpen);
    } else {
        if (::access(spec.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "kdmtool: %s: %s\n", what.c_str(), std::strerror(errno));
            return kExitCannotOpen;
        }
        if (!DBI_CreateFilebasedMedium(&h, spec.c_str(), nullptr))
            return ReportLibError(what, kExitCannotOpen);
        if (h == 0) {
            std::fprintf(stderr, "kdmtool: %s: neither a backup file nor a CD image\n",
                         what.c_str());
            return kExitCannotOpen;
        }
    }
    m_db = h;
    int32_t result = 0;
    if (!Database_Connect(h, &result, nullptr, 0, 0, 0, nullptr))
        return ReportLibError(what, kExitCannotOpen);
    if (result != 0) {
        std::fprintf(stderr, "kdmtool: %s: connect result %d\n", what.c_str(), result);
        return kExitCannotOpen;
    }
    return kExitOk;
}

bool ReadColumns(KdmHandle dataset, std::vector<Column>* columns) {
    int32_t count = 0;
    if (!DataSet_FieldCount(dataset, &count))
        return false;
    columns->assign(static_cast<size_t>(count), Column{});
    for (int32_t i = 0; i < count; ++i) {
        Column& c = (*columns)[static_cast<size_t>(i)];
        const char* name = nullptr;
        if (!DataSet_GetField(dataset, i, &c.field) || !Field_FieldName(c.field, &name) ||
            !Field_FieldType(c.field, &c.type))
            return false;
        c.name = name != nullptr ? name : "";
    }
    return true;
}

const char* TypeName(int32_t type) {
    switch (type) {
    case KDM_FIELD_BOOL:
        return "BOOL";
    case KDM_FIELD_UINT8:
        return "BYTE";
    case KDM_FIELD_INT16:
        return "SMALLINT";
    case KDM_FIELD_INT32:
        return "INTEGER";
    case KDM_FIELD_INT64:
        return "HUGEINT";
    case KDM_FIELD_UINT16:
        return "WORD";
    case KDM_FIELD_UINT32:
        return "DWORD";
    case KDM_FIELD_FLOAT:
        return "FLOAT";
    case KDM_FIELD_DOUBLE:
        return "DOUBLE";
    case KDM_FIELD_STRING:
        return "VARCHAR";
    case KDM_FIELD_DATETIME:
        return "DATETIME";
    case KDM_FIELD_BLOB:
        return "BLOB";
    default:
        return "UNKNOWN";
    }
}

bool ParseFormat(const std::string& text, Format* out) {
    if (text == "table")
        *out = Format::kTable;
    else if (text == "csv")
        *out = Format::kCsv;
    else if (text == "json")
        *out = Format::kJson;
    else
        return false;
    return true;
}

namespace {

// Digits by hand: snprintf took a tenth of a million-row CSV export.
char* Digits(char* p, uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = char('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

} // namespace

namespace {

// Code points of the bytes 0x80-0xFF of code page 1256, in which recorders
// keep their texts.
constexpr uint16_t kCp1256High[128] = {
    0x20AC, 0x067E, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0679, 0x2039,
    0x0152, 0x0686, 0x0698, 0x0688, 0x06AF, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x06A9, 0x2122, 0x0691, 0x203A, 0x0153, 0x200C, 0x200D, 0x06BA, 0x00A0, 0x060C, 0x00A2, 0x00A3,
    0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x06BE, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x061B, 0x00BB,
    0x00BC, 0x00BD, 0x00BE, 0x061F, 0x06C1, 0x0621, 0x0622, 0x0623, 0x0624, 0x0625, 0x0626, 0x0627,
    0x0628, 0x0629, 0x062A, 0x062B, 0x062C, 0x062D, 0x062E, 0x062F, 0x0630, 0x0631, 0x0632, 0x0633,
    0x0634, 0x0635, 0x0636, 0x00D7, 0x0637, 0x0638, 0x0639, 0x063A, 0x0640, 0x0641, 0x0642, 0x0643,
    0x00E0, 0x0644, 0x00E2, 0x0645, 0x0646, 0x0647, 0x0648, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
    0x0649, 0x064A, 0x00EE, 0x00EF, 0x064B, 0x064C, 0x064D, 0x064E, 0x00F4, 0x064F, 0x0650, 0x00F7,
    0x0651, 0x00F9, 0x0652, 0x00FB, 0x00FC, 0x200E, 0x200F, 0x06D2,
};

void AppendUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
        out->push_back(char(c));
    } else if (c < 0x800) {
        out->push_back(char(0xC0 | (c >> 6)));
        out->push_back(char(0x80 | (c & 0x3F)));
    } else {
        out->push_back(char(0xE0 | (c >> 12)));
        out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(char(0x80 | (c & 0x3F)));
    }
}

bool IsAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

} // namespace

void AppendFromCodePage(std::string_view text, std::string* out) {
    if (IsAscii(text)) {
        out->append(text);
        return;
    }
    for (unsigned char c : text)
        AppendUtf8(c < 0x80 ? c : kCp1256High[c - 0x80], out);
}

std::string ToCodePage(std::string_view utf8) {
    if (IsAscii(utf8))
        return std::string(utf8);
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = 0;
        size_t n = 0;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3F);
            n = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
            cp = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3F);
            n = 3;
        } else {
            // Not UTF-8: the text is taken as code page bytes already.
            return std::string(utf8);
        }
        i += n;
        if (cp < 0x80) {
            out.push_back(char(cp));
            continue;
        }
        char byte = '?';
        for (int b = 0; b < 128; ++b)
            if (kCp1256High[b] == cp)
                byte = char(0x80 + b);
        out.push_back(byte);
    }
    return out;
}

// "YYYY-MM-DD[ HH:MM[:SS[.mmm]]]" (or with '/') as an SQL date-time literal.
bool TimeLiteral(const std::string& text, std::string* out) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    char sep1 = 0, sep2 = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4u%c%2u%c%2u%n", &y, &sep1, &mo, &sep2, &d, &consumed) != 5 ||
        sep1 != sep2 || (sep1 != '-' && sep1 != '/'))
        return false;
    std::string rest = text.substr(static_cast<size_t>(consumed));
    if (!rest.empty()) {
        int n = 0;
        if (std::sscanf(rest.c_str(), "%*[ T]%2u:%2u%n", &h, &mi, &n) != 2)
            return false;
        rest = rest.substr(static_cast<size_t>(n));
        if (!rest.empty()) {
            if (std::sscanf(rest.c_str(), ":%2u%n", &s, &n) != 1)
                return false;
            rest = rest.substr(static_cast<size_t>(n));
            if (!rest.empty() && (std::sscanf(rest.c_str(), "%*[.,]%3u%n", &ms, &n) != 1 ||
                                  size_t(n) != rest.size()))
                return false;
        }
    }
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
        return false;
    char b[64];
    if (!DBI_SQLDateTimeStr(b, sizeof b, y, mo, d, h, mi, s, ms))
        return false;
    *out = "\"" + std::string(b) + "\"";
    return true;
}

void AppendDateTime(const KdmGenericDateTime& t, std::string* out) {
    char b[24];
    char* p = b;
    p = Digits(p, t.year > 9999 ? 9999 : t.year, 4);
    *p++ = '-';
    p = Digits(p, t.month % 100, 2);
    *p++ = '-';
    p = Digits(p, t.day % 100, 2);
    *p++ = ' ';
    p = Digits(p, t.hour % 100, 2);
    *p++ = ':';
    p = Digits(p, t.minute % 100, 2);
    *p++ = ':';
    p = Digits(p, t.second % 100, 2);
    *p++ = '.';
    p = Digits(p, t.millisecond % 1000, 3);
    out->append(b, p);
}

std::string FormatDateTime(const KdmGenericDateTime& t) {
    std::string text;
    AppendDateTime(t, &text);
    return text;
}

void AppendCsvField(std::string_view text, std::string* out) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out->append(text);
        return;
    }
    out->push_back('"');
    for (char c : text) {
        if (c == '"')
            out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

void AppendJsonString(std::string_view text, std::string* out) {
    out->push_back('"');
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out->append(b);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
}

namespace {

void AppendInt(int64_t v, std::string* out) {
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, v);
    out->append(b, r.ptr);
}

void AppendDouble(double v, std::string* out) {
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    out->append(b, r.ptr);
}

} // namespace

namespace {

// How a value of each field type is read and written.
enum class Kind { kBool, kInteger, kFloat, kDateTime, kBlob, kText };

Kind KindOf(int32_t type) {
    switch (type) {
    case KDM_FIELD_BOOL:
        return Kind::kBool;
    case KDM_FIELD_UINT8:
    case KDM_FIELD_INT16:
    case KDM_FIELD_INT32:
    case KDM_FIELD_INT64:
    case KDM_FIELD_UINT16:
    case KDM_FIELD_UINT32:
        return Kind::kInteger;
    case KDM_FIELD_FLOAT:
    case KDM_FIELD_DOUBLE:
        return Kind::kFloat;
    case KDM_FIELD_DATETIME:
        return Kind::kDateTime;
    case KDM_FIELD_BLOB:
        return Kind::kBlob;
    default:
        return Kind::kText;
    }
}

} // namespace

void ReadCell(const Column& c, Format format, Cell* cell) {
    // A NULL number or time reads as zero: only a zero needs the question
    // whether it is NULL, which saves a library call for most values. Texts
    // and blobs are always asked.
    auto nullIfZero = [&](bool zero) {
        KdmBool null = 0;
        cell->null = zero && (!Field_IsNull(c.field, &null) || null != 0);
    };
    switch (KindOf(c.type)) {
    case Kind::kBool: {
        KdmBool v = 0;
        Field_AsBool(c.field, &v);
        cell->i = v != 0;
        nullIfZero(v == 0);
        return;
    }
    case Kind::kInteger:
        cell->i = 0;
        Field_AsInt64(c.field, &cell->i);
        nullIfZero(cell->i == 0);
        return;
    case Kind::kFloat:
        cell->d = 0;
        Field_AsFloat(c.field, &cell->d);
        nullIfZero(!(cell->d < 0 || cell->d > 0));
        return;
    case Kind::kDateTime: {
        cell->t = {};
        Field_AsGenericDateTime(c.field, &cell->t);
        const KdmGenericDateTime& t = cell->t; // the weekday of the zero day is not zero
        nullIfZero((t.year | t.month | t.day | t.hour | t.minute | t.second | t.millisecond) == 0);
        return;
    }
    case Kind::kBlob: {
        nullIfZero(true);
        if (cell->null)
            return;
        KdmBlobDesc blob{};
        if (!Field_AsBlob(c.field, &blob)) {
            cell->null = true;
            return;
        }
        cell->i = blob.length;
        // The table shows the length only; the bytes are valid until the
        // next fetch, so the other formats keep a copy.
        if (format == Format::kTable)
            cell->bytes.clear();
        else
            cell->bytes.assign(static_cast<const char*>(blob.data), blob.length);
        return;
    }
    case Kind::kText: {
        nullIfZero(true);
        if (cell->null)
            return;
        char buffer[256];
        uint8_t length = 255;
        if (!Field_AsString(c.field, buffer, &length))
            length = 0;
        cell->bytes.assign(buffer, length);
        return;
    }
    }
}

void AppendCell(const Column& c, Format format, const Cell& cell, std::string* out) {
    if (cell.null)
        return;
    switch (KindOf(c.type)) {
    case Kind::kBool:
        out->append(format == Format::kJson ? (cell.i ? "true" : "false") : (cell.i ? "1" : "0"));
        return;
    case Kind::kInteger:
        AppendInt(cell.i, out);
        return;
    case Kind::kFloat:
        AppendDouble(cell.d, out);
        return;
    case Kind::kDateTime:
        AppendDateTime(cell.t, out); // no string of its own per row
        return;
    case Kind::kBlob: {
        if (format == Format::kTable) {
            out->append("(blob, ");
            AppendInt(cell.i, out);
            out->append(" bytes)");
            return;
        }
        static const char kHex[] = "0123456789abcdef";
        const auto* p = reinterpret_cast<const uint8_t*>(cell.bytes.data());
        const size_t at = out->size();
        out->resize(at + 2 * cell.bytes.size());
        for (size_t i = 0; i < cell.bytes.size(); ++i) {
            (*out)[at + 2 * i] = kHex[p[i] >> 4];
            (*out)[at + 2 * i + 1] = kHex[p[i] & 15];
        }
        return;
    }
    case Kind::kText:
        AppendFromCodePage(cell.bytes, out);
        return;
    }
}

void AppendValue(const Column& c, Format format, std::string* out, bool* isNull) {
    Cell cell;
    ReadCell(c, format, &cell);
    *isNull = cell.null;
    AppendCell(c, format, cell, out);
}

namespace {

int g_interruptPipe[2] = {-1, -1};
struct sigaction g_oldInt {};
struct sigaction g_oldTerm {};

void OnInterruptSignal(int) {
    const int saved = errno;
    const char c = 'i';
    [[maybe_unused]] ssize_t n = ::write(g_interruptPipe[1], &c, 1);
    errno = saved;
}

} // namespace

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : m_onInterrupt(std::move(onInterrupt)) {
    if (g_interruptPipe[0] >= 0 || ::pipe(g_interruptPipe) != 0)
        return; // one watch at a time
    try {
        m_thread = std::thread([this] {
            char c;
            for (;;) {
                const ssize_t n = ::read(g_interruptPipe[0], &c, 1);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0 || c == 'q')
                    return;
                m_onInterrupt();
            }
        });
    } catch (const std::system_error&) {
        ::close(g_interruptPipe[0]); // no thread to be had: signals keep their default
        ::close(g_interruptPipe[1]);
        g_interruptPipe[0] = g_interruptPipe[1] = -1;
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnInterruptSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND; // the second signal finds the default
    sigaction(SIGINT, &sa, &g_oldInt);
    sigaction(SIGTERM, &sa, &g_oldTerm);
}

InterruptWatch::~InterruptWatch() {
    if (!m_thread.joinable())
        return;
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGTERM, &g_oldTerm, nullptr);
    const char quit = 'q';
    [[maybe_unused]] ssize_t n = ::write(g_interruptPipe[1], &quit, 1);
    m_thread.join();
    ::close(g_interruptPipe[0]);
    ::close(g_interruptPipe[1]);
    g_interruptPipe[0] = g_interruptPipe[1] = -1;
}

} // namespace kdmtool
