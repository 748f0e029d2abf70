// The collection in this process, where the log lives outside the collection folder and the
// stand-in programs print nothing, so the archive's total is known to the byte.

#include "CKTDiag.h"
#include "collectLogsInternal.h"
#include "collectionFolder.h"

#include "ktCrypto/ktEncryptedFile.h"
#include "ktPlatform/heldFolder.h"
#include "ktPlatform/interruptCleanup.h"
#include "ktPlatform/sharedFiles.h"
#include "ktPlatform/sharedNames.h"
#include "ktPlatform/strings.h"

#include "ktTest/scopedSeam.h"
#include "ktTest/clientTree.h"
#include "ktTest/fakePrograms.h"
#include "ktTest/fakeService.h"
#include "ktTest/testAccount.h"
#include "ktTest/testLog.h"
#include "ktTest/zipReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

void sparseFile(const std::string& path, std::uintmax_t size)
{
    ktTest::writeAll(path, "");
    fs::resize_file(path, size);
}

TEST(CollectLogs, ACommandOutputGoesInFromThisRunsFileAndTakesItsNameOnlyOnceTheArchiveIsWhole)
{
    // Root writes each output into a new file of its own, which the archive packs by its
    // descriptor; only then does it take the usual name, where root's earlier output is
    // replaced and whatever another account put there is moved aside, kept and logged. An
    // output's file renamed away meanwhile (and something else put in its place) still
    // receives every line and goes in, and what took its place never takes the name.
    KT_TEST_SECOND_ACCOUNT_OR_SKIP(account);
    enum class There { nothing, rootsEarlier, accountsFolder, accountsFile };
    struct Case {
        const char* what;
        There there;
        bool swapped; // the output's file renamed away after its first line
    };
    const Case cases[] = {
        {"nothing at the names", There::nothing, false},
        {"root's earlier outputs", There::rootsEarlier, false},
        {"another account's folders", There::accountsFolder, false},
        {"another account's files", There::accountsFile, false},
        {"each output's file swapped for the account's", There::rootsEarlier, true},
    };
    ktTest::FakeService service;
    service.setReplier(ktTest::plausibleReply);
    ktTest::ScopedEnv port("KTDIAG_SERVICE_PORT", std::to_string(service.port()));
    ktTest::FakePrograms programs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ktTest::clearLog();
        ktTest::ClientTree client;
        const std::string collection = client.tree().publicFolder();
        fs::create_directories(collection);
        ::chmod(collection.c_str(), 01777);
        for (const ktTest::CommandOutputText& o : ktTest::kCommandOutputs) {
            const std::string at = collection + "/" + o.name;
            if (c.there == There::accountsFolder) {
                fs::create_directory(at);
                ktTest::chownTo(at, account);
            } else if (c.there != There::nothing) {
                ktTest::writeAll(at, "what was there");
                if (c.there == There::accountsFile) {
                    ktTest::chownTo(at, account);
                }
            }
        }
        const auto stateAt = [](const std::string& path) {
            struct stat st {};
            return ::lstat(path.c_str(), &st) == 0 ? std::make_pair(st.st_ino, st.st_uid)
                                                   : std::make_pair(ino_t(0), uid_t(0));
        };
        std::map<std::string, std::pair<ino_t, uid_t>> before;
        for (const ktTest::CommandOutputText& o : ktTest::kCommandOutputs) {
            before[o.name] = stateAt(collection + "/" + o.name);
        }
        // The names stay as they were while the run goes on.
        std::vector<std::string> changedMidRun;
        std::vector<std::string> swapped;
        const ktTest::ScopedSeam hook(
            setCommandLineHook, [&](const std::string& file, const std::string&) {
                for (const ktTest::CommandOutputText& o : ktTest::kCommandOutputs) {
                    if (stateAt(collection + "/" + o.name) != before[o.name]) {
                        changedMidRun.push_back(o.name);
                    }
                }
                const std::string name = fs::path(file).filename().string();
                if (c.swapped && std::find(swapped.begin(), swapped.end(), name) == swapped.end()) {
                    swapped.push_back(name);
                    fs::rename(file, collection + "/moved" + name);
                    ktTest::writeAll(file, "");
                    ktTest::chownTo(file, account);
                }
            });
        const std::string archive = client.tree().root() + "/out.zip";
        bool collected = false;
        {
            CKTDiag diag;
            diag.start();
            collected = diag.collectLogs(archive, false);
        }
        ASSERT_TRUE(collected);
        EXPECT_EQ(changedMidRun, std::vector<std::string>());
        const auto entries = ktTest::readZip(archive);
        ASSERT_TRUE(entries);
        for (const ktTest::CommandOutputText& o : ktTest::kCommandOutputs) {
            SCOPED_TRACE(o.name);
            std::vector<std::string> data;
            for (const ktTest::ZipEntry& e : *entries) {
                if (e.name == o.name) {
                    data.push_back(e.data);
                }
            }
            EXPECT_EQ(data, std::vector<std::string>{o.text});
            const std::string at = collection + "/" + o.name;
            struct stat st {};
            ASSERT_EQ(::lstat(at.c_str(), &st), 0);
            if (c.swapped) {
                // The planted file did not take the name, nor did any line follow the name.
                EXPECT_EQ(ktTest::readAll(at), "what was there");
                continue;
            }
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(ktTest::readAll(at), o.text);
            // Another account's thing is kept aside, never followed, emptied or removed.
            std::vector<std::string> aside;
            for (const auto& e : fs::directory_iterator(collection)) {
                const std::string name = e.path().filename().string();
                if (name.rfind(std::string(".") + o.name + ".", 0) == 0) {
                    aside.push_back(name);
                    EXPECT_EQ(stateAt(e.path().string()).second, account.uid);
                    EXPECT_TRUE(ktTest::logHas("Moved " + at + " aside to " + e.path().string()))
                        << ktTest::logText();
                }
            }
            const bool accounts =
                c.there == There::accountsFolder || c.there == There::accountsFile;
            EXPECT_EQ(aside.size(), accounts ? 1u : 0u);
        }
        if (c.swapped) {
            EXPECT_EQ(swapped.size(), 3u);
        }
    }
}

