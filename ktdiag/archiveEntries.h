#pragma once
// The archive's entries as the collection lists them, and the upload form's cap over them.

#include "ktPlatform/files.h"
#include "ktPlatform/heldFolder.h"
#include "ktzip/ktzip.h"

#include <cstdint>
#include <string>
#include <vector>

class UserFolderReader;

// Where an entry's bytes come from, which alone decides how it is opened and sized: no
// entry is judged by the text of its path.
enum class EntrySource {
    configurationFile, // of the configuration or data folders: read as root, one name only
    userFile,          // of the per-user folder: read as its user
    collectedName,     // a name in the shared collection folder (openCollectionFile)
    ownOutput,         // one of this run's command outputs, by its descriptor
    decryptedCopy,     // a plain copy in this run's private folder
};

struct ArchiveEntry {
    std::string file;  // its own name: in the collection folder, or its path's last element
    std::string name;  // in the archive (entryNameOf)
    std::string shown; // the path its lines show, and that opens it outside the collection folder
    EntrySource source;
    int fd = -1; // ownOutput: the output's descriptor, owned by its CommandOutputs
};

// The list the zip writer takes, in order.
class ArchiveEntries : public ZipEntries {
public:
    // user: the per-user folder, open when the configuration folder is the user's.
    ArchiveEntries(const UserFolderReader& user, const ktPlatform::HeldFolder& collectionFolder);

    // The file at path, of a folder read as root or as the user, or a decrypted copy.
    void add(EntrySource source, const std::string& path);
    void add(ArchiveEntry entry);

    const std::vector<ArchiveEntry>& entries() const { return m_entries; }
    // The entry of the file at path, named by its last element.
    static ArchiveEntry of(EntrySource source, const std::string& path);
    // The entry of name in the collection folder.
    ArchiveEntry collected(const std::string& name) const;

    // What the entry adds to the archive: its size, or for one of the collection folder what
    // its rule lets in. False, logged as the upload total's lookup, when it cannot be had.
    bool sizeOf(const ArchiveEntry& entry, std::uint64_t& size) const;
    // The regular file of the entry, never through a link: false with errno set.
    bool infoOf(const ArchiveEntry& entry, ktPlatform::OpenFileInfo& info) const;
    // What the entry adds, its file as info describes it.
    std::uint64_t sizeIn(const ArchiveEntry& entry, const ktPlatform::OpenFileInfo& info) const;

    std::size_t count() const override { return m_entries.size(); }
    const std::string& entryName(std::size_t index) const override { return m_entries[index].name; }
    const std::string& shownPath(std::size_t index) const override
    {
        return m_entries[index].shown;
    }
    ZipInput open(std::size_t index) const override;

private:
    const UserFolderReader& m_user;
    const ktPlatform::HeldFolder& m_collectionFolder;
    std::vector<ArchiveEntry> m_entries;
};

// The upload form: of candidates (the collection's captures and dumps, held back), adds
// those that fit under the cap beside the entries listed so far, smallest first, and logs
// each one skipped.
void addWithinUploadCap(ArchiveEntries& entries, const std::vector<ArchiveEntry>& candidates);

// The text of a failed operation of the file system library on path, as that library words
// it (the log's lines have always shown it so).
std::string fileSystemErrorText(const char* operation, const std::string& path, int error);

// True for a capture or dump, which the upload form adds only while there is room.
bool isCapped(const std::string& name);
