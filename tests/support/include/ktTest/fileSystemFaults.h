#pragma once
// Writes that fail part-way, as a full disk, a file-size limit or a read-only file system
// makes them fail: each for the life of the object.

#include <cstdint>
#include <string>
#include <sys/resource.h>

namespace ktTest {

// This process's file-size limit (as `ulimit -f` sets it) lowered to bytes, with SIGXFSZ
// ignored so a write past it fails with EFBIG; both as they were afterwards. Threads that
// write meanwhile meet it too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
    bool m_ok = false;
};

// A tmpfs of bytes (mode 0755) mounted at path, which is made; unmounted afterwards. Only
// root may mount: mounted() says whether it is there, why() why not.
class Tmpfs {
public:
    Tmpfs(const std::string& path, std::uint64_t bytes);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const { return m_mounted; }
    std::string why() const;
    // Mounts it again read-only; false with errno set.
    bool makeReadOnly() const;
    // Appends to the file at path (in it) until it has no room left; false when the writes
    // stopped for another reason than ENOSPC.
    bool fillUp(const std::string& path) const;

private:
    std::string m_path;
    std::string m_options;
    bool m_mounted = false;
    int m_error = 0;
};

// Skips the current test (with the reason) unless the tmpfs could be mounted; use as
//   KT_TMPFS_OR_SKIP(tmpfs, path, bytes);
#define KT_TMPFS_OR_SKIP(var, path, bytes)                                                         \
    const ::ktTest::Tmpfs var(path, bytes);                                                        \
    if (!var.mounted()) {                                                                          \
        GTEST_SKIP() << var.why();                                                                 \
    }

} // namespace ktTest
