/*
 * Runs a program through the launcher so its exit status and resource usage come from the kernel's
 * own accounting. runProgram merges the environment and passes it to the launcher as arguments. It
 * then reads the launcher's report on descriptor 3 for the program's pid, drains stdout and stderr
 * until both close or the deadline passes, and finally waits for the report's "ended" line.
 * runKtdiag chooses which ktdiag binary to run, copying it once for runs as another account.
 * waitUntilCleanUpBegan busy-polls /proc, and NoCoreDumps lowers the core-size soft limit that
 * spawned programs inherit.
 */
#include "ktTest/runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ktTest {

namespace {

// Builds the child's NAME=VALUE list from environ with the changes applied on top. An environ
// entry without '=' is dropped. The map sorts the result by name, so environ PATH=/bin with
// changes {HOME: nullopt, X: "1"} yields "PATH=/bin", "X=1".
std::vector<std::string>
mergedEnvironment(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// Where the launcher writes its report in its own descriptor table.
constexpr int kReportFd = 3;

// What the launcher reported about the program so far.
struct LauncherReport {
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
    long maxResidentKiB = 0;
    long long cpuMicroseconds = 0;
};

// Reads the report's complete lines out of text into report.
void parseReport(std::string& text, LauncherReport& report)
{
    // Only complete lines are consumed; a trailing partial line stays in text until more bytes
    // arrive. A "failed N" line matches neither pattern and is discarded, leaving pid at -1 and
    // ended false.
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
        const std::string line = text.substr(0, end);
        text.erase(0, end + 1);
        long long user = 0;
        long long system = 0;
        int pid = -1;
        if (std::sscanf(line.c_str(), "pid %d", &pid) == 1) {
            report.pid = pid;
        } else if (std::sscanf(line.c_str(), "ended %d %ld %lld %lld", &report.status,
                               &report.maxResidentKiB, &user, &system) == 4) {
            report.ended = true;
            report.cpuMicroseconds = user + system;
        }
    }
}

// Reads the report until done says so or it ends; false when deadline passed first.
bool readReport(int fd, std::string& text, LauncherReport& report,
                std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done)
{
    // Returns false only when the deadline passes before done() holds. A poll error other than
    // EINTR, or EOF on the pipe, returns true because the launcher can report nothing more.
    // Callers must therefore recheck the report itself, not just the return value.
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        // poll takes an int timeout, so a far deadline such as time_point::max() is clamped to
        // INT_MAX milliseconds.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            return true;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            return true; // the launcher is gone
        }
        text.append(buffer, static_cast<size_t>(n));
        parseReport(text, report);
    }
    return true;
}

// The returned pointers point into strings' own buffers, so strings must stay alive and unmodified
// while the argv is in use.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(&s[0]);
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env, int timeoutMs,
                     const std::function<void(int pid)>& started)
{
    RunResult result;
    int outPipe[2];
    int errPipe[2];
    int reportPipe[2];
    // The pipes are opened close-on-exec so the parent's ends never leak into the launcher.
    // adddup2 clears that flag on the copies at 0, 1, 2 and 3, so only those reach it.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            ::close(fd);
        }
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The launcher marks descriptor 3 close-on-exec itself, which is why the report pipe never
    // reaches the program.
    posix_spawn_file_actions_adddup2(&actions, reportPipe[1], kReportFd);

    // The program's environment goes to the launcher as arguments; the launcher runs with none.
    const std::vector<std::string> envStrings = mergedEnvironment(env);
    std::vector<std::string> argStrings{KT_TEST_LAUNCHER, std::to_string(kReportFd),
                                        std::to_string(envStrings.size())};
    argStrings.insert(argStrings.end(), envStrings.begin(), envStrings.end());
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argStrings);
    char* noEnvironment[] = {nullptr};

    const auto startedAt = std::chrono::steady_clock::now();
    const auto deadline = startedAt + std::chrono::milliseconds(timeoutMs);
    pid_t launcher = -1;
    // The launcher runs with an empty environment; the program's variables travel in argv, counted
    // by the second argument.
    const int rc =
        ::posix_spawn(&launcher, KT_TEST_LAUNCHER, &actions, nullptr, argv.data(), noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(reportPipe[1]);
    // A failed spawn returns the default result: exitCode -1 and zero usage.
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        ::close(reportPipe[0]);
        return result;
    }

    // The program's own id comes first, or the launcher's end when it could not start it.
    std::string reportText;
    LauncherReport report;
    // Waits for "pid N". If the launcher reports "failed" or the deadline passes first, pid stays
    // at -1 and the launcher is killed and reaped.
    readReport(reportPipe[0], reportText, report, deadline, [&] { return report.pid > 0; });
    if (report.pid <= 0) {
        ::kill(launcher, SIGKILL);
        ::waitpid(launcher, nullptr, 0);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        ::close(reportPipe[0]);
        return result;
    }
    const pid_t pid = report.pid;
    if (started) {
        started(static_cast<int>(pid));
    }

    // A pipe is closed when a read returns 0 or fails, and the loop ends once both are closed.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // At the deadline only the program is killed; the launcher stays alive so it can reap the
        // program and still report its usage.
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 &&
            errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    // A program that closed its output may still run: it too ends at the time-out.
    const auto reaped = [&] { return report.ended; };
    // After a kill the launcher's "ended" line follows the reap, so the second read waits with no
    // deadline.
    if (!readReport(reportPipe[0], reportText, report, deadline, reaped)) {
        ::kill(pid, SIGKILL);
        killed = true;
        readReport(reportPipe[0], reportText, report, std::chrono::steady_clock::time_point::max(),
                   reaped);
    }
    ::close(reportPipe[0]);
    ::waitpid(launcher, nullptr, 0);
    // elapsed covers the time from spawning the launcher until it was reaped.
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - startedAt);
    if (!report.ended) {
        return result;
    }
    result.peakResidentKiB = report.maxResidentKiB;
    // Microseconds are truncated to whole milliseconds: 1500 µs becomes 1 ms.
    result.cpu = std::chrono::milliseconds(report.cpuMicroseconds / 1000);
    // A run killed at the time-out keeps exitCode -1 and signal 0, even though its status shows
    // SIGKILL, so callers can tell a time-out apart from a signal the program met on its own.
    if (!killed && WIFEXITED(report.status)) {
        result.exitCode = WEXITSTATUS(report.status);
    }
    if (!killed && WIFSIGNALED(report.status)) {
        result.signal = WTERMSIG(report.status);
    }
    return result;
}

