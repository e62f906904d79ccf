// kdm-backupgen: writes a generated backup file, optionally damaged, and
// optionally a manifest of what a client should find in it.
#include "backupgen.h"
#include "tapegen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int usage(FILE* to = stderr) {
    std::fprintf(
        to, "usage: kdm-backupgen OUTPUT [--preset demo|bench] [--seed N] [--events N]\n"
            "                     [--pictures N] [--sources N] [--scenes N] [--document-scenes N]\n"
            "                     [--directory-bytes N]\n"
            "                     [--reserved N] [--no-clusters] [--truncate N]\n"
            "                     [--flip WHAT:INDEX:OFFSET] [--cluster-number INDEX:N]\n"
            "                     [--foreign-cluster INDEX] [--foreign-directory INDEX]\n"
            "                     [--bad-directory-check INDEX] [--picture-length PICID:N]\n"
            "                     [--manifest FILE]\n"
            "  WHAT: mhd, mti, reg, clu, dir, dirbytes or data; OFFSET inside that block\n"
            "  --manifest: expected counts for Dokvira's event query and the scene references\n"
            "  tape: [--vtape DIR [--no-footer] [--sessions N] [--footer-extra N]\n"
            "        [--drop-filemark INDEX]] also writes the same contents onto a virtual tape\n");
    return to == stderr ? 2 : 0;
}

// A count that does not parse must not become 0 silently: it would write a
// different file than the one asked for.
uint64_t number(const char* s) {
    char* end = nullptr;
    errno = 0;
    const uint64_t n = std::strtoull(s, &end, 0);
    if (end == s || *end != '\0' || errno != 0 || *s == '-') {
        std::fprintf(stderr, "kdm-backupgen: not a number: %s\n", s);
        std::exit(usage());
    }
    return n;
}

// Offset of byte `offset` of block WHAT number `index`, or -1.
int64_t blockOffset(const kdmgen::TBackupLayout& l, const std::string& what, size_t index,
                    uint64_t offset) {
    if (what == "mhd")
        return int64_t(offset);
    if (what == "mti")
        return index < l.tableDescriptions.size() ? int64_t(l.tableDescriptions[index] + offset)
                                                  : -1;
    if (what == "reg")
        return l.reservedRegion < 0 ? -1 : l.reservedRegion + int64_t(offset);
    if (index >= l.clusters.size())
        return -1;
    const kdmgen::TClusterLayout& c = l.clusters[index];
    if (what == "clu")
        return int64_t(c.cluster + offset);
    if (what == "dir")
        return int64_t(c.directory + offset);
    if (what == "dirbytes")
        return int64_t(c.directoryBytes + offset);
    if (what == "data")
        return int64_t(c.data + offset);
    return -1;
}

std::string timeText(kdm::TNativeDateTime t) {
    const kdm::TGenericDateTime g = kdm::NativeToGeneric(t);
    char b[32];
    std::snprintf(b, sizeof b, "%04u/%02u/%02u %02u:%02u:%02u", g.year, g.month, g.day, g.hour,
                  g.minute, g.second);
    return b;
}

bool before(kdm::TNativeDateTime a, kdm::TNativeDateTime b) {
    return a.day != b.day ? a.day < b.day : a.ms < b.ms;
}

