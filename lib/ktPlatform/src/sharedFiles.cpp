#include "ktPlatform/sharedFiles.h"

#include "ktPlatform/files.h"

#include "identity.h"
#include "filesInternal.h"
#include "posixFiles.h"
#include "sharedFilesInternal.h"
#include "sharedNamesInternal.h"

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
                    mode_t mode, NameUse use)
{
    // O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the open; it is cleared for
    // the regular file. What is at the name is judged by lstat, never by the open's error:
    // the kernel gives EACCES, EISDIR, ELOOP or ENXIO for the same planted things.
    const int flags = access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const bool rootMoves = use == NameUse::sharedFile && actingAccount() == 0;
    bool freed = false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        struct stat seen {};
        const bool there = ::fstatat(folder.fd(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there && errno != ENOENT) {
            return -1;
        }
        afterNameLook(folder, name);
        switch (judgeName(there ? &seen : nullptr, use, rootMoves)) {
        case NameVerdict::missing: {
            if (!create && !freed) {
                errno = ENOENT;
                return -1;
            }
            const int fd = makeNewFile(folder, name, access, mode);
            if (fd >= 0 || errno != EEXIST) {
                return fd;
            }
            continue; // taken meanwhile: look again
        }
        case NameVerdict::useAsFound: {
            Fd fd(::openat(folder.fd(), name.c_str(), flags));
            struct stat st {};
            if (fd.get() < 0) {
                const int refused = errno;
                // Still the same file: the open's refusal is the answer (no permission).
                if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    fileIdOf(st) == fileIdOf(seen) &&
                    judgeName(&st, use, rootMoves) == NameVerdict::useAsFound) {
                    errno = refused;
                    return -1;
                }
                continue; // the name changed meanwhile: look again
            }
            // Judged again as opened: what was swapped in after the look is not used.
            if (::fstat(fd.get(), &st) != 0) {
                return -1;
            }
            if (judgeName(&st, use, rootMoves) != NameVerdict::useAsFound) {
                continue;
            }
            const int fl = ::fcntl(fd.get(), F_GETFL);
            if (fl >= 0) {
                ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
            }
            return fd.release();
        }
        case NameVerdict::moveAside:
            if (!moveAside(folder, name)) {
                return -1;
            }
            freed = true;
            continue;
        case NameVerdict::ownEarlier:
        case NameVerdict::refuse:
            break;
        }
        // Not ours to move: nothing is written through it.
        errno = refusalOf(seen);
        return -1;
    }
    errno = EAGAIN;
    return -1;
}

std::FILE* openSharedFileForAppend(const HeldFolder& folder, const std::string& name)
{
    const int fd = openSharedEntry(folder, name, O_WRONLY | O_APPEND, true, kSharedFileMode,
                                   NameUse::sharedFile);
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
    if (judgeName(&st, NameUse::sharedFile, false) != NameVerdict::useAsFound) {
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
    const Fd out(
        openSharedEntry(folder, dst, O_WRONLY, true, kSharedFileMode, NameUse::sharedFile));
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
    const Fd fd(
        openSharedEntry(folder, name, O_WRONLY, false, kSharedFileMode, NameUse::sharedFile));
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
