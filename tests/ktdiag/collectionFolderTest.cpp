// The walk of the collection folder: what of it goes into the archive and what stays out.

#include "collectionFolder.h"

#include "ktPlatform/files.h"
#include "ktPlatform/heldFolder.h"
#include "ktPlatform/interruptCleanup.h"

#include "ktTest/tempTree.h"
#include "ktTest/testLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(CollectionFolder, NoArchiveOfTheToolNorAnotherRunsOutputGoesInAndTheRestDoes)
{
    // The one list of what stays out: the lock files, links, this run's outputs by their
    // usual names and any run's by their hidden ones, the files this run still holds, the
    // file at the archive's name, and every archive of the tool: one being written (its
    // hidden name), one finished (its mark, whenever it appeared) and one that was there
    // unchanged before the service was asked. An archive the service wrote or rewrote goes
    // in, as does everything else.
    ktTest::clearLog();
    ktTest::TempClientTree tree;
    const std::string folder = tree.publicFolder();
    fs::create_directories(folder);
    const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder();
    ASSERT_TRUE(held);
    const auto put = [&](const std::string& name, const std::string& data = "data") {
        ktTest::writeAll(folder + "/" + name, data);
    };
    const std::pair<const char*, bool> cases[] = {
        // name, goes in
        {"notes.txt", true},
        {"svcdump.zip", true},
        {"rewritten.zip", true},
        {"earlier.zip", false},
        {"finished.zip", false},
        {"FINISHED.ZIP", false},
        {".other.zip.a1B2c3", false},
        {".other.zip.abc", true},
        {"network-state.log", false},
        {".network-state.log.Xy12Zw", false},
        {".SystemInfo.log.x", true},
        {"kt_log_mutex.lock", false},
        {"ktinternal.json.lock", false},
        {"link.txt", false},
        {"diag.zip", false},
        {"ktdebuglog.log", true},
    };
    put("earlier.zip");
    put("rewritten.zip", "the last run's dump");
    const EarlierArchives earlier = earlierArchivesIn(*held);
    for (const auto& [name, in] : cases) {
        const std::string path = folder + "/" + name;
        if (std::string(name) == "link.txt") {
            fs::create_symlink(folder + "/notes.txt", path);
        } else if (std::string(name) == "rewritten.zip") {
            put(name, "this run's dump, longer");
        } else if (!fs::exists(path)) {
            put(name);
        }
    }
    for (const char* finished : {"finished.zip", "FINISHED.ZIP"}) {
        const int fd = ::open((folder + "/" + finished).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool marked = ktPlatform::markAsArchive(fd);
        const int error = errno;
        ::close(fd);
        if (!marked && error == ENOTSUP) {
            GTEST_SKIP() << "the file system of " << folder << " keeps no user extended attributes";
        }
        ASSERT_TRUE(marked) << std::strerror(error);
    }
    // This run's unfinished file.
    ktPlatform::TemporaryPath own;
    std::string ownName;
    int fd = -1;
    ASSERT_TRUE(own.createFileBeside(*held, "notes.txt", ownName, fd));
    ::close(fd);

    const ArchiveTarget archive{held, "diag.zip", folder + "/diag.zip"};
    const std::vector<std::string> names =
        collectedNames(*held, earlier, archive, {"network-state.log", "SystemInfo.log"});
    std::vector<std::string> expected;
    for (const auto& [name, in] : cases) {
        if (in) {
            expected.push_back(name);
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(ktTest::logHas("Error opening " + folder + "/link.txt for reading, skipping"));
}

} // namespace
