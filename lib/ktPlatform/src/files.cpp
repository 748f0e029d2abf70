/*
 * Opens, lists, inspects and replaces files on a POSIX system, reporting every failure through
 * errno, which cleanup calls save and restore so the caller sees the error of the step that
 * failed. Streams are opened through openWith, which accepts only regular files, never blocks on a
 * FIFO and can refuse a final link; the "beneath" functions first walk folder by folder below an
 * anchor without following links. OpenFileInfo is filled from one stat result by fileInfoOf. A
 * replacement is written to a hidden temporary beside the target and renamed over it only once it
 * is flushed, closed and given its mode.
 */
#include "ktPlatform/files.h"

#include "posixFiles.h"
#include "filesInternal.h"
#include "sharedNamePolicy.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace ktPlatform {

namespace {

// Only the first character picks the access, and a '+' anywhere makes it read-write; other
// characters such as 'b' are ignored, so "rb+" gives O_RDWR. A null mode or any other first
// character yields false.
bool parseMode(const char* mode, int& flags)
{
    if (mode == nullptr) {
        return false;
    }
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r':
        flags = plus ? O_RDWR : O_RDONLY;
        return true;
    case 'w':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        return true;
    case 'a':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        return true;
    default:
        return false;
    }
}

// st_blocks counts 512-byte units, hence the multiply; masking with 07777 keeps the set-id, sticky
// and rwx bits and drops the file type bits.
OpenFileInfo fileInfoOf(const struct stat& st)
{
    OpenFileInfo info{};
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.id = fileIdOf(st);
    info.modified = static_cast<std::int64_t>(st.st_mtime);
    info.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    info.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    info.changedNanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.owner = static_cast<std::uint32_t>(st.st_uid);
    info.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    info.sharedMode = isSharedModeFile(st);
    info.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    return info;
}

// The umask can only be read by setting it, so it is set to 0 and at once set back to the value
// read.
mode_t currentUmask()
{
    const mode_t old = ::umask(0);
    ::umask(old);
    return old;
}

// A temporary file beside target, for a write that ends in a rename.
class TempSibling {
public:
    // mkostemp replaces the XXXXXX in m_path in place, so m_path afterwards names the file
    // actually made; on failure m_fd is -1 and m_created false, so the destructor removes nothing.
    explicit TempSibling(const std::string& target) : m_path(hiddenSibling(target, "XXXXXX"))
    {
        m_fd = ::mkostemp(&m_path[0], O_CLOEXEC);
        m_created = m_fd >= 0;
    }
    // Removes the temporary unless commit renamed it, keeping errno so a caller still sees why the
    // write or commit failed.
    ~TempSibling()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (m_created && !m_committed) {
            const int saved = errno;
            ::unlink(m_path.c_str());
            errno = saved;
        }
    }
    TempSibling(const TempSibling&) = delete;
    TempSibling& operator=(const TempSibling&) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Flushes, closes (checking the result) and renames over target.
    bool commit(const std::string& target, mode_t mode, const struct stat* old)
    {
        // Only root may give a file to another owner, so other accounts leave the temporary as
        // their own.
        if (old != nullptr && ::geteuid() == 0) {
            // Best effort: keep the owner of the file being replaced.
            if (::fchown(m_fd, old->st_uid, old->st_gid) != 0) {
                // Not fatal: the content matters more than the owner.
            }
        }
        // fsync before the rename, so the name never comes to point at content that is not yet on
        // disk.
        if (::fchmod(m_fd, mode) != 0 || ::fsync(m_fd) != 0) {
            return false;
        }
        // m_fd is cleared before close, so the destructor never closes the descriptor a second
        // time even when close fails.
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0) {
            return false;
        }
        // The temporary sits in the target's folder, so the rename stays within one file system
        // and swaps the name in one step.
        if (::rename(m_path.c_str(), target.c_str()) != 0) {
            return false;
        }
        m_committed = true;
        return true;
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_created = false;
    bool m_committed = false;
};

