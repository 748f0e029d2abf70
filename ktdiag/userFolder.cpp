/*
 * Reads files in a session user's folder while acting as that user. open looks up the user once
 * and keeps it with the folder; each later call builds its own ActingAs, so acting as the user is
 * begun anew for every listing or open. readFile and fileSize open the file and then ask the open
 * handle for its size, so size and content come from the same file.
 */
#include "userFolder.h"

#include "ktLog/ktLog.h"
#include "ktPlatform/files.h"
#include "ktWinUtils/launchApp.h"

#include <cerrno>
#include <memory>

static const char* const kLogModule = "CKTDiag";

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Acts as the user for one access; quietly, as a collection opens many files.
class ActingAs {
public:
    // m_scope is declared before m_ok, so it is already constructed when begin is called on it
    // here; swapping the two members would break that.
    explicit ActingAs(const ktPlatform::Token& user) : m_ok(m_scope.begin(user)) {}
    bool ok() const { return m_ok; }

private:
    ktPlatform::ThreadImpersonation m_scope;
    bool m_ok;
};

} // namespace

bool UserFolderReader::open(std::uint32_t sessionId, const std::string& folder)
{
    // Cleared first so a failed call leaves isOpen false, while m_user and m_folder keep their
    // earlier values.
    m_open = false;
    std::uint32_t tokenSession = sessionId;
    const UserToken user = getUserToken(tokenSession);
    if (!user) {
        KTLOG(KT_LOG_ERROR, "[sessId %d] %s is left out: its user cannot be acted as",
              static_cast<int>(sessionId), folder.c_str());
        return false;
    }
    m_user = *user;
    m_folder = folder;
    m_open = true;
    return true;
}

std::vector<std::string> UserFolderReader::fileNames() const
{
    std::vector<std::string> names;
    bool listed = false;
    // EPERM stands when the user cannot be acted as; otherwise lastError is taken right after the
    // listing.
    int error = EPERM;
    {
        // In its own block so ActingAs is destroyed before the failure is logged.
        const ActingAs as(m_user);
        if (as.ok()) {
            listed = ktPlatform::listFilesBeneath(m_user.home, m_folder, names);
            error = ktPlatform::lastError();
        }
    }
    if (!listed) {
        KTLOG(KT_LOG_ERROR, "Failed to iterate %s, error %s", m_folder.c_str(),
              ktPlatform::errorText(error).c_str());
        return {};
    }
    return names;
}

std::FILE* UserFolderReader::openFile(const std::string& path) const
{
    const ActingAs as(m_user);
    if (!as.ok()) {
        errno = EPERM;
        return nullptr;
    }
    return ktPlatform::openFileBeneath(m_user.home, path);
}

bool UserFolderReader::readFile(const std::string& path, std::uint64_t maxBytes,
                                std::string& data) const
{
    const FilePtr file(openFile(path));
    ktPlatform::OpenFileInfo info{};
    // A size equal to maxBytes is accepted.
    if (!file || !ktPlatform::openFileInfo(file.get(), info) || info.size > maxBytes) {
        return false;
    }
    std::string text(static_cast<std::size_t>(info.size), '\0');
    const std::size_t got = std::fread(&text[0], 1, text.size(), file.get());
    // A short read with no stream error is kept, cut to what was read; data changes only through
    // the final swap, so it is untouched on failure.
    if (got != text.size() && std::ferror(file.get())) {
        return false;
    }
    text.resize(got);
    data.swap(text);
    return true;
}

bool UserFolderReader::fileSize(const std::string& path, std::uint64_t& size) const
{
    const FilePtr file(openFile(path));
    ktPlatform::OpenFileInfo info{};
    if (!file || !ktPlatform::openFileInfo(file.get(), info)) {
        return false;
    }
    size = info.size;
    return true;
}