// What the seams of a run swap: the public folder, or the folder above it, each for another
// account's link to a folder of its own.
struct Swap {
    static inline std::string folder;  // the public folder as the run names it
    static inline std::string theirs;  // the account's folder, holding Kestrani
    static inline bool above = false;  // the folder above is swapped, not the public folder
    static inline std::string heldNow; // where the folder the run held is afterwards
    static inline const ktTest::TestAccount* account = nullptr;

    static void once(const std::string&)
    {
        if (!heldNow.empty()) {
            return;
        }
        const fs::path named(folder);
        if (above) {
            const fs::path parent = named.parent_path();
            fs::rename(parent, parent.string() + "-moved");
            fs::create_directory_symlink(theirs, parent);
            ktTest::chownTo(parent.string(), *account);
            heldNow = parent.string() + "-moved/Kestrani";
        } else {
            fs::rename(named, folder + "-moved");
            fs::create_directory_symlink(theirs + "/Kestrani", named);
            ktTest::chownTo(folder, *account);
            heldNow = folder + "-moved";
        }
    }
};

TEST(CollectLogs, ASwapOfThePublicFolderOrAFolderAboveMidRunLeadsNothingElsewhere)
{
    // The run holds the public folder from its start: an account that swaps it, or a folder
    // above it, for its own link between two steps of the run gets nothing of the run in its
    // folder, and the archive is whole in the folder the run held. The upload form's cap
    // sizes the captures it held, not what the account put at their names.
    KT_TEST_SECOND_ACCOUNT_OR_SKIP(account);
    ktTest::FakeService service;
    service.setReplier(ktTest::plausibleReply);
    ktTest::ScopedEnv port("KTDIAG_SERVICE_PORT", std::to_string(service.port()));
    ktTest::FakePrograms programs;
    enum class When { beforeACommandOutput, beforeTheArchivesRename };
    struct Case {
        When when;
        bool above;
        bool upload;
    };
    const Case cases[] = {
        {When::beforeACommandOutput, false, false},    {When::beforeACommandOutput, true, false},
        {When::beforeTheArchivesRename, false, false}, {When::beforeTheArchivesRename, true, false},
        {When::beforeACommandOutput, false, true},
    };
    // Held, the small capture fits under the cap and the large one does not; the account's
    // files of the same names have the sizes the other way round.
    constexpr std::uint64_t kSmall = 1000000;
    constexpr std::uint64_t kLarge = 29990000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.when == When::beforeACommandOutput
                                     ? "before a command output"
                                     : "before the archive's rename") +
                     (c.above ? ", the folder above" : ", the public folder") +
                     (c.upload ? ", for upload" : ""));
        ktTest::clearLog();
        ktTest::ClientTree client;
        const std::string collection = client.tree().publicFolder();
        fs::create_directories(collection);
        ::chmod(client.tree().root().c_str(), 0755);
        const std::string theirs = client.tree().root() + "/theirs";
        fs::create_directories(theirs + "/Kestrani");
        std::vector<std::string> planted;
        if (c.upload) {
            sparseFile(collection + "/small.pcap", kSmall);
            sparseFile(collection + "/large.pcap", kLarge);
            sparseFile(theirs + "/Kestrani/small.pcap", kLarge);
            sparseFile(theirs + "/Kestrani/large.pcap", 1);
            planted = {"large.pcap", "small.pcap"};
            for (const std::string& name : planted) {
                ktTest::chownTo(theirs + "/Kestrani/" + name, account);
            }
        }
        ktTest::chownTo(theirs + "/Kestrani", account);
        ktTest::chownTo(theirs, account);
        Swap::folder = collection;
        Swap::theirs = theirs;
        Swap::above = c.above;
        Swap::heldNow.clear();
        Swap::account = &account;
        std::optional<ktTest::ScopedSeam<CommandLineHook>> beforeALine;
        std::optional<ktTest::ScopedSeam<ktPlatform::SharedRenameHook>> beforeTheRename;
        if (c.when == When::beforeACommandOutput) {
            // Once the first output is made: the other two are made after the swap.
            beforeALine.emplace(setCommandLineHook, [](const std::string& file,
                                                       const std::string&) { Swap::once(file); });
        } else {
            beforeTheRename.emplace(ktPlatform::setBeforeSharedRename, Swap::once);
        }
        const std::string archive = collection + "/diag.zip";
        bool collected = false;
        {
            CKTDiag diag;
            diag.start();
            collected = diag.collectLogs(archive, c.upload);
        }
        EXPECT_TRUE(collected);
        ASSERT_FALSE(Swap::heldNow.empty()) << "the swap did not happen";
        std::vector<std::string> there;
        for (const auto& e : fs::directory_iterator(theirs + "/Kestrani")) {
            there.push_back(e.path().filename().string());
        }
        std::sort(there.begin(), there.end());
        EXPECT_EQ(there, planted) << "the run followed the swap";
        const auto entries = ktTest::readZip(Swap::heldNow + "/diag.zip");
        ASSERT_TRUE(entries);
        if (c.upload) {
            const std::vector<std::string> names = ktTest::zipNames(entries);
            EXPECT_TRUE(std::count(names.begin(), names.end(), "small.pcap") == 1);
            EXPECT_TRUE(std::count(names.begin(), names.end(), "large.pcap") == 0);
            EXPECT_TRUE(ktTest::logHas("skipped file from log upload " + collection +
                                       "/large.pcap , max allowed size reached="))
                << ktTest::logText();
        }
        for (const ktTest::CommandOutputText& o : ktTest::kCommandOutputs) {
            EXPECT_EQ(ktTest::readAll(Swap::heldNow + "/" + o.name), o.text) << o.name;
            const auto entry = std::find_if(entries->begin(), entries->end(),
                                            [&](const auto& e) { return e.name == o.name; });
            ASSERT_NE(entry, entries->end()) << o.name;
            EXPECT_EQ(entry->data, o.text) << o.name;
        }
    }
}