// The mode to give a replacement: the old regular file's, else the default for new files.
mode_t replacementMode(const std::string& path, struct stat& st, bool& hadOld)
{
    // lstat does not follow a link at path, so a link or any non-regular file counts as no old
    // file. With umask 022 the default is 0666 & ~022 = 0644.
    hadOld = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (hadOld) {
        return st.st_mode & 07777;
    }
    return 0666 & ~currentUmask();
}

} // namespace

std::FILE* openWith(int folderFd, const std::string& name, const char* mode, int extraFlags)
{
    int flags = 0;
    if (!parseMode(mode, flags)) {
        errno = EINVAL;
        return nullptr;
    }
    // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared once the file is
    // known to be regular.
    const int fd =
        ::openat(folderFd, name.c_str(), flags | extraFlags | O_CLOEXEC | O_NONBLOCK, 0666);
    // openat's errno is left for the caller.
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat fails, st stays zeroed and is not a folder, so the error given is EINVAL.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    // The descriptor is made blocking again so stdio reads and writes behave as on an ordinary
    // open.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) {
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    // fdopen gets the same mode the flags were parsed from, so the stream's access matches the
    // descriptor's; on failure the descriptor is closed here.
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return f;
}

namespace {

// The levels of path below anchor, and the folder to start from: anchor when path lies
// below it (links up to and including anchor are the system's), else "/". False (EINVAL)
// for a relative path or a ".." level, which could climb out again.
bool levelsBelow(const std::string& anchor, const std::string& path, std::string& start,
                 std::vector<std::string>& levels)
{
    // Only absolute paths are walked.
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    std::string base = anchor;
    // Trailing slashes are trimmed so "/var/log/" and "/var/log" match alike; "/" itself is kept.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    std::string rest;
    // The prefix must end at a '/', so anchor "/var/log" does not claim "/var/logs/x". With anchor
    // "/var/log/" and path "/var/log/app/a.txt", start is "/var/log" and rest "/app/a.txt", which
    // gives the levels app and a.txt.
    if (!base.empty() && base[0] == '/' && base != "/" &&
        (path == base || path.compare(0, base.size() + 1, base + "/") == 0)) {
        start = base;
        rest = path.substr(base.size());
    } else {
        start = "/";
        rest = path;
    }
    levels = pathElements(rest);
    // pathElements keeps "..", so it is refused here rather than climbing back above start.
    if (std::find(levels.begin(), levels.end(), "..") != levels.end()) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The folder reached from start through levels, no link followed; -1 with errno set. The
// levels on the way are only passed through, which takes leave to search them, not to list
// them, as a path lookup does; the folder reached can be listed only when toList.
int openFolderThrough(const std::string& start, const std::vector<std::string>& levels,
                      std::size_t count, bool toList)
{
    // Only the folder at index count, and only when toList, is opened for reading; every other
    // level is an O_PATH handle, enough for openat.
    const auto access = [&](std::size_t level) {
        return level == count && toList ? O_RDONLY : O_PATH;
    };
    // start is opened without O_NOFOLLOW, so links in start itself are followed by the system.
    Fd folder(::open(start.c_str(), access(0) | O_DIRECTORY | O_CLOEXEC));
    // The loop stops at the first failed open, leaving -1 with that open's errno as the result.
    for (std::size_t i = 0; i < count && folder.get() >= 0; ++i) {
        folder.reset(::openat(folder.get(), levels[i].c_str(),
                              access(i + 1) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folder.release();
}

} // namespace

bool listFiles(int fd, std::vector<std::string>& names)
{
    // A negative fd, as from a failed open, yields false with the open's errno untouched.
    if (fd < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    names.clear();
    // readdir returns null both at the end and on error, so errno is zeroed before each call to
    // tell them apart.
    errno = 0;
    while (const struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        // The type the folder keeps saves a look at each entry; not every file system keeps it.
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            // An entry whose stat fails is counted as a folder, so an entry that cannot be looked
            // at is left out of the list.
            folder =
                ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode);
        }
        if (!folder) {
            names.emplace_back(name);
        }
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    // Sorted so that callers see the same order on every run whatever order the folder keeps.
    std::sort(names.begin(), names.end());
    errno = readError;
    return readError == 0;
}

std::FILE* openFileNoFollow(const std::string& path, const char* mode)
{
    return openWith(AT_FDCWD, path, mode, O_NOFOLLOW);
}

std::FILE* onlySingleName(std::FILE* file)
{
    OpenFileInfo info{};
    // A null file passes through with the open's errno. A file whose info cannot be read, or one
    // with another hard link (links 2, say) that is not in shared mode, is closed and refused.
    if (file != nullptr && (!openFileInfo(file, info) || (info.links != 1 && !info.sharedMode))) {
        std::fclose(file);
        errno = EMLINK;
        return nullptr;
    }
    return file;
}

std::FILE* openSingleNameFile(const std::string& path)
{
    return onlySingleName(openFileNoFollow(path, "rb"));
}

bool anotherAccountMayWrite(const OpenFileInfo& info)
{
    // True for a group or other write bit, or for an owner that is neither root nor the acting
    // account.
    return (info.permissions & (S_IWGRP | S_IWOTH)) != 0 ||
           (info.owner != 0 && info.owner != actingAccount());
}

namespace {

bool lessThanHalfOf(std::uint64_t allocated, std::uint64_t length)
{
    // Integer halving: for length 1 the half is 0, so nothing counts; allocated 4096 against
    // length 10000 is below 5000 and counts.
    return allocated < length / 2;
}

} // namespace

bool isSparseFileAnotherAccountMayWrite(const OpenFileInfo& info)
{
    return anotherAccountMayWrite(info) && lessThanHalfOf(info.allocated, info.size);
}

bool lessThanHalfOnDisk(std::FILE* file, std::uint64_t left)
{
    OpenFileInfo info{};
    // Compares against left, the count the caller passes, not the file's size.
    return openFileInfo(file, info) && lessThanHalfOf(info.allocated, left);
}

bool nextDataRun(std::FILE* file, std::uint64_t offset, std::uint64_t& start, std::uint64_t& end)
{
    if (file == nullptr) {
        errno = EBADF;
        return false;
    }
    const int fd = ::fileno(file);
    // The stream keeps its place: its buffer stands for the bytes up to the descriptor's.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) {
        return false;
    }
    const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    // The hole is sought from the data found, so [start, end) is one run; an offset past the last
    // data fails SEEK_DATA with ENXIO.
    const off_t hole = data < 0 ? -1 : ::lseek(fd, data, SEEK_HOLE);
    // errno is taken before the restoring lseek, which could overwrite it.
    const int error = errno;
    ::lseek(fd, at, SEEK_SET);
    if (hole < 0) {
        errno = error;
        return false;
    }
    start = static_cast<std::uint64_t>(data);
    end = static_cast<std::uint64_t>(hole);
    return true;
}

namespace {

// Set by the tool alone: another program's archive stays an ordinary file to collect.
const char* const kArchiveMark = "user.ktdiag.archive";

} // namespace

bool markAsArchive(int fd)
{
    // The value is the single byte "1"; only the attribute's presence is tested later.
    return ::fsetxattr(fd, kArchiveMark, "1", 1, 0) == 0;
}

bool isMarkedAsArchive(std::FILE* file)
{
    char value[1];
    // With a one-byte buffer a longer value fails with ERANGE and reads as not marked.
    return file != nullptr && ::fgetxattr(::fileno(file), kArchiveMark, value, sizeof(value)) >= 0;
}

std::int64_t streamPosition(std::FILE* file)
{
    // ftello's own -1 on error is passed on as is.
    return file == nullptr ? -1 : static_cast<std::int64_t>(::ftello(file));
}

off_t newestLinesStart(int fd, std::uint64_t size, std::uint64_t maxBytes)
{
    if (size <= maxBytes) {
        return 0;
    }
    // Example: size 1000 and maxBytes 300 give cut 700; the read starts at 699, so buffer[0] is
    // the byte just before the cut.
    const off_t cut = static_cast<off_t>(size - maxBytes);
    char buffer[64 * 1024 + 1];
    // The byte before the cut, then what follows it.
    ssize_t n = -1;
    do {
        n = ::pread(fd, buffer, sizeof(buffer), cut - 1);
    } while (n < 0 && errno == EINTR);
    // A failed or empty read, or a newline just before the cut, keeps the cut.
    if (n <= 0 || buffer[0] == '\n') {
        return cut;
    }
    // A newline at buffer[5] sits at offset 704, so the result is 705 (cut + 5), the start of the
    // next line.
    if (const void* end = std::memchr(buffer + 1, '\n', static_cast<std::size_t>(n - 1))) {
        return cut + static_cast<off_t>(static_cast<const char*>(end) - buffer);
    }
    return cut;
}

bool seekStream(std::FILE* file, std::uint64_t offset)
{
    if (file == nullptr) {
        errno = EBADF;
        return false;
    }
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool seekToNewestLines(std::FILE* file, std::uint64_t size, std::uint64_t maxBytes)
{
    if (file == nullptr) {
        errno = EINVAL;
        return false;
    }
    // newestLinesStart reads with pread and leaves the offset alone; fseeko then discards any
    // buffered input.
    return ::fseeko(file, newestLinesStart(::fileno(file), size, maxBytes), SEEK_SET) == 0;
}

std::FILE* openRegularFile(const std::string& path, const char* mode)
{
    return openWith(AT_FDCWD, path, mode, 0);
}

std::FILE* openFileBeneath(const std::string& anchor, const std::string& path)
{
    std::string start;
    std::vector<std::string> levels;
    if (!levelsBelow(anchor, path, start, levels)) {
        return nullptr;
    }
    // A path equal to the anchor has no levels left, and names a folder rather than a file.
    if (levels.empty()) {
        errno = EISDIR;
        return nullptr;
    }
    // Every level but the last is passed through as a search-only handle; the last is then opened
    // as a file without following a link.
    const Fd folder(openFolderThrough(start, levels, levels.size() - 1, false));
    if (folder.get() < 0) {
        return nullptr;
    }
    return openWith(folder.get(), levels.back(), "rb", O_NOFOLLOW);
}

bool listFilesBeneath(const std::string& anchor, const std::string& folder,
                      std::vector<std::string>& names)
{
    std::string start;
    std::vector<std::string> levels;
    if (!levelsBelow(anchor, folder, start, levels)) {
        return false;
    }
    // With no levels the start folder itself is listed; a failed walk's -1 makes listFiles fail
    // with that open's errno.
    return listFiles(openFolderThrough(start, levels, levels.size(), true), names);
}

bool listFilesIn(const std::string& folder, std::vector<std::string>& names)
{
    // Unlike listFilesBeneath, links anywhere in folder are followed.
    return listFiles(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), names);
}

bool regularFileSize(const std::string& path, std::uint64_t& size)
{
    OpenFileInfo info{};
    if (!regularFileInfo(path, info)) {
        return false;
    }
    size = info.size;
    return true;
}

bool openFileInfo(std::FILE* file, OpenFileInfo& info)
{
    if (file == nullptr) {
        errno = EBADF;
        return false;
    }
    return descriptorInfo(::fileno(file), info);
}

bool regularFileInfoIn(int folder, const std::string& name, OpenFileInfo& info)
{
    struct stat st {};
    // A link is stat'ed as itself, so it fails the regular test with EINVAL.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    info = fileInfoOf(st);
    return true;
}

bool regularFileInfo(const std::string& path, OpenFileInfo& info)
{
    return regularFileInfoIn(AT_FDCWD, path, info);
}

bool fileModifiedTime(const std::string& path, std::int64_t& seconds)
{
    struct stat st {};
    // stat follows links here, unlike regularFileInfo.
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    seconds = static_cast<std::int64_t>(st.st_mtime);
    return true;
}

ReplaceStatus replaceFileAtomically(const std::string& path, const std::string& data)
{
    // An empty modeOf stands for no model file.
    return replaceFileAtomically(path, data, std::string());
}

ReplaceStatus replaceFileAtomically(const std::string& path, const std::string& data,
                                    const std::string& modeOf)
{
    struct stat old {};
    bool hadOld = false;
    mode_t mode = replacementMode(path, old, hadOld);
    struct stat model {};
    // The model lends only its permission bits, and only when no old regular file gives them.
    if (!hadOld && !modeOf.empty() && ::lstat(modeOf.c_str(), &model) == 0 &&
        S_ISREG(model.st_mode)) {
        mode = model.st_mode & 07777;
    }
    TempSibling temp(path);
    if (!temp.ok()) {
        return ReplaceStatus::openFailed;
    }
    // On either failure the temporary is removed by TempSibling's destructor.
    if (!writeAll(temp.fd(), data.data(), data.size()) ||
        !temp.commit(path, mode, hadOld ? &old : nullptr)) {
        return ReplaceStatus::writeFailed;
    }
    return ReplaceStatus::ok;
}

std::FILE* openDescriptor(int fd, const char* mode)
{
    return ::fdopen(fd, mode);
}

void closeDescriptor(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

std::FILE* readFromStart(int fd)
{
    // The duplicate shares the offset: nothing writes through fd any more.
    Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    // The rewind moves the offset fd shares with the duplicate.
    if (own.get() < 0 || ::lseek(own.get(), 0, SEEK_SET) != 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(own.get(), "rb");
    // The duplicate is handed to the stream only on success; on failure it is closed and fd stays
    // open.
    if (file != nullptr) {
        own.release();
    }
    return file;
}

bool descriptorInfo(int fd, OpenFileInfo& info)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    info = fileInfoOf(st);
    return true;
}

bool flushToDisk(std::FILE* file)
{
    // fflush moves stdio's buffer into the kernel first, so fsync covers it.
    return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}

bool renameFile(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool deleteFile(const std::string& path)
{
    struct stat st {};
    // lstat so that a link to a folder is removed as a link, while a folder itself is refused up
    // front with EISDIR.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

bool createDirectory(const std::string& path)
{
    // The folder's final mode is 0777 less the umask.
    return ::mkdir(path.c_str(), 0777) == 0;
}

bool createDirectoryTree(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    struct stat st {};
    // An existing path fails either way: EEXIST for a folder, ENOTDIR for anything else.
    if (::stat(path.c_str(), &st) == 0) {
        errno = S_ISDIR(st.st_mode) ? EEXIST : ENOTDIR;
        return false;
    }
    // Each level in turn; one made meanwhile by someone else is fine.
    std::string::size_type end = 0;
    while (end != std::string::npos) {
        // Searching from end + 1 skips the leading '/'. For "/a/b" the levels are "/a" and then,
        // with end npos, the whole "/a/b".
        end = path.find('/', end + 1);
        const std::string level = path.substr(0, end);
        if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // A level made meanwhile by another process may not be a folder, so the result is checked once
    // more.
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool shortPathName(const std::string& path, std::string& shortPath)
{
    struct stat st {};
    // The path only has to exist; it is then given back unchanged, and an empty path fails with
    // ENOENT.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        if (path.empty()) {
            errno = ENOENT;
        }
        return false;
    }
    shortPath = path;
    return true;
}

std::string temporaryRoot()
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
}

int lastError()
{
    return errno;
}

std::string errorText(int code)
{
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not live in buffer.
    return std::string(::strerror_r(code, buffer, sizeof(buffer)));
}

} // namespace ktPlatform
