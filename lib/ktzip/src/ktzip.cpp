#include "ktzip/ktzip.h"

#include "ktzipInternal.h"

#include "ktLog/ktLog.h"
#include "ktPlatform/files.h"
#include "ktPlatform/heldFolder.h"
#include "ktPlatform/interruptCleanup.h"
#include "ktPlatform/sharedNames.h"
#include "ktPlatform/strings.h"
#include "ktPlatform/system.h"

#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <utility>

static const char* const kLogModule = "ktzip";

namespace ktzip {
std::uint64_t g_zip64From = kZip64From;
void (*g_wrapArchiveIo)(zlib_filefunc64_def& io) = nullptr;
} // namespace ktzip

namespace {

constexpr size_t kCopyBufferSize = 16384;
// An input whose size could not be had is read to its end.
constexpr std::uint64_t kUnknownSize = ~std::uint64_t(0);
// General-purpose flag bit 11: the entry name is UTF-8.
constexpr uLong kUtf8NameFlag = 0x800;
// "Made by" MS-DOS, the zip library's own default.
constexpr uLong kVersionMadeBy = 0;

// The first and last moments a zip (DOS) date can hold; tm_year counts from 1900.
constexpr tm_zip kFirstZipDate = {0, 0, 0, 1, 0, 80};
constexpr tm_zip kLastZipDate = {58, 59, 23, 31, 11, 207};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

tm_zip toZipDate(const ktPlatform::LocalTime& t)
{
    if (t.year < 1980) {
        return kFirstZipDate;
    }
    if (t.year > 2107) {
        return kLastZipDate;
    }
    tm_zip date{};
    date.tm_sec = static_cast<uInt>(t.second);
    date.tm_min = static_cast<uInt>(t.minute);
    date.tm_hour = static_cast<uInt>(t.hour);
    date.tm_mday = static_cast<uInt>(t.day);
    date.tm_mon = static_cast<uInt>(t.month - 1);
    date.tm_year = static_cast<uInt>(t.year - 1900);
    return date;
}

bool isUtf8(const std::string& text)
{
    return ktPlatform::toNarrow(ktPlatform::toWide(text)) == text;
}

// The archive file as the zip library sees it: a new file that only the caller can read,
// made beside the archive's path and moved onto it once the archive is whole, so nothing is
// ever written through a file that someone else put at that path, and a failed or
// interrupted run leaves no half-made archive. Known by identity so that it is never packed
// into itself, and watched for failed writes, since the library does not report every one
// (a failed flush while an entry is finished is overwritten by the next deflate result).
struct ArchiveFile {
    int fd = -1; // the new file until the zip library takes it over
    std::optional<ktPlatform::FileId> id;
    // The file that the archive replaces: packing it would nest an archive in its successor.
    std::optional<ktPlatform::FileId> replaces;
    write_file_func write = nullptr;
    close_file_func close = nullptr;
    bool writeFailed = false;
};

voidpf ZCALLBACK openArchive(voidpf opaque, const void* filename, int mode)
{
    auto* target = static_cast<ArchiveFile*>(opaque);
    if (filename == nullptr || (mode & ZLIB_FILEFUNC_MODE_CREATE) == 0 || target->fd < 0) {
        return nullptr;
    }
    std::FILE* f = ktPlatform::openDescriptor(target->fd, "wb");
    if (f != nullptr) {
        target->fd = -1;
        ktPlatform::OpenFileInfo info{};
        if (ktPlatform::openFileInfo(f, info)) {
            target->id = info.id;
        }
    }
    return f;
}

uLong ZCALLBACK writeArchive(voidpf opaque, voidpf stream, const void* buf, uLong size)
{
    auto* target = static_cast<ArchiveFile*>(opaque);
    const uLong written = target->write(opaque, stream, buf, size);
    if (written != size) {
        target->writeFailed = true;
    }
    return written;
}

// The archive reaches the disk before it takes the archive's name.
int ZCALLBACK closeArchive(voidpf opaque, voidpf stream)
{
    auto* target = static_cast<ArchiveFile*>(opaque);
    if (!ktPlatform::flushToDisk(static_cast<std::FILE*>(stream))) {
        target->writeFailed = true;
    }
    return target->close(opaque, stream);
}

// Owns an open archive; close() reports the result, the destructor only cleans up.
class Archive {
public:
    Archive(const std::string& path, ArchiveFile& target)
    {
        zlib_filefunc64_def io{};
        fill_fopen64_filefunc(&io);
        if (ktzip::g_wrapArchiveIo != nullptr) {
            ktzip::g_wrapArchiveIo(io);
        }
        io.zopen64_file = openArchive;
        target.write = io.zwrite_file;
        io.zwrite_file = writeArchive;
        target.close = io.zclose_file;
        io.zclose_file = closeArchive;
        io.opaque = &target;
        m_zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    }
    ~Archive()
    {
        if (m_zip != nullptr) {
            zipClose(m_zip, nullptr);
        }
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    zipFile get() const { return m_zip; }
    int close()
    {
        const int result = zipClose(m_zip, nullptr);
        m_zip = nullptr;
        return result;
    }

private:
    zipFile m_zip = nullptr;
};

// failed: the archive could not take the entry's data; stop: nor its header.
enum class EntryResult { added, skipped, failed, stop };

// The file and the entry name: the same file under the same name goes in once.
using EntryKey = std::pair<ktPlatform::FileId, std::string>;

class Writer {
public:
    Writer(zipFile zip, ArchiveFile& target, const ZipEntries& entries)
        : m_zip(zip), m_target(target), m_entries(entries)
    {
    }