TEST(CollectLogs, AnArchiveIsKnownByItsNameOrItsHiddenNameWithSixLettersOrDigits)
{
    // A kept archive's hidden name ends in six random letters or digits, any of them: one
    // not taken for an archive would nest into the next one.
    const std::pair<const char*, bool> cases[] = {
        {"d.zip", true},         {"D.ZIP", true},          {".d.zip.a1B2c3", true},
        {".d.zip.abcdef", true}, {".d.zip.123456", true},  {".d.zip.abc", false},
        {"d.zip.abcdef", false}, {".d.txt.abcdef", false}, {".d.zip.abc-ef", false},
        {".zip.abcdef", false},
    };
    for (const auto& [name, archive] : cases) {
        EXPECT_EQ(isArchive(name), archive) << name;
    }
}

TEST(CollectLogs, AFileOfTheCollectionFolderGoesInAtTheSizeItsCheckSaw)
{
    // Every account may write the shared log: one extended (with a hole, at no cost) after
    // the collection judged it adds nothing beyond what the check saw.
    ktTest::ClientTree client;
    const std::string collection = client.tree().publicFolder();
    fs::create_directories(collection);
    const std::string shared = collection + "/shared.txt";
    ktTest::writeAll(shared, "0123456789");
    ::chmod(shared.c_str(), 0666);
    const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
    ASSERT_TRUE(held);
    ZipInput input = openCollectionFile(*held, "shared.txt");
    ASSERT_NE(input.file, nullptr);
    fs::resize_file(shared, 1u << 20);
    const std::string archive = client.tree().root() + "/out.zip";
    const bool written = zipFiles(archive.c_str(), {shared}, [&](const std::string&) {
        const ZipInput taken = input;
        input.file = nullptr;
        return taken;
    });
    EXPECT_TRUE(written);
    const auto entries = ktTest::readZip(archive);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().data, "0123456789");
}

