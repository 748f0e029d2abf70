#pragma once
// The decrypted copies of one collection's protected files.

#include "ktPlatform/interruptCleanup.h"

#include <string>
#include <vector>

class UserFolderReader;

// The copies live in a private folder (0700) of their own, made on first use, under the
// names of their protected files without ".enc"; a name already taken gets a numbered
// subfolder, so no copy replaces another. The folder goes, with everything in it, through
// removeAll, the destructor or an interrupting signal, whatever became of the archive.
class DecryptedCopies {
public:
    struct Copy {
        std::string name; // of the plain file, as it goes into the archive
        std::string path; // where it is written
    };

    DecryptedCopies() = default;
    ~DecryptedCopies() { removeAll(); }
    DecryptedCopies(const DecryptedCopies&) = delete;
    DecryptedCopies& operator=(const DecryptedCopies&) = delete;

    // Copies the protected form of source decrypted under name; failures are logged.
    void add(const std::string& source, const std::string& name);
    // The same for a protected file of the user's folder, read as the user.
    void add(const UserFolderReader& user, const std::string& source, const std::string& name);

    const std::vector<Copy>& copies() const { return m_copies; }

    void removeAll();

private:
    bool folderFor(const std::string& name, std::string& folder);

    ktPlatform::TemporaryPath m_held; // the private folder, with all it holds
    std::string m_root;
    int m_subfolders = 0;
    std::vector<Copy> m_copies;
};
