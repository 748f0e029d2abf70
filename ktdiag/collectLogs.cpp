// -o and -w: the diagnostics archive, as a list of steps. The system commands run into this
// run's own output files and the service puts its diagnostics into the collection folder
// (the public folder, which also holds the log); the configuration files, the client's
// folders, the collection folder, the outputs and the decrypted copies are then listed as
// the archive's entries and handed to the zip writer.

#include "CKTDiag.h"
#include "archiveEntries.h"
#include "collectionFolder.h"
#include "commandOutputs.h"
#include "decryptedCopies.h"
#include "product.h"
#include "userFolder.h"

#include "ktLog/ktLog.h"
#include "ktPlatform/files.h"
#include "ktPlatform/folders.h"
#include "ktPlatform/heldFolder.h"
#include "ktPlatform/strings.h"
#include "ktPlatform/system.h"
#include "ktUtils/osUtils.h"
#include "ktUtils/version.h"
#include "ktWinUtils/launchApp.h"
#include "ktmsg2/KTMsg2.h"
#include "ktmsg2/KTMsgIds.h"
#include "ktzip/ktzip.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

static const char* const kLogModule = "CKTDiag";

namespace {

// What GetLastError gives for an environment variable that is not set.
constexpr int kEnvVarNotFound = 203;

// Keys, certificates and the branding file: never collected from the configuration and
// data folders, in plain or in protected form. Exact and case-sensitive.
const char* const kSkipList[] = {"ktusercert.p12",  "ktcacert.pem",     "qpatenantcert.pem",
                                 "qpaccesskey.pem", "qpaccesscert.pem", "kttenantcert.pem",
                                 "ktpubkey.pem",    "ktbranding.json"};

const char* const kProtectedExtension = ".enc";

bool inSkipList(const std::string& name)
{
    return std::find_if(std::begin(kSkipList), std::end(kSkipList), [&](const char* skipped) {
               return name == skipped;
           }) != std::end(kSkipList);
}

// The stem of a protected file's name: without ".enc" when it ends so (exact), else empty.
std::string protectedStem(const std::string& name)
{
    const std::size_t n = std::char_traits<char>::length(kProtectedExtension);
    // As the file system library's extension: a name that is only ".enc" has none.
    if (name.size() <= n || name.compare(name.size() - n, n, kProtectedExtension) != 0) {
        return std::string();
    }
    return name.substr(0, name.size() - n);
}

// The local zone's offset from UTC now, as "+hhmm".
std::string timeZoneText()
{
    std::string text;
    ktPlatform::localZoneOffset(static_cast<std::int64_t>(std::time(nullptr)), text);
    return text;
}

// The marker and version lines that open the collection's part of the log.
void logCollectionStart()
{
    const std::string timeZone = timeZoneText();
    KTLOG(KT_LOG_INFO, "======= Following log lines are collected during log collection and are "
                       "for debugging purposes only =======");
    KTLOG(KT_LOG_INFO, "Product version: %s, Timezone: %s Operating System: %s", kProductVersion,
          timeZone.c_str(), getOSVersionString().c_str());
    unsigned int major = 0;
    unsigned int minor = 0;
    if (getKernel32FileVersion(major, minor) && major >= 10) {
        KTLOG(KT_LOG_INFO, "Windows 10 release ID: %d", getReleaseId());
    }
}

// The names of folder's entries that are not folders nor lock files, sorted; a link is
// listed, never followed (its open refuses it). A failure to list the folder is logged and
// gives none.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (!ktPlatform::listFilesIn(folder, names)) {
        KTLOG(KT_LOG_ERROR, "Failed to iterate %s, error %s", folder.c_str(),
              fileSystemErrorText("boost::filesystem::directory_iterator::construct", folder,
                                  ktPlatform::lastError())
                  .c_str());
        return {};
    }
    names.erase(std::remove_if(names.begin(), names.end(), isLockFile), names.end());
    return names;
}

// A protected file of a walk (source is its path without ".enc"), read as user when given:
// decrypted unless its plain name is one never collected.
void addProtected(const std::string& folder, const std::string& plainName, DecryptedCopies& copies,
                  const UserFolderReader* user = nullptr)
{
    if (inSkipList(plainName)) {
        return;
    }
    const std::string source = folder + "/" + plainName;
    if (user != nullptr) {
        copies.add(*user, source, plainName);
    } else {
        copies.add(source, plainName);
    }
}