TEST(CollectLogs, OnlyTheUnfinishedFilesThisRunHoldsAreLeftOut)
{
    ktTest::clearLog();
    ktTest::FakeService service;
    service.setReplier(ktTest::plausibleReply);
    ktTest::ScopedEnv port("KTDIAG_SERVICE_PORT", std::to_string(service.port()));
    ktTest::FakePrograms programs(true);
    ktTest::ClientTree client;
    const std::string collection = client.tree().publicFolder();
    fs::create_directories(collection);
    // Named as this program names its unfinished files, but another program's.
    ktTest::writeAll(collection + "/.svcnotes.txt.a1b2c3", "the service's notes");
    ktPlatform::TemporaryPath held;
    std::string own;
    int fd = -1;
    ASSERT_TRUE(held.createFileBeside(collection + "/notes.txt", own, fd));
    ::close(fd);
    const std::string archive = client.tree().root() + "/out.zip";
    {
        CKTDiag diag;
        diag.start();
        ASSERT_TRUE(diag.collectLogs(archive, false));
    }
    const std::vector<std::string> names = ktTest::zipNames(ktTest::readZip(archive));
    EXPECT_NE(std::find(names.begin(), names.end(), ".svcnotes.txt.a1b2c3"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), fs::path(own).filename().string()),
              names.end());
}

