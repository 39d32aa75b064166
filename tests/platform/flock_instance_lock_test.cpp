// The single-instance lock between real processes: a holder, a killed holder, the fallback folder and
// the folders it must refuse.
#include "platform/linux/flock_instance_lock.h"

#include "platform/environment.h"
#include "platform/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

// The environment handed to the spawned child in the inheritance test; posix_spawnp takes it
// explicitly.
extern char** environ;

namespace {

using Result = platform::InstanceLock::Result;

// The effective uid as decimal text, the suffix of the fallback folder name velmora-<uid> that the
// tests look for.
std::string Uid() {
    return std::to_string(::geteuid());
}

// Permission bits of path itself: lstat reports a symbolic link's own mode rather than its
// target's, and the mask drops the file-type bits, so a regular file made 0600 gives 0600, not
// 0100600.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Whether someone holds a lock on the file at path: a lock of our own on it is refused as busy (flock
// belongs to the open file, so this process's own lock counts too).
bool IsLocked(const std::string& path) {
    // O_NOFOLLOW makes a lock path that is a symbolic link fail to open here, rather than probing
    // whatever it points at.
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return false;
    }
    // errno is read only after flock failed, and a failure for any other reason counts as
    // unlocked. If the try succeeds, the probe's own lock goes away when fd closes on return.
    return ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Another process that takes the lock and holds it until it is killed.
class LockHolder {
public:
    // Returns only once the child has reported TryAcquire's result, so the test never goes on
    // before the holder has the lock or has failed.
    LockHolder(const std::optional<std::string>& runtimeDir, const std::optional<std::string>& tempDir) {
        testsupport::Pipe result = testsupport::MakePipe();
        // The body runs in the child process: it writes the result as a single byte and then waits
        // for signals indefinitely, so its lock lasts until Kill.
        m_child = testsupport::ChildProcess([&] {
            // The child drops its copy of the read end; only the parent reads.
            result.readEnd.Reset();
            platform::FlockInstanceLock lock(runtimeDir, tempDir);
            const char value = static_cast<char>(lock.TryAcquire(nullptr));
            if (::write(result.writeEnd.Get(), &value, 1) != 1)
                return 1;
            for (;;)
                ::pause();
        });
        // Closing the parent's write end leaves the child as the pipe's only writer, so a child
        // that dies before writing makes read see end of file instead of blocking, and m_result
        // stays -1.
        result.writeEnd.Reset();
        if (::read(result.readEnd.Get(), &m_result, 1) != 1)
            m_result = -1;
    }

    Result HolderResult() const { return static_cast<Result>(m_result); }
    bool Started() const { return m_result >= 0; }
    void Kill() { m_child.Kill(); }

private:
    testsupport::ChildProcess m_child; // killed with the holder
    // Stays -1 until the child reports; a Result travels as one byte.
    char m_result = -1;
};

TEST(FlockInstanceLock, PrivateRuntimeFolderHoldsTheLock) {
    testsupport::TempDir runtime; // mkdtemp makes it 0700 and ours
    // Runtime folder given and no temp folder, so the lock file goes straight into the runtime
    // folder.
    platform::FlockInstanceLock lock(runtime.Path(), std::nullopt);
    std::string error;
    ASSERT_EQ(lock.TryAcquire(&error), Result::Acquired) << error;
    EXPECT_TRUE(IsLocked(runtime.Join("velmora.lock")));
    EXPECT_EQ(ModeOf(runtime.Join("velmora.lock")), 0600u);
    EXPECT_EQ(lock.TryAcquire(&error), Result::Acquired) << "asking again keeps the lock";

    // flock belongs to the open file, so a second lock in this process is as busy as another process.
    platform::FlockInstanceLock second(runtime.Path(), std::nullopt);
    EXPECT_EQ(second.TryAcquire(&error), Result::Busy);
}

TEST(FlockInstanceLock, LiveHolderMeansBusyAndAKilledHolderReleasesIt) {
    testsupport::TempDir runtime;
    LockHolder holder(runtime.Path(), std::nullopt);
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.HolderResult(), Result::Acquired);

