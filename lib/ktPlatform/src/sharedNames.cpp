// Names in the shared folders that another account may have taken first: what holds one is
// moved out of the way, never followed, read or changed.

#include "ktPlatform/sharedFiles.h"

#include "identity.h"
#include "posixFiles.h"
#include "sharedEntry.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ktPlatform {

namespace {

constexpr int kAttempts = 8;

std::atomic<MovedAsideSink> g_movedAsideSink{nullptr};
std::atomic<SharedRenameHook> g_beforeSharedRename{nullptr};

void tellMovedAside(const HeldFolder& folder, const std::string& from, const std::string& to)
{
    if (const MovedAsideSink sink = g_movedAsideSink.load()) {
        sink(folder.pathOf(from), folder.pathOf(to));
    }
}

// What is kept, under a hidden name, when it leaves a shared name: a folder, or a regular
// file with one name (someone's only copy). Anything else only loses that name.
bool isKeptAside(const struct stat& st)
{
    return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
}

bool lookAt(const HeldFolder& folder, const std::string& name, struct stat& st)
{
    return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes name, not a folder; true when it is gone.
bool unlinkName(const HeldFolder& folder, const std::string& name)
{
    return ::unlinkat(folder.fd(), name.c_str(), 0) == 0 || errno == ENOENT;
}

} // namespace

bool ownedByRootOrUs(const struct stat& st)
{
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool isSharedModeFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0666 && ownedByRootOrUs(st);
}

bool moveAside(const HeldFolder& folder, const std::string& name)
{
    struct stat st {};
    if (!lookAt(folder, name, st)) {
        return errno == ENOENT;
    }
    if (!isKeptAside(st)) {
        return unlinkName(folder, name);
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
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

namespace {

// True when the calling thread acts as root in the public folder, where any account may
// have made a name first.
bool isPublicForRoot(const HeldFolder& folder)
{
    return folder.isPublic() && currentFsUid() == 0;
}

// Frees name for a new file: the calling account's own earlier file with one name there is
// deleted; anything else an account acting as root moves aside (moveAside: another
// account's only copy of a file, or a folder, is kept); any other account fails with
// EEXIST. True when nothing is at name afterwards.
bool freeNameForNew(const HeldFolder& folder, const std::string& name)
{
    struct stat st {};
    if (!lookAt(folder, name, st)) {
        return errno == ENOENT;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == currentFsUid()) {
        return unlinkName(folder, name);
    }
    if (currentFsUid() != 0) {
        errno = EEXIST;
        return false;
    }
    return moveAside(folder, name);
}

// What held name until the exchange put a file there, now at outAt: the calling account's
// own earlier file with one name is deleted; another account's only copy of a file, or a
// folder, stays there, aside; anything else (a link, a FIFO, a second name) loses that name.
void settleSwappedOut(const HeldFolder& folder, const std::string& outAt, const std::string& name)
{
    struct stat st {};
    if (!lookAt(folder, outAt, st)) {
        return;
    }
    if (isKeptAside(st) && !(S_ISREG(st.st_mode) && st.st_uid == currentFsUid())) {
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

void setMovedAsideSink(MovedAsideSink sink)
{
    g_movedAsideSink.store(sink);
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
        if (taken ? S_ISREG(st.st_mode) && st.st_uid == currentFsUid() : errno == ENOENT) {
            return ::renameat(fd, from.c_str(), fd, to.c_str()) == 0;
        }
        errno = EEXIST;
        return false;
    }
    // Never over what another account put there: its file may be its only copy.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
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
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Fd fd(::openat(folder.fd(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
        if (fd.get() >= 0) {
            // The umask may have narrowed it; never widened beyond mode.
            ::fchmod(fd.get(), static_cast<mode_t>(mode));
            return fd.release();
        }
        if (errno != EEXIST || !freeNameForNew(folder, name)) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace ktPlatform