// Counts of Dokvira's event query over the document type, computed from the
// description, not from the file.
void writeManifest(const kdmgen::TBackupContents& contents, const std::string& output,
                   const std::string& path) {
    std::ofstream m(path, std::ios::binary);
    m << "file " << output << "\n";
    m << "event_type_name " << kdmgen::EventTypeName(0) << "\n";
    std::vector<kdmgen::TEventDesc> docs;
    for (int i = 0; i < contents.events; ++i) {
        kdmgen::TEventDesc e = kdmgen::EventOf(contents, 0, i);
        if (e.typeIndex == 0)
            docs.push_back(e);
    }
    m << "events_of_type " << docs.size() << "\n";
    if (docs.empty())
        return;
    const kdmgen::TEventDesc& probe = docs[docs.size() / 2];
    auto count = [&](auto pred) {
        size_t n = 0;
        for (const auto& e : docs)
            n += pred(e) ? 1 : 0;
        return n;
    };
    // The probe may lack a value; take the first event that has one.
    auto first = [&](auto pred) -> const kdmgen::TEventDesc& {
        for (const auto& e : docs)
            if (pred(e))
                return e;
        return probe;
    };
    const auto& named =
        first([](const auto& e) { return !e.name.empty() && (uint8_t)e.name[0] >= 0x80; });
    const auto& company = first([](const auto& e) { return !e.company.empty(); });
    const auto& nation = first([](const auto& e) { return e.nationality != 0; });
    const auto& doc = first([](const auto& e) { return e.docNo != 0; });
    m << "name " << count([&](const auto& e) { return e.name == named.name; }) << " " << named.name
      << "\n";
    m << "name_null " << count([](const auto& e) { return e.name.empty(); }) << "\n";
    m << "company " << count([&](const auto& e) { return e.company == company.company; }) << " "
      << company.company << "\n";
    m << "company_null " << count([](const auto& e) { return e.company.empty(); }) << "\n";
    m << "nationality " << count([&](const auto& e) { return e.nationality == nation.nationality; })
      << " " << nation.nationality << "\n";
    m << "nationality_null " << count([](const auto& e) { return e.nationality == 0; }) << "\n";
    m << "docid " << count([&](const auto& e) { return e.docNo == doc.docNo; }) << " " << doc.docNo
      << "\n";
    m << "docid_null " << count([](const auto& e) { return e.docNo == 0; }) << "\n";
    // Whole seconds: the filter's bounds carry ",000".
    kdm::TNativeDateTime from = probe.start, to = probe.start;
    from.ms -= from.ms % 1000;
    to.ms = from.ms;
    to.day += (to.ms + 7200000u) / kdm::kMsPerDay;
    to.ms = (to.ms + 7200000u) % kdm::kMsPerDay;
    m << "between "
      << count([&](const auto& e) { return !before(e.start, from) && !before(to, e.start); }) << " "
      << timeText(from) << "|" << timeText(to) << "\n";
    // The newest document event and the scene of its first picture; the
    // translated EventID of event i of the only source is i.
    const kdmgen::TEventDesc& newest = docs.back();
    m << "newest_start " << timeText(newest.start) << "\n";
    int shown = 0, lastFamily = -1;
    for (auto it = docs.rbegin(); it != docs.rend() && shown < 2; ++it) {
        if (it->pictureCount == 0)
            continue;
        const int index = int(it->key - 1000);
        const kdmgen::TPictureDesc p =
            kdmgen::PictureOf(contents, 0, kdmgen::FirstPictureOf(contents, index));
        if (p.family == lastFamily)
            continue;
        lastFamily = p.family;
        const std::string ref = path + ".scene" + std::to_string(p.scene) + ".bgr";
        const kdmgen::TScene scene = kdmgen::MakeScene(contents, p.scene);
        std::ofstream(ref, std::ios::binary)
            .write(reinterpret_cast<const char*>(scene.reference.data()),
                   std::streamsize(scene.reference.size()));
        m << "picture " << index << " " << p.compAlg << " " << ref << "\n";
        ++shown;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))
        return usage(stdout);
    // An option in the place of the output name would be taken as a file name.
    if (argv[1][0] == '-')
        return usage();
    const std::string output = argv[1];
    kdmgen::TBackupContents contents;
    kdmgen::ApplyPreset("demo", contents);
    int64_t truncateAt = -1;
    std::vector<std::string> flips;
    std::string manifest;
    std::string vtape;
    kdmgen::TTapeOptions tape;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--preset" && more) {
            if (!kdmgen::ApplyPreset(argv[++i], contents))
                return usage();
        } else if (a == "--seed" && more)
            contents.seed = uint32_t(number(argv[++i]));
        else if (a == "--events" && more)
            contents.events = int(number(argv[++i]));
        else if (a == "--pictures" && more)
            contents.pictures = int(number(argv[++i]));
        else if (a == "--sources" && more)
            contents.sources = int(number(argv[++i]));
        else if (a == "--scenes" && more)
            contents.scenes = int(number(argv[++i]));
        else if (a == "--document-scenes" && more)
            contents.documentScenes = int(number(argv[++i]));
        else if (a == "--directory-bytes" && more)
            contents.directoryRecordBytes = uint32_t(number(argv[++i]));
        else if (a == "--reserved" && more)
            contents.reservedRegionBytes = uint32_t(number(argv[++i]));
        else if (a == "--no-clusters")
            contents.withClusters = false;
        else if (a == "--truncate" && more)
            truncateAt = int64_t(number(argv[++i]));
        else if (a == "--flip" && more)
            flips.push_back(argv[++i]);
        else if (a == "--cluster-number" && more) {
            unsigned index = 0, n = 0;
            if (std::sscanf(argv[++i], "%u:%u", &index, &n) != 2)
                return usage();
            contents.clusterNumbers.emplace_back(index, n);
        } else if (a == "--foreign-cluster" && more)
            contents.foreignMediumCluster = int(number(argv[++i]));
        else if (a == "--foreign-directory" && more)
            contents.foreignMediumDirectory = int(number(argv[++i]));
        else if (a == "--bad-directory-check" && more)
            contents.badDirectoryCheck = int(number(argv[++i]));
        else if (a == "--picture-length" && more) {
            long long key = 0;
            unsigned long n = 0;
            if (std::sscanf(argv[++i], "%lld:%lu", &key, &n) != 2 || n > UINT32_MAX)
                return usage();
            contents.pictureLengths.emplace_back(int64_t(key), uint32_t(n));
        } else if (a == "--manifest" && more)
            manifest = argv[++i];
        else if (a == "--vtape" && more)
            vtape = argv[++i];
        else if (a == "--no-footer")
            tape.footer = false;
        else if (a == "--sessions" && more)
            tape.sessions = int(number(argv[++i]));
        else if (a == "--footer-extra" && more)
            tape.footerExtraCount = uint32_t(number(argv[++i]));
        else if (a == "--drop-filemark" && more)
            tape.dropFilemark = int(number(argv[++i]));
        else
            return usage();
    }
    if (contents.events < 0 || contents.pictures < 0 || contents.sources < 1 ||
        contents.scenes < 1 || contents.documentScenes < 0 || contents.documentScenes > 64 ||
        (contents.pictures > 0 && contents.events == 0) || contents.directoryRecordBytes < 512)
        return usage();
    try {
        const kdmgen::TBackupLayout layout = kdmgen::WriteBackup(contents, output);
        for (const std::string& f : flips) {
            char what[16] = {};
            unsigned long index = 0;
            unsigned long long offset = 0;
            if (std::sscanf(f.c_str(), "%15[a-z]:%lu:%llu", what, &index, &offset) != 3)
                return usage();
            const int64_t at = blockOffset(layout, what, index, offset);
            if (at < 0 || uint64_t(at) >= layout.fileSize) {
                std::fprintf(stderr, "kdm-backupgen: no such byte: %s\n", f.c_str());
                return 1;
            }
            kdmgen::FlipByte(output, uint64_t(at));
        }
        if (truncateAt >= 0)
            kdmgen::TruncateFile(output, uint64_t(truncateAt));
        if (!manifest.empty())
            writeManifest(contents, output, manifest);
        std::printf("%s: %llu bytes, %zu clusters, %d events, %d pictures, %d source(s)\n",
                    output.c_str(), static_cast<unsigned long long>(layout.fileSize),
                    layout.clusters.size(), contents.events, contents.pictures, contents.sources);
        if (!vtape.empty()) {
            const kdmgen::TTapeLayout t = kdmgen::WriteBackupTape(contents, vtape, tape);
            std::printf("%s: virtual tape, %zu clusters, block size %u, %s\n", vtape.c_str(),
                        t.directories.size(), t.blockSize,
                        t.footer >= 0 ? "session footer" : "no footer");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kdm-backupgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
