#pragma once
// A temporary tree for the public folder's tests: <tree>/a/b stands for $PUBLIC, the public
// folder is b/Kestrani.

#include "ktTest/tempTree.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ktTest {

class PublicTree {
public:
    PublicTree()
    {
        m_public.emplace("PUBLIC", parent());
        ::chmod(m_tree.path().c_str(), 0755);
        std::filesystem::create_directories(parent());
    }
    std::string root() const { return m_tree.path(); }
    std::string above() const { return m_tree.path() + "/a"; }
    std::string parent() const { return m_tree.path() + "/a/b"; }
    std::string folder() const { return parent() + "/Kestrani"; }
    void publicAt(const std::string& parent)
    {
        m_public.reset();
        m_public.emplace("PUBLIC", parent);
    }

private:
    TempDir m_tree;
    std::optional<ScopedEnv> m_public;
};

// True when fd is open on the folder at path.
inline bool sameFolder(int fd, const std::string& path)
{
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The permission bits of what is at path (not followed), 0 when nothing is.
inline unsigned modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace ktTest
