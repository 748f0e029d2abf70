// The removal of temporary paths at the end of a run or on an interrupting signal.

#include "ktPlatform/files.h"
#include "ktPlatform/heldFolder.h"
#include "ktPlatform/interruptCleanup.h"
#include "ktPlatform/tokens.h"

#include "ktTest/runner.h"
#include "ktTest/scriptedSuffixes.h"
#include "ktTest/tempTree.h"
#include "ktTest/testAccount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A held folder with what it holds, as the decrypted copies leave it.
void fillFolder(const std::string& folder)
{
    // Two levels of subfolders plus a dot-named, half-written file, so only a removal that goes
    // down through every level and takes hidden names too leaves no trace of the folder.
    fs::create_directories(folder + "/1/deeper");
    ktTest::writeAll(folder + "/copy.json", "copy");
    ktTest::writeAll(folder + "/1/copy.json", "copy");
    ktTest::writeAll(folder + "/1/deeper/copy.json", "copy");
    ktTest::writeAll(folder + "/.copy.json.tmp", "half written");
}

TEST(TemporaryPath, RemovesWhatItHoldsUnlessKept)
{
    ktTest::TempDir dir;
    const std::string folder = dir.path() + "/copies";
    const std::string file = dir.path() + "/.out.zip.tmp";
    const std::string kept = dir.path() + "/kept";
    fillFolder(folder);
    ktTest::writeAll(file, "half an archive");
    ktTest::writeAll(kept, "put in place");
    {
        ktPlatform::TemporaryPath heldFolder;
        ktPlatform::TemporaryPath heldFile;
        ktPlatform::TemporaryPath keptFile;
        // Each hold names what the path is, a folder or a file, before anything is removed.
        ASSERT_TRUE(heldFolder.hold(folder, ktPlatform::TemporaryPath::Kind::folder));
        ASSERT_TRUE(heldFile.hold(file, ktPlatform::TemporaryPath::Kind::file));
        ASSERT_TRUE(keptFile.hold(kept, ktPlatform::TemporaryPath::Kind::file));
        // keep() gives up the hold, so keptFile's destruction at the closing brace must leave that
        // file in place.
        keptFile.keep();
        // An explicit remove takes only its own path; the folder is still there until heldFolder
        // goes out of scope.
        EXPECT_TRUE(heldFile.remove());
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(fs::exists(folder));
    }
    // The scope has ended: heldFolder's destructor removed the whole tree, while the kept file was
    // left.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(kept));
}