TEST(CollectLogs, UploadCapAtTheByte)
{
    ktTest::clearLog();
    ktTest::FakeService service;
    service.setReplier(ktTest::plausibleReply);
    ktTest::ScopedEnv port("KTDIAG_SERVICE_PORT", std::to_string(service.port()));
    ktTest::FakePrograms programs(true);
    std::string noAccount;
    const std::optional<ktTest::TestAccount> account = ktTest::testAccount(noAccount);

    struct Case {
        std::uint64_t other; // bytes of the other files
        std::vector<std::pair<std::string, std::uint64_t>> captures;
        std::vector<std::string> added;
        std::vector<std::string> skipLines; // "<name> , max allowed size reached=<total>"
        // The length of another account's sparse file in the collection folder: it cost that
        // account nothing, and counts nothing.
        std::uint64_t othersSparse = 0;
    };
    const Case cases[] = {
        {1000000,
         {{"c.cab", 15000000}, {"a.pcap", 10000000}, {"b.etl", 10000000}},
         {"a.pcap", "b.etl"},
         {"c.cab , max allowed size reached=21000000 bytes"}},
        {20000000,
         {{"a.pcap", 10000000}},
         {},
         {"a.pcap , max allowed size reached=20000000 bytes"}},
        {20000000, {{"a.pcap", 9999999}}, {"a.pcap"}, {}},
        {1,
         {{"trace.ETL", 29999999}, {"x.Dmp", 29999998}},
         {"x.Dmp"},
         {"trace.ETL , max allowed size reached=29999999 bytes"}},
        {0, {{"empty.pcap", 0}, {"one.cab", 1}}, {"one.cab"}, {}},
        {0, {{"a.pcap", 1000000}}, {"a.pcap"}, {}, 4ull << 30},
    };
    bool rowLeftOut = false;
    for (const Case& c : cases) {
        if (c.othersSparse > 0 && !account) {
            rowLeftOut = true;
            continue;
        }
        const std::string label = "case with " + std::to_string(c.other) + " other bytes" +
                                  (c.othersSparse > 0 ? " and another account's sparse file" : "");
        ktTest::clearLog();
        ktTest::ClientTree client;
        const std::string collection = client.tree().publicFolder();
        fs::create_directories(collection);
        fs::create_directories(client.dataFolder());
        if (c.other > 0) {
            sparseFile(client.dataFolder() + "/other.bin", c.other);
        }
        if (c.othersSparse > 0) {
            sparseFile(collection + "/theirs.bin", c.othersSparse);
            ktTest::chownTo(collection + "/theirs.bin", *account);
        }
        for (const auto& [name, size] : c.captures) {
            sparseFile(collection + "/" + name, size);
        }
        const std::string archive = client.tree().root() + "/upload.zip";
        {
            CKTDiag diag;
            diag.start();
            ASSERT_TRUE(diag.collectLogs(archive, true)) << label;
        }

        std::vector<std::string> captures;
        for (const std::string& name : ktTest::zipNames(ktTest::readZip(archive, 0))) {
            const bool isCapture =
                std::any_of(c.captures.begin(), c.captures.end(),
                            [&](const auto& capture) { return capture.first == name; });
            if (isCapture) {
                captures.push_back(name);
            }
        }
        EXPECT_EQ(captures, c.added) << label;
        const std::string log = ktTest::logText();
        for (const std::string& line : c.skipLines) {
            EXPECT_NE(log.find("skipped file from log upload " + collection + "/" + line),
                      std::string::npos)
                << label << ": " << line << "\n"
                << log;
        }
        if (c.skipLines.empty()) {
            EXPECT_EQ(log.find("skipped file from log upload"), std::string::npos) << label;
        }
    }
    if (rowLeftOut) {
        GTEST_SKIP() << "the row of another account's sparse file: " << noAccount;
    }
}

