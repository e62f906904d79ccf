#include "platform/config_store.h"

#include "platform/diag.h"
#include "platform/file_replace.h"
#include "platform/regedit_format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace kdm::platform {

using namespace regedit;

namespace {

// Beyond these the file is not the library's configuration any more; it is
// reported and left alone rather than read into memory.
constexpr size_t kMaxFileBytes = 64u << 20;
constexpr int64_t kRacyWindowNs = 2'000'000'000;

int64_t Nanos(const timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string DefaultPath() {
    const char* explicitPath = std::getenv("KDM_REGISTRY_FILE");
    if (explicitPath != nullptr && *explicitPath != '\0')
        return explicitPath;
    // Relative XDG paths are to be ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/kaldomeris/registry.reg";
    const char* home = std::getenv("HOME");
    std::string homeDir = home != nullptr ? home : "";
    if (homeDir.empty()) {
        struct passwd* pw = getpwuid(getuid());
        if (pw != nullptr && pw->pw_dir != nullptr)
            homeDir = pw->pw_dir;
    }
    if (homeDir.empty())
        return {};
    return homeDir + "/.config/kaldomeris/registry.reg";
}

std::mutex& DefaultLock() {
    static std::mutex lock;
    return lock;
}

ConfigStore* g_default = nullptr;

// Each bad file content is told once per process, whichever store meets it.
std::set<std::pair<std::string, size_t>>& Reported(std::unique_lock<std::mutex>& guard) {
    static std::mutex lock;
    static auto* seen = new std::set<std::pair<std::string, size_t>>;
    guard = std::unique_lock<std::mutex>(lock);
    return *seen;
}

bool MarkReported(const std::string& path, size_t contentHash) {
    std::unique_lock<std::mutex> guard;
    return Reported(guard).insert({path, contentHash}).second;
}

bool WasReported(const std::string& path, size_t contentHash) {
    std::unique_lock<std::mutex> guard;
    return Reported(guard).count({path, contentHash}) != 0;
}

} // namespace

RegValue MakeDword(uint32_t v) {
    return {kRegDword,
            {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 24)}};
}