TEST(TemporaryPath, MadeNewPrivateAndHeldFromTheStart)
{
    ktTest::TempDir dir;
    const std::string archive = dir.path() + "/out.zip";
    // An archive already at the name must come through untouched: the temporary file goes beside
    // it under another name.
    ktTest::writeAll(archive, "what was there");
    ktPlatform::TemporaryPath file;
    ktPlatform::TemporaryPath folder;
    std::string filePath;
    std::string folderPath;
    int fd = -1;
    // The temporary file is reported by path and by an open descriptor, which the test closes at
    // once.
    ASSERT_TRUE(file.createFileBeside(archive, filePath, fd));
    ::close(fd);
    ASSERT_TRUE(folder.createFolderIn(dir.path(), "kt.", folderPath));
    EXPECT_EQ(fs::path(filePath).parent_path(), fs::path(dir.path()));
    // rfind(prefix, 0) == 0 means the name starts with the prefix, here a dot, the archive's name
    // and a dot.
    EXPECT_EQ(fs::path(filePath).filename().string().rfind(".out.zip.", 0), 0u) << filePath;
    EXPECT_EQ(fs::path(folderPath).filename().string().rfind("kt.", 0), 0u) << folderPath;
    struct stat st {};
    // lstat, so a link at the name would show up as a link, not as whatever it points to.
    ASSERT_EQ(::lstat(filePath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits: the file must be
    // exactly 0600 and the folder 0700.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(folderPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Both are held from the moment they are made, with no separate hold call.
    EXPECT_TRUE(file.holding());
    EXPECT_TRUE(folder.holding());
    EXPECT_TRUE(file.remove());
    EXPECT_TRUE(folder.remove());
    EXPECT_FALSE(fs::exists(filePath));
    EXPECT_FALSE(fs::exists(folderPath));
    EXPECT_EQ(ktTest::readAll(archive), "what was there");
}

TEST(TemporaryPath, AnInterruptingSignalRemovesWhatIsHeldAndEndsTheProcess)
{
    const ktTest::NoCoreDumps noCores;
    std::string why;
    // Without a test account the acting row is left out and the reason is printed; the other rows
    // still run.
    const std::optional<ktTest::TestAccount> account = ktTest::testAccount(why);
    const struct {
        int signal;
        // Raised while the thread acts as the account, which could not remove root's paths.
        bool acting;
    } cases[] = {
        {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}, {SIGTERM, true},
    };
    for (const auto& c : cases) {
        const int signal = c.signal;
        if (c.acting && !account) {
            std::printf("acting row left out: %s\n", why.c_str());
            continue;
        }
        SCOPED_TRACE(c.acting ? "acting as " + account->name : "as root");
        ktTest::TempDir dir;
        const std::string folder = dir.path() + "/copies";
        const std::string file = dir.path() + "/.out.zip.tmp";
        const std::string done = dir.path() + "/not-reached";
        fillFolder(folder);
        ktTest::writeAll(file, "half an archive");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Cores allowed, into the temporary folder: the ending signal must still leave none.
            rlimit cores{};
            ::getrlimit(RLIMIT_CORE, &cores);
            // The soft core limit is raised to the hard one, so SIGQUIT, whose default action
            // dumps core, could leave one unless the clean-up prevents it.
            cores.rlim_cur = cores.rlim_max;
            ::setrlimit(RLIMIT_CORE, &cores);
            if (::chdir(dir.path().c_str()) != 0) {
                ::_exit(4);
            }
            // The handlers go in before the holds, so a signal at any later point finds both paths
            // registered.
            ktPlatform::installInterruptCleanup();
            ktPlatform::TemporaryPath heldFolder;
            ktPlatform::TemporaryPath heldFile;
            if (!heldFolder.hold(folder, ktPlatform::TemporaryPath::Kind::folder) ||
                !heldFile.hold(file, ktPlatform::TemporaryPath::Kind::file)) {
                ::_exit(3);
            }
            ktPlatform::ThreadImpersonation acting;
            // In the acting row the signal comes while this thread runs as the account; the paths
            // must still be gone afterwards.
            if (c.acting &&
                !acting.begin({account->uid, account->gid, account->name, account->home})) {
                ::_exit(5);
            }
            ::raise(signal);
            // Reached only if the signal did not end the process; the parent fails on this file's
            // presence.
            ktTest::writeAll(done, "the signal did not end the process");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The process must end by the very signal raised, not by a normal exit after cleaning up.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "signal " << signal;
        EXPECT_FALSE(WCOREDUMP(status)) << "signal " << signal;
        EXPECT_FALSE(fs::exists(folder)) << "signal " << signal;
        EXPECT_FALSE(fs::exists(file)) << "signal " << signal;
        EXPECT_FALSE(fs::exists(done)) << "signal " << signal;
    }
}

TEST(TemporaryPath, TheCleanUpRemovesThroughTheHeldFolderAndLeavesWhatWasKept)
{
    // An interrupted run removes its unfinished file from the folder it made it in, through
    // that folder's descriptor: renamed meanwhile, the folder loses the file, and a file put at
    // the old path stays. A file kept (put into place) is no longer held and stays.
    const ktTest::NoCoreDumps noCores;
    enum class Row { heldThroughItsFolder, kept };
    for (const Row row : {Row::heldThroughItsFolder, Row::kept}) {
        SCOPED_TRACE(row == Row::kept ? "kept" : "held through its folder, the folder renamed");
        ktTest::TempDir dir;
        const std::string folder = dir.path() + "/out";
        const std::string moved = dir.path() + "/moved";
        // The expected name: a dot, the archive's name, a dot and the single suffix scripted
        // below.
        const std::string name = ".diag.zip.Fixed1";
        fs::create_directory(folder);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ktPlatform::installInterruptCleanup();
            // The scripted suffix makes the temporary name predictable, so the parent can look for
            // it by path.
            const ktTest::ScriptedSuffixes suffixes({"Fixed1"});
            ktPlatform::TemporaryPath held;
            // holdFolderOf is given a file's path and holds the folder containing it, here folder.
            const ktPlatform::HeldFolderRef heldFolder =
                ktPlatform::holdFolderOf(folder + "/diag.zip");
            std::string made;
            int fd = -1;
            // A different name ends the child with status 3, which fails the parent's check on the
            // signal.
            if (!heldFolder || !held.createFileBeside(*heldFolder, "diag.zip", made, fd) ||
                made != name) {
                ::_exit(3);
            }
            ::close(fd);
            if (row == Row::kept) {
                held.keep();
                // After keep, neither the path nor isHeldPath may still report the file; the
                // marker file reports if either does.
                if (held.holding() || ktPlatform::isHeldPath(heldFolder->pathOf(name))) {
                    ktTest::writeAll(dir.path() + "/still-held", "");
                }
            } else {
                // The held folder is renamed and a decoy of the same name put at the old path:
                // removal through the descriptor must hit the moved file, not the decoy.
                fs::rename(folder, moved);
                fs::create_directory(folder);
                ktTest::writeAll(folder + "/" + name, "put at the old path");
            }
            ::raise(SIGTERM);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        if (row == Row::kept) {
            // A marker here would mean keep left the file registered for the clean-up.
            EXPECT_FALSE(fs::exists(dir.path() + "/still-held"));
            EXPECT_TRUE(fs::exists(folder + "/" + name)) << "the kept file was removed";
        } else {
            EXPECT_FALSE(fs::exists(moved + "/" + name)) << "left in the folder it was made in";
            EXPECT_EQ(ktTest::readAll(folder + "/" + name), "put at the old path");
        }
    }
}

// As under nohup: a signal ignored before the handlers go in neither cleans up nor ends the
// run; the others still do.
TEST(TemporaryPath, ASignalIgnoredFromTheStartStaysIgnored)
{
    ktTest::TempDir dir;
    const std::string file = dir.path() + "/.out.zip.tmp";
    const std::string survived = dir.path() + "/survived";
    ktTest::writeAll(file, "half an archive");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGHUP, SIG_IGN);
        ktPlatform::installInterruptCleanup();
        ktPlatform::TemporaryPath held;
        if (!held.hold(file, ktPlatform::TemporaryPath::Kind::file)) {
            ::_exit(3);
        }
        ::raise(SIGHUP);
        // Records whether the ignored SIGHUP left the file; then SIGTERM must still remove it and
        // end the process.
        ktTest::writeAll(survived, fs::exists(file) ? "held" : "removed");
        ::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(ktTest::readAll(survived), "held");
    EXPECT_FALSE(fs::exists(file));
}

// A held folder whose removal takes a while: a second signal can come while it runs.
constexpr int kLargeFolderEntries = 1000;

// With subfolders the folder gets 1000 empty subfolders, which raise its link count from 2 to
// 1002; without, 1000 small files.
void fillLargeFolder(const std::string& folder, bool subfolders)
{
    fs::create_directory(folder);
    for (int i = 0; i < kLargeFolderEntries; ++i) {
        const std::string entry = folder + "/" + std::to_string(i);
        if (subfolders) {
            fs::create_directory(entry);
        } else {
            ktTest::writeAll(entry, "copy");
        }
    }
}

// False once the handler began to empty a folder fillLargeFolder made.
bool holdsAll(const std::string& folder)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // An error opening the folder counts as not holding all; the iterator skips "." and "..", so
    // an untouched folder counts exactly 1000.
    return !error && std::distance(entries, fs::directory_iterator()) == kLargeFolderEntries;
}

