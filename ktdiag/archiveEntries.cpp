#include "archiveEntries.h"

#include "collectionFolder.h"
#include "uploadCap.h"
#include "userFolder.h"

#include "ktLog/ktLog.h"
#include "ktUtils/stringUtil.h"

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

static const char* const kLogModule = "CKTDiag";

namespace {

// Captures and dumps, which the upload form adds only while there is room.
const char* const kCappedExtensions[] = {".pcap", ".cab", ".etl", ".dmp"};

std::string fileSizeError(const std::string& path, int error)
{
    return fileSystemErrorText("boost::filesystem::file_size", path, error);
}

} // namespace

std::string fileSystemErrorText(const char* operation, const std::string& path, int error)
{
    return boost::filesystem::filesystem_error(
               operation, boost::filesystem::path(path),
               boost::system::error_code(error, boost::system::system_category()))
        .what();
}

bool isCapped(const std::string& name)
{
    // The extension as the file system library gives it: from the last dot, unless the
    // name is "." or "..".
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos || name == "." || name == "..") {
        return false;
    }
    const std::string extension = toLowerAscii(name.substr(dot));
    return std::find(std::begin(kCappedExtensions), std::end(kCappedExtensions), extension) !=
           std::end(kCappedExtensions);
}

ArchiveEntries::ArchiveEntries(const UserFolderReader& user,
                               const ktPlatform::HeldFolder& collectionFolder)
    : m_user(user), m_collectionFolder(collectionFolder)
{
}

ArchiveEntry ArchiveEntries::of(EntrySource source, const std::string& path)
{
    return {ktPlatform::nameIn(path), entryNameOf(path), path, source};
}

void ArchiveEntries::add(EntrySource source, const std::string& path)
{
    m_entries.push_back(of(source, path));
}

void ArchiveEntries::add(ArchiveEntry entry)
{
    m_entries.push_back(std::move(entry));
}

ArchiveEntry ArchiveEntries::collected(const std::string& name) const
{
    return {name, entryNameOf(name), m_collectionFolder.pathOf(name), EntrySource::collectedName};
}

ZipInput ArchiveEntries::open(std::size_t index) const
{
    const ArchiveEntry& entry = m_entries[index];
    switch (entry.source) {
    case EntrySource::userFile:
        return m_user.openFile(entry.shown);
    case EntrySource::collectedName:
        return openCollectionFile(m_collectionFolder, entry.file);
    case EntrySource::ownOutput:
        return ktPlatform::readFromStart(entry.fd);
    case EntrySource::configurationFile:
    case EntrySource::decryptedCopy:
        break;
    }
    // Only with one name: a second could be another account's hard link to a file that only
    // root may read.
    return ktPlatform::openSingleNameFile(entry.shown);
}

bool ArchiveEntries::sizeOf(const ArchiveEntry& entry, std::uint64_t& size) const
{
    if (entry.source == EntrySource::userFile) {
        if (m_user.fileSize(entry.shown, size)) {
            return true;
        }
        const std::string error =
            ktPlatform::errorText(ktPlatform::lastError()) + ": \"" + entry.shown + "\"";
        KTLOG(KT_LOG_ERROR, "exception for file_size error %s", error.c_str());
        return false;
    }
    ktPlatform::OpenFileInfo info{};
    if (!infoOf(entry, info)) {
        KTLOG(KT_LOG_ERROR, "exception for file_size error %s",
              fileSizeError(entry.shown, ktPlatform::lastError()).c_str());
        return false;
    }
    size = sizeIn(entry, info);
    return true;
}

bool ArchiveEntries::infoOf(const ArchiveEntry& entry, ktPlatform::OpenFileInfo& info) const
{
    switch (entry.source) {
    case EntrySource::collectedName:
        return ktPlatform::regularFileInfoAt(m_collectionFolder, entry.file, info);
    case EntrySource::ownOutput:
        return ktPlatform::descriptorInfo(entry.fd, info);
    case EntrySource::userFile:
    case EntrySource::configurationFile:
    case EntrySource::decryptedCopy:
        break;
    }
    return ktPlatform::regularFileInfo(entry.shown, info);
}

std::uint64_t ArchiveEntries::sizeIn(const ArchiveEntry& entry,
                                     const ktPlatform::OpenFileInfo& info) const
{
    return entry.source == EntrySource::collectedName
               ? collectedSize(m_collectionFolder, entry.file, info)
               : info.size;
}

void addWithinUploadCap(ArchiveEntries& entries, const std::vector<ArchiveEntry>& candidates)
{
    // Each candidate at what it adds to the archive; one that adds nothing or of no size to
    // be had (a link is not followed) is left out.
    std::vector<FileSizeRecord> sized;
    std::map<std::string, const ArchiveEntry*> byPath;
    for (const ArchiveEntry& candidate : candidates) {
        ktPlatform::OpenFileInfo info{};
        if (!entries.infoOf(candidate, info)) {
            KTLOG(KT_LOG_ERROR, "exception error for file_size %s",
                  fileSizeError(candidate.shown, ktPlatform::lastError()).c_str());
        } else if (const std::uint64_t size = entries.sizeIn(candidate, info); size > 0) {
            sized.push_back({candidate.shown, size});
            byPath.emplace(candidate.shown, &candidate);
        }
    }
    std::uint64_t total = 0;
    for (const ArchiveEntry& entry : entries.entries()) {
        std::uint64_t size = 0;
        if (entries.sizeOf(entry, size)) {
            total += size;
        }
    }
    const UploadChoice choice = chooseUploadFiles(total, std::move(sized));
    for (const std::string& path : choice.added) {
        entries.add(*byPath.at(path));
    }
    for (const SkippedFile& skipped : choice.skipped) {
        KTLOG(KT_LOG_INFO, "skipped file from log upload %s , max allowed size reached=%llu bytes",
              skipped.path.c_str(), static_cast<unsigned long long>(skipped.totalBytes));
    }
}
