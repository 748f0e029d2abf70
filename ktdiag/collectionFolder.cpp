#include "collectionFolder.h"

#include "ktLog/ktLog.h"
#include "ktPlatform/hiddenNames.h"
#include "ktPlatform/interruptCleanup.h"
#include "ktUtils/stringUtil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>

static const char* const kLogModule = "CKTDiag";

namespace {

// The log's lock file in the log folder, which is also the collection folder.
const char* const kLogLockName = "kt_log_mutex.lock";

// The lock files of the log and of the digests: they guard the client's own data and say
// nothing about it, so no walk collects them.
const char* const kLockFiles[] = {kLogLockName, "ktinternal.json.lock"};

// True when name ends in ".zip", ignoring case, as the C runtime's comparison in the "C"
// locale.
bool hasZipExtension(const std::string& name)
{
    return name.size() >= 4 && toLowerAscii(name.substr(name.size() - 4)) == ".zip";
}

std::optional<FileState> stateOf(const ktPlatform::HeldFolder& folder, const std::string& name)
{
    ktPlatform::OpenFileInfo info{};
    if (!ktPlatform::regularFileInfoAt(folder, name, info)) {
        return std::nullopt;
    }
    return FileState(info.id, info.size, info.modified, info.modifiedNanoseconds, info.changed,
                     info.changedNanoseconds);
}

// The names in the collection folder that are not folders nor lock files, sorted; reached
// through the folder as it was held, never by its path. A failure to list it is logged and
// leaves nothing to take from it.
std::vector<std::string> namesIn(const ktPlatform::HeldFolder& folder)
{
    std::vector<std::string> names;
    if (!ktPlatform::listFilesAt(folder, names)) {
        KTLOG(KT_LOG_ERROR, "Failed to iterate %s, error %s", folder.path().c_str(),
              ktPlatform::errorText(ktPlatform::lastError()).c_str());
        return {};
    }
    names.erase(std::remove_if(names.begin(), names.end(), isLockFile), names.end());
    return names;
}

// True for an archive the tool finished, as its mark tells; read through the descriptor
// opened here, never by the name again.
bool isMarkedArchive(const ktPlatform::HeldFolder& folder, const std::string& name)
{
    std::FILE* file = ktPlatform::openSingleNameFileAt(folder, name);
    if (file == nullptr) {
        return false;
    }
    const bool marked = ktPlatform::isMarkedAsArchive(file);
    std::fclose(file);
    return marked;
}

// How a file of the shared collection folder goes into the archive.
enum class SharedEntry {
    whole,
    newestLines, // its newest kLogFileBound bytes, from a line start, holes left out
    leftOut,
};

// True when the regular file at name in folder is now the file info describes.
bool isFileAt(const ktPlatform::OpenFileInfo& info, const ktPlatform::HeldFolder& folder,
              const std::string& name)
{
    ktPlatform::OpenFileInfo at{};
    return ktPlatform::regularFileInfoAt(folder, name, at) && at.id == info.id;
}

// Decided by the file itself, as one look at it found it, not by its name alone: the log,
// the old log and the lock are 0666 files, which any account can give another name there.
// The lock goes in under no name; the log's files only under their own names, at their
// newest kLogFileBound bytes (any account can make them long at no cost); a sparse file
// that another account may write not at all; anything else whole.
SharedEntry howSharedFileGoesIn(const ktPlatform::HeldFolder& folder, const std::string& name,
                                const ktPlatform::OpenFileInfo& info)
{
    if (isFileAt(info, folder, kLogLockName)) {
        return SharedEntry::leftOut;
    }
    for (const char* logName : {kLogFileName, kOldLogFileName}) {
        if (name == logName) {
            return SharedEntry::newestLines;
        }
        if (isFileAt(info, folder, logName)) {
            return SharedEntry::leftOut;
        }
    }
    if (ktPlatform::isSparseFileAnotherAccountMayWrite(info)) {
        return SharedEntry::leftOut;
    }
    return SharedEntry::whole;
}

} // namespace

bool isLockFile(const std::string& name)
{
    return std::find_if(std::begin(kLockFiles), std::end(kLockFiles),
                        [&](const char* lock) { return name == lock; }) != std::end(kLockFiles);
}

