// kdmtool: command-line access to the recorder libraries through their
// public interfaces only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "kdmtool.h"

namespace kdmtool {

namespace {

const char kToolHelp[] =
    "usage: kdmtool COMMAND [ARGUMENTS] (kdmtool COMMAND --help for each)\n"
    "\n"
    "  sql SOURCE [STATEMENT]   run a statement, or an interactive SQL shell\n"
    "  export SOURCE DIR        pictures as standard JPEG files\n"
    "  verify MEDIUM            read a backup medium end to end and report damage\n"
    "  backup SOURCE TARGET     copy a selection to a backup file or tape\n"
    "  scan [ADDRESS]           list the recorders that answer\n"
    "  setup read|write kdm://USER@HOST FILE   a recorder's setup into or from FILE\n"
    "  grab kdm://USER@HOST --channel N FILE.jpg   a live picture\n"
    "  version                  library version and configuration store\n"
    "  md5 TEXT                 the MD5 text recorders keep for a password\n"
    "\n"
    "SOURCE: a backup file or CD image, tape:DEVICE, or kdm://USER[:PASSWORD]@HOST.\n"
    "Exit: 0 success, 1 SQL or data error, 2 wrong usage, 3 a source or target\n"
    "that cannot be opened, 4 not available.\n";

std::string ConfigStorePath() {
    if (const char* file = std::getenv("KDM_REGISTRY_FILE"); file != nullptr && *file != '\0')
        return file;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
        return std::string(xdg) + "/kaldomeris/registry.reg";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/kaldomeris/registry.reg";
}

int Version() {
    uint32_t v = DBI_InterfaceVersion();
    std::printf("KdmDBI interface version 0x%08X (%u.%u)\n", v, v >> 16, v & 0xFFFF);
    std::printf("configuration store: %s\n", ConfigStorePath().c_str());
    return kExitOk;
}

int Md5(int argc, char** argv) {
    const Args a = ParseArgs(argc, argv, 2, {});
    if (a.help) {
        std::printf("usage: kdmtool md5 TEXT\n\nPrints the 32 hex digits of MD5(TEXT).\n");
        return kExitOk;
    }
    if (!a.error.empty() || a.positional.size() != 1)
        return UsageError("md5", a.error.empty() ? "one TEXT expected" : a.error);
    char digest[33];
    if (!DBI_EncodeString(digest, a.positional[0].c_str(), sizeof digest))
        return ReportLibError("md5", kExitData);
    std::printf("%s\n", digest);
    return kExitOk;
}

int Scan(int argc, char** argv) {
    const Args a = ParseArgs(argc, argv, 2, {});
    if (a.help) {
        std::printf("usage: kdmtool scan [ADDRESS]\n\n"
                    "Lists the recorders that answer at ADDRESS, or on the local network.\n");
        return kExitOk;
    }
    if (!a.error.empty() || a.positional.size() > 1)
        return UsageError("scan", a.error.empty() ? "at most one ADDRESS" : a.error);
    KdmHandle list = 0;
    const std::string target = a.positional.empty() ? "" : a.positional[0];
    if (!DBI_CreateKdmServerList(target.c_str(), &list))
        return ReportLibError("scan", kExitCannotOpen);
    int32_t count = 0;
    int rc = kExitOk;
    if (!KdmServerList_Count(list, &count)) {
        rc = ReportLibError("scan", kExitData);
    } else {
        for (int32_t i = 0; i < count; ++i) {
            char entry[512];
            if (KdmServerList_GetEntry(list, i, entry, sizeof entry))
                std::printf("%s\n", entry);
        }
    }
    KdmServerList_Destroy(list);
    return rc;
}

int Setup(int argc, char** argv) {
    const Args a = ParseArgs(argc, argv, 2, {});
    if (a.help) {
        std::printf("usage: kdmtool setup read|write kdm://USER[:PASSWORD]@HOST FILE\n\n"
                    "read: writes the recorder's setup into FILE (get does the same);\n"
                    "write: sends FILE to the recorder as its new setup (put does the same).\n");
        return kExitOk;
    }
    const std::string mode = a.positional.empty() ? "" : a.positional[0];
    const bool read = mode == "read" || mode == "get";
    if (!a.error.empty() || a.positional.size() != 3 || !(read || mode == "write" || mode == "put"))
        return UsageError("setup",
                          a.error.empty() ? "read|write, an address and a FILE expected" : a.error);
    RemoteSpec remote;
    if (!ParseRemote(a.positional[1], &remote))
        return UsageError("setup", "not a recorder address: " + a.positional[1]);
    if (!remote.hasPassword)
        if (const char* env = std::getenv("KDM_PASSWORD"); env != nullptr)
            remote.password = env;
    char encoded[33] = {};
    DBI_EncodeString(encoded, remote.password.c_str(), sizeof encoded);
    KdmHandle client = 0;
    if (!DBI_CreateSetupClient(&client, "kdmtool", remote.host.c_str(), remote.user.c_str(),
                               encoded, "", "", nullptr))
        return ReportLibError("setup", kExitCannotOpen);
    int rc = kExitOk;
    int32_t result = 0;
    const std::string& file = a.positional[2];
    // A read lands under a temporary name and takes FILE's name only when
    // complete, so a failed read never leaves half a setup behind.
    const std::string target = read ? file + ".part" : file;
    if (!SetupClient_Connect(client, &result, nullptr, 0, 0, 0, nullptr) || result != 0) {
        rc = ReportLibError("setup: cannot connect", kExitCannotOpen);
    } else {
        const int fd = read ? ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                            : ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "kdmtool: setup: %s: %s\n", target.c_str(), std::strerror(errno));
            rc = kExitCannotOpen;
        } else {
            if (!(read ? SetupClient_ReadSetup(client, fd) : SetupClient_WriteSetup(client, fd)))
                rc = ReportLibError("setup", kExitData);
            if (read && rc == kExitOk && ::fsync(fd) != 0) {
                std::fprintf(stderr, "kdmtool: setup: %s: %s\n", target.c_str(),
                             std::strerror(errno));
                rc = kExitCannotOpen;
            }
            ::close(fd);
            if (read && rc == kExitOk && ::rename(target.c_str(), file.c_str()) != 0) {
                std::fprintf(stderr, "kdmtool: setup: %s: %s\n", file.c_str(),
                             std::strerror(errno));
                rc = kExitCannotOpen;
            }
            if (read && rc != kExitOk)
                ::unlink(target.c_str());
        }
        SetupClient_Disconnect(client);
    }
    SetupClient_Destroy(client);
    return rc;
}

