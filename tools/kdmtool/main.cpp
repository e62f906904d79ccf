// kdmtool: command-line access to the recorder libraries through their
// public interfaces only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kdmdci.h"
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
    "  grab kdm://USER@HOST --channel N FILE   a live picture as JPEG (or --raw)\n"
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

// A field of the grabbed picture's row by name; null when the recorder's
// live-picture record has no such column.
KdmField GrabField(KdmHandle grabber, const char* name) {
    KdmField field = nullptr;
    return PictureGrabber_FindField(grabber, name, &field) ? field : nullptr;
}

int Grab(int argc, char** argv) {
    const Args a = ParseArgs(argc, argv, 2, {"channel", "wait"}, {"raw"});
    if (a.help) {
        std::printf("usage: kdmtool grab kdm://USER[:PASSWORD]@HOST --channel N [--wait MS] "
                    "[--raw] FILE\n\n"
                    "Saves the newest live picture of video channel N (its VideoChID) as a\n"
                    "standard JPEG file of its first field, or with --raw as the recorder\n"
                    "sent it. --wait: how long the recorder may take (default 5000 ms).\n");
        return kExitOk;
    }
    if (!a.error.empty() || a.positional.size() != 2 || a.Option("channel") == nullptr)
        return UsageError("grab",
                          a.error.empty() ? "an address, --channel N and FILE expected" : a.error);
    if (a.positional[0].rfind("kdm://", 0) != 0)
        return UsageError("grab", "not a recorder address: " + a.positional[0]);
    char* end = nullptr;
    errno = 0;
    const long long channel = std::strtoll(a.Option("channel")->c_str(), &end, 10);
    if (a.Option("channel")->empty() || *end != '\0' || errno != 0)
        return UsageError("grab", "--channel takes a number: " + *a.Option("channel"));
    unsigned long long wait = 5000;
    if (const std::string* w = a.Option("wait"); w != nullptr) {
        wait = std::strtoull(w->c_str(), &end, 10);
        if (w->empty() || *end != '\0' || errno != 0 || wait > UINT32_MAX - 60000ull)
            return UsageError("grab", "--wait takes milliseconds: " + *w);
    }
    const bool raw = a.Option("raw") != nullptr;
    Source source;
    if (const int rc = source.Open(a.positional[0]); rc != kExitOk)
        return rc;
    KdmHandle grabber = 0;
    if (!Database_CreatePictureGrabber(source.Handle(), &grabber))
        return ReportLibError("grab", kExitData);
    const auto v = static_cast<uint64_t>(channel);
    int rc = kExitOk;
    std::vector<uint8_t> picture;
    uint32_t compAlg = 0;
    int32_t topField = 0;
    if (!PictureGrabber_Open(grabber) ||
        !PictureGrabber_Grab(grabber, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32), 0,
                             0, 0, static_cast<uint32_t>(wait))) {
        rc = ReportLibError("grab", kExitData);
    } else {
        const KdmField data = GrabField(grabber, "PicData");
        const KdmField alg = GrabField(grabber, "PicCompAlg");
        const KdmField top = GrabField(grabber, "PicTopField");
        KdmBlobDesc blob{};
        if (data == nullptr || alg == nullptr || !Field_AsBlob(data, &blob) ||
            !Field_AsDWord(alg, &compAlg) || (top != nullptr && !Field_AsInt(top, &topField))) {
            std::fprintf(stderr, "kdmtool: grab: the recorder's live picture has no PicData "
                                 "and PicCompAlg values\n");
            rc = kExitData;
        } else {
            const auto* bytes = static_cast<const uint8_t*>(blob.data);
            picture.assign(bytes, bytes + blob.length);
        }
    }
    PictureGrabber_Destroy(grabber);
    if (rc != kExitOk)
        return rc;

    std::vector<uint8_t> out;
    if (raw) {
        out = std::move(picture);
    } else {
        DCI_Init();
        DecompressParams params{};
        params.Size = DCI_PARAMS_BASIC_SIZE;
        params.CompAlg = compAlg;
        if (topField >= 8 && topField <= 15)
            params.Flags |= DCI_FLAG_HALF_SIZE;
        else if (topField >= 16 && topField <= 23)
            params.Flags |= DCI_FLAG_QUARTER_SIZE;
        const auto length = static_cast<int32_t>(picture.size());
        int32_t n = 0;
        if ((compAlg >> 24) == DCI_FAMILY_JPEGFILE) {
            out = picture;
            n = length;
        } else {
            out.resize(picture.size() + 2048);
            n = DCI_ConvertToStdJPEG(picture.data(), length, out.data(),
                                     static_cast<int32_t>(out.size()), nullptr, 0, &params);
            if (n < 0) {
                out.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
                n = DCI_ConvertToStdJPEG(picture.data(), length, out.data(),
                                         static_cast<int32_t>(out.size()), nullptr, 0, &params);
            }
        }
        DCI_Done();
        if (n <= 0) {
            std::fprintf(stderr,
                         "kdmtool: grab: the picture (algorithm 0x%08X) cannot be "
                         "converted; --raw keeps it as it is\n",
                         compAlg);
            return kExitData;
        }
        out.resize(static_cast<size_t>(n));
    }
    const std::string& file = a.positional[1];
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "kdmtool: grab: %s: %s\n", file.c_str(), std::strerror(errno));
        return kExitCannotOpen;
    }
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const int writeError = done < out.size() ? (errno != 0 ? errno : EIO) : 0;
    if (::close(fd) != 0 || writeError != 0) {
        std::fprintf(stderr, "kdmtool: grab: %s: %s\n", file.c_str(),
                     std::strerror(writeError != 0 ? writeError : errno));
        ::unlink(file.c_str());
        return kExitCannotOpen;
    }
    std::printf("%s: %zu bytes, channel %lld\n", file.c_str(), out.size(), channel);
    return kExitOk;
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