// The protected files of the program-data folder, decrypted; its plain files go into the
// archive only by name.
void decryptProtectedFilesIn(const std::string& programDataFolder, DecryptedCopies& copies)
{
    for (const std::string& name : filesIn(programDataFolder)) {
        const std::string stem = protectedStem(name);
        if (!stem.empty()) {
            addProtected(programDataFolder, stem, copies);
        }
    }
}

// The files of a configuration folder, listed as source: the plain ones but for those
// never collected. Its protected files are decrypted into copies meanwhile, read as user
// when given.
void addConfigurationFiles(const std::string& folder, const std::vector<std::string>& names,
                           EntrySource source, ArchiveEntries& entries, DecryptedCopies& copies,
                           const UserFolderReader* user = nullptr)
{
    for (const std::string& name : names) {
        if (isLockFile(name)) {
            continue;
        }
        const std::string stem = protectedStem(name);
        if (!stem.empty()) {
            addProtected(folder, stem, copies, user);
        } else if (!inSkipList(name)) {
            entries.add(source, folder + "/" + name);
        }
    }
}

// Where the archive's entries come from, as the collection found them before listing any.
struct EntrySources {
    const std::string& programDataFolder;
    const ktPlatform::HeldFolder& collectionFolder;
    const UserFolderReader& userFolder;     // open when the configuration folder is the user's
    bool userFolderLeftOut;                 // its user cannot be had: none of its files is listed
    const EarlierArchives& earlierArchives; // of the collection folder before GET_DIAG
    const ArchiveTarget& archive;
    const CommandOutputs& outputs;
    bool forUpload;
};

// The collection folder's entries, this run's outputs among them at their usual names, in
// the order of their names.
std::vector<ArchiveEntry> collectionEntries(const EntrySources& from, const ArchiveEntries& entries)
{
    std::vector<ArchiveEntry> collected;
    for (const std::string& name : collectedNames(from.collectionFolder, from.earlierArchives,
                                                  from.archive, CommandOutputs::names())) {
        collected.push_back(entries.collected(name));
    }
    for (const CommandOutputs::Output& output : from.outputs.outputs()) {
        collected.push_back(
            {output.name, output.name, output.shown, EntrySource::ownOutput, output.fd});
    }
    std::stable_sort(collected.begin(), collected.end(),
                     [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.file < b.file; });
    return collected;
}

// The archive's entries, in the order the zip writer takes them. Protected files met on the
// way are decrypted into copies, which go in after the collection folder.
ArchiveEntries listArchiveEntries(const EntrySources& from, DecryptedCopies& copies)
{
    const std::string& programData = from.programDataFolder;
    const UserFolderReader& user = from.userFolder;
    ArchiveEntries entries(user, from.collectionFolder);
    using Source = EntrySource;

    // 1. The configuration files by name, whether they exist or not: the zip writer skips
    //    missing ones. The configuration folder's two come from the user's folder when it
    //    is open, from the program-data folder when there is none, not at all when it is
    //    left out.
    for (const char* name : {"/ktuserconfig.json", "/ktconfig.json", "/dps.json",
                             "/installereventcache.json", "/certutil/certutil.json"}) {
        entries.add(Source::configurationFile, programData + name);
    }
    if (user.isOpen()) {
        entries.add(Source::userFile, user.folder() + "/ktuser.conf");
        entries.add(Source::userFile, user.folder() + "/eventcache.json");
    } else if (!from.userFolderLeftOut) {
        entries.add(Source::configurationFile, programData + "/ktuser.conf");
        entries.add(Source::configurationFile, programData + "/eventcache.json");
    }

    // 2. The program-data folder's protected files, decrypted.
    decryptProtectedFilesIn(programData, copies);

    // 3. The user's folder, read as the user, then the data folder.
    if (user.isOpen()) {
        addConfigurationFiles(user.folder(), user.fileNames(), Source::userFile, entries, copies,
                              &user);
    }
    const std::string dataFolder = programData + "/data";
    addConfigurationFiles(dataFolder, filesIn(dataFolder), Source::configurationFile, entries,
                          copies);

    // 4. The collection folder, then the decrypted copies; the upload form holds its
    //    captures and dumps back for the cap.
    std::vector<ArchiveEntry> collected = collectionEntries(from, entries);
    for (const DecryptedCopies::Copy& copy : copies.copies()) {
        collected.push_back(ArchiveEntries::of(Source::decryptedCopy, copy.path));
    }
    std::vector<ArchiveEntry> candidates;
    for (ArchiveEntry& entry : collected) {
        if (from.forUpload && isCapped(entry.file)) {
            candidates.push_back(std::move(entry));
        } else {
            entries.add(std::move(entry));
        }
    }

    // 5. The upload form: the captures and dumps that fit under the cap, smallest first.
    if (from.forUpload) {
        addWithinUploadCap(entries, candidates);
    }
    return entries;
}

} // namespace

