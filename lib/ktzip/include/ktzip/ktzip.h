#pragma once
// Packs a list of files into one new, flat zip archive: one deflated entry per input,
// named by the input's base name. The only component that talks to the zip library.

#include "ktPlatform/heldFolder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct tm_zip_s; // the zip library's date structure

// The name of the entry of the input at path: its base name, the text after its last "/" or
// "\".
std::string entryNameOf(const std::string& path);

// Creates archivePath anew and adds the inputs in list order. The archive is written to a
// new file of mode 0600 beside archivePath and renamed onto it only once it was closed
// whole, so an existing file or link there is replaced, never written through; the archive's
// folder is held from the start (the public folder as the process holds it,
// ktPlatform/heldFolder.h), so the new file is made, renamed and removed in that folder
// whatever is put at its name meanwhile; on failure
// (or SIGINT, SIGTERM or SIGHUP, once ktPlatform::installInterruptCleanup ran) the new file
// is removed and nothing at archivePath changed. An input that is missing, a link, not a
// regular file or one with a second name (a hard link), or that cannot be read at all, is
// skipped with a line in the log; one whose read breaks off part-way goes in short, with
// what was read; the same file listed twice goes in once; an input holds its bytes up to
// the size it had when it was opened, so a file that keeps growing cannot hold the archive
// up. Data is streamed, so memory use does not depend on the file sizes.
// True when the archive was written whole, closed and put in place, whatever inputs were
// skipped or short; false for a null path or an empty list (nothing is created) and on any
// failure to write, flush, close or rename the archive itself.
bool zipFiles(const char* archivePath, const std::vector<std::string>& files);

// One input as its opener hands it over: the stream (null with errno set to skip the input),
// at the first byte to go in, and the size of the file when the opener judged it, where the
// entry then ends, so that a file grown after that look costs nothing more; without a size,
// the entry ends at the size the file has when the zip writer looks at it.
// An input that another account may write is looked at again every few MiB while it is
// read (watchHoles): once the file holds on disk less than half of what is left to read
// (its blocks were given back after the opener's look), the entry ends there, with a line in
// the log. A text input (skipHoles) holds only its data: holes and runs of zero bytes in it
// are no lines and are left out, so they cost nothing and hide nothing that follows them.
struct ZipInput {
    ZipInput(std::FILE* stream = nullptr) : file(stream) {} // NOLINT: a plain stream is one
    ZipInput(std::FILE* stream, std::uint64_t judgedSize, bool watch = false)
        : file(stream), size(judgedSize), watchHoles(watch)
    {
    }

    std::FILE* file;
    std::optional<std::uint64_t> size;
    bool watchHoles = false;
    bool skipHoles = false;
};

// Opens one input for reading: a regular file, or null with errno set to skip it.
using ZipInputOpener = std::function<ZipInput(const std::string& path)>;

// The same, opening each input through open instead of by the rule above. When the finished
// archive cannot take its name, it is kept under its own (a hidden name beside archivePath),
// which keptAs, when given, then holds; it is emptied otherwise.
bool zipFiles(const char* archivePath, const std::vector<std::string>& files,
              const ZipInputOpener& open, std::string* keptAs = nullptr);

// Where an archive goes: the folder that holds it, held from the start of the run so that
// the earlier archive's removal, the new file and its rename all reach that one folder,
// whatever is put at its path meanwhile; its name there; and the path as the caller named
// it, for the lines that show it.
struct ArchiveTarget {
    ktPlatform::HeldFolderRef folder; // null when the folder could not be opened
    std::string name;
    std::string path;
};

// The target of the archive at path: its folder held now (ktPlatform::holdFolderOf); folder
// null with errno set when it cannot be opened.
ArchiveTarget archiveTargetOf(const std::string& path);

// The inputs of an archive, in the order they go in: each one's entry name, the path its
// log lines show, and how it is opened (as ZipInputOpener). Called on the writing thread.
class ZipEntries {
public:
    virtual ~ZipEntries() = default;
    virtual std::size_t count() const = 0;
    virtual const std::string& entryName(std::size_t index) const = 0;
    virtual const std::string& shownPath(std::size_t index) const = 0;
    virtual ZipInput open(std::size_t index) const = 0;
};

// zipFiles for the entries given, into target (whose folder must be held): the rules above,
// entry names as entries gives them. The archive carries the tool's mark
// (ktPlatform::markAsArchive) from its first byte on, where the file system keeps one.
bool zipEntries(const ArchiveTarget& target, const ZipEntries& entries,
                std::string* keptAs = nullptr);

// Fills date with the local time of the last modification of path (links followed),
// clamped to the 1980..2107 range that zip dates can hold. False, date untouched, when
// the time cannot be read.
bool getFileModifiedTime(const char* path, tm_zip_s& date);
