#pragma once
// The public folder and the log that every account shares, as they are on Windows: any
// account may create files in the folder and append to the log, none may remove or rename
// another account's files. The folder itself is held by its descriptor (heldFolder.h).

#include "ktPlatform/heldFolder.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace ktPlatform {

// Every name below is a name in folder, reached only through its descriptor; the folder's
// path only shows it.

// A new file at name in a shared folder, made with O_EXCL (mode, close-on-exec, for
// writing), to be written through the one descriptor returned and never opened again by
// name. An earlier regular file with one link of the calling thread's account there is
// deleted first (an earlier output); anything else there an account acting as root moves
// out of the way, never following or reading it (moveAside); another account fails with
// EEXIST. -1 with errno set on failure.
int createSharedFile(const HeldFolder& folder, const std::string& name, unsigned mode);

// Stands for MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) of a finished file onto its
// name (renameFile). In the public folder, where any account may have made that name first,
// an account acting as root never renames over what holds it: the two are swapped in one
// step (from then holds what was at to), however often another account puts something at
// the name again; then only its own earlier file is deleted, a link, a FIFO or a second name
// loses the name from, and anything else (another account's file, which may be its only
// copy, or a folder made there meanwhile) is kept there, aside. Any other account renames
// there only over nothing or a file of its own, never over another account's (EEXIST).
// False with errno set; from is then where it was.
bool renameOntoSharedName(const HeldFolder& folder, const std::string& from, const std::string& to);

// Told of each thing moved aside in a shared folder and kept there, by its old and its new
// (hidden) name, on the thread that moved it, so the log can say where it went. Set it
// before other threads start; null (the default): nobody is told.
using MovedAsideSink = void (*)(const std::string& from, const std::string& to);
void setMovedAsideSink(MovedAsideSink sink);

// Called with the path of the name before each attempt of renameOntoSharedName to rename
// onto it; tests put something at that name meanwhile. Null (the default) unless a test sets
// it.
using SharedRenameHook = void (*)(const std::string& to);
void setBeforeSharedRename(SharedRenameHook hook);

// Stands for DeleteFileA of an earlier output at name before it is made again (deleteFile);
// in the public folder an account acting as root frees the name as renameOntoSharedName
// does. True when nothing is at name afterwards; false with errno set.
bool deleteSharedName(const HeldFolder& folder, const std::string& name);

// The log, the old log and the lock in that folder are used as found only when each is a
// regular file already in the shared mode 0666 with one link, or root's or the running
// account's in that mode whatever its links. Anything else there (a file in another mode,
// root's own private file included, which an account that may rename it could have put
// there; a link, a folder, a second name, a FIFO) is never read, written, truncated or given
// a mode: an account acting as root moves it out of the way, never following or reading it,
// and makes a new file; another account leaves it alone and fails (errno EACCES, ELOOP,
// EISDIR, EMLINK or EINVAL). Only a file made new there is given the mode 0666.

// Stands for fopen(path, "a") of the shared log, under the rule above; a new one is made
// with mode 0666 so every account can append. Null with errno set on failure.
std::FILE* openSharedFileForAppend(const HeldFolder& folder, const std::string& name);

// Stands for CopyFileA(src, dst, FALSE) in the rotation of the shared log: dst receives src
// whole up to maxBytes, else its last maxBytes bytes, so a log grown far past its bound costs
// no more; a cut copy begins after the first line end of its first 64 KiB (when there is one
// there), so it starts with a whole line. src is read only under the rule above, not
// following a link there. dst is written in place, under the rule above (a missing
// one is made with mode 0666), so any account can rotate a log that another account rotated
// before. The room for the copy is made sure of before any byte of dst changes: within the
// file-size limit (else EFBIG) and with its blocks reserved on the file system (fallocate,
// which changes neither its length nor its bytes; where the file system reserves nothing,
// its free room is counted), else ENOSPC. dst is then written over from its start and cut to
// the copy's length. So a copy that cannot fit leaves dst as it was. False with errno set when
// src or dst cannot be used, there is no room, or a read or write fails; only in that last
// case (an I/O error once the room was had) may dst hold part of the copy.
bool copySharedFileTail(const HeldFolder& folder, const std::string& src, const std::string& dst,
                        std::uint64_t maxBytes);

// Stands for fopen(path, "w") and fclose of the shared log: empties it, under the rule above.
// With size, cuts it back to its first size bytes instead (a line that went in part, after
// a short write, taken out again), leaving a file no longer than that as it is. False with
// errno set (ENOENT when there is no file).
bool emptySharedFile(const HeldFolder& folder, const std::string& name, std::uint64_t size = 0);

} // namespace ktPlatform