bool isArchive(const std::string& name)
{
    return hasZipExtension(name) || hasZipExtension(ktPlatform::nameHiddenBeside(name));
}

EarlierArchives earlierArchivesIn(const ktPlatform::HeldFolder& folder)
{
    EarlierArchives archives;
    for (const std::string& name : namesIn(folder)) {
        if (isArchive(name)) {
            if (const std::optional<FileState> state = stateOf(folder, name)) {
                archives.insert(*state);
            }
        }
    }
    return archives;
}

std::vector<std::string> collectedNames(const ktPlatform::HeldFolder& folder,
                                        const EarlierArchives& earlierArchives,
                                        const ArchiveTarget& archive,
                                        const std::vector<std::string>& outputNames)
{
    std::optional<ktPlatform::FileId> replaced;
    ktPlatform::OpenFileInfo info{};
    if (archive.folder && ktPlatform::regularFileInfoAt(*archive.folder, archive.name, info)) {
        replaced = info.id;
    }
    const auto isOutput = [&](const std::string& name) {
        return std::find(outputNames.begin(), outputNames.end(), name) != outputNames.end();
    };
    std::vector<std::string> collected;
    for (const std::string& name : namesIn(folder)) {
        // This run's outputs go in from its own files; another run's, finished or not, are
        // that run's.
        if (isOutput(name) || isOutput(ktPlatform::nameHiddenBeside(name)) ||
            ktPlatform::isHeldPath(folder.pathOf(name))) {
            continue;
        }
        // Another account's link could lead anywhere: not followed, not sized, and its line
        // the same wherever it leads.
        bool link = false;
        if (ktPlatform::entryAt(folder, name, link) && link) {
            KTLOG(KT_LOG_WARNING, "Error opening %s for reading, skipping",
                  folder.pathOf(name).c_str());
            continue;
        }
        const std::optional<FileState> state = stateOf(folder, name);
        if (state && replaced && std::get<0>(*state) == *replaced) {
            continue;
        }
        // No archive of the tool goes into another: packing one would nest archives and
        // break the upload cap. The service's own archives go in.
        if (isArchive(name) &&
            (!ktPlatform::nameHiddenBeside(name).empty() || isMarkedArchive(folder, name) ||
             (state && earlierArchives.count(*state) != 0))) {
            continue;
        }
        collected.push_back(name);
    }
    return collected;
}

std::uint64_t collectedSize(const ktPlatform::HeldFolder& folder, const std::string& name,
                            const ktPlatform::OpenFileInfo& info)
{
    switch (howSharedFileGoesIn(folder, name, info)) {
    case SharedEntry::whole:
        return info.size;
    case SharedEntry::newestLines:
        return std::min(info.size, kLogFileBound);
    case SharedEntry::leftOut:
        break;
    }
    return 0;
}

// A file of the shared collection folder, where every account may write, opened as root
// reads it for the archive: by the single-name rule, then as howSharedFileGoesIn decides
// (EFBIG for one left out), up to the size that decision saw. The log's files are text and
// go in without their holes; anything else another account may write is looked at again
// while it is read, as that account may give its blocks back meanwhile. An archive of the
// tool put at the name since the walk stays out (EEXIST).
ZipInput openCollectionFile(const ktPlatform::HeldFolder& folder, const std::string& name)
{
    std::FILE* file = ktPlatform::openSingleNameFileAt(folder, name);
    if (file == nullptr) {
        return nullptr;
    }
    ktPlatform::OpenFileInfo info{};
    bool ok = ktPlatform::openFileInfo(file, info);
    bool text = false;
    if (ok && hasZipExtension(name) && ktPlatform::isMarkedAsArchive(file)) {
        ok = false;
        errno = EEXIST;
    }
    if (ok) {
        switch (howSharedFileGoesIn(folder, name, info)) {
        case SharedEntry::whole:
            break;
        case SharedEntry::newestLines:
            ok = ktPlatform::seekToNewestLines(file, info.size, kLogFileBound);
            text = true;
            break;
        case SharedEntry::leftOut:
            ok = false;
            errno = EFBIG;
            break;
        }
    }
    if (!ok) {
        const int error = errno;
        std::fclose(file);
        errno = error;
        return nullptr;
    }
    ZipInput input(file, info.size, !text && ktPlatform::anotherAccountMayWrite(info));
    input.skipHoles = text;
    return input;
}
