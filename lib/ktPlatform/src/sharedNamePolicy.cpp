#include "sharedNamePolicy.h"

#include "ktPlatform/hiddenNames.h"
#include "ktPlatform/sharedNames.h"

#include "identity.h"
#include "posixFiles.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ktPlatform {

namespace {

std::atomic<MovedAsideSink> g_movedAsideSink{nullptr};
std::atomic<NameLookHook> g_afterNameLook{nullptr};

bool isRegularWithOneName(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

} // namespace

uid_t actingAccount()
{
    return static_cast<uid_t>(currentFsUid());
}

bool ownedByRootOrUs(const struct stat& st)
{
    return st.st_uid == 0 || st.st_uid == actingAccount();
}

bool isSharedModeFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == kSharedFileMode && ownedByRootOrUs(st);
}

NameVerdict judgeName(const struct stat* st, NameUse use, bool rootMoves)
{
    if (st == nullptr) {
        return NameVerdict::missing;
    }
    switch (use) {
    case NameUse::sharedFile:
        // Any other file there, root's private ones included, may have been renamed there by
        // an account that may rename it: it is neither read, written nor opened to all.
        if (S_ISREG(st->st_mode) && (st->st_mode & 07777) == kSharedFileMode &&
            (st->st_nlink == 1 || ownedByRootOrUs(*st))) {
            return NameVerdict::useAsFound;
        }
        break;
    case NameUse::privateFile:
        // Its folder is its writers' own: nothing there is moved.
        return isRegularWithOneName(*st) ? NameVerdict::useAsFound : NameVerdict::refuse;
    case NameUse::newFile:
        if (isRegularWithOneName(*st) && st->st_uid == actingAccount()) {
            return NameVerdict::ownEarlier;
        }
        break;
    }
    return rootMoves ? NameVerdict::moveAside : NameVerdict::refuse;
}

int refusalOf(const struct stat& st)
{
    if (S_ISLNK(st.st_mode)) {
        return ELOOP;
    }
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    return st.st_nlink != 1 ? EMLINK : EACCES;
}

bool mayReplace(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == actingAccount();
}

bool keptAside(const struct stat& st)
{
    return S_ISDIR(st.st_mode) || isRegularWithOneName(st);
}

void tellMovedAside(const HeldFolder& folder, const std::string& from, const std::string& to)
{
    if (const MovedAsideSink sink = g_movedAsideSink.load()) {
        sink(folder.pathOf(from), folder.pathOf(to));
    }
}

bool moveAside(const HeldFolder& folder, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!keptAside(st)) {
        return ::unlinkat(folder.fd(), name.c_str(), 0) == 0 || errno == ENOENT;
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

} // namespace ktPlatform