    EntryResult add(std::size_t index)
    {
        const std::string& path = m_entries.shownPath(index);
        const std::string& name = m_entries.entryName(index);
        const ZipInput input = m_entries.open(index);
        FilePtr in(input.file);
        if (!in) {
            KTLOG(KT_LOG_WARNING, "Error opening %s for reading, skipping", path.c_str());
            return EntryResult::skipped;
        }
        ktPlatform::OpenFileInfo info{};
        const bool known = ktPlatform::openFileInfo(in.get(), info);
        if (known) {
            if (info.id == m_target.id || info.id == m_target.replaces) {
                KTLOG(KT_LOG_WARNING, "%s is the archive itself, skipping", path.c_str());
                return EntryResult::skipped;
            }
            if (!m_added.emplace(info.id, name).second) {
                KTLOG(KT_LOG_INFO, "%s already added, skipping", path.c_str());
                return EntryResult::skipped;
            }
        }

        // The first bytes are read before the entry is started, so an input that cannot be
        // read at all leaves no empty entry behind. What goes in starts where the opener
        // left the input and ends at the size it had then.
        std::uint64_t limit = kUnknownSize;
        const std::int64_t at = ktPlatform::streamPosition(in.get());
        if (known || input.size) {
            const std::uint64_t size = input.size.value_or(info.size);
            limit = at >= 0 && static_cast<std::uint64_t>(at) <= size
                        ? size - static_cast<std::uint64_t>(at)
                        : size;
        }
        // Without a size, zip64 is the form that is right for every size.
        const int zip64 = limit >= ktzip::g_zip64From ? 1 : 0;
        char buffer[kCopyBufferSize];
        Source source{in.get(), path, at > 0 ? static_cast<std::uint64_t>(at) : 0, input.watchHoles,
                      input.skipHoles};
        const Chunk first = read(source, buffer, limit);
        if (first.failed && first.size == 0) {
            if (known) {
                m_added.erase(EntryKey(info.id, name));
            }
            KTLOG(KT_LOG_WARNING, "Nothing of %s could be read, skipping", path.c_str());
            return EntryResult::skipped;
        }

        zip_fileinfo entry{};
        entry.tmz_date = entryDate(path, known, info);
        const uLong flags = isUtf8(name) ? kUtf8NameFlag : 0;
        int err =
            zipOpenNewFileInZip4_64(m_zip, name.c_str(), &entry, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                    Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy, flags, zip64);
        if (err != ZIP_OK) {
            KTLOG(KT_LOG_ERROR, "Error %d creating file %s in zip", err, name.c_str());
            return EntryResult::stop;
        }
        const bool failedBefore = m_target.writeFailed;
        // A file that grows while it is read goes in as it was when opened.
        bool written = copy(source, buffer, first, limit);
        in.reset();
        err = zipCloseFileInZip(m_zip);
        if (err == ZIP_OK && written && m_target.writeFailed && !failedBefore) {
            err = ZIP_ERRNO;
        }
        if (err != ZIP_OK) {
            KTLOG(KT_LOG_ERROR, "Error %d closing %s in the zipfile", err, path.c_str());
            written = false;
        }
        return written ? EntryResult::added : EntryResult::failed;
    }

private:
    tm_zip entryDate(const std::string& path, bool known, const ktPlatform::OpenFileInfo& info)
    {
        ktPlatform::LocalTime local{};
        if (known && ktPlatform::localTimeOf(info.modified, local)) {
            return toZipDate(local);
        }
        KTLOG(KT_LOG_ERROR, "Failed to get modified time of %s, error %d,", path.c_str(),
              ktPlatform::lastError());
        return kFirstZipDate;
    }

