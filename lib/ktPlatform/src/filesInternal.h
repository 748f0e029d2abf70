#pragma once
// The opens and looks of files.cpp that the held folder's functions share. Internal.

#include "ktPlatform/files.h"

#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <string>
#include <vector>

namespace ktPlatform {

// Opens name relative to folderFd (AT_FDCWD: the current folder) as a regular file only,
// never blocking on a FIFO: mode as fopen's, extraFlags added to the open (O_NOFOLLOW).
std::FILE* openWith(int folderFd, const std::string& name, const char* mode, int extraFlags);

// Keeps file open only when it has one name or is already every account's (EMLINK
// otherwise, the file closed).
std::FILE* onlySingleName(std::FILE* file);

// regularFileInfo for name relative to folder, not following a link there.
bool regularFileInfoIn(int folder, const std::string& name, OpenFileInfo& info);

// Lists the names of the entries of the open folder fd (taken over) that are not folders,
// links included, unfollowed; sorted. False with errno set.
bool listFiles(int fd, std::vector<std::string>& names);

// Where the newest maxBytes of the size bytes of fd begin, moved to a line start: at the
// cut itself when a line ends just before it, else after the first line end in the 64 KiB
// that follow (where there is none, the cut stays). 0 when the whole fits.
off_t newestLinesStart(int fd, std::uint64_t size, std::uint64_t maxBytes);

} // namespace ktPlatform