TEST(CollectLogs, TheLogFilesGoInAtTheirNewestTwentyMebibytesAndCountNoMore)
{
    // Any account can make the log files long, or sparse, at no cost: each goes in at its
    // newest 20 MiB from a line start (the first of them when the cut falls on one), and
    // counts no more than that towards the upload cap.
    ktTest::FakeService service;
    service.setReplier(ktTest::plausibleReply);
    ktTest::ScopedEnv port("KTDIAG_SERVICE_PORT", std::to_string(service.port()));
    ktTest::FakePrograms programs(true);
    constexpr std::uint64_t kBound = 20 * 1024 * 1024;
    struct Case {
        const char* name;
        std::size_t width; // of its lines: 128 divides 20 MiB, 100 does not
    };
    for (const Case& c : {Case{"ktdebuglog.log", 128}, Case{"ktdebuglog_old.log", 100}}) {
        SCOPED_TRACE(c.name);
        ktTest::clearLog();
        ktTest::ClientTree client;
        const std::string collection = client.tree().publicFolder();
        fs::create_directories(collection);
        const std::string lines = ktTest::numberedLines(c.width, kBound + 1000);
        const std::string path = collection + "/" + c.name;
        sparseFile(path, 4ull << 30);
        std::ofstream(path, std::ios::binary | std::ios::app) << lines;
        ::chmod(path.c_str(), 0666);
        sparseFile(collection + "/a.pcap", 1000000);
        const std::string archive = client.tree().root() + "/upload.zip";
        {
            CKTDiag diag;
            diag.start();
            ASSERT_TRUE(diag.collectLogs(archive, true));
        }
        const auto entries = ktTest::readZip(archive, kBound);
        ASSERT_TRUE(entries);
        const std::string newest = lines.substr(lines.size() - (kBound - kBound % c.width));
        const auto entry =
            std::find_if(entries->begin(), entries->end(),
                         [&](const ktTest::ZipEntry& e) { return e.name == c.name; });
        ASSERT_NE(entry, entries->end());
        EXPECT_EQ(entry->size, newest.size());
        EXPECT_TRUE(entry->data == newest) << "not the newest whole lines";
        const std::vector<std::string> names = ktTest::zipNames(entries);
        EXPECT_NE(std::find(names.begin(), names.end(), "a.pcap"), names.end())
            << "the log counted beyond its bound";
    }
}

TEST(CollectLogs, ASilentServiceCostsTheReadinessWaitAndTheArchiveIsWritten)
{
    // The service accepts the connection and never acknowledges the handshake, so only the
    // readiness wait's own time-out ends the request for its diagnostics.
    ktTest::clearLog();
    ktTest::FakeService service;
    service.setAck(ktTest::AckMode::silent);
    ktTest::ScopedEnv port("KTDIAG_SERVICE_PORT", std::to_string(service.port()));
    ktTest::FakePrograms programs(true);
    ktTest::ClientTree client;
    fs::create_directories(client.tree().publicFolder());
    const std::string archive = client.tree().root() + "/silent.zip";
    // Longer than the standard readiness wait (5 s), so the lower bound shows that this one
    // governs however long the collection itself takes on a busy machine; the upper bound
    // tells one wait from two.
    KTDiagTimeouts timeouts;
    timeouts.readyMs = 8000;
    const auto began = std::chrono::steady_clock::now();
    {
        CKTDiag diag;
        diag.setTimeouts(timeouts);
        diag.start();
        EXPECT_TRUE(diag.collectLogs(archive, false));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    EXPECT_GE(took.count(), timeouts.readyMs);
    EXPECT_LT(took.count(), 2 * timeouts.readyMs);
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_TRUE(service.waitForHandshakes(1, std::chrono::seconds(5)));
    EXPECT_TRUE(service.messages().empty());
}

TEST(CollectLogs, CopyProtectedFile)
{
    ktTest::clearLog();
    ktTest::ClientTree client;
    const std::string root = client.tree().root();
    // The plaintext of a protected file ends in a zero byte; data after a zero is cut too.
    ASSERT_TRUE(CKTEncryptedFile(ktPlatform::toWide(root + "/a.json"), false)
                    .write(std::string("{}\0hidden", 9)));
    fs::create_directories(root + "/out");

    std::string written = "untouched";
    ASSERT_TRUE(CKTDiag::copyProtectedFile(root + "/a.json", "copy.json", root + "/out", written));
    EXPECT_EQ(written, root + "/out/copy.json");
    EXPECT_EQ(ktTest::readAll(written), "{}");

    struct Failure {
        std::string source, folder, line;
    };
    const Failure failures[] = {
        {root + "/missing.json", root + "/out", "Failed to read file = " + root + "/missing.json"},
        {root + "/a.json", root + "/no/such",
         "Failed to write file = " + root + "/no/such/copy.json"},
    };
    for (const Failure& f : failures) {
        ktTest::clearLog();
        written = "untouched";
        EXPECT_FALSE(CKTDiag::copyProtectedFile(f.source, "copy.json", f.folder, written));
        EXPECT_EQ(written, "untouched");
        EXPECT_TRUE(ktTest::logHas(f.line)) << f.line;
    }
}

} // namespace
