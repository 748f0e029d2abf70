// Names in the public folder that another account may have taken first: each call judges
// what holds a name by the one rule (sharedNamePolicy.h) and never follows, reads or changes
// what is not its own.

#include "ktPlatform/sharedNames.h"

#include "ktPlatform/hiddenNames.h"

#include "posixFiles.h"
#include "sharedNamePolicy.h"
#include "sharedNamesInternal.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ktPlatform {

namespace {

std::atomic<SharedRenameHook> g_beforeSharedRename{nullptr};
std::atomic<MovedAsideSink> g_movedAsideSink{nullptr};
std::atomic<NameLookHook> g_afterNameLook{nullptr};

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

void tellMovedAside(const HeldFolder& folder, const std::string& from, const std::string& to)
{
    if (const MovedAsideSink sink = g_movedAsideSink.load()) {
        sink(folder.pathOf(from), folder.pathOf(to));
    }
}

bool moveAside(const HeldFolder& folder, const std::string& name)
{
    struct stat st {};
    if (!lookAt(folder, name, st)) {
        return errno == ENOENT;
    }
    if (!keptAside(st)) {
        return unlinkName(folder, name);
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string suffix = randomSuffix();
        if (suffix.empty()) {
            return false;
        }
        // Never over another name: what is there stays.
        const std::string aside = hiddenName(name, suffix);
        if (::renameat2(folder.fd(), name.c_str(), folder.fd(), aside.c_str(), RENAME_NOREPLACE) ==
            0) {
            tellMovedAside(folder, name, aside);
            return true;
        }
        if (errno == ENOENT) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

int makeNewFile(const HeldFolder& folder, const std::string& name, int access, mode_t mode)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string suffix = randomSuffix();
        if (suffix.empty()) {
            return -1;
        }
        const std::string hidden = hiddenName(name, suffix);
        Fd fd(::openat(folder.fd(), hidden.c_str(),
                       access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.get() < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) != mode) {
            ::fchmod(fd.get(), mode);
        }
        int placed =
            ::renameat2(folder.fd(), hidden.c_str(), folder.fd(), name.c_str(), RENAME_NOREPLACE);
        if (placed != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // A file system without the flag: a second name never replaces anything either.
            placed = ::linkat(folder.fd(), hidden.c_str(), folder.fd(), name.c_str(), 0);
            if (placed == 0) {
                ::unlinkat(folder.fd(), hidden.c_str(), 0);
            }
        }
        if (placed == 0) {
            return fd.release();
        }
        const int error = errno;
        ::unlinkat(folder.fd(), hidden.c_str(), 0);
        errno = error;
        return -1;
    }
    errno = EEXIST;
    return -1;
}

void setMovedAsideSink(MovedAsideSink sink)
{
    g_movedAsideSink.store(sink);
}

void setAfterNameLook(NameLookHook hook)
{
    g_afterNameLook.store(hook);
}

void afterNameLook(const HeldFolder& folder, const std::string& name)
{
    if (const NameLookHook hook = g_afterNameLook.load()) {
        hook(folder.pathOf(name));
    }
}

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