RegValue MakeQword(uint64_t v) {
    RegValue out{kRegQword, {}};
    for (int i = 0; i < 8; ++i)
        out.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

RegValue MakeString(std::string_view text, uint32_t type) {
    RegValue out{type, std::vector<uint8_t>(text.begin(), text.end())};
    out.data.push_back(0);
    return out;
}

struct ConfigStore::Cache {
    Document doc;
    bool loaded = false;
    bool readable = true; // false: unreadable or oversized, writes refused
    // Identity of the file doc was parsed from; any change means another
    // writer replaced or edited it.
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
    int64_t loadedAt = 0;
    size_t contentHash = 0;

    void Remember(const struct stat& st) {
        present = true;
        dev = st.st_dev;
        ino = st.st_ino;
        size = st.st_size;
        mtime = Nanos(st.st_mtim);
        ctime = Nanos(st.st_ctim);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        loadedAt = Nanos(now);
    }
    // File times come from a coarse clock: an edit in place soon after the
    // read may leave size and times unchanged, so a file read within that
    // window of its last change is not trusted to be current.
    bool Same(const struct stat& st) const {
        return present && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
               mtime == Nanos(st.st_mtim) && ctime == Nanos(st.st_ctim) &&
               loadedAt - std::max(mtime, ctime) > kRacyWindowNs;
    }
    static void ReportOnce(size_t hash, const std::string& path, size_t line,
                           const std::string& reason, size_t count) {
        // Unseen reports do not count: the library reads its DebugOutput
        // switch from this very store before the output is on.
        if (!diag::Enabled() || !MarkReported(path, hash))
            return;
        if (line == 0)
            diag::Error("Configuration store %s: %s\n", path.c_str(), reason.c_str());
        else
            diag::Error("Configuration store %s, line %zu: %s (%zu unreadable line(s), kept as "
                        "they are)\n",
                        path.c_str(), line, reason.c_str(), count);
    }
};

ConfigStore::ConfigStore(std::string path) : m_path(std::move(path)), m_cache(new Cache) {}

ConfigStore::~ConfigStore() = default;

ConfigStore& ConfigStore::Default() {
    std::lock_guard<std::mutex> guard(DefaultLock());
    if (g_default == nullptr) {
        // Never destroyed: references must outlive static destruction and
        // survive a reset. The list keeps them reachable for leak checkers.
        static auto* all = new std::vector<std::unique_ptr<ConfigStore>>;
        all->push_back(std::make_unique<ConfigStore>(DefaultPath()));
        g_default = all->back().get();
    }
    return *g_default;
}

void ConfigStore::ResetDefaultForTesting() {
    std::lock_guard<std::mutex> guard(DefaultLock());
    g_default = nullptr;
}

// Brings the cache up to date with the file; false when the file exists but
// cannot be used (then the cache holds no values).
bool ConfigStore::Refresh(bool force) {
    Cache& c = *m_cache;
    c.loaded = true;
    if (m_path.empty()) {
        c.doc = Document{};
        c.readable = false;
        c.present = false;
        return false;
    }
    struct stat st {};
    bool statOk = ::stat(m_path.c_str(), &st) == 0;
    if (!statOk && errno == ENOENT) {
        c.doc = Document{};
        c.readable = true;
        c.present = false;
        c.contentHash = 0;
        return true;
    }
    if (!force && statOk && c.Same(st))
        return c.readable;

    // Remembering the identity of an unusable file spares re-reading it on
    // every lookup; any change to it is looked at again.
    auto unusable = [&](const std::string& reason) {
        c.doc = Document{};
        c.readable = false;
        c.present = false;
        if (statOk)
            c.Remember(st);
        c.ReportOnce(std::hash<std::string>{}("\x01" + reason), m_path, 0, reason, 0);
        return false;
    };
    int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return unusable(std::string("cannot be opened: ") + std::strerror(errno));
    statOk = ::fstat(fd, &st) == 0;
    if (!statOk || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return unusable("is not a regular file");
    }
    std::string content;
    int readErrno = 0;
    char buf[65536];
    while (content.size() <= kMaxFileBytes) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readErrno = errno;
        if (n <= 0)
            break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (readErrno != 0)
        return unusable(std::string("cannot be read: ") + std::strerror(readErrno));
    if (content.size() > kMaxFileBytes)
        return unusable("larger than " + std::to_string(kMaxFileBytes) + " bytes, ignored");

    c.doc = Parse(content);
    c.readable = true;
    c.Remember(st);
    c.contentHash = std::hash<std::string>{}(content);
    if (!c.doc.problems.empty())
        c.ReportOnce(c.contentHash, m_path, c.doc.problems.front().line,
                     c.doc.problems.front().reason, c.doc.problems.size());
    return true;
}

void ConfigStore::ReportProblems() {
    std::lock_guard<std::mutex> guard(m_mutex);
    Refresh(true);
}

bool ConfigStore::KeyExists(std::string_view key) {
    std::lock_guard<std::mutex> guard(m_mutex);
    Refresh(false);
    return HasKey(m_cache->doc, Fold(key));
}

std::optional<RegValue> ConfigStore::Read(std::string_view key, std::string_view name) {
    std::lock_guard<std::mutex> guard(m_mutex);
    Refresh(false);
    const Entry* e = FindEntry(m_cache->doc, Fold(key), Fold(name));
    if (e == nullptr)
        return std::nullopt;
    return e->value;
}

bool ConfigStore::CreateKey(std::string_view key) {
    return Modify(Mode::kCreateKey, key, {}, nullptr);
}

bool ConfigStore::Write(std::string_view key, std::string_view name, const RegValue& value) {
    return Modify(Mode::kWrite, key, name, &value);
}

bool ConfigStore::WriteIfAbsent(std::string_view key, std::string_view name,
                                const RegValue& value) {
    return Modify(Mode::kWriteIfAbsent, key, name, &value);
}

bool ConfigStore::Modify(Mode mode, std::string_view key, std::string_view name,
                         const RegValue* value) {
    if (!ValidKey(key) || !ValidName(name) ||
        (value != nullptr && value->data.size() > kMaxValueBytes))
        return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_path.empty())
        return false;
    const std::string fkey = Fold(key);
    const std::string fname = Fold(name);
    // What is already there needs neither the lock nor the right to write.
    if (mode != Mode::kWrite && Refresh(false)) {
        if (mode == Mode::kCreateKey ? HasKey(m_cache->doc, fkey)
                                     : FindEntry(m_cache->doc, fkey, fname) != nullptr)
            return true;
    }
    const std::string target = WriteTarget(m_path);
    if (!MakeParentDirs(target))
        return false;
    FileLock lock(target + ".lock");
    if (!lock.Held() || !Refresh(true))
        return false;
    Cache& c = *m_cache;
    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && ::access(target.c_str(), W_OK) != 0)
        return false;

    const Document& doc = c.doc;
    const char* eol = doc.crlf ? "\r\n" : "\n";
    std::vector<std::string> lines = doc.lines;
    auto terminated = [eol](std::vector<std::string> body) {
        for (std::string& l : body)
            l += eol;
        return body;
    };
    auto appendSection = [&](const std::vector<std::string>& valueLines) {
        if (lines.empty()) {
            lines.push_back(std::string("REGEDIT4") + eol);
            lines.push_back(eol);
        } else {
            Terminate(lines.back(), eol);
            if (!Trim(Body(lines.back())).empty())
                lines.push_back(eol);
        }
        lines.push_back("[" + std::string(key) + "]" + eol);
        for (const std::string& l : terminated(valueLines))
            lines.push_back(l);
    };

    if (mode == Mode::kCreateKey) {
        if (HasKey(doc, fkey))
            return true;
        appendSection({});
    } else {
        const Entry* e = FindEntry(doc, fkey, fname);
        if (e != nullptr && mode == Mode::kWriteIfAbsent)
            return true;
        if (e != nullptr) {
            // The name keeps the spelling it has in the file.
            if (e->value == *value)
                return true;
            std::vector<std::string> repl = terminated(FormatValue(e->name, *value));
            lines.erase(lines.begin() + static_cast<ptrdiff_t>(e->firstLine),
                        lines.begin() + static_cast<ptrdiff_t>(e->firstLine + e->lineCount));
            lines.insert(lines.begin() + static_cast<ptrdiff_t>(e->firstLine), repl.begin(),
                         repl.end());
        } else {
            std::vector<std::string> add = FormatValue(name, *value);
            const Section* section = nullptr;
            for (const Section& s : doc.sections)
                if (!s.deletion && s.folded == fkey)
                    section = &s;
            if (section == nullptr) {
                appendSection(add);
            } else {
                size_t at = section->insertAt;
                if (at > 0)
                    Terminate(lines[at - 1], eol);
                std::vector<std::string> repl = terminated(add);
                lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), repl.begin(), repl.end());
            }
        }
    }

    std::string content = Join(lines);
    if (!ReplaceFile(target, content, exists ? &old : nullptr))
        return false;
    // Bad lines the user was already told about are carried over unchanged;
    // the rewritten file need not be reported again.
    if (!doc.problems.empty() && WasReported(m_path, c.contentHash))
        MarkReported(m_path, std::hash<std::string>{}(content));
    Refresh(true);
    return true;
}

} // namespace kdm::platform