    std::string error;
    {
        // Scoped so this refused lock is gone before the holder is killed and the next lock is
        // tried.
        platform::FlockInstanceLock lock(runtime.Path(), std::nullopt);
        EXPECT_EQ(lock.TryAcquire(&error), Result::Busy);
    }
    holder.Kill(); // SIGKILL: the holder never releases anything itself
    platform::FlockInstanceLock lock(runtime.Path(), std::nullopt);
    // The kernel drops a flock when the last descriptor of its open file closes, which the killed
    // process's exit does, so the lock comes free with no cleanup.
    EXPECT_EQ(lock.TryAcquire(&error), Result::Acquired) << error;
    // The dead holder's file is left behind and reused; its presence alone does not mean busy.
    EXPECT_TRUE(std::filesystem::exists(runtime.Join("velmora.lock")));
}

TEST(FlockInstanceLock, ProgramsWeStartDoNotInheritTheLock) {
    testsupport::TempDir runtime;
    // Held by pointer so it can be destroyed while the spawned child still runs.
    auto lock = std::make_unique<platform::FlockInstanceLock>(runtime.Path(), std::nullopt);
    ASSERT_EQ(lock->TryAcquire(nullptr), Result::Acquired);

    // A plain spawn keeps every fd without CLOEXEC; the child outlives our hold on the lock.
    pid_t child = -1;
    char sleepName[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleepName, seconds, nullptr};
    // No file actions are given, so the child gets every descriptor not marked close-on-exec;
    // posix_spawnp looks sleep up in PATH.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    // Our only lock descriptor closes here; an inherited copy in sleep would still share the open
    // file and keep the lock held.
    lock.reset();

    platform::FlockInstanceLock next(runtime.Path(), std::nullopt);
    // Acquired shows the lock descriptor was not passed on to sleep.
    EXPECT_EQ(next.TryAcquire(nullptr), Result::Acquired);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// An Environment read from a fixed map; any name not in it counts as unset.
class MapEnvironment final : public platform::Environment {
public:
    explicit MapEnvironment(std::map<std::string, std::string> values) : m_values(std::move(values)) {}
    std::optional<std::string> Get(const std::string& name) const override {
        auto it = m_values.find(name);
        return it == m_values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::optional<std::string> DesktopDirectory() const override { return std::nullopt; }

private:
    std::map<std::string, std::string> m_values;
};

TEST(FlockInstanceLock, UnsuitableRuntimeFolderFallsBackToAPrivateTempFolder) {
    struct Case {
        const char* name;
        // Builds the runtime folder value inside the case's own parent folder, so folders made by
        // one case never leak into the next.
        std::function<std::optional<std::string>(const testsupport::TempDir&)> runtimeDir;
    };
    const Case kCases[] = {
        {"unset", [](const testsupport::TempDir&) { return std::nullopt; }},
        {"empty", [](const testsupport::TempDir&) { return std::string(); }},
        {"relative", [](const testsupport::TempDir&) { return std::string("run/user"); }},
        {"missing", [](const testsupport::TempDir& dir) { return dir.Join("no-such-folder"); }},
        {"mode 0755",
         [](const testsupport::TempDir& dir) {
             // The chmod that follows sets exactly 0755, whatever the umask left.
             std::filesystem::create_directory(dir.Join("run"));
             ::chmod(dir.Join("run").c_str(), 0755);
             return dir.Join("run");
         }},
        {"a symbolic link to a private folder",
         [](const testsupport::TempDir& dir) {
             std::filesystem::create_directory(dir.Join("real"));
             ::chmod(dir.Join("real").c_str(), 0700);
             // The link target is private and ours, yet a runtime folder reached through a link
             // must still be passed over.
             std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("link"));
             return dir.Join("link");
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Fresh folders each round, so no fallback folder from an earlier case is found already
        // made.
        testsupport::TempDir runtimeParent;
        testsupport::TempDir temp;
        // The trailing slash on the temp folder must not change the fallback folder path the
        // checks below build.
        platform::FlockInstanceLock lock(c.runtimeDir(runtimeParent), temp.Path() + "/");
        std::string error;
        ASSERT_EQ(lock.TryAcquire(&error), Result::Acquired) << error;
        const std::string folder = temp.Join("velmora-" + Uid());
        EXPECT_TRUE(IsLocked(folder + "/velmora.lock"));
        EXPECT_EQ(ModeOf(folder), 0700u);
        EXPECT_EQ(ModeOf(folder + "/velmora.lock"), 0600u);
    }

    // The same choice when the values come from the environment.
    testsupport::TempDir temp;
    // Only TMPDIR is set; the lock file turning up under it shows the Environment constructor took
    // its fallback from that value.
    MapEnvironment environment({{"TMPDIR", temp.Path()}});
    platform::FlockInstanceLock lock(environment);
    ASSERT_EQ(lock.TryAcquire(nullptr), Result::Acquired);
    EXPECT_TRUE(IsLocked(temp.Join("velmora-" + Uid() + "/velmora.lock")));
}

TEST(FlockInstanceLock, UnsafeFallbackFolderIsRefused) {
    struct Case {
        const char* name;
        // Puts something at the fallback path before the lock looks at it; dir is the case's temp
        // folder, used for a link target.
        std::function<void(const std::string& folder, const testsupport::TempDir& dir)> prepare;
        const char* reason;
    };
    const Case kCases[] = {
        {"a symbolic link to a private folder",
         [](const std::string& folder, const testsupport::TempDir& dir) {
             std::filesystem::create_directory(dir.Join("elsewhere"));
             ::chmod(dir.Join("elsewhere").c_str(), 0700);
             // The fallback path itself becomes a link to a private folder of ours.
             std::filesystem::create_directory_symlink(dir.Join("elsewhere"), folder);
         },
         "symbolic link"},
        {"group bits",
         [](const std::string& folder, const testsupport::TempDir&) {
             ::mkdir(folder.c_str(), 0700);
             ::chmod(folder.c_str(), 0750);
         },
         "other users"},
        {"other bits",
         [](const std::string& folder, const testsupport::TempDir&) {
             ::mkdir(folder.c_str(), 0700);
             ::chmod(folder.c_str(), 0701);
         },
         "other users"},
        {"a regular file",
         [](const std::string& folder, const testsupport::TempDir&) {
             ::close(::open(folder.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         },
         "not a folder"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir temp;
        // The exact path the lock would use for its fallback folder.
        const std::string folder = temp.Join("velmora-" + Uid());
        c.prepare(folder, temp);
        // No runtime folder, so the fallback folder is the only choice.
        platform::FlockInstanceLock lock(std::nullopt, temp.Path());
        std::string error;
        EXPECT_EQ(lock.TryAcquire(&error), Result::Error);
        EXPECT_NE(error.find(folder), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find("owner "), std::string::npos) << error;
        // Checked in every case, but it only has weight in the link case, where elsewhere exists.
        EXPECT_FALSE(std::filesystem::exists(temp.Join("elsewhere/velmora.lock")))
            << "nothing may be created through the link";
    }
}

TEST(FlockInstanceLock, FallbackFolderOfAnotherUserIsRefusedNamingTheOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    testsupport::TempDir temp;
    const std::string folder = temp.Join("velmora-" + Uid());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The folder keeps mode 0700 but belongs to uid 65534, not to the root that runs this test.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    platform::FlockInstanceLock lock(std::nullopt, temp.Path());
    std::string error;
    EXPECT_EQ(lock.TryAcquire(&error), Result::Error);
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
    // The message names the owner by number.
    EXPECT_NE(error.find("uid 65534"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(folder + "/velmora.lock"));
}

TEST(FlockInstanceLock, LockFileThatIsASymbolicLinkIsNotFollowed) {
    testsupport::TempDir runtime;
    testsupport::TempDir elsewhere;
    // velmora.lock is a dangling link into another folder; following it would create target there.
    std::filesystem::create_symlink(elsewhere.Join("target"), runtime.Join("velmora.lock"));
    platform::FlockInstanceLock lock(runtime.Path(), std::nullopt);
    std::string error;
    EXPECT_EQ(lock.TryAcquire(&error), Result::Error);
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    // The link target was not created, so opening the lock file did not follow it.
    EXPECT_FALSE(std::filesystem::exists(elsewhere.Join("target")));
}

} // namespace