// A forked child that holds folder, with a second thread that is free to take signals.
// Tells through ready once it holds, then waits for the end; work runs on the second thread.
[[noreturn]] void holdingChild(const std::string& folder, int ready,
                               const std::function<void(ktPlatform::TemporaryPath&)>& work)
{
    ktPlatform::installInterruptCleanup();
    ktPlatform::TemporaryPath held;
    if (!held.hold(folder, ktPlatform::TemporaryPath::Kind::folder)) {
        ::_exit(3);
    }
    // The second thread runs work and then pauses forever, leaving either thread free to take a
    // signal.
    std::thread other([&] {
        work(held);
        for (;;) {
            ::pause();
        }
    });
    other.detach();
    // One byte on the pipe tells the parent the hold is in place, so no signal is sent before it.
    const char byte = 'r';
    if (::write(ready, &byte, 1) != 1) {
        ::_exit(4);
    }
    ::sleep(30);
    ::_exit(0);
}

TEST(TemporaryPath, ASecondSignalWaitsForTheCleanUpAndTheFirstEndsTheProcess)
{
    const ktTest::NoCoreDumps noCores;
    const std::pair<int, int> pairs[] = {
        {SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGQUIT, SIGTERM}, {SIGHUP, SIGQUIT}};
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        ktTest::TempDir dir;
        const std::string folder = dir.path() + "/copies";
        fillLargeFolder(folder, false);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // holdingChild never returns, so the child never runs the parent's code below.
            holdingChild(folder, ready[1], [](ktPlatform::TemporaryPath&) {});
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::kill(child, first);
        // The second signal is sent only once at least one entry is gone, so it lands while the
        // removal is running.
        EXPECT_TRUE(ktTest::waitUntilCleanUpBegan(child, [&] { return !holdsAll(folder); }));
        ::kill(child, second);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer may hold both signals and hand them on lower-numbered first.
        EXPECT_TRUE(WTERMSIG(status) == first || WTERMSIG(status) == second) << status;
#else
        // The first signal decides how the process ends; the second must wait until the clean-up
        // is done.
        EXPECT_EQ(WTERMSIG(status), first);
#endif
        EXPECT_FALSE(fs::exists(folder));
    }
}

