#pragma once
// The one rule for a file the tool writes, changes the mode of or truncates in a shared
// folder. Internal.

#include "ktPlatform/heldFolder.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace ktPlatform {

// Opens name in folder with access (O_WRONLY or O_RDWR, O_APPEND as needed), creating it
// with mode when create and it is missing; only a file this call made (O_EXCL) is given
// mode. A file found there is used as it is only when it is a regular file that may be
// used: with replacePlanted (the shared names), one already in mode 0666 with one link, or
// root's or the running account's whatever its links; otherwise one with one link.
// Anything else there (a file in another mode, root's own private one included, a link, a
// folder, a second name, a FIFO), as a look that does not follow it sees it, is never
// read, written or given a mode: an account acting as root moves it aside (moveAside) and
// makes a new file of mode when replacePlanted; another account, or any account without
// replacePlanted, leaves it alone. Returns the descriptor (close-on-exec) or -1 with errno
// set (ELOOP, EISDIR, EMLINK, EACCES, EINVAL, ...).
int openSharedEntry(const HeldFolder& folder, const std::string& name, int access, bool create,
                    mode_t mode, bool replacePlanted);

// Frees name in folder for a new file without following or reading whatever holds it: a
// folder or a regular file with one link (someone's only copy) is renamed aside, to a hidden
// name beside it; anything else (a link, a FIFO, a second name of a file) loses only its
// name. True when nothing is at name afterwards; false with errno set.
bool moveAside(const HeldFolder& folder, const std::string& name);

// True when st is owned by root or by the account running the tool (its effective uid).
bool ownedByRootOrUs(const struct stat& st);

// A regular file of root's or of the running account that is already in the shared mode
// 0666: every account may read and write it anyway, so a second name of it (another
// account's hard link) gives nobody anything new, and it is used whatever its link count.
bool isSharedModeFile(const struct stat& st);

// Where the newest maxBytes of the size bytes of fd begin, moved to a line start: at the
// cut itself when a line ends just before it, else after the first line end in the 64 KiB
// that follow (where there is none, the cut stays). 0 when the whole fits.
off_t newestLinesStart(int fd, std::uint64_t size, std::uint64_t maxBytes);

// Six letters or digits no one can guess, for a new name; empty when no randomness could be
// had. Tests may give a source of their own (setNameSuffixSource).
std::string randomSuffix();

} // namespace ktPlatform
