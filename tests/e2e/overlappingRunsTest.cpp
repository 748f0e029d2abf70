// Runs of -o that overlap, as the real binary meets them: no archive of the tool, finished
// or being written, goes into another run's archive, while the service's own archive does.

#include "ktTest/clientTree.h"
#include "ktTest/connectProxy.h"
#include "ktTest/fakePrograms.h"
#include "ktTest/fakeService.h"
#include "ktTest/runner.h"
#include "ktTest/zipReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <sys/xattr.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

bool anyArchiveIn(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        if (name.find(".zip") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// True when the file system of folder keeps user extended attributes.
bool keepsUserAttributes(const std::string& folder)
{
    const std::string probe = folder + "/.xattr-probe";
    ktTest::writeAll(probe, "");
    const bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return kept;
}

class OverlappingRunsTest : public ::testing::Test {
protected:
    OverlappingRunsTest() { fs::create_directories(collection()); }

    std::string collection() const { return m_client.tree().publicFolder(); }

    ktTest::RunResult collect(const std::string& name, std::uint16_t port, Env env = {})
    {
        env["KTDIAG_SERVICE_PORT"] = std::to_string(port);
        env["TMPDIR"] = m_client.tree().root();
        return ktTest::runKtdiag({"-o", name}, env);
    }

    // A service that answers the request for diagnostics only once ready() says so (or a
    // minute passed), writing its own archive into the folder first; waiting() is told
    // when the request came.
    void serveDiagnosticsWhen(ktTest::FakeService& service, std::promise<void>& waiting,
                              std::function<bool()> ready)
    {
        service.setReplier([&, ready](const ktTest::FakeMessage& m) {
            if (m.id == 115 && m.items.size() == 1) {
                ktTest::writeAll(m.items[0].second + "/svcdump.zip", "the service's archive");
                waiting.set_value();
                const auto until = std::chrono::steady_clock::now() + 60s;
                while (!ready() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(10ms);
                }
            }
            return ktTest::plausibleReply(m);
        });
    }

    ktTest::ClientTree m_client;
    ktTest::FakePrograms m_programs;
    ktTest::ClosedPort m_closed;
};

TEST_F(OverlappingRunsTest, ARunThatWaitsForTheServicePacksNoArchiveAnotherRunFinishedMeanwhile)
{
    // B waits for the service while A runs and finishes: A's archive is the tool's, whenever
    // it appeared, and stays out of B's; the service's own archive goes in.
    if (!keepsUserAttributes(collection())) {
        GTEST_SKIP() << "the file system of " << collection()
                     << " keeps no user extended attributes, so no archive carries the mark";
    }
    ktTest::FakeService service;
    std::promise<void> waiting;
    std::promise<void> aDone;
    std::shared_future<void> aFinished = aDone.get_future().share();
    serveDiagnosticsWhen(service, waiting, [aFinished] {
        return aFinished.wait_for(0s) == std::future_status::ready;
    });
    std::future<ktTest::RunResult> b =
        std::async(std::launch::async, [&] { return collect("b", service.port()); });
    ASSERT_EQ(waiting.get_future().wait_for(60s), std::future_status::ready);
    const auto a = collect("a", m_closed.port());
    aDone.set_value();
    EXPECT_EQ(a.exitCode, 0) << a.err;
    const auto rb = b.get();
    EXPECT_EQ(rb.exitCode, 0) << rb.err;
    const std::vector<std::string> names =
        ktTest::zipNames(ktTest::readZip(collection() + "/b.zip"));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), "svcdump.zip"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a.zip"), 0)
        << ::testing::PrintToString(names);
}

TEST_F(OverlappingRunsTest, ARunPacksNoArchiveAnotherRunIsStillWriting)
{
    // A writes a large archive; B lists the folder while A's unfinished archive stands there
    // under its hidden name, growing: it stays out of B's archive.
    // A's configuration folder, with a large file that does not deflate.
    ktTest::TempDir large;
    const std::string largeData = large.path() + "/kestrani/merivon/data";
    fs::create_directories(largeData);
    {
        std::ifstream random("/dev/urandom", std::ios::binary);
        std::ofstream out(largeData + "/large.bin", std::ios::binary);
        std::vector<char> block(1 << 20);
        for (int i = 0; i < 96; ++i) {
            random.read(block.data(), static_cast<std::streamsize>(block.size()));
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const auto unfinishedA = [this] {
        for (const auto& e : fs::directory_iterator(collection())) {
            if (e.path().filename().string().rfind(".a.zip.", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    ktTest::FakeService service;
    std::promise<void> waiting;
    std::atomic<bool> sawUnfinished{false};
    serveDiagnosticsWhen(service, waiting, [&] { return sawUnfinished = unfinishedA(); });
    std::future<ktTest::RunResult> b =
        std::async(std::launch::async, [&] { return collect("b", service.port()); });
    ASSERT_EQ(waiting.get_future().wait_for(60s), std::future_status::ready);
    const auto a = collect("a", m_closed.port(), {{"ProgramData", large.path()}});
    EXPECT_EQ(a.exitCode, 0) << a.err;
    const auto rb = b.get();
    EXPECT_EQ(rb.exitCode, 0) << rb.err;
    EXPECT_TRUE(sawUnfinished) << "A finished before B listed the folder";
    std::vector<std::string> names = ktTest::zipNames(ktTest::readZip(collection() + "/b.zip", 0));
    ASSERT_FALSE(names.empty());
    names.erase(std::remove(names.begin(), names.end(), "svcdump.zip"), names.end());
    EXPECT_FALSE(anyArchiveIn(names)) << ::testing::PrintToString(names);
}

} // namespace
