#pragma once
// The acts on a name in a shared folder that the rule (sharedNamePolicy.h) leads to: moving
// aside what stands there, and making a new file there. Internal.

#include "ktPlatform/heldFolder.h"

#include <string>
#include <sys/types.h>

namespace ktPlatform {

// Frees name in folder without following or reading whatever holds it: what keptAside is
// renamed to a hidden name beside it (never over one already there) and told to the log;
// anything else loses only its name. True when nothing is at name afterwards; false with
// errno set.
bool moveAside(const HeldFolder& folder, const std::string& name);

// Tells the log that what held from now sits at to, aside.
void tellMovedAside(const HeldFolder& folder, const std::string& from, const std::string& to);

// Makes a new file at name in folder with mode, open with access (O_WRONLY or O_RDWR, with
// O_APPEND as needed), close-on-exec: made under a hidden name (O_EXCL), given its mode there
// (which the umask may have narrowed) and only then put at name without replacing anything,
// so nobody ever finds it at name in any other mode. -1 with errno EEXIST when something
// stands at name by then (the caller looks again); -1 with errno set otherwise.
int makeNewFile(const HeldFolder& folder, const std::string& name, int access, mode_t mode);

// Tests: called with the name's path after a call looked at a name and before it acts on
// what it saw (makes a file there, opens it); null (the default) unless a test sets it.
using NameLookHook = void (*)(const std::string& path);
void setAfterNameLook(NameLookHook hook);
void afterNameLook(const HeldFolder& folder, const std::string& name);

} // namespace ktPlatform
