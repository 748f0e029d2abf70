#pragma once
// A folder reached once and then held by its descriptor. Every name in it is reached
// through that descriptor, never through the folder's path again, so a rename of the
// folder, or of a folder above it, after it was opened changes nothing for what is done in
// it. The path is only printed, logged and sent.

#include "ktPlatform/files.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace ktPlatform {

class HeldFolder {
public:
    // Takes over fd (a folder, close-on-exec), shown by path.
    HeldFolder(int fd, std::string path, bool isPublic);
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    // The public folder, where any account may have made a name first.
    bool isPublic() const { return m_public; }
    // How a name in the folder is shown: path + "/" + name.
    std::string pathOf(const std::string& name) const;
    // True when fd is open on this very folder.
    bool isFolderOf(int fd) const;

private:
    int m_fd;
    std::string m_path;
    bool m_public;
    FileId m_id;
};

using HeldFolderRef = std::shared_ptr<const HeldFolder>;

// Stands for CreateDirectoryA of the public folder (folders.h) and for every later use of
// it: judged and opened once per process, then held for the process's life. It is opened
// from "/" one level at a time, never following a link on the way that an account other
// than root or the running one owns, and refused where a folder on the way belongs to
// another account or every account may change it without the sticky bit, or where the
// public folder itself is another account's. Groups and access lists are not judged: once
// it is held, nobody who may change a folder above can lead its files elsewhere. When it is
// missing it is made in the folder above, once that was judged: by root, or by an ordinary
// account only in a folder of its own (one it made in root's folder would lock root out),
// and given mode 01777. A folder found there keeps the mode it has unless no account but
// root and the running one may write any folder on the way (another account could have
// renamed a folder of root's to that name), and so does one found there in place of the one
// just made: born before the make, or where the file system keeps no birth time, any (note
// then says so, with how an administrator shares it). Where a link of root's at its name
// leads is used with the mode it has.
// Null when there is none to use, with why (when given) saying the cause, naming the folder
// at fault where one is: "/p may be changed by account bob", "/p may be changed by every
// account", "/p/l is a link of account bob", "/p/f is not a folder", "/p: No such file or
// directory", "cannot be made: only root makes it in /p" (an ordinary account where /p is
// not its own), "cannot be made: Read-only file system", and errno set. The same answer is
// given again for the rest of the process, whatever the spelling of PUBLIC (tests that point
// PUBLIC elsewhere get a hold per path).
HeldFolderRef holdPublicFolder(std::string* why = nullptr, std::string* note = nullptr);

// Tests: called with the public folder's path right after this process made it, before it
// is opened; null for none.
using FolderMadeHook = void (*)(const std::string& path);
void setAfterPublicFolderMade(FolderMadeHook hook);
// Tests: called with the public folder's path right before this process makes it, once it
// was found missing (as another run could make it meanwhile); null for none.
void setBeforePublicFolderMade(FolderMadeHook hook);
// Tests: called with the public folder's path right before the folder this process made and
// holds is given the shared mode (through its descriptor); null for none.
void setBeforePublicFolderShared(FolderMadeHook hook);
// Tests: called with $PUBLIC as it is spelled each time the public folder is walked to and
// judged (once per process for each of its folders); null for none.
void setOnPublicFolderWalk(FolderMadeHook hook);

// The public folder when this process already holds it, else null; nothing is judged.
HeldFolderRef heldPublicFolder();

// The folder that path names a file in, held from now on: the process's hold of the public
// folder when that is the folder (judged now when it was not yet): by its path's elements,
// whatever the spelling ("//", "/./", a trailing "/"), and null when it is refused; or as the
// very folder its path leads to (through ".." or a link). Otherwise the folder as its path
// leads now, links followed (the caller chose it). Null with errno set when it cannot be
// opened.
HeldFolderRef holdFolderOf(const std::string& path);

// Stands for the write test of a folder: makes a new file of its own under a hidden name in
// folder (O_EXCL, never a file of a fixed name, which could be a link or another account's)
// and removes it again, through the folder's descriptor. True when the folder is writable;
// false with errno set.
bool probeFolderWritable(const HeldFolder& folder);

// The last element of path, the name that holdFolderOf's folder holds it by.
std::string nameIn(const std::string& path);

// What is at name in folder, not following a link there: false with errno set when
// nothing is; link tells whether it is a link.
bool entryAt(const HeldFolder& folder, const std::string& name, bool& link);

// regularFileInfo for name in folder: the regular file there, not following a link.
bool regularFileInfoAt(const HeldFolder& folder, const std::string& name, OpenFileInfo& info);

// openSingleNameFile for name in folder.
std::FILE* openSingleNameFileAt(const HeldFolder& folder, const std::string& name);

// The names of folder's entries that are not folders (links included, unfollowed), sorted.
// False with errno set when it cannot be listed.
bool listFilesAt(const HeldFolder& folder, std::vector<std::string>& names);

} // namespace ktPlatform
