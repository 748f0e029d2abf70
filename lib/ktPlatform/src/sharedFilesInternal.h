#pragma once
// The one open of a name in a shared folder, for the log's files and the locks. Internal.

#include "ktPlatform/heldFolder.h"

#include "sharedNamePolicy.h"

#include <string>
#include <sys/types.h>

namespace ktPlatform {

// Opens name in folder with access (O_WRONLY or O_RDWR, O_APPEND as needed), judging what
// stands there by the rule (judgeName) for use: a file it may use as found is opened and
// judged again through the open descriptor; a missing one is made new with mode when create
// (makeNewFile: only a file this call made gets a mode); a planted one is moved aside by an
// account acting as root (use sharedFile) and a new one made; anything else is refused.
// Returns the descriptor (close-on-exec) or -1 with errno set (ELOOP, EISDIR, EMLINK,
// EACCES, EINVAL, ENOENT, ...).
int openSharedEntry(const HeldFolder& folder, const std::string& name, int access, bool create,
                    mode_t mode, NameUse use);

} // namespace ktPlatform