    struct Chunk {
        size_t size = 0;
        bool failed = false; // the read broke off: nothing more is to be had
        bool last = false;   // no more to read, by the limit, the end of the file or a failure
    };

    // An input as it is read.
    struct Source {
        std::FILE* in;
        const std::string& path;
        std::uint64_t offset; // of the next byte to read
        bool watchHoles;      // another account may give the file's blocks back meanwhile
        bool skipHoles;       // text: only its data goes in
        std::uint64_t nextLook = 0;
        std::uint64_t dataEnd = 0; // of the run of data being read, when skipHoles
    };

    // True when the source now holds on disk less than half of what is left to read (left),
    // as after its blocks were given back since it was judged: the entry ends there, rather
    // than take in zeros that cost the account nothing. Root so reads at most about twice
    // what the account keeps on disk.
    static bool givenBackAhead(Source& source, std::uint64_t left)
    {
        if (!source.watchHoles || source.offset < source.nextLook) {
            return false;
        }
        source.nextLook = source.offset + ktzip::kHoleLookEvery;
        if (!ktPlatform::lessThanHalfOnDisk(source.in, left)) {
            return false;
        }
        KTLOG(KT_LOG_WARNING,
              "%s: less than half of the %llu bytes left to read are on disk at byte %llu, the "
              "rest is left out",
              source.path.c_str(), static_cast<unsigned long long>(left),
              static_cast<unsigned long long>(source.offset));
        return true;
    }

    // For a text input: moves past a hole to the next run of data, taking what it skips off
    // limit; false when no data is left within limit.
    static bool toNextData(Source& source, std::uint64_t& limit)
    {
        if (!source.skipHoles || source.offset < source.dataEnd) {
            return true;
        }
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        if (!ktPlatform::nextDataRun(source.in, source.offset, start, end)) {
            // No data ahead; a file system without a map of its holes is read as it is.
            if (errno == ENXIO) {
                return false;
            }
            source.skipHoles = false;
            return true;
        }
        const std::uint64_t skip = std::min(start - std::min(start, source.offset), limit);
        if (skip > 0 && !ktPlatform::seekStream(source.in, source.offset + skip)) {
            source.skipHoles = false;
            return true;
        }
        source.offset += skip;
        limit -= skip;
        source.dataEnd = end;
        return limit > 0;
    }

    // Reads the next bytes, at most a buffer's worth and no more than the limit left; of a
    // text input only its data, without zero bytes.
    static Chunk read(Source& source, char* buffer, std::uint64_t& limit)
    {
        Chunk chunk;
        if (!toNextData(source, limit)) {
            chunk.last = true;
            return chunk;
        }
        std::uint64_t most = std::min<std::uint64_t>(kCopyBufferSize, limit);
        if (source.skipHoles) {
            most = std::min(most, source.dataEnd - source.offset);
        }
        const size_t want = static_cast<size_t>(most);
        if (want > 0 && givenBackAhead(source, limit)) {
            chunk.last = true;
            return chunk;
        }
        const size_t got = want > 0 ? std::fread(buffer, 1, want, source.in) : 0;
        chunk.failed = got < want && !std::feof(source.in);
        if (chunk.failed) {
            KTLOG(KT_LOG_ERROR, "error in reading %s", source.path.c_str());
        }
        chunk.last = got < want || got == limit;
        source.offset += got;
        limit -= got;
        chunk.size = source.skipHoles ? withoutZeros(buffer, got) : got;
        return chunk;
    }

