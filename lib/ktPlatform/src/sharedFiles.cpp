#include "ktPlatform/sharedFiles.h"

#include "ktPlatform/files.h"

#include "identity.h"
#include "posixFiles.h"
#include "sharedEntry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ktPlatform {

namespace {

constexpr mode_t kSharedFileMode = 0666;

constexpr int kAttempts = 8;

// Why what lstat found at a name is not a file to use.
int refusalOf(const struct stat& st)
{
    if (S_ISLNK(st.st_mode)) {
        return ELOOP;
    }
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    return st.st_nlink != 1 ? EMLINK : EACCES;
}

// A file found at a name that may be used as it is. In the shared folders only one already
// in the shared mode: any other file there, root's private ones included, may have been
// renamed there by an account that may rename it, and must not be read, written or opened
// to all. It has one name, or it is root's or the running account's, whose second name
// gives nobody anything new. Elsewhere (a private lock) a file with one name.
bool isUsable(const struct stat& st, bool shared)
{
    if (!shared) {
        return S_ISREG(st.st_mode) && st.st_nlink == 1;
    }
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == kSharedFileMode &&
           (st.st_nlink == 1 || ownedByRootOrUs(st));
}

// Whether the file open for writing at fd can be made to hold bytes from its start, known
// before any of its bytes change: within the process's file-size limit, and with the blocks
// reserved (fallocate that keeps the size, so neither its length nor its bytes change). Where
// the file system reserves nothing, the room it has free and the blocks the file holds are
// counted instead. False with errno set (EFBIG, ENOSPC, ...); the file is as it was.
bool roomFor(int fd, std::uint64_t bytes)
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        bytes > static_cast<std::uint64_t>(limit.rlim_cur)) {
        errno = EFBIG;
        return false;
    }
    if (bytes == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) {
        return true;
    }
    struct stat st {};
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        // Blocks reserved past the end before it failed are given back.
        const int error = errno;
        if (::fstat(fd, &st) == 0) {
            ::ftruncate(fd, st.st_size);
        }
        errno = error;
        return false;
    }
    struct statvfs fs {};
    if (::fstat(fd, &st) != 0 || ::fstatvfs(fd, &fs) != 0) {
        return true; // nothing to count by: the copy itself finds out
    }
    const std::uint64_t free =
        static_cast<std::uint64_t>(currentFsUid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 + free < bytes) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

} // namespace

int openSharedEntry(const HeldFolder& folder, const std::string& name, int access, bool create,
                    mode_t mode, bool replacePlanted)
{
    // O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the open; it is cleared for
    // the regular file. What is at the name is judged by lstat, never by the open's error:
    // the kernel gives EACCES, EISDIR, ELOOP or ENXIO for the same planted things.
    const int flags = access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    bool replace = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat seen {};
        Fd fd;
        bool made = false;
        if (::fstatat(folder.fd(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return -1;
            }
            if (!create && !replace) {
                return -1;
            }
            // Only a new file is made: with O_CREAT on an existing file of another account
            // in the sticky folder, the kernel refuses even root.
            fd.reset(::openat(folder.fd(), name.c_str(), flags | O_CREAT | O_EXCL, mode));
            if (fd.get() < 0 && errno != EEXIST) {
                return -1;
            }
            made = fd.get() >= 0;
        } else if (isUsable(seen, replacePlanted)) {
            fd.reset(::openat(folder.fd(), name.c_str(), flags));
            if (fd.get() < 0) {
                const int refused = errno;
                struct stat now {};
                // Still the same file: the open's refusal is the answer (no permission).
                if (::fstatat(folder.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    fileIdOf(now) == fileIdOf(seen) && isUsable(now, replacePlanted)) {
                    errno = refused;
                    return -1;
                }
            }
        } else if (!replacePlanted || currentFsUid() != 0) {
            // Not ours to move: nothing is written through it.
            errno = refusalOf(seen);
            return -1;
        } else {
            if (!moveAside(folder, name)) {
                return -1;
            }
            replace = true;
        }
        if (fd.get() < 0) {
            continue; // the name changed meanwhile: look again
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            return -1;
        }
        if (!made && !isUsable(st, replacePlanted)) {
            continue; // swapped after lstat: judged again by name
        }
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl >= 0) {
            ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
        }
        // Only the file this call made gets the mode, which the umask may have narrowed.
        if (made && (st.st_mode & 07777) != mode) {
            ::fchmod(fd.get(), mode);
        }
        return fd.release();
    }
    errno = EAGAIN;
    return -1;
}

off_t newestLinesStart(int fd, std::uint64_t size, std::uint64_t maxBytes)
{
    if (size <= maxBytes) {
        return 0;
    }
    const off_t cut = static_cast<off_t>(size - maxBytes);
    char buffer[64 * 1024 + 1];
    // The byte before the cut, then what follows it.
    ssize_t n = -1;
    do {
        n = ::pread(fd, buffer, sizeof(buffer), cut - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || buffer[0] == '\n') {
        return cut;
    }
    if (const void* end = std::memchr(buffer + 1, '\n', static_cast<std::size_t>(n - 1))) {
        return cut + static_cast<off_t>(static_cast<const char*>(end) - buffer);
    }
    return cut;
}

std::FILE* openSharedFileForAppend(const HeldFolder& folder, const std::string& name)
{
    const int fd = openSharedEntry(folder, name, O_WRONLY | O_APPEND, true, kSharedFileMode, true);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        closeDescriptor(fd);
    }
    return file;
}

bool copySharedFileTail(const HeldFolder& folder, const std::string& src, const std::string& dst,
                        std::uint64_t maxBytes)
{
    Fd in(::openat(folder.fd(), src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        return false;
    }
    // A second name, or a file not in the shared mode, could be someone's private file put
    // there: its bytes stay where they are.
    if (!isUsable(st, true)) {
        errno = refusalOf(st);
        return false;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    off_t at = newestLinesStart(in.get(), size, maxBytes);
    std::uint64_t left = size - static_cast<std::uint64_t>(at);
    // Written in place, not replaced: in the sticky folder an account may not rename over
    // another account's file, but every account may write the 0666 file. So the room is made
    // sure of first, and the copy is written over what dst held and then cut to its length:
    // a copy that cannot fit (a full disk, the file-size limit) leaves dst as it was.
    const Fd out(openSharedEntry(folder, dst, O_WRONLY, true, kSharedFileMode, true));
    if (out.get() < 0 || !roomFor(out.get(), left)) {
        return false;
    }
    std::uint64_t written = 0;
    char buffer[64 * 1024];
    while (left > 0) {
        const ssize_t n =
            ::pread(in.get(), buffer,
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof(buffer))), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break; // emptied meanwhile: what was read is the copy
        }
        if (!writeAll(out.get(), buffer, static_cast<std::size_t>(n))) {
            return false;
        }
        at += n;
        written += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    return ::ftruncate(out.get(), static_cast<off_t>(written)) == 0;
}

bool emptySharedFile(const HeldFolder& folder, const std::string& name, std::uint64_t size)
{
    const Fd fd(openSharedEntry(folder, name, O_WRONLY, false, kSharedFileMode, true));
    if (fd.get() < 0) {
        return false;
    }
    struct stat st {};
    if (size > 0 && ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= size) {
        return true; // nothing past it
    }
    return ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0;
}

} // namespace ktPlatform
