#include "ktPlatform/process.h"

#include "ktPlatform/interruptCleanup.h"
#include "ktPlatform/tokens.h"

#include "ktTest/runner.h"
#include "ktTest/tempTree.h"
#include "ktTest/testAccount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <grp.h>
#include <map>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using ktPlatform::OutputMode;
using ktPlatform::RunStatus;
using Args = std::vector<std::string>;

namespace {

// Only a faulty runner waits this long.
const std::chrono::milliseconds kLong{20000};

TEST(SplitCommandLine, WindowsRules)
{
    const struct {
        std::string line;
        Args args;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {"a b  c", {"a", "b", "c"}},
        {"  p\ta\t", {"p", "a"}},
        {"\"C:\\Program Files\\App\\tool.exe\" -x", {"C:\\Program Files\\App\\tool.exe", "-x"}},
        {"\"a b\"c d", {"a bc", "d"}},         // the program name's quotes only group
        {"dir\\\"x y\" z", {"dir\\x y", "z"}}, // and its backslashes are literal
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p \"a\\\"b\"", {"p", "a\"b"}},          // 1 backslash + quote: literal quote
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},      // 2 backslashes + quote: one, quote opens
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},        // 3 backslashes + quote
        {"p a\\\\b c\\", {"p", "a\\\\b", "c\\"}}, // backslashes without a quote stay
        {"p \"a\"\"b\"", {"p", "a\"b"}},          // doubled quote inside quotes
        {"p \"\" x", {"p", "", "x"}},
        {"p \"open to the end", {"p", "open to the end"}},
        {"p a;b|c $(x) `y` * > f", {"p", "a;b|c", "$(x)", "`y`", "*", ">", "f"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ktPlatform::splitCommandLine(c.line), c.args) << c.line;
    }
}

TEST(SplitCommandLine, QuotedArgumentsComeBackUnchanged)
{
    const Args args = {"plain",          "",           "two words", "tab\there",
                       "quote\"inside",  "\"",         "trail\\",   "trail\\\\",
                       "\\\"",           "a\\\\\"b c", "\\\\sv",    "https://h/p?a=1&b=\"2\"",
                       "semi;colon $(x)"};
    std::string line = "program";
    for (const std::string& a : args) {
        EXPECT_EQ(ktPlatform::splitCommandLine("p " + ktPlatform::quoteArgument(a)), (Args{"p", a}))
            << a;
        line += " " + ktPlatform::quoteArgument(a);
    }
    Args all = {"program"};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_EQ(ktPlatform::splitCommandLine(line), all);
    EXPECT_EQ(ktPlatform::quoteArgument("plain"), "plain");
}