    // Drops the zero bytes of buffer in place; what is left.
    static size_t withoutZeros(char* buffer, size_t size)
    {
        return static_cast<size_t>(std::remove(buffer, buffer + size, '\0') - buffer);
    }

    // Streams the chunk already read and what follows, up to the limit left (fewer when
    // the file ends, a read breaks off or its blocks were given back: the entry then ends
    // short), into the open entry; false only when the archive could not take the data.
    bool copy(Source& source, char* buffer, Chunk chunk, std::uint64_t limit)
    {
        for (;;) {
            if (chunk.size > 0) {
                const int err =
                    zipWriteInFileInZip(m_zip, buffer, static_cast<unsigned>(chunk.size));
                if (err < 0) {
                    KTLOG(KT_LOG_ERROR, "Error %d writing %s in the zipfile", err,
                          source.path.c_str());
                    return false;
                }
            }
            if (chunk.last) {
                return true;
            }
            chunk = read(source, buffer, limit);
        }
    }

    zipFile m_zip;
    ArchiveFile& m_target;
    const ZipEntries& m_entries;
    std::set<EntryKey> m_added;
};

// The new file beside the archive's name that becomes the archive, made, renamed and
// removed through the descriptor of the archive's folder as the target holds it: a folder
// put at that folder's name meanwhile receives nothing. It carries the tool's mark from
// the start, so no run packs it, finished or not.
class NewArchiveFile {
public:
    explicit NewArchiveFile(const ArchiveTarget& target) : m_target(target)
    {
        if (m_target.folder &&
            m_held.createFileBeside(*m_target.folder, m_target.name, m_name, m_fd)) {
            ktPlatform::markAsArchive(m_fd);
        }
    }
    ~NewArchiveFile()
    {
        if (m_fd >= 0) {
            ktPlatform::closeDescriptor(m_fd);
        }
    }
    NewArchiveFile(const NewArchiveFile&) = delete;
    NewArchiveFile& operator=(const NewArchiveFile&) = delete;

    bool ok() const { return m_held.holding(); }
    std::string path() const { return m_target.folder ? m_target.folder->pathOf(m_name) : m_name; }
    // The descriptor, for the zip library to take over.
    int take()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // What holds the archive's name now, which the archive replaces.
    std::optional<ktPlatform::FileId> replaced() const
    {
        ktPlatform::OpenFileInfo info{};
        if (m_target.folder &&
            ktPlatform::regularFileInfoAt(*m_target.folder, m_target.name, info)) {
            return info.id;
        }
        return std::nullopt;
    }
    // Moves the finished file onto the archive's name. It is kept either way: where that
    // name cannot be had, the archive stays under its own.
    bool moveIntoPlace()
    {
        m_held.keep();
        return ktPlatform::renameOntoSharedName(*m_target.folder, m_name, m_target.name);
    }

private:
    const ArchiveTarget& m_target;
    std::string m_name;
    int m_fd = -1;
    ktPlatform::TemporaryPath m_held;
};

bool zipEntriesUnguarded(const ArchiveTarget& target, const ZipEntries& entries,
                         std::string& keptAs)
{
    const char* const archivePath = target.path.c_str();
    if (entries.count() == 0) {
        KTLOG(KT_LOG_ERROR, "Invalid input params.");
        return false;
    }
    NewArchiveFile file(target);
    if (!file.ok()) {
        KTLOG(KT_LOG_ERROR, "Error opening %s", archivePath);
        return false;
    }
    ArchiveFile archiveFile;
    archiveFile.replaces = file.replaced();
    archiveFile.fd = file.take();
    Archive archive(file.path(), archiveFile);
    if (archiveFile.fd >= 0) {
        ktPlatform::closeDescriptor(archiveFile.fd);
    }
    if (archive.get() == nullptr) {
        KTLOG(KT_LOG_ERROR, "Error opening %s", archivePath);
        return false;
    }
    // Only the archive's own writes decide the result: an input that cannot be read is
    // skipped or ends short.
    bool entriesWritten = true;
    {
        Writer writer(archive.get(), archiveFile, entries);
        for (std::size_t i = 0; i < entries.count(); ++i) {
            const EntryResult result = writer.add(i);
            if (result == EntryResult::failed) {
                entriesWritten = false;
            } else if (result == EntryResult::stop) {
                // The archive may be unusable after a failed entry header: close it now.
                entriesWritten = false;
                break;
            }
        }
    }
    const bool failedBefore = archiveFile.writeFailed;
    int err = archive.close();
    if (err == ZIP_OK && archiveFile.writeFailed && !failedBefore) {
        err = ZIP_ERRNO;
    }
    if (err != ZIP_OK) {
        KTLOG(KT_LOG_ERROR, "Error %d closing zip file %s", err, archivePath);
        return false;
    }
    if (!entriesWritten) {
        return false;
    }
    if (!file.moveIntoPlace()) {
        KTLOG(KT_LOG_ERROR, "Failed to move %s to %s, error %d; the archive is kept as %s",
              file.path().c_str(), archivePath, ktPlatform::lastError(), file.path().c_str());
        keptAs = file.path();
        return false;
    }
    KTLOG(KT_LOG_INFO, "Created %s", archivePath);
    return true;
}

// A list of paths as entries: each named by its base name, opened by open.
class PathEntries : public ZipEntries {
public:
    PathEntries(const std::vector<std::string>& paths, const ZipInputOpener& open)
        : m_paths(paths), m_open(open)
    {
        m_names.reserve(paths.size());
        for (const std::string& path : paths) {
            m_names.push_back(entryNameOf(path));
        }
    }

