#pragma once
// The log's files in the public folder that every account shares (the log, the old log, the
// lock): used as found only when already in the shared mode 0666, by the rule of the names
// there (docs/platform.md, "Names in the public folder"): anything else at such a name is
// never read, written, truncated or given a mode; root moves it aside and makes a new file,
// another account leaves it alone and fails (errno EACCES, ELOOP, EISDIR, EMLINK or EINVAL).
// Only a file made new is given the mode 0666. Every name is reached through the held
// folder's descriptor (heldFolder.h).

#include "ktPlatform/heldFolder.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace ktPlatform {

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
