// A backup interrupted anywhere leaves a file or a tape that the reader
// loads up to its last complete cluster, and continuing it appends after
// that cluster: a writing child is killed at random moments, and a child
// whose file size is limited (RLIMIT_FSIZE) meets a full disk.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backup/backup_writer.h"
#include "backup_support.h"
#include "frame/handles.h"
#include "frame/registry.h"
#include "media/medium_format.h"
#include "platform/config_store.h"
#include "platform/vtape.h"

namespace kdm::test {
namespace {

constexpr uint64_t kClusterBytes = 24 * 1024; // many clusters from a small source

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the last complete cluster ends, as a reader follows the chain.
uint64_t CompleteEnd(const std::string& bytes) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    media::TMediumHeader mhd;
    if (bytes.size() < 128 || media::Decode(b, mhd) != media::EBlockCheck::Ok)
        return 0;
    uint64_t at = 128 + uint64_t(mhd.tableCount) * media::kTableDescSize, end = 0;
    for (uint32_t i = 0;; ++i) {
        media::TClusterHeader clu;
        media::TDirectoryHeader dir;
        if (at + 128 > bytes.size() || media::Decode(b + at, clu) != media::EBlockCheck::Ok ||
            clu.clusterNo != i || clu.directoryPosition + 128 > bytes.size() ||
            media::Decode(b + clu.directoryPosition, dir) != media::EBlockCheck::Ok ||
            clu.directoryPosition + 128 + dir.storedLength > bytes.size())
            break;
        at = clu.directoryPosition + 128 + dir.storedLength;
        end = at;
    }
    return end;
}

void LimitClusters(KdmHandle writer) {
    static_cast<backup::TKdmBackupWriter*>(BackupWriterHandles().Lookup(writer))
        ->SetClusterLimitsForTesting(kClusterBytes, media::kMaxDirectoryRecords);
}

// Writes every picture of the source into out, continuing what is there.
// The exit status says what went wrong: 0 nothing. `progress` gets one byte
// as the writer opens its file and one for every picture stored.
[[noreturn]] void WriterChild(const std::string& source, const std::string& out, int progress) {
    KdmHandle db = OpenLocal(source);
    if (db == 0)
        _exit(10);
    Writer w(out);
    LimitClusters(w.handle);
    // A pause after each row spreads the writing over enough time for a
    // kill to land inside the row's writes, not only between rows.
    w.reports.hook = [progress](int32_t code, const TKdmStoredPicture*) {
        if ((code == 10 || code == 0) && ::write(progress, "p", 1) != 1)
            _exit(14);
        if (code == 0)
            ::usleep(250);
    };
    if (w.Initialize() != 0)
        _exit(11);
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
    if (w.Store(ds) != 0)
        _exit(12);
    _exit(w.Finalize() ? 0 : 13);
}

// The same on tape drive `drive`; one progress byte as the tape is ready.
[[noreturn]] void TapeWriterChild(const std::string& source, int drive, int progress) {
    KdmHandle db = OpenLocal(source);
    if (db == 0)
        _exit(10);
    Writer w(NewTapeWriter(drive));
    LimitClusters(w.handle);
    w.reports.hook = [progress](int32_t code, const TKdmStoredPicture*) {
        if ((code == 2 || code == 0) && ::write(progress, "p", 1) != 1)
            _exit(14);
        if (code == 0)
            ::usleep(250);
    };
    if (w.Initialize() != 0)
        _exit(11);
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
    if (w.Store(ds) != 0)
        _exit(12);
    _exit(w.Finalize() ? 0 : 13);
}

// Waits for n progress bytes; false when the child ended first.
bool AwaitProgress(int fd, int64_t n) {
    char c;
    for (; n > 0; --n)
        if (::read(fd, &c, 1) != 1)
            return false;
    return true;
}

class Durability : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir.File("source.kdm");
        kdmgen::WriteBackup(SmallSource(21), source);
        KdmHandle db = OpenLocal(source);
        ASSERT_NE(db, 0u);
        expected = Contents(db).Pictures();
        all = std::set<std::string>(expected.begin(), expected.end());
        Database_Destroy(db);
    }
    // Loads what the file holds: every picture must be one of the source's.
    void CheckLoadable(const std::string& out, int point) {
        KdmHandle db = 0;
        if (!DBI_CreateFilebasedMedium(&db, out.c_str(), nullptr) || db == 0)
            return; // killed before its medium header was written
        int32_t result = -1, info = 0;
        ASSERT_TRUE(Database_Connect(db, &result, nullptr, 0, 0, 0, &info));
        ASSERT_TRUE(result == 0 || result == 200) << "point " << point << ": " << result;
        if (result == 0) {
            for (const std::string& p : Contents(db).Pictures())
                ASSERT_EQ(all.count(p), 1u) << "point " << point;
        }
        Database_Destroy(db);
    }
    // Finishes the backup in this process; the complete clusters stay as they were.
    void Continue(const std::string& out, int point) {
        const std::string before = Slurp(out);
        const uint64_t kept = CompleteEnd(before);
        midway += kept > 0 && before.size() > kept ? 1 : 0;
        {
            Writer w(out);
            LimitClusters(w.handle);
            int32_t r = w.Initialize();
            if (r == 2 && before.size() < 128)
                r = w.Initialize(1); // only a torn medium header: nothing to keep
            ASSERT_EQ(r, 0) << "point " << point;
            KdmHandle db = OpenLocal(source);
            KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
            ASSERT_EQ(w.Store(ds), 0) << "point " << point;
            DataSet_Destroy(ds);
            Database_Destroy(db);
            ASSERT_TRUE(w.Finalize());
            if (kept > 0) {
                EXPECT_EQ(w.reports.Count(5), 1) << "point " << point;
            }
        }
        const std::string after = Slurp(out);
        ASSERT_GE(after.size(), kept);
        EXPECT_TRUE(after.compare(0, kept, before, 0, kept) == 0) << "point " << point;
        EXPECT_TRUE(SamePictures(PicturesOf(out), expected)) << "point " << point;
    }

    Scratch dir;
    std::string source;
    std::vector<std::string> expected;
    std::set<std::string> all;
    int midway = 0; // files with complete clusters and a torn rest
};