    std::size_t count() const override { return m_paths.size(); }
    const std::string& entryName(std::size_t index) const override { return m_names[index]; }
    const std::string& shownPath(std::size_t index) const override { return m_paths[index]; }
    ZipInput open(std::size_t index) const override { return m_open(m_paths[index]); }

private:
    const std::vector<std::string>& m_paths;
    const ZipInputOpener& m_open;
    std::vector<std::string> m_names;
};

} // namespace

std::string entryNameOf(const std::string& path)
{
    const std::string::size_type cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

ArchiveTarget archiveTargetOf(const std::string& path)
{
    return {ktPlatform::holdFolderOf(path), ktPlatform::nameIn(path), path};
}

bool zipEntries(const ArchiveTarget& target, const ZipEntries& entries, std::string* keptAs)
{
    std::string kept;
    bool written = false;
    try {
        written = zipEntriesUnguarded(target, entries, kept);
    } catch (const std::exception& e) {
        KTLOG(KT_LOG_ERROR, "Error writing zip file %s: %s", target.path.c_str(), e.what());
    }
    if (keptAs != nullptr) {
        *keptAs = kept;
    }
    return written;
}

bool zipFiles(const char* archivePath, const std::vector<std::string>& files)
{
    return zipFiles(archivePath, files, ktPlatform::openSingleNameFile);
}

bool zipFiles(const char* archivePath, const std::vector<std::string>& files,
              const ZipInputOpener& open, std::string* keptAs)
{
    if (keptAs != nullptr) {
        keptAs->clear();
    }
    if (archivePath == nullptr || files.empty()) {
        KTLOG(KT_LOG_ERROR, "Invalid input params.");
        return false;
    }
    try {
        return zipEntries(archiveTargetOf(archivePath), PathEntries(files, open), keptAs);
    } catch (const std::exception& e) {
        KTLOG(KT_LOG_ERROR, "Error writing zip file %s: %s", archivePath, e.what());
        return false;
    }
}

bool getFileModifiedTime(const char* path, tm_zip_s& date)
{
    std::int64_t seconds = 0;
    ktPlatform::LocalTime local{};
    if (path == nullptr) {
        errno = EINVAL;
    } else if (ktPlatform::fileModifiedTime(path, seconds) &&
               ktPlatform::localTimeOf(seconds, local)) {
        date = toZipDate(local);
        return true;
    }
    KTLOG(KT_LOG_ERROR, "Failed to get modified time of %s, error %d,",
          path != nullptr ? path : "(null)", ktPlatform::lastError());
    return false;
}
