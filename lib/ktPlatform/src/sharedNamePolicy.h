#pragma once
// The one rule of the names in a shared folder (docs/platform.md, "Names in the public
// folder"): what stands at a name, as a look that does not follow it finds it, and what a call
// may do with it. Every caller (open, create, delete, rename onto, the log's copy, the lock)
// asks here and switches on the answer; the acts it leads to are in sharedNamesInternal.h.
// Internal.

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace ktPlatform {

// How often a call looks at a name again when what stands there changed between its look and
// its act.
constexpr int kNameAttempts = 8;

// The shared mode of the log, the old log and the lock.
constexpr mode_t kSharedFileMode = 0666;

// The account the calling thread acts as (its file-system uid): "us" in every rule.
uid_t actingAccount();

// True when st is root's or ours.
bool ownedByRootOrUs(const struct stat& st);

// A regular file of root's or ours already in the shared mode: every account may read and
// write it anyway, so a second name of it gives nobody anything new.
bool isSharedModeFile(const struct stat& st);

// What a call wants of a name.
enum class NameUse {
    sharedFile,  // the log, the old log, the log's lock: used as found only in the shared mode
    privateFile, // a lock of the tool's own data, in its writers' own folder
    newFile,     // a file made new in place of whatever is there (an output, an archive)
};

// What the call does with what stands at the name.
enum class NameVerdict {
    missing,    // nothing: a new file is made there
    useAsFound, // used as it is
    ownEarlier, // the acting account's own earlier file with one name: deleted or replaced
    moveAside,  // planted: root moves it out of the way (moveAside), never reading it
    refuse,     // not ours to use or move: left alone (refusalOf says why)
};

// The verdict on st, as lstat found it at the name (null: nothing there), for use. rootMoves:
// the call may move a planted thing aside (an account acting as root, where the caller's
// rule lets it).
NameVerdict judgeName(const struct stat* st, NameUse use, bool rootMoves);

// The error a refusal of st gives: ELOOP a link, EISDIR a folder, EINVAL neither a file nor a
// folder, EMLINK a second name, EACCES a file in another mode or another account's.
int refusalOf(const struct stat& st);

// True when the acting account may rename over or delete st: a regular file of its own.
bool mayReplace(const struct stat& st);

// True when what leaves a shared name is kept, under a hidden name beside it, rather than
// only losing that name: a folder, or a regular file with one name (someone's only copy).
bool keptAside(const struct stat& st);

} // namespace ktPlatform