TEST_F(Durability, KilledAtRandomPointsLosesNoCompleteCluster) {
    // The kills follow the child's progress, not the clock, so that a busy
    // machine moves them no nearer to either end of the writing.
    struct Child {
        pid_t pid;
        int progress;
    };
    auto spawn = [&](const std::string& out) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            ::close(fds[0]);
            WriterChild(source, out, fds[1]);
        }
        ::close(fds[1]);
        return Child{child, fds[0]};
    };
    // Waits for n progress bytes; false when the child ended first.
    auto await = [](int fd, int64_t n) {
        char c;
        for (; n > 0; --n)
            if (::read(fd, &c, 1) != 1)
                return false;
        return true;
    };
    const std::string probe = dir.File("probe.kdm");
    Child child = spawn(probe);
    ASSERT_GT(child.pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ::close(child.progress);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(SamePictures(PicturesOf(probe), expected));

    const uint32_t seed = uint32_t(std::random_device{}());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> stored(0, int64_t(expected.size()));
    std::uniform_int_distribution<int> within(0, 300);
    SCOPED_TRACE("seed " + std::to_string(seed));
    int interrupted = 0;
    for (int point = 0; point < 50; ++point) {
        const std::string out = dir.File("killed" + std::to_string(point) + ".kdm");
        child = spawn(out);
        ASSERT_GT(child.pid, 0);
        if (await(child.progress, 1 + stored(random)))
            ::usleep(useconds_t(within(random)));
        ::kill(child.pid, SIGKILL);
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        ::close(child.progress);
        interrupted += WIFSIGNALED(status) ? 1 : 0;
        CheckLoadable(out, point);
        Continue(out, point);
        if (HasFatalFailure())
            return;
        std::remove(out.c_str());
    }
    EXPECT_GT(interrupted, 25);
    EXPECT_GT(midway, 10); // most kills landed between clusters of the writing
}

