// The log and the process under faults, as the real binary meets them: what the log's start
// moves aside, a file-size limit, a full file system and a read-only one. The file systems are
// tmpfs mounts that each test makes and removes.

#include "ktTest/clientTree.h"
#include "ktTest/connectProxy.h"
#include "ktTest/fakePrograms.h"
#include "ktTest/fakeService.h"
#include "ktTest/fileSystemFaults.h"
#include "ktTest/runner.h"
#include "ktTest/testAccount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ktTest::countOf;
using ktTest::namesIn;

using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::uintmax_t kRotate = 10485760;

// True when text is whole lines of ktdiag's log, each with its fields; says what is not.
::testing::AssertionResult wholeLogLines(const std::string& text)
{
    if (!text.empty() && text.back() != '\n') {
        return ::testing::AssertionFailure()
               << "the last line has no end: " << text.substr(text.rfind('\n') + 1, 200);
    }
    static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} ktdiag p[0-9a-f]+ )"
                                 R"(t[0-9a-f]+ (critical|error|warn|info|debug) \S+:\d+ \S+ .*)");
    std::istringstream in(text);
    int n = 0;
    for (std::string l; std::getline(in, l); ++n) {
        if (!std::regex_match(l, line)) {
            return ::testing::AssertionFailure() << "line " << n << " is not whole: " << l;
        }
    }
    return ::testing::AssertionSuccess();
}

std::string randomBytes(std::size_t size)
{
    std::mt19937 random(56);
    std::string bytes(size, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(random());
    }
    return bytes;
}

class LogFaultTest : public ::testing::Test {
protected:
    LogFaultTest()
    {
        fs::create_directories(m_client.tree().publicFolder());
        fs::create_directories(m_client.dataFolder());
        fs::create_directories(m_tmp);
        fs::create_directories(m_out);
    }

    std::string folder() const { return m_client.tree().publicFolder(); }
    std::string logPath() const { return folder() + "/ktdebuglog.log"; }
    std::string log() const { return ktTest::readAll(logPath()); }
    std::string archive() const { return m_out + "/diag.zip"; }

    // -o into archive() without a service, with env on top.
    ktTest::RunResult collect(Env env = {})
    {
        env.insert({{"KTDIAG_SERVICE_PORT", std::to_string(m_closed.port())}, {"TMPDIR", m_tmp}});
        return ktTest::runKtdiag({"-o", archive()}, env);
    }

    // -f against the fake service with its usual answers, with env on top.
    static ktTest::RunResult status(Env env = {})
    {
        ktTest::FakeService service;
        service.setReplier(ktTest::plausibleReply);
        env.insert(
            {{"KTDIAG_SERVICE_PORT", std::to_string(service.port())}, {"KTDIAG_SESSION_ID", "3"}});
        ktTest::RunResult r = ktTest::runKtdiag({"-f"}, env);
        service.waitForClientGone(5s);
        return r;
    }

    // A log of whole lines of the given size (at least), mode 0666, as earlier runs left it.
    void writeLog(const std::string& path, std::uintmax_t size) const
    {
        std::string text;
        for (int i = 0; text.size() < size; ++i) {
            char number[16] = {};
            std::snprintf(number, sizeof(number), "%09d", i);
            text += "2024/01/01 00:00:00.000 ktdiag p1 t1 info f.cpp:1 m " + std::string(number) +
                    std::string(40, 'x') + "\n";
        }
        text.resize(size);
        text.back() = '\n';
        ktTest::writeAll(path, text);
        ::chmod(path.c_str(), 0666);
    }

    ktTest::ClientTree m_client;
    ktTest::FakePrograms m_programs;
    ktTest::ClosedPort m_closed;
    std::string m_tmp = m_client.tree().root() + "/tmp";
    std::string m_out = m_client.tree().root() + "/out";
};

