// Names in the public folder that another account may have taken first: each call judges
// what holds a name by the one rule (sharedNamePolicy.h) and never follows, reads or changes
// what is not its own.

#include "ktPlatform/sharedNames.h"

#include "posixFiles.h"
#include "sharedNamePolicy.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ktPlatform {

namespace {

std::atomic<SharedRenameHook> g_beforeSharedRename{nullptr};

bool lookAt(const HeldFolder& folder, const std::string& name, struct stat& st)
{
    return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes name, not a folder; true when it is gone.
bool unlinkName(const HeldFolder& folder, const std::string& name)
{
    return ::unlinkat(folder.fd(), name.c_str(), 0) == 0 || errno == ENOENT;
}

// True when the calling thread acts as root in the public folder, where any account may
// have made a name first.
bool isPublicForRoot(const HeldFolder& folder)
{
    return folder.isPublic() && actingAccount() == 0;
}

// Frees name for a new file, as the rule judges what holds it: the acting account's own
// earlier file is deleted, a planted thing moved aside by root; any other account fails
// with EEXIST. True when nothing is at name afterwards.
bool freeNameForNew(const HeldFolder& folder, const std::string& name)
{
    struct stat st {};
    const bool there = lookAt(folder, name, st);
    if (!there && errno != ENOENT) {
        return false;
    }
    switch (judgeName(there ? &st : nullptr, NameUse::newFile, actingAccount() == 0)) {
    case NameVerdict::missing:
        return true;
    case NameVerdict::ownEarlier:
        return unlinkName(folder, name);
    case NameVerdict::moveAside:
        return moveAside(folder, name);
    case NameVerdict::useAsFound:
    case NameVerdict::refuse:
        break;
    }
    errno = EEXIST;
    return false;
}

// What held name until the exchange put a file there, now at outAt: the acting account's own
// file is deleted, and what the rule moves aside is kept there (another account's only copy
// of a file, or a folder) or only loses that name (a link, a FIFO, a second name).
void settleSwappedOut(const HeldFolder& folder, const std::string& outAt, const std::string& name)
{
    struct stat st {};
    if (!lookAt(folder, outAt, st)) {
        return;
    }
    if (!mayReplace(st) && keptAside(st)) {
        tellMovedAside(folder, name, outAt);
        return;
    }
    unlinkName(folder, outAt);
}

} // namespace

bool deleteSharedName(const HeldFolder& folder, const std::string& name)
{
    if (!isPublicForRoot(folder)) {
        struct stat st {};
        if (lookAt(folder, name, st) && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        return unlinkName(folder, name);
    }
    return freeNameForNew(folder, name);
}

void setBeforeSharedRename(SharedRenameHook hook)
{
    g_beforeSharedRename.store(hook);
}

bool renameOntoSharedName(const HeldFolder& folder, const std::string& from, const std::string& to)
{
    const auto beforeRename = [&] {
        if (const SharedRenameHook hook = g_beforeSharedRename.load()) {
            hook(folder.pathOf(to));
        }
    };
    const int fd = folder.fd();
    if (!folder.isPublic()) {
        beforeRename();
        return ::renameat(fd, from.c_str(), fd, to.c_str()) == 0;
    }
    if (!isPublicForRoot(folder)) {
        // Another account: only over nothing or its own file, never over anyone else's,
        // which may be its only copy.
        beforeRename();
        if (::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno != EEXIST && errno != EINVAL) {
            return false;
        }
        // EINVAL: a file system without the flag. In the sticky folder nobody else may
        // rename this account's file away, so one of its own found there stays its own.
        struct stat st {};
        const bool taken = lookAt(folder, to, st);
        if (taken ? mayReplace(st) : errno == ENOENT) {
            return ::renameat(fd, from.c_str(), fd, to.c_str()) == 0;
        }
        errno = EEXIST;
        return false;
    }
    // Never over what another account put there: its file may be its only copy.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        beforeRename();
        if (::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
        // One step that puts the file in and what holds the name out at from, so an account
        // that plants the name again and again cannot keep the file from it.
        beforeRename();
        if (::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_EXCHANGE) == 0) {
            settleSwappedOut(folder, from, to);
            return true;
        }
        if (errno == ENOENT) {
            continue; // the name was freed meanwhile
        }
        // A file system without the exchange: the name is freed first.
        if ((errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) ||
            !freeNameForNew(folder, to)) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

int createSharedFile(const HeldFolder& folder, const std::string& name, unsigned mode)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (!freeNameForNew(folder, name)) {
            return -1;
        }
        const int fd = makeNewFile(folder, name, O_WRONLY, static_cast<mode_t>(mode));
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace ktPlatform
