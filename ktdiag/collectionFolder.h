#pragma once
// The collection folder: the shared public folder, which also holds the log, where every
// account may write. What of it goes into the archive, and how each of its files is read.

#include "ktPlatform/files.h"
#include "ktPlatform/heldFolder.h"
#include "ktzip/ktzip.h"

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// A regular file as one look found it: the same file, unchanged since, has the same state.
// The full time stamps, the status change's too, so that a rewrite within the second at the
// same size still counts as a change.
using FileState = std::tuple<ktPlatform::FileId, std::uint64_t, std::int64_t, std::int64_t,
                             std::int64_t, std::int64_t>;

// The archives found in the collection folder before the service was asked for its
// diagnostics, each as it was then: one still there unchanged is an earlier archive, not the
// service's.
using EarlierArchives = std::set<FileState>;
EarlierArchives earlierArchivesIn(const ktPlatform::HeldFolder& folder);

// The names of the collection folder that go into the archive, sorted: every file but
// folders, links, the lock files, the names of this run's command outputs (which go in from
// this run's own files), the files this run still holds, the file at the archive's name, and
// every archive of the tool (isArchive by name; finished ones also by the tool's mark, or as
// earlierArchives found them unchanged). Whatever else the service or anyone put there goes
// in. A failure to list the folder is logged and leaves nothing to take from it.
std::vector<std::string> collectedNames(const ktPlatform::HeldFolder& folder,
                                        const EarlierArchives& earlierArchives,
                                        const ArchiveTarget& archive,
                                        const std::vector<std::string>& outputNames);

// How the collection opens the file name of the shared collection folder for the archive:
// the stream at the first byte to go in, with the size its check saw (where the entry ends)
// and how it is to be read; null with errno set for one left out.
ZipInput openCollectionFile(const ktPlatform::HeldFolder& folder, const std::string& name);

// What such a file, as info describes it, adds to the archive.
std::uint64_t collectedSize(const ktPlatform::HeldFolder& folder, const std::string& name,
                            const ktPlatform::OpenFileInfo& info);

// True for the name of an archive: "<name>.zip", or the hidden name ".<name>.zip.<six letters
// or digits>" that an archive has beside its own name while it is written, or for good once
// it could not take its name (kept).
bool isArchive(const std::string& name);

// True for a lock file that guards the client's own data: no walk collects one.
bool isLockFile(const std::string& name);