class RunProcessTest : public ::testing::Test {
protected:
    ktTest::TempDir m_dir;
    std::string path(const std::string& name) const { return m_dir.path() + "/" + name; }
    static Args child(const Args& args)
    {
        Args argv = {PROCESS_CHILD};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

TEST_F(RunProcessTest, StandardInputIsAtItsEnd)
{
    // Our own standard input holds data and stays open: a child that inherited it would
    // read the data or wait for more.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_EQ(::write(pipeFds[1], "leak", 4), 4);
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(::dup2(pipeFds[0], 0), 0);

    const ktPlatform::RunResult r =
        ktPlatform::runProcess(child({"stdin"}), path("out"), OutputMode::replace, kLong);

    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_EQ(r.status, RunStatus::ended);
    EXPECT_EQ(ktTest::readAll(path("out")), "read 0\n");
}

TEST_F(RunProcessTest, NoDescriptorIsInherited)
{
    // Descriptors opened without close-on-exec, as a library might leave them.
    const int file = ::open(path("").c_str(), O_RDONLY | O_DIRECTORY);
    int pipeFds[2];
    ASSERT_GE(file, 0);
    ASSERT_EQ(::pipe(pipeFds), 0);

    const ktPlatform::RunResult r =
        ktPlatform::runProcess(child({"fds"}), path("out"), OutputMode::replace, kLong);
    ::close(file);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_EQ(r.status, RunStatus::ended);
    EXPECT_EQ(ktTest::readAll(path("out")), "0 1 2\n");
}

bool gone(pid_t pid)
{
    // Gone, or a zombie waiting for a parent that does not reap.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

TEST_F(RunProcessTest, TimeOutKillsTheProcessGroup)
{
    // The child names its grandchild before the time-out; a busy machine may start it late,
    // so a run that ended before it could gets a longer time-out.
    std::string out;
    for (std::chrono::milliseconds timeout(300); out.empty() && timeout <= kLong; timeout *= 4) {
        const auto start = std::chrono::steady_clock::now();
        const ktPlatform::RunResult r =
            ktPlatform::runProcess(child({"hang"}), path("out"), OutputMode::replace, timeout);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, RunStatus::timedOut);
        EXPECT_GE(took, timeout);
        // The child never ends: a runner that waited for it would not return at all.
        EXPECT_LT(took, timeout + kLong);
        out = ktTest::readAll(path("out"));
    }
    ASSERT_FALSE(out.empty());
    const pid_t grandchild = std::stoi(out);
    // Killed at once; on a busy machine it may take a while to be scheduled and end.
    bool dead = false;
    for (const auto until = std::chrono::steady_clock::now() + kLong;
         !(dead = gone(grandchild)) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(dead) << "grandchild " << grandchild << " still runs";
    if (!dead) {
        ::kill(grandchild, SIGKILL);
    }
}

// Waits until pid is gone, kLong at most; kills it when it is not.
bool endsSoon(pid_t pid)
{
    bool dead = false;
    for (const auto until = std::chrono::steady_clock::now() + kLong;
         !(dead = gone(pid)) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!dead) {
        ::kill(pid, SIGKILL);
    }
    return dead;
}

// In a session of its own a child gets none of the terminal's signals: an interrupt that
// ends the run ends the child and what it started.
TEST_F(RunProcessTest, AnInterruptEndsTheChildrenStillRunning)
{
    // However many children the process ran to their end before: a finished child leaves
    // the runner's list, so the list (64 children) never fills with them.
    const ktTest::NoCoreDumps noCores;
    for (const int before : {0, 63, 64, 70}) {
        SCOPED_TRACE(std::to_string(before) + " children ran before");
        const std::string out = path("out" + std::to_string(before));
        const pid_t run = ::fork();
        ASSERT_GE(run, 0);
        if (run == 0) {
            for (int i = 0; i < before; ++i) {
                if (ktPlatform::runProcess(child({"exit", "0"}), "", OutputMode::replace, kLong)
                        .status != RunStatus::ended) {
                    ::_exit(3);
                }
            }
            ktPlatform::installInterruptCleanup();
            std::thread interrupter([&out] {
                // Once the child has started its grandchild.
                for (int waited = 0; waited < 20000 && ktTest::readAll(out).empty(); waited += 10) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ::kill(::getpid(), SIGTERM);
            });
            ktPlatform::runProcess(child({"hang"}), out, OutputMode::replace, kLong);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(run, &status, 0), run);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        const std::string grandchild = ktTest::readAll(out);
        ASSERT_FALSE(grandchild.empty());
        EXPECT_TRUE(endsSoon(std::stoi(grandchild)))
            << "grandchild " << grandchild << " still runs";
    }
}

TEST_F(RunProcessTest, ExitStatusAndStartFailures)
{
    ktPlatform::RunResult r =
        ktPlatform::runProcess(child({"exit", "42"}), "", OutputMode::replace, kLong);
    EXPECT_EQ(r.status, RunStatus::ended);
    EXPECT_EQ(r.exitCode, 42);
    r = ktPlatform::runProcess(child({"signal", "15"}), "", OutputMode::replace, kLong);
    EXPECT_EQ(r.status, RunStatus::ended);
    EXPECT_EQ(r.exitCode, 128 + 15);

    const struct {
        Args argv;
        int error;
    } failures[] = {
        {{path("missing")}, ENOENT},
        {{"ktdiag-no-such-program-on-path"}, ENOENT},
        {{m_dir.path()}, EACCES}, // a folder
        {{""}, ENOENT},
        {{}, EINVAL},
    };
    for (const auto& f : failures) {
        r = ktPlatform::runProcess(f.argv, "", OutputMode::replace, kLong);
        EXPECT_EQ(r.status, RunStatus::startFailed) << (f.argv.empty() ? "" : f.argv[0]);
        EXPECT_EQ(r.error, f.error) << (f.argv.empty() ? "" : f.argv[0]);
    }
}

TEST_F(RunProcessTest, OutputFileIsNewPrivateAndNeverALink)
{
    const mode_t oldMask = ::umask(0);
    const ktPlatform::RunResult r =
        ktPlatform::runProcess(child({"print", "x"}), path("new"), OutputMode::append, kLong);
    ::umask(oldMask);
    ASSERT_EQ(r.status, RunStatus::ended);
    EXPECT_EQ(fs::status(path("new")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ktTest::writeAll(path("victim"), "keep");
    fs::create_symlink(path("victim"), path("link"));
    fs::create_directory(path("dir"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const struct {
        std::string name;
        OutputMode mode;
        RunStatus status;
    } cases[] = {
        {"link", OutputMode::append, RunStatus::outputFailed},
        {"fifo", OutputMode::append, RunStatus::outputFailed},
        {"dir", OutputMode::append, RunStatus::outputFailed},
        {"dir", OutputMode::replace, RunStatus::outputFailed},
        {"no/such/folder", OutputMode::replace, RunStatus::outputFailed},
        // Replacing removes the link itself and writes a new file in its place.
        {"link", OutputMode::replace, RunStatus::ended},
    };
    for (const auto& c : cases) {
        const ktPlatform::RunResult run =
            ktPlatform::runProcess(child({"touch", path("started")}), path(c.name), c.mode, kLong);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(fs::exists(path("started")), c.status == RunStatus::ended) << c.name;
        fs::remove(path("started"));
    }
    EXPECT_EQ(ktTest::readAll(path("victim")), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("link"))));
}

TEST_F(RunProcessTest, AChildStartedWhileActingAsAUserRunsAsThatUser)
{
    KT_TEST_ACCOUNT_OR_SKIP(account);
    ktTest::AccountFolder folder(account);
    const std::string out = folder.path() + "/ids";
    // Root's own groups, which the child must not keep.
    std::vector<gid_t> saved(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    saved.resize(static_cast<std::size_t>(
        std::max(::getgroups(static_cast<int>(saved.size()), saved.data()), 0)));
    const gid_t rootGroups[] = {0, 4};
    ASSERT_EQ(::setgroups(2, rootGroups), 0);
    {
        ktPlatform::ThreadImpersonation acting;
        ASSERT_TRUE(acting.begin({account.uid, account.gid, account.name, account.home}));
        const ktPlatform::RunResult r =
            ktPlatform::runProcess(child({"ids"}), out, OutputMode::replace, kLong);
        ASSERT_EQ(r.status, RunStatus::ended);
        EXPECT_EQ(r.exitCode, 0);
    }
    ::setgroups(saved.size(), saved.data());
    // The account's groups as the group database has them: its own and a supplementary one
    // (and whatever else this machine gives it).
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ASSERT_GE(::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count), 0);
    groups.resize(static_cast<std::size_t>(count));
    std::sort(groups.begin(), groups.end());
    const struct group* extra = ::getgrnam(ktTest::kTestAccountGroup);
    ASSERT_NE(extra, nullptr);
    ASSERT_NE(std::find(groups.begin(), groups.end(), extra->gr_gid), groups.end());
    std::string groupList;
    for (const gid_t g : groups) {
        groupList += " " + std::to_string(g);
    }
    const std::string uid = std::to_string(account.uid);
    const std::string gid = std::to_string(account.gid);
    EXPECT_EQ(ktTest::readAll(out), "uid " + uid + " " + uid + " " + uid + "\ngid " + gid + " " +
                                        gid + " " + gid + "\ngroups" + groupList + "\n");
    // The output file is the user's too.
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account.uid);

    // Not acting as anyone: the child is this process's user.
    const ktPlatform::RunResult own =
        ktPlatform::runProcess(child({"ids"}), path("own"), OutputMode::replace, kLong);
    ASSERT_EQ(own.status, RunStatus::ended);
    EXPECT_EQ(ktTest::readAll(path("own")).substr(0, 10), "uid 0 0 0\n");
}

// Root's shell keeps its terminal and its folder to itself: a child leads a session of its
// own without a controlling terminal, and one run as a user starts at /, not in root's
// private working folder (readable through /proc/<pid>/cwd).
TEST_F(RunProcessTest, AChildHasNoTerminalOfTheCallersAndAUserChildNotItsFolder)
{
    KT_TEST_ACCOUNT_OR_SKIP(account);
    ktTest::AccountFolder folder(account);
    const std::string rootsFolder = path("private");
    fs::create_directory(rootsFolder);
    fs::permissions(rootsFolder, fs::perms::owner_all);
    const struct {
        const char* who;
        bool asUser;
        std::string out;
        std::string cwd;
    } cases[] = {
        {"root", false, path("where"), rootsFolder},
        {"the account", true, folder.path() + "/where", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        // The caller leads a session with a pseudo-terminal as its controlling terminal and
        // works in root's 0700 folder, as root's shell does.
        const pid_t caller = ::fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0) {
                ::_exit(3);
            }
            const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
            if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 ||
                ::chdir(rootsFolder.c_str()) != 0 || ::open("/dev/tty", O_RDWR) < 0) {
                ::_exit(4);
            }
            ktPlatform::ThreadImpersonation acting;
            if (c.asUser && !acting.begin({account.uid, account.gid, account.name, account.home})) {
                ::_exit(5);
            }
            const ktPlatform::RunResult r =
                ktPlatform::runProcess(child({"where"}), c.out, OutputMode::replace, kLong);
            ::_exit(r.status == RunStatus::ended && r.exitCode == 0 ? 0 : 6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(caller, &status, 0), caller);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(ktTest::readAll(c.out), "session own\ntty none\ncwd " + c.cwd + "\n");
    }
}

// Once the child has the user's uid, the user may stop it before its exec: the wait for the
// exec ends at the run's time-out all the same, the child killed and reaped.
TEST_F(RunProcessTest, AChildStoppedBeforeItsExecEndsAtTheTimeOut)
{
    KT_TEST_ACCOUNT_OR_SKIP(account);
    ktTest::AccountFolder folder(account);
    const std::string ran = folder.path() + "/ran";
    ktPlatform::setChildrenStopBeforeExec(true);
    std::future<ktPlatform::RunResult> run = std::async(std::launch::async, [&] {
        ktPlatform::ThreadImpersonation acting;
        EXPECT_TRUE(acting.begin({account.uid, account.gid, account.name, account.home}));
        return ktPlatform::runProcess(child({"touch", ran}), "", OutputMode::replace,
                                      std::chrono::milliseconds(300));
    });
    const bool returned = run.wait_for(kLong) == std::future_status::ready;
    ktPlatform::setChildrenStopBeforeExec(false);
    if (!returned) {
        // Frees the runner: its stopped child, found among this process's children.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (std::getline(stat, line) && line.rfind(')') != std::string::npos) {
                std::istringstream fields(line.substr(line.rfind(')') + 2));
                std::string state;
                pid_t parent = 0;
                fields >> state >> parent;
                if (parent == ::getpid()) {
                    ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
                }
            }
        }
    }
    ASSERT_TRUE(returned) << "the runner still waits for its stopped child";
    EXPECT_EQ(run.get().status, RunStatus::timedOut);
    EXPECT_FALSE(fs::exists(ran));
}

// Root's environment may hold proxy credentials and tokens, and a child that runs as a user
// can be read by that user while it runs: it starts with an environment of its own.
TEST_F(RunProcessTest, AChildRunAsAUserGetsNoneOfTheCallersEnvironment)
{
    KT_TEST_ACCOUNT_OR_SKIP(account);
    ktTest::AccountFolder folder(account);
    ktTest::ScopedEnv marker("KT_TEST_ROOT_ONLY", std::string("marker"));
    ktTest::ScopedEnv proxy("https_proxy", std::string("http://alice:s3cret@proxy.test:3128"));
    ktTest::ScopedEnv home("HOME", std::string("/root"));
    ktTest::ScopedEnv searchPath("PATH", std::string("/root/bin:/usr/bin:/bin"));
    ktTest::ScopedEnv lang("LANG", std::string("C.UTF-8"));
    ktTest::ScopedEnv ctype("LC_CTYPE", std::string("C.UTF-8"));
    const auto environmentOf = [](const std::string& file) {
        std::map<std::string, std::string> vars;
        std::istringstream lines(ktTest::readAll(file));
        for (std::string line; std::getline(lines, line);) {
            const std::string::size_type eq = line.find('=');
            vars[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
        }
        return vars;
    };
    const std::string out = folder.path() + "/env";
    {
        ktPlatform::ThreadImpersonation acting;
        ASSERT_TRUE(acting.begin({account.uid, account.gid, account.name, account.home}));
        const ktPlatform::RunResult r =
            ktPlatform::runProcess(child({"env"}), out, OutputMode::replace, kLong);
        ASSERT_EQ(r.status, RunStatus::ended);
        ASSERT_EQ(r.exitCode, 0);
    }
    std::map<std::string, std::string> vars = environmentOf(out);
    EXPECT_EQ(vars["PATH"], "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(vars["HOME"], account.home);
    EXPECT_EQ(vars["USER"], account.name);
    EXPECT_EQ(vars["LOGNAME"], account.name);
    EXPECT_EQ(vars["LANG"], "C.UTF-8");
    EXPECT_EQ(vars["LC_CTYPE"], "C.UTF-8");
    for (const auto& [name, value] : vars) {
        const bool allowed = name == "PATH" || name == "HOME" || name == "USER" ||
                             name == "LOGNAME" || name == "LANG" || name == "LANGUAGE" ||
                             name.rfind("LC_", 0) == 0;
        EXPECT_TRUE(allowed) << name << "=" << value;
    }

    // Not acting as anyone: the child has the caller's environment.
    const ktPlatform::RunResult own =
        ktPlatform::runProcess(child({"env"}), path("own"), OutputMode::replace, kLong);
    ASSERT_EQ(own.status, RunStatus::ended);
    vars = environmentOf(path("own"));
    EXPECT_EQ(vars["KT_TEST_ROOT_ONLY"], "marker");
    EXPECT_EQ(vars["HOME"], "/root");
}

TEST(ExecutablePath, FindsProgramsBesideThisOne)
{
    std::string self;
    ASSERT_TRUE(ktPlatform::executablePath(self));
    EXPECT_EQ(self, fs::canonical("/proc/self/exe").string());
    std::string beside;
    ASSERT_TRUE(ktPlatform::programBesideExecutable("ktpacparser", beside));
    EXPECT_EQ(beside, fs::path(self).parent_path().string() + "/ktpacparser");
}

} // namespace
