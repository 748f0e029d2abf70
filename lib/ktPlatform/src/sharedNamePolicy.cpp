#include "sharedNamePolicy.h"

#include "identity.h"

#include <cerrno>

namespace ktPlatform {

namespace {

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

} // namespace ktPlatform