// The path's own removal has begun on one thread when the signal comes to another.
TEST(TemporaryPath, ASignalDuringTheRemovalWaitsForIt)
{
    // The race is not certain to be caught, so up to five attempts are made.
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        ktTest::TempDir dir;
        const std::string folder = dir.path() + "/copies";
        fillLargeFolder(folder, true);
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        // For the 1000 subfolders this is 1002: the folder's own two links plus one for each
        // subfolder's "..".
        const nlink_t full = st.st_nlink; // a folder's links count its subfolders
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Here the second thread removes the held folder itself, and the signal must come
            // while that runs.
            holdingChild(folder, ready[1], [](ktPlatform::TemporaryPath& held) { held.remove(); });
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Busy-waits until the link count drops, meaning subfolders are going, for at most ten
        // seconds.
        while (::lstat(folder.c_str(), &st) == 0 && st.st_nlink == full &&
               std::chrono::steady_clock::now() < until) {
        }
        // Caught only if the folder is still there with subfolders left, so the removal was midway
        // when the signal was sent.
        caught = ::lstat(folder.c_str(), &st) == 0 && st.st_nlink > 2;
        ::kill(child, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        // Whether caught or not, the folder must be gone once the process has ended.
        EXPECT_FALSE(fs::exists(folder)) << "attempt " << attempt;
    }
    EXPECT_TRUE(caught) << "the signal never came while the removal ran";
}

} // namespace