bool CKTDiag::collectLogs(const std::string& archiveName, bool forUpload)
{
    return collectLogs(archiveTargetOf(archiveName), forUpload);
}

bool CKTDiag::collectLogs(const ArchiveTarget& archive, bool forUpload)
{
    try {
        return collect(archive, forUpload);
    } catch (const std::exception& e) {
        KTLOG(KT_LOG_ERROR, "Failed to create %s: %s", archive.path.c_str(), e.what());
        m_ktcom.stop();
        return false;
    }
}

bool CKTDiag::openUserFolder(const std::string& programDataFolder, UserFolderReader& userFolder)
{
    // The session's entry is added as a logon adds it; its folder is then collected: the
    // user's own, read as that user, or the common one when that user cannot be acted as.
    bool userFolderLeftOut = false;
    if (m_config.enablePerUserConfig()) {
        const std::uint32_t sessionId =
            getProcessSessionId(SessionIdFailureLine::processId, "ktUtils", KT_LOG_ERROR)
                .value_or(0);
        m_config.addUserConfig(sessionId, std::string(), false);
        const std::string location = ktPlatform::toNarrow(m_config.getConfigLocation(sessionId));
        if (location.empty() || location == programDataFolder) {
            userFolder = UserFolderReader();
        } else if (!userFolder.open(sessionId, location)) {
            userFolderLeftOut = true;
        }
    }
    return userFolderLeftOut;
}

bool CKTDiag::collect(const ArchiveTarget& archive, bool forUpload)
{
    m_keptArchive.clear();
    logCollectionStart();

    const std::optional<std::string> publicFolder = ktPlatform::publicFolder();
    if (!publicFolder) {
        KTLOG(KT_LOG_ERROR, "Failed to retrieve PUBLIC path, error %d", kEnvVarNotFound);
        return false;
    }
    // Held as it was judged when the log started: every output, read and listing goes
    // through it, whatever is put at its name or above it meanwhile.
    std::string why;
    const ktPlatform::HeldFolderRef held = ktPlatform::holdPublicFolder(&why);
    if (!held) {
        KTLOG(KT_LOG_ERROR, "%s is not used: %s", publicFolder->c_str(), why.c_str());
        return false;
    }
    const ktPlatform::HeldFolder& collectionFolder = *held;
    const std::optional<std::string> programDataFolder = ktPlatform::configFolder();
    if (!programDataFolder) {
        KTLOG(KT_LOG_ERROR, "Failed to retrieve ProgramData path, error %d", kEnvVarNotFound);
        return false;
    }
    UserFolderReader userFolder;
    const bool userFolderLeftOut = openUserFolder(*programDataFolder, userFolder);

    CommandOutputs outputs(collectionFolder);
    if (!outputs.run()) {
        return false;
    }
    const EarlierArchives earlierArchives = earlierArchivesIn(collectionFolder);
    requestServiceDiagnostics(collectionFolder.path());

    DecryptedCopies copies;
    const ArchiveEntries entries =
        listArchiveEntries({*programDataFolder, collectionFolder, userFolder, userFolderLeftOut,
                            earlierArchives, archive, outputs, forUpload},
                           copies);

    if (!zipEntries(archive, entries, &m_keptArchive)) {
        KTLOG(KT_LOG_ERROR, "Failed to create %s", archive.path.c_str());
        return false;
    }
    outputs.settle();
    copies.removeAll();
    KTLOG(KT_LOG_INFO, "======= Log collection complete =======");
    return true;
}

void CKTDiag::requestServiceDiagnostics(const std::string& folder)
{
    KTMsg2 msg;
    msg.m_msgId = GET_DIAG;
    msg.AddItem("Diag", folder);
    // What the service wrote by now is collected; its reply is not examined.
    if (request(msg, RESP_DIAG, m_timeouts.diagMs, Readiness::quiet) == Outcome::notSent) {
        KTLOG(KT_LOG_ERROR, "Send Message to merivonsvc failed");
    }
    m_ktcom.stop();
}