namespace {

// A copy of the binary in a folder of its own that every account may enter, for runs as
// another account: the build folder may lie below one that only root may enter (a clone in
// root's home). Removed when the test process ends.
class BinaryForEveryAccount {
    // The copy's descriptors are closed on exec: a program another thread starts meanwhile
    // must not hold the copy open for writing, or its own start would fail (ETXTBSY).
    static bool copyClosedOnExec(const std::string& from, const std::string& to)
    {
        // O_EXCL makes the copy fail if the target already exists.
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        bool copied = in >= 0 && out >= 0;
        char buffer[1 << 16];
        // The loop ends at EOF (read returns 0). A read error or a short write sets copied to
        // false, which stops the loop.
        for (ssize_t n = 0; copied && (n = ::read(in, buffer, sizeof(buffer))) != 0;) {
            copied = n > 0 && ::write(out, buffer, static_cast<size_t>(n)) == n;
        }
        if (in >= 0) {
            ::close(in);
        }
        if (out >= 0) {
            // close can report a deferred write error, so its result counts towards success.
            copied = ::close(out) == 0 && copied;
        }
        // chmod is needed because the process umask may have removed bits from the 0755 given to
        // open.
        return copied && ::chmod(to.c_str(), 0755) == 0;
    }

public:
    BinaryForEveryAccount()
    {
        std::error_code ec;
        std::string folder = (std::filesystem::temp_directory_path(ec) / "ktdiag-bin-XXXXXX");
        // mkdtemp replaces the Xs in place and creates the folder with mode 0700, hence the chmod
        // to 0755 below.
        if (::mkdtemp(&folder[0]) == nullptr) {
            return;
        }
        // The folder is recorded before the copy is attempted, so the destructor removes it even
        // when the copy fails.
        m_folder = folder;
        const std::string copy = folder + "/ktdiag";
        if (::chmod(folder.c_str(), 0755) == 0 && copyClosedOnExec(KTDIAG_BINARY, copy)) {
            m_path = copy;
        }
    }
    ~BinaryForEveryAccount()
    {
        std::error_code ec;
        if (!m_folder.empty()) {
            std::filesystem::remove_all(m_folder, ec);
        }
    }
    BinaryForEveryAccount(const BinaryForEveryAccount&) = delete;
    BinaryForEveryAccount& operator=(const BinaryForEveryAccount&) = delete;

    // Empty when no copy could be made.
    const std::string& path() const { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
};

} // namespace

RunResult runKtdiag(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const std::function<void(int pid)>& started)
{
    if (env.count("KT_TEST_AS") != 0) {
        // The function-local static copies the binary once per process, on the first run as
        // another account. It is removed when static objects are destroyed at exit. If no copy
        // could be made, the build's binary is used instead.
        static const BinaryForEveryAccount binary;
        return runProgram(binary.path().empty() ? KTDIAG_BINARY : binary.path(), args, env, 60000,
                          started);
    }
    return runProgram(KTDIAG_BINARY, args, env, 60000, started);
}

namespace {

// True once the process is a zombie or gone.
bool processEnded(int pid)
{
    // If the process has been reaped, the file cannot be opened, no State line is read, and the
    // function returns true.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // A zombie has exited but is not yet reaped; its State line contains "zombie".
        if (line.rfind("State:", 0) == 0) {
            return line.find("zombie") != std::string::npos;
        }
    }
    return true;
}

} // namespace

bool waitUntilCleanUpBegan(int pid, const std::function<bool()>& begun,
                           std::chrono::milliseconds timeout)
{
    // begun() is checked before the process state and before the deadline, so a clean-up that
    // begins late still counts until the moment the time-out is found.
    const auto until = std::chrono::steady_clock::now() + timeout;
    // No sleep: the point is to follow the clean-up as closely as possible.
    while (!begun() && !processEnded(pid)) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
    return true;
}

NoCoreDumps::NoCoreDumps()
{
    rlimit limit{};
    // Only the soft limit is lowered; the hard limit is left alone so the destructor can raise the
    // soft limit back.
    if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
        m_soft = limit.rlim_cur;
        limit.rlim_cur = 0;
        m_saved = ::setrlimit(RLIMIT_CORE, &limit) == 0;
    }
}

NoCoreDumps::~NoCoreDumps()
{
    rlimit limit{};
    // The limit is read again so the current hard limit is kept, and only the saved soft value is
    // put back. Nothing is restored when the constructor's setrlimit failed.
    if (m_saved && ::getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(m_soft);
        ::setrlimit(RLIMIT_CORE, &limit);
    }
}

} // namespace ktTest
