/*
 * Scoped helpers that force file system errors. FileSizeLimit lowers the process's soft
 * RLIMIT_FSIZE and ignores SIGXFSZ, so an oversized write fails instead of killing the process,
 * and it restores both on destruction. Tmpfs mounts a size-limited tmpfs at a path, can remount it
 * read-only or write a file until space runs out, and detaches the mount on destruction.
 */
#include "ktTest/fileSystemFaults.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

namespace ktTest {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes)
{
    // The previous handler is kept for the destructor, which falls back to SIG_DFL if this call
    // returned SIG_ERR.
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0) {
        return;
    }
    rlimit lowered = m_saved;
    lowered.rlim_cur = static_cast<rlim_t>(bytes);
    // Only the soft limit changes, and m_ok decides whether the destructor restores it.
    m_ok = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    if (m_ok) {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
    }
    std::signal(SIGXFSZ, m_handler == SIG_ERR ? SIG_DFL : m_handler);
}

Tmpfs::Tmpfs(const std::string& path, std::uint64_t bytes)
    : m_path(path), m_options("size=" + std::to_string(bytes) + ",mode=0755")
{
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    m_mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, m_options.c_str()) == 0;
    // errno is read at once, before another call can overwrite it, and why() reports it.
    m_error = m_mounted ? 0 : errno;
}

Tmpfs::~Tmpfs()
{
    if (m_mounted) {
        ::umount2(m_path.c_str(), MNT_DETACH);
    }
}

std::string Tmpfs::why() const
{
    return "cannot mount a tmpfs at " + m_path + ": " + std::strerror(m_error);
}

bool Tmpfs::makeReadOnly() const
{
    // The remount passes the same size and mode options, so only the read-only flag changes.
    return ::mount(nullptr, m_path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, m_options.c_str()) ==
           0;
}

bool Tmpfs::fillUp(const std::string& path) const
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string page(4096, 'z');
    ssize_t n = 0;
    do {
        n = ::write(fd, page.data(), page.size());
    } while (n > 0);
    const int error = errno;
    ::close(fd);
    // True only when the loop ended on an ENOSPC error; a zero-byte write or any other error gives
    // false.
    return n < 0 && error == ENOSPC;
}

} // namespace ktTest