// Kills on the virtual tape: each tape is loaded by the tape reader up to its
// last complete cluster, then continued by a writer that finds exactly those
// clusters (it stores every picture the reader did not load, and no other).
TEST_F(Durability, TapeKilledAtRandomPointsLosesNoCompleteCluster) {
    std::string saved;
    if (const char* old = std::getenv("KDM_REGISTRY_FILE"))
        saved = old;
    ::setenv("KDM_REGISTRY_FILE", dir.File("registry.reg").c_str(), 1);
    platform::ConfigStore::ResetDefaultForTesting();
    struct Restore {
        std::string saved;
        ~Restore() {
            if (saved.empty())
                ::unsetenv("KDM_REGISTRY_FILE");
            else
                ::setenv("KDM_REGISTRY_FILE", saved.c_str(), 1);
            platform::ConfigStore::ResetDefaultForTesting();
        }
    } restore{saved};
    constexpr int kDrive = 60;
    const std::string key =
        "SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\TapeDevices\\TAPE" + std::to_string(kDrive);
    ASSERT_TRUE(RegWriteDWord(key.c_str(), "ReadWriteCacheSizeMB", 1));
    auto useTape = [&](const std::string& tape) {
        ASSERT_TRUE(platform::CreateVirtualTape(tape, {}));
        const std::string device = "vtape:" + tape;
        ASSERT_TRUE(RegRawWrite(key.c_str(), "Device", device.c_str(), uint32_t(device.size() + 1),
                                platform::kRegSz));
    };

    const uint32_t seed = uint32_t(std::random_device{}());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> stored(0, int64_t(expected.size()));
    std::uniform_int_distribution<int> within(0, 300);
    SCOPED_TRACE("seed " + std::to_string(seed));
    int interrupted = 0;
    for (int point = 0; point < 20; ++point) {
        const std::string tape = dir.File("tape" + std::to_string(point));
        useTape(tape);
        if (HasFatalFailure())
            return;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            TapeWriterChild(source, kDrive, fds[1]);
        }
        ::close(fds[1]);
        if (AwaitProgress(fds[0], 1 + stored(random)))
            ::usleep(useconds_t(within(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ::close(fds[0]);
        interrupted += WIFSIGNALED(status) ? 1 : 0;

        int32_t result = -1;
        size_t kept = 0;
        if (KdmHandle db = OpenTape(kDrive, &result)) {
            for (const std::string& p : Contents(db).Pictures())
                ASSERT_EQ(all.count(p), 1u) << "point " << point;
            kept = Contents(db).Pictures().size();
            Database_Destroy(db);
        } else {
            // Killed before a header or a first directory reached the tape.
            ASSERT_TRUE(result == 252 || result == 253) << "point " << point << ": " << result;
        }
        midway += kept > 0 && kept < expected.size() ? 1 : 0;

        Writer w(NewTapeWriter(kDrive));
        LimitClusters(w.handle);
        ASSERT_EQ(w.Initialize(), 0) << "point " << point;
        if (kept > 0) {
            EXPECT_EQ(w.reports.Count(5), 1) << "point " << point;
        }
        KdmHandle db = OpenLocal(source);
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
        ASSERT_EQ(w.Store(ds), 0) << "point " << point;
        DataSet_Destroy(ds);
        Database_Destroy(db);
        ASSERT_TRUE(w.Finalize());
        EXPECT_EQ(w.reports.stored.size(), expected.size() - kept) << "point " << point;
        EXPECT_TRUE(SamePictures(PicturesOfTape(kDrive), expected)) << "point " << point;
        if (HasFailure())
            return;
        std::error_code ec;
        std::filesystem::remove_all(tape, ec);
    }
    EXPECT_GT(interrupted, 10);
    EXPECT_GT(midway, 5);
}

// A child under a file size limit; its exit status reports what it saw.
[[noreturn]] void FullDiskChild(const std::string& source, const std::string& out, rlim_t limit,
                                bool callback) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
        _exit(20);
    KdmHandle db = OpenLocal(source);
    Writer w(out);
    LimitClusters(w.handle);
    w.reports.abortAtCode = 4; // the client gives up when the medium is full
    if (db == 0 || w.Initialize(0, callback) != 0)
        _exit(21);
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
    if (w.Store(ds) != 1)
        _exit(22);
    KdmBool nearEnd = 0;
    if (!BackupWriter_NearEndOfMedium(w.handle, &nearEnd) || !nearEnd)
        _exit(23);
    if (callback && w.reports.Count(4) != 1)
        _exit(24);
    _exit(w.Finalize() ? 0 : 25);
}

TEST_F(Durability, FullDiskEndsTheStoreAndKeepsWhatWasWritten) {
    for (const bool callback : {false, true}) {
        SCOPED_TRACE(callback ? "with callback" : "without callback");
        const std::string out = dir.File(callback ? "full-cb.kdm" : "full.kdm");
        const rlim_t limit = 400 * 1024;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            FullDiskChild(source, out, limit, callback);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_LE(uint64_t(st.st_size), limit);
        // Finalized: cut at the end of its last cluster, every picture intact.
        EXPECT_EQ(uint64_t(st.st_size), CompleteEnd(Slurp(out)));
        const std::vector<std::string> loaded = PicturesOf(out);
        ASSERT_FALSE(loaded.empty());
        ASSERT_LT(loaded.size(), expected.size());
        for (const std::string& p : loaded)
            ASSERT_EQ(all.count(p), 1u);
        Continue(out, 0);
    }
}

// The same on a small tmpfs of a mount namespace of the child's own, where
// the system lets an unprivileged process make one (else skipped: the
// RLIMIT_FSIZE test above stands for it). The child checks what it wrote
// itself: the mount is gone with it.
TEST_F(Durability, FullTmpfsEndsTheStoreAndKeepsWhatWasWritten) {
    const std::string mountPoint = dir.File("tmpfs");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            // Keep our own identity inside, so the scratch files stay ours.
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
        } else if (::unshare(CLONE_NEWNS) != 0) {
            _exit(77);
        }
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (::mount("none", mountPoint.c_str(), "tmpfs", 0, "size=512k") != 0)
            _exit(77);
        const std::string out = mountPoint + "/full.kdm";
        KdmHandle db = OpenLocal(source);
        Writer w(out);
        LimitClusters(w.handle);
        if (db == 0 || w.Initialize(0, false) != 0)
            _exit(30);
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
        if (w.Store(ds) != 1)
            _exit(31);
        KdmBool nearEnd = 0;
        if (!BackupWriter_NearEndOfMedium(w.handle, &nearEnd) || !nearEnd)
            _exit(32);
        if (!w.Finalize())
            _exit(33);
        const std::vector<std::string> loaded = PicturesOf(out);
        if (loaded.empty() || loaded.size() >= expected.size())
            _exit(34);
        for (const std::string& p : loaded)
            if (all.count(p) != 1)
                _exit(35);
        if (uint64_t(Slurp(out).size()) != CompleteEnd(Slurp(out)))
            _exit(36);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace kdm::test
