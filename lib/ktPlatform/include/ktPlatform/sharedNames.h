#pragma once
// Names in the public folder that every account shares, as on Windows: any account may
// create files there, none may remove or rename another account's. What holds a name is
// judged by one rule, written in docs/platform.md ("Names in the public folder"); every name
// is reached through the held folder's descriptor (heldFolder.h), never its path.

#include "ktPlatform/heldFolder.h"

#include <string>

namespace ktPlatform {

// A new file at name (mode, close-on-exec, for writing), to be written through the one
// descriptor returned and never opened again by name. It appears at name only with its mode,
// never replacing anything. The acting account's own earlier file there is deleted first;
// anything else an account acting as root moves out of the way (kept aside and told to the
// log, or unnamed); another account fails with EEXIST. -1 with errno set on failure.
int createSharedFile(const HeldFolder& folder, const std::string& name, unsigned mode);

// Stands for MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) of a finished file onto its
// name. Outside the public folder: a plain rename. In the public folder an account acting as
// root never renames over what holds the name: the two are swapped in one step (from then
// holds what was at to), however often another account puts something at the name again;
// then only its own earlier file is deleted, and what the rule moves aside is kept there,
// aside (another account's file, or a folder) or loses that name (a link, a FIFO, a second
// name). Any other account renames there only over nothing or a file of its own (EEXIST
// otherwise). False with errno set; from is then where it was.
bool renameOntoSharedName(const HeldFolder& folder, const std::string& from, const std::string& to);

// Stands for DeleteFileA of an earlier file at name before it is made again; in the public
// folder an account acting as root frees the name as createSharedFile does. True when
// nothing is at name afterwards; false with errno set.
bool deleteSharedName(const HeldFolder& folder, const std::string& name);

// Told of each thing moved aside in a shared folder and kept there, by its old and its new
// (hidden) name, on the thread that moved it, so the log can say where it went. Set it
// before other threads start; null (the default): nobody is told.
using MovedAsideSink = void (*)(const std::string& from, const std::string& to);
void setMovedAsideSink(MovedAsideSink sink);

// Tests: called with the path of the name before each attempt of renameOntoSharedName to
// rename onto it; null (the default) unless a test sets it.
using SharedRenameHook = void (*)(const std::string& to);
void setBeforeSharedRename(SharedRenameHook hook);

} // namespace ktPlatform
