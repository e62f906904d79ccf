// kdm-cdgen: writes a generated first-generation CD image, optionally
// damaged.
#include "cdgen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage(FILE* to = stderr) {
    std::fprintf(to,
                 "usage: kdm-cdgen OUTPUT [--seed N] [--cameras N] [--name CAMERA:TEXT]\n"
                 "                 [--vary-names] [--pictures N] [--per-second N] [--per-event N]\n"
                 "                 [--torvena-every N] [--scenes N] [--compression N] [--ring N]\n"
                 "                 [--header-units N] [--per-block N] [--claim-blocks N]\n"
                 "                 [--bad-trailer BLOCK] [--bad-time PICTURE]\n"
                 "                 [--bad-position PICTURE] [--bad-header crc|magic|version]\n"
                 "                 [--truncate N]\n"
                 "  --name: camera names are code page 437 text in the information blocks\n");
    return to == stderr ? 2 : 0;
}

long long number(const char* s) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(s, &end, 0);
    if (end == s || *end != '\0' || errno != 0 || n < 0) {
        std::fprintf(stderr, "kdm-cdgen: not a number: %s\n", s);
        std::exit(usage());
    }
    return n;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))
        return usage(stdout);
    if (argv[1][0] == '-')
        return usage();
    const std::string output = argv[1];
    kdmgen::TCdContents c;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--seed" && more)
            c.seed = uint32_t(number(argv[++i]));
        else if (a == "--cameras" && more)
            c.cameras = int(number(argv[++i]));
        else if (a == "--name" && more) {
            const std::string v = argv[++i];
            const size_t colon = v.find(':');
            if (colon == std::string::npos)
                return usage();
            const size_t cam = size_t(number(v.substr(0, colon).c_str()));
            if (cam > 255)
                return usage();
            if (c.cameraNames.size() <= cam)
                c.cameraNames.resize(cam + 1);
            c.cameraNames[cam] = v.substr(colon + 1);
        } else if (a == "--vary-names")
            c.varyNames = true;
        else if (a == "--pictures" && more)
            c.pictures = int(number(argv[++i]));
        else if (a == "--per-second" && more)
            c.picturesPerSecond = int(number(argv[++i]));
        else if (a == "--per-event" && more)
            c.picturesPerEvent = int(number(argv[++i]));
        else if (a == "--torvena-every" && more)
            c.torvenaEvery = int(number(argv[++i]));
        else if (a == "--scenes" && more)
            c.scenes = int(number(argv[++i]));
        else if (a == "--compression" && more)
            c.compression = uint8_t(number(argv[++i]));
        else if (a == "--ring" && more)
            c.ring = uint8_t(number(argv[++i]));
        else if (a == "--header-units" && more)
            c.headerUnits = uint32_t(number(argv[++i]));
        else if (a == "--per-block" && more)
            c.picturesPerBlock = int(number(argv[++i]));
        else if (a == "--claim-blocks" && more)
            c.claimedBlocks = int(number(argv[++i]));
        else if (a == "--bad-trailer" && more)
            c.badTrailers.push_back(int(number(argv[++i])));
        else if (a == "--bad-time" && more)
            c.badTimes.push_back(int(number(argv[++i])));
        else if (a == "--bad-position" && more)
            c.badPositions.push_back(int(number(argv[++i])));
        else if (a == "--bad-header" && more) {
            const std::string v = argv[++i];
            c.badHeader = v == "crc" ? 1 : v == "magic" ? 2 : v == "version" ? 3 : -1;
            if (c.badHeader < 0)
                return usage();
        } else if (a == "--truncate" && more)
            c.truncateTo = number(argv[++i]);
        else
            return usage();
    }
    if (c.cameras < 1 || c.cameras > 256 || c.scenes < 1 || c.picturesPerSecond < 1)
        return usage();
    try {
        const kdmgen::TCdLayout l = kdmgen::WriteCdImage(c, output);
        std::printf("%s: %llu bytes, %d blocks, %zu pictures\n", output.c_str(),
                    static_cast<unsigned long long>(l.size), l.blocks, l.pictures.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kdm-cdgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