TEST_F(LogFaultTest, EveryMoveAsideAtTheLogsStartIsSaidInTheNewLog)
{
    // The log's start moves aside what may not be used at its names (root runs it); the
    // line that says where each went is the first of the new log, whatever the command.
    KT_TEST_ACCOUNT_OR_SKIP(account);
    struct Case {
        const char* what;
        const char* name;
        unsigned mode;
        bool accounts;
    };
    const Case cases[] = {
        {"root's 0644 file at the log's name", "ktdebuglog.log", 0644, false},
        {"a 0600 file at the lock's name", "kt_log_mutex.lock", 0600, false},
        {"another account's file at the log's name", "ktdebuglog.log", 0644, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : namesIn(folder())) {
            fs::remove_all(folder() + "/" + name);
        }
        const std::string planted = folder() + "/" + c.name;
        const std::string bytes = std::string("planted at ") + c.name + "\n";
        ktTest::writeAll(planted, bytes);
        ::chmod(planted.c_str(), c.mode);
        if (c.accounts) {
            ktTest::chownTo(planted, account);
        }

        const ktTest::RunResult r = ktTest::runKtdiag({"-v"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");

        std::string aside;
        for (const std::string& name : namesIn(folder())) {
            if (name.rfind(std::string(".") + c.name + ".", 0) == 0) {
                aside = folder() + "/" + name;
            }
        }
        ASSERT_FALSE(aside.empty()) << "not moved aside";
        EXPECT_EQ(ktTest::readAll(aside), bytes);
        const std::string text = log();
        EXPECT_EQ(countOf(text, " warn "), 1u) << text;
        EXPECT_EQ(countOf(text, " Moved " + planted + " aside to " + aside + "\n"), 1u) << text;
        EXPECT_TRUE(wholeLogLines(text));
    }
}

TEST_F(LogFaultTest, AFileSizeLimitFailsTheCollectionAndLeavesNothing)
{
    // Past `ulimit -f` the archive's write fails (EFBIG) rather than ending the process: the
    // failure line, exit code 2, no unfinished archive, no decrypted copies, no cut line.
    m_client.writeClientConfig(R"({"clientConfig":{"secret":"plain-config-marker"}})", true);
    ktTest::writeAll(m_client.dataFolder() + "/capture.bin", randomBytes(3u << 20));
    const Env limited{{"KT_TEST_FILE_SIZE_LIMIT", std::to_string(1u << 20)}};

    const ktTest::RunResult r = collect(limited);
    EXPECT_EQ(r.signal, 0) << "ended by " << strsignal(r.signal);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "Failed to save diagnostics to " + archive() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(namesIn(m_out), std::vector<std::string>{}) << "an unfinished archive stayed";
    EXPECT_EQ(namesIn(m_tmp), std::vector<std::string>{}) << "decrypted copies stayed";
    for (const std::string& name : namesIn(folder())) {
        EXPECT_NE(name[0], '.') << "this run's file stayed: " << name;
    }
    const std::string text = log();
    EXPECT_TRUE(wholeLogLines(text));
    EXPECT_EQ(countOf(text, "Failed to save diagnostics to " + archive() + "\n"), 1u);

    // The limit is what failed it.
    const ktTest::RunResult unlimited = collect();
    EXPECT_EQ(unlimited.exitCode, 0) << unlimited.out << unlimited.err;
}

TEST_F(LogFaultTest, ALogLargerThanTheFileSizeLimitEndsNoCommand)
{
    // Every line's write fails (EFBIG): the command runs on, and the log stays as it was.
    writeLog(logPath(), 2u << 20);
    const std::string before = log();
    const Env limited{{"KT_TEST_FILE_SIZE_LIMIT", std::to_string(1u << 20)}};
    const ktTest::RunResult r = collect(limited);
    EXPECT_EQ(r.signal, 0) << "ended by " << strsignal(r.signal);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Successfully saved diagnostics to " + archive() + "\n");
    EXPECT_TRUE(log() == before) << "the log changed";

    const ktTest::RunResult f = status(limited);
    EXPECT_EQ(f.signal, 0);
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_EQ(f.out, status().out);
}

TEST_F(LogFaultTest, ALineThatGoesInOnlyInPartIsTakenOutAgain)
{
    // The limit or a full file system leaves room for part of a line only: the log is cut
    // back to where the line began, so no part of it stays to run on into the next line.
    const std::string base = m_client.tree().root() + "/full";
    KT_TMPFS_OR_SKIP(tmpfs, base, 1u << 20);
    struct Case {
        const char* what;
        std::string publicRoot;
        bool full; // else the file-size limit
    };
    const Case cases[] = {
        {"the file-size limit", m_client.tree().publicRoot(), false},
        {"a full file system", base + "/Public", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string publicFolder = c.publicRoot + "/Kestrani";
        const std::string path = publicFolder + "/ktdebuglog.log";
        fs::create_directories(publicFolder);
        // Room for 40 bytes of the first line: up to the limit, or to the end of the last
        // page of the log, which tmpfs hands out whole.
        const std::uintmax_t size = (c.full ? 64 * 4096 : 1u << 19) - 40;
        writeLog(path, size);
        Env env{{"PUBLIC", c.publicRoot}};
        if (c.full) {
            ktTest::writeAll(publicFolder + "/kt_log_mutex.lock", "");
            ::chmod((publicFolder + "/kt_log_mutex.lock").c_str(), 0666);
            ASSERT_TRUE(tmpfs.fillUp(base + "/fill"));
        } else {
            env["KT_TEST_FILE_SIZE_LIMIT"] = std::to_string(size + 40);
        }
        const std::string before = ktTest::readAll(path);

        const ktTest::RunResult cut = status(env);
        EXPECT_EQ(cut.exitCode, 0) << cut.err;
        EXPECT_EQ(cut.err, "");
        EXPECT_TRUE(ktTest::readAll(path) == before) << "part of a line stayed";

        // Once there is room, the next lines begin where the cut one began.
        if (c.full) {
            fs::remove(base + "/fill");
        }
        const ktTest::RunResult next = status({{"PUBLIC", c.publicRoot}});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        const std::string after = ktTest::readAll(path);
        ASSERT_GT(after.size(), before.size());
        EXPECT_TRUE(after.compare(0, before.size(), before) == 0);
        EXPECT_TRUE(wholeLogLines(after.substr(before.size())));
    }
}

TEST_F(LogFaultTest, ARotationWithoutRoomLeavesBothLogsAndIsTriedOncePerRun)
{
    // A full file system has no room for the old log's copy: the old log keeps its history,
    // the log keeps its lines and the lines that follow, and the run says once that it did
    // not rotate rather than trying again for every line. Given room, the next run rotates.
    const std::string base = m_client.tree().root() + "/full";
    KT_TMPFS_OR_SKIP(tmpfs, base, 32u << 20);
    const std::string publicFolder = base + "/Public/Kestrani";
    const std::string logFile = publicFolder + "/ktdebuglog.log";
    const std::string oldLog = publicFolder + "/ktdebuglog_old.log";
    fs::create_directories(publicFolder);
    writeLog(oldLog, 1u << 20);
    writeLog(logFile, kRotate + 100);
    ktTest::writeAll(publicFolder + "/kt_log_mutex.lock", "");
    ::chmod((publicFolder + "/kt_log_mutex.lock").c_str(), 0666);
    // About 1 MiB left: room for lines, not for the copy.
    ASSERT_TRUE(tmpfs.fillUp(base + "/fill"));
    fs::resize_file(base + "/fill", fs::file_size(base + "/fill") - (1u << 20));
    const std::string history = ktTest::readAll(oldLog);
    const std::string lines = ktTest::readAll(logFile);
    const Env env{{"PUBLIC", base + "/Public"}};
    const std::string failed = "Failed to rotate " + logFile + " to " + oldLog + ", error " +
                               std::to_string(ENOSPC) + ": not tried again by this process\n";

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const ktTest::RunResult r = status(env);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(ktTest::readAll(oldLog) == history) << "the old log's history changed";
        const std::string now = ktTest::readAll(logFile);
        ASSERT_GT(now.size(), lines.size());
        ASSERT_TRUE(now.compare(0, lines.size(), lines) == 0) << "the log lost lines";
        const std::string added = now.substr(lines.size());
        EXPECT_TRUE(wholeLogLines(added));
        EXPECT_GT(countOf(added, "\n"), 3u) << added;
        EXPECT_EQ(countOf(added, failed), static_cast<std::size_t>(run)) << added;
    }

    fs::remove(base + "/fill");
    const std::string whole = ktTest::readAll(logFile);
    const ktTest::RunResult r = status(env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ktTest::readAll(oldLog) == whole) << "not rotated whole";
    const std::string started = ktTest::readAll(logFile);
    EXPECT_LT(started.size(), 64u * 1024);
    EXPECT_TRUE(wholeLogLines(started));
    EXPECT_EQ(countOf(started, "Failed to rotate"), 0u);
}

TEST_F(LogFaultTest, APublicFolderOnAReadOnlyFileSystemTurnsTheLogOffOnce)
{
    // As for a folder that cannot be made: one line names the folder and the cause, the log
    // stays off and the commands run on, with nothing said for each line.
    const std::string base = m_client.tree().root() + "/ro";
    const std::string publicFolder = base + "/Public/Kestrani";
    const std::string logOff =
        "Log off: " + publicFolder + " is not used: cannot be written: Read-only file system\n";
    const std::string usual = status().out;
    for (const bool withLog : {true, false}) {
        SCOPED_TRACE(withLog ? "a log there" : "no log there");
        KT_TMPFS_OR_SKIP(tmpfs, base, 4u << 20);
        fs::create_directories(publicFolder);
        ::chmod(publicFolder.c_str(), 01777);
        if (withLog) {
            writeLog(publicFolder + "/ktdebuglog.log", 4096);
        }
        const std::vector<std::string> before = namesIn(publicFolder);
        ASSERT_TRUE(tmpfs.makeReadOnly()) << std::strerror(errno);
        const Env env{{"PUBLIC", base + "/Public"}};

        const ktTest::RunResult f = status(env);
        EXPECT_EQ(f.exitCode, 0);
        EXPECT_EQ(f.err, logOff);
        EXPECT_EQ(f.out, usual);

        // The collection writes its outputs and archive into the public folder.
        const ktTest::RunResult o = ktTest::runKtdiag(
            {"-o", "diag"}, {{"PUBLIC", base + "/Public"},
                             {"KTDIAG_SERVICE_PORT", std::to_string(m_closed.port())},
                             {"TMPDIR", m_tmp}});
        EXPECT_EQ(o.exitCode, 2);
        EXPECT_EQ(o.err, logOff);
        EXPECT_EQ(o.out, "Failed to save diagnostics to " + publicFolder + "/diag.zip\n");
        EXPECT_EQ(namesIn(publicFolder), before);

        // Elsewhere too: an archive without this run's command outputs is no success.
        const std::string elsewhere = m_tmp + "/elsewhere.zip";
        const ktTest::RunResult w = ktTest::runKtdiag(
            {"-o", elsewhere}, {{"PUBLIC", base + "/Public"},
                                {"KTDIAG_SERVICE_PORT", std::to_string(m_closed.port())},
                                {"TMPDIR", m_tmp}});
        EXPECT_EQ(w.exitCode, 2);
        EXPECT_EQ(w.out, "Failed to save diagnostics to " + elsewhere + "\n");
        EXPECT_FALSE(fs::exists(elsewhere));
    }
}

} // namespace