int Grab(int argc, char** argv) {
    const Args a = ParseArgs(argc, argv, 2, {"channel"});
    if (a.help) {
        std::printf("usage: kdmtool grab kdm://USER[:PASSWORD]@HOST --channel N FILE.jpg\n\n"
                    "Saves the live picture of channel N.\n");
        return kExitOk;
    }
    if (!a.error.empty() || a.positional.size() != 2 || a.Option("channel") == nullptr)
        return UsageError("grab",
                          a.error.empty() ? "an address, --channel N and FILE expected" : a.error);
    if (a.positional[0].rfind("kdm://", 0) != 0)
        return UsageError("grab", "not a recorder address: " + a.positional[0]);
    Source source;
    if (const int rc = source.Open(a.positional[0]); rc != kExitOk)
        return rc;
    KdmHandle grabber = 0;
    if (!Database_CreatePictureGrabber(source.Handle(), &grabber))
        return ReportLibError("grab", kExitData);
    const bool opened = PictureGrabber_Open(grabber) != 0;
    const LibError e = LastError();
    PictureGrabber_Destroy(grabber);
    if (!opened)
        return ReportError(e, "grab", kExitData);
    std::fprintf(stderr, "kdmtool: grab: Command not implemented.\n");
    return kExitUnavailable;
}

} // namespace

} // namespace kdmtool

int main(int argc, char** argv) {
    using namespace kdmtool;
    if (argc < 2) {
        std::fputs(kToolHelp, stderr);
        return kExitUsage;
    }
    if (const int rc = PrepareSettings(argc, argv); rc >= 0)
        return rc;
    const SettingsCleanup cleanup;
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kToolHelp, stdout);
        return kExitOk;
    }
    if (command == "version" || command == "--version")
        return Version();
    if (command == "md5")
        return Md5(argc, argv);
    if (command == "sql")
        return SqlCommand(argc, argv);
    if (command == "export")
        return ExportCommand(argc, argv);
    if (command == "verify")
        return VerifyCommand(argc, argv);
    if (command == "backup")
        return BackupCommand(argc, argv);
    if (command == "scan")
        return Scan(argc, argv);
    if (command == "setup")
        return Setup(argc, argv);
    if (command == "grab")
        return Grab(argc, argv);
    std::fprintf(stderr, "kdmtool: unknown command %s (kdmtool --help lists them)\n",
                 command.c_str());
    return kExitUsage;
}
