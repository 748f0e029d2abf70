// The public folder, judged once as it is reached level by level and then held by its
// descriptor: whoever may change a folder above it afterwards changes nothing for the run.

#include "ktPlatform/heldFolder.h"

#include "ktPlatform/files.h"
#include "ktPlatform/folders.h"
#include "ktPlatform/paths.h"

#include "ktPlatform/hiddenNames.h"

#include "filesInternal.h"
#include "heldFolderInternal.h"
#include "identity.h"
#include "posixFiles.h"
#include "sharedNamePolicy.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ktPlatform {

HeldFolder::HeldFolder(int fd, std::string path, bool isPublic)
    : m_fd(fd), m_path(std::move(path)), m_public(isPublic)
{
    struct stat st {};
    if (::fstat(m_fd, &st) == 0) {
        m_id = fileIdOf(st);
    }
}

HeldFolder::~HeldFolder()
{
    closeDescriptor(m_fd);
}

std::string HeldFolder::pathOf(const std::string& name) const
{
    return joinPath(m_path, name);
}

bool HeldFolder::isFolderOf(int fd) const
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && fileIdOf(st) == m_id;
}

namespace {

constexpr mode_t kSharedFolderMode = 01777;
// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::atomic<FolderMadeHook> g_beforeFolderMade{nullptr};
std::atomic<FolderMadeHook> g_afterFolderMade{nullptr};
std::atomic<FolderMadeHook> g_beforeFolderShared{nullptr};
std::atomic<FolderMadeHook> g_onWalk{nullptr};

std::string accountName(uid_t uid)
{
    Token token;
    if (!lookupUser(uid, token) || token.name.empty()) {
        return "uid " + std::to_string(uid);
    }
    return token.name;
}

// The elements of path, "." and empty ones dropped; ".." kept, as it climbs from where the
// walk is then.
std::deque<std::string> elementsOf(const std::string& path)
{
    const std::vector<std::string> elements = pathElements(path);
    return std::deque<std::string>(elements.begin(), elements.end());
}

struct Level {
    std::shared_ptr<Fd> fd;
    std::string shown; // the folder's path as resolved
    uid_t owner = 0;
};

// The walk from "/" to the public folder. Each level is judged as the descriptor that the
// walk then holds finds it, never by a name looked up again.
class Walk {
public:
    // Reaches and judges the public folder at path (absolute), making it when its last
    // element is missing. False with the refusal (why, errno) otherwise.
    bool run(const std::string& path)
    {
        if (!enterRoot()) {
            return false;
        }
        std::deque<std::string> rest = elementsOf(path);
        if (rest.empty()) {
            return refuse("/ may not hold the public folder", EINVAL);
        }
        bool fromLink = false;
        int makeAttempts = 0;
        while (!rest.empty()) {
            const std::string element = rest.front();
            rest.pop_front();
            const bool last = rest.empty();
            if (element == "..") {
                if (m_levels.size() > 1) {
                    m_levels.pop_back();
                }
                if (last) {
                    return judgeFinal(*top().fd, top().shown, Found::asNamed);
                }
                continue;
            }
            const std::string shown = joinPath(top().shown, element);
            Fd fd(::openat(top().fd->get(), element.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0 && errno == ENOENT && last && !fromLink) {
                // Nothing is made before every folder above was judged. An ordinary account
                // makes it only in a folder of its own: one it made in root's folder would be
                // its own, and root's every later run would refuse it.
                if (actingAccount() != 0 && top().owner != actingAccount()) {
                    return refuse("cannot be made: only root makes it in " + top().shown, EACCES);
                }
                if (const FolderMadeHook hook = g_beforeFolderMade.load()) {
                    hook(shown);
                }
                ::clock_gettime(CLOCK_REALTIME_COARSE, &m_madeAt);
                if (::mkdirat(top().fd->get(), element.c_str(), 0700) == 0) {
                    if (const FolderMadeHook hook = g_afterFolderMade.load()) {
                        hook(shown);
                    }
                    fd.reset(::openat(top().fd->get(), element.c_str(),
                                      O_PATH | O_NOFOLLOW | O_CLOEXEC));
                    return fd.get() >= 0 ? judgeFinal(fd, shown, Found::made)
                                         : refuse(shown + ": " + errorText(errno), errno);
                }
                if (errno != EEXIST || ++makeAttempts > kMaxLinks) {
                    return refuse("cannot be made: " + errorText(errno), errno);
                }
                rest.push_front(element); // made meanwhile: judged as found
                continue;
            }
            if (fd.get() < 0) {
                return refuse(shown + ": " + errorText(errno), errno);
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) {
                return refuse(shown + ": " + errorText(errno), errno);
            }
            if (S_ISLNK(st.st_mode)) {
                if (!follow(fd.get(), st, shown, rest)) {
                    return false;
                }
                // The public folder's name is a link: where it leads is used, never made.
                fromLink = fromLink || last;
                if (rest.empty()) {
                    return judgeFinal(*top().fd, top().shown, Found::throughLink);
                }
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                return refuse(shown + " is not a folder", ENOTDIR);
            }
            if (last) {
                return judgeFinal(fd, shown, fromLink ? Found::throughLink : Found::asNamed);
            }
            if (!judgeAbove(st, shown)) {
                return false;
            }
            m_levels.push_back({std::make_shared<Fd>(fd.release()), shown, st.st_uid});
        }
        return refuse(path + ": " + errorText(ENOENT), ENOENT);
    }

    // The public folder reached, held from now on.
    int release() { return m_folder.release(); }
    const std::string& why() const { return m_why; }
    // What an administrator should know of a folder held all the same; empty when nothing.
    const std::string& note() const { return m_note; }
    int error() const { return m_error; }

private:
    const Level& top() const { return m_levels.back(); }

    bool refuse(std::string why, int error)
    {
        m_why = std::move(why);
        m_error = error;
        errno = error;
        return false;
    }

    bool enterRoot()
    {
        Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (root.get() < 0 || ::fstat(root.get(), &st) != 0) {
            return refuse("/: " + errorText(errno), errno);
        }
        if (!judgeAbove(st, "/")) {
            return false;
        }
        m_root = {std::make_shared<Fd>(root.release()), "/", st.st_uid};
        m_levels.assign(1, m_root);
        return true;
    }

    // A folder on the way: only root or the running account may rename what it holds, or
    // every account where the sticky bit keeps each to its own names.
    bool judgeAbove(const struct stat& st, const std::string& shown)
    {
        if (!ownedByRootOrUs(st)) {
            return refuse(shown + " may be changed by account " + accountName(st.st_uid), EACCES);
        }
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        if ((st.st_mode & S_IWOTH) != 0 && !sticky) {
            return refuse(shown + " may be changed by every account", EACCES);
        }
        // With an access list the group bits are its mask: no write there, none in the list.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
            m_othersMayRename = true;
        }
        return true;
    }

    // Puts the elements of a link's target before the rest. Another account's link could be
    // pointed elsewhere at any time.
    bool follow(int link, const struct stat& st, const std::string& shown,
                std::deque<std::string>& rest)
    {
        if (!ownedByRootOrUs(st)) {
            return refuse(shown + " is a link of account " + accountName(st.st_uid), EACCES);
        }
        if (++m_links > kMaxLinks) {
            return refuse(shown + ": " + errorText(ELOOP), ELOOP);
        }
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            const int error = n < 0 ? errno : ENAMETOOLONG;
            return refuse(shown + ": " + errorText(error), error);
        }
        const std::string to(target.data(), static_cast<std::size_t>(n));
        if (!to.empty() && to[0] == '/') {
            m_levels.assign(1, m_root);
        }
        const std::deque<std::string> elements = elementsOf(to);
        rest.insert(rest.begin(), elements.begin(), elements.end());
        return true;
    }

    // How the public folder was come by.
    enum class Found {
        made,        // by this run
        asNamed,     // at its name
        throughLink, // where a link of root's at its name leads: an administrator's choice
    };

    // The public folder itself: a folder of root's or of the running account, held from now
    // on. One this run made is opened to every account; one found at its name only where no
    // other account could have renamed a folder of root's to that name; a link's target is
    // used as it is.
    bool judgeFinal(const Fd& fd, const std::string& shown, Found found)
    {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            return refuse(shown + ": " + errorText(errno), errno);
        }
        if (!S_ISDIR(st.st_mode)) {
            return refuse(shown + " is not a folder", ENOTDIR);
        }
        if (!ownedByRootOrUs(st)) {
            return refuse(shown + " may be changed by account " + accountName(st.st_uid), EACCES);
        }
        m_folder.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (m_folder.get() < 0) {
            return refuse(shown + ": " + errorText(errno), errno);
        }
        if (found == Found::throughLink || st.st_uid != actingAccount() ||
            (st.st_mode & 07777) == kSharedFolderMode) {
            return true;
        }
        if (found == Found::made) {
            // Where another account may rename folders, the one just made could have been
            // swapped for one of root's meanwhile (say an empty one that only root may write
            // now): only one born since the make began is it. Where the file system keeps no
            // birth time nothing tells them apart, and it is used as it is.
            if (m_othersMayRename) {
                const Birth birth = birthOf(m_folder.get(), m_madeAt);
                if (birth == Birth::unknown) {
                    m_note = "its file system keeps no birth times, so it cannot be told from a "
                             "folder put at its name; an administrator shares it with chmod "
                             "1777 " +
                             shown;
                }
                if (birth != Birth::sinceMake) {
                    return true;
                }
            }
            if (const FolderMadeHook hook = g_beforeFolderShared.load()) {
                hook(shown);
            }
            if (!openToEveryone()) {
                return refuse("cannot be made: " + errorText(errno), errno);
            }
        } else if (!m_othersMayRename) {
            openToEveryone(); // best effort: it is used as it is
        }
        return true;
    }

    // Gives the held folder the shared mode.
    bool openToEveryone()
    {
        Fd folder(::openat(m_folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return folder.get() >= 0 && ::fchmod(folder.get(), kSharedFolderMode) == 0;
    }

    // When the folder at fd was made against at (the coarse clock's time just before the
    // make, which stamps new files), as far as the file system tells.
    static Birth birthOf(int fd, const struct timespec& at)
    {
        struct statx sx {};
        if (birthTimesIgnored() || ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 ||
            (sx.stx_mask & STATX_BTIME) == 0) {
            return Birth::unknown;
        }
        return birthAgainst(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec, at);
    }

    // Tests stand for a file system without birth times.
    static bool birthTimesIgnored() { return getEnv("KTDIAG_NO_BIRTH_TIMES").has_value(); }

    Level m_root;
    std::vector<Level> m_levels;
    Fd m_folder;
    bool m_othersMayRename = false;
    struct timespec m_madeAt {}; // just before the public folder was made
    int m_links = 0;
    std::string m_why;
    std::string m_note;
    int m_error = 0;
};

struct Hold {
    HeldFolderRef folder;
    std::string why;
    std::string note;
    int error = 0;
};

std::mutex g_holdsMutex;

// By the public folder's path (samePath's form): only tests point PUBLIC elsewhere within one
// process. Never destroyed, so a line logged while the process ends still finds its folder.
std::map<std::string, Hold>& holds()
{
    static auto* const held = new std::map<std::string, Hold>();
    return *held;
}

std::string absolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
        return path;
    }
    std::string absolute = joinPath(cwd, path);
    std::free(cwd);
    return absolute;
}

// path (made absolute) by its elements: one spelling for every spelling of the same path
// ("//", "/./", a trailing "/"). ".." is kept: where it climbs to is the folder's to say.
std::string samePath(const std::string& path)
{
    std::string same;
    for (const std::string& element : pathElements(absolutePath(path))) {
        same += "/" + element;
    }
    return same.empty() ? "/" : same;
}

} // namespace

HeldFolderRef holdPublicFolder(std::string* why, std::string* note)
{
    const std::optional<std::string> path = publicFolder();
    if (!path) {
        if (why != nullptr) {
            *why = "PUBLIC is not set";
        }
        errno = ENOENT;
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(g_holdsMutex);
    const std::string key = samePath(*path);
    auto found = holds().find(key);
    if (found == holds().end()) {
        Hold hold;
        Walk walk;
        if (const FolderMadeHook hook = g_onWalk.load()) {
            hook(*path);
        }
        if (walk.run(absolutePath(*path))) {
            hold.folder = std::make_shared<HeldFolder>(walk.release(), *path, true);
            hold.note = walk.note();
        } else {
            hold.why = walk.why();
            hold.error = walk.error();
        }
        found = holds().emplace(key, std::move(hold)).first;
    }
    if (note != nullptr) {
        *note = found->second.note;
    }
    if (!found->second.folder) {
        if (why != nullptr) {
            *why = found->second.why;
        }
        errno = found->second.error;
    }
    return found->second.folder;
}

void setAfterPublicFolderMade(FolderMadeHook hook)
{
    g_afterFolderMade.store(hook);
}

void setBeforePublicFolderMade(FolderMadeHook hook)
{
    g_beforeFolderMade.store(hook);
}

void setBeforePublicFolderShared(FolderMadeHook hook)
{
    g_beforeFolderShared.store(hook);
}

void setOnPublicFolderWalk(FolderMadeHook hook)
{
    g_onWalk.store(hook);
}

Birth birthAgainst(std::int64_t seconds, std::int64_t nanoseconds, const struct timespec& at)
{
    // One born at the very time the make began is this run's: most makes fall within one
    // tick of the coarse clock that stamps new files.
    const bool before = seconds < at.tv_sec || (seconds == at.tv_sec && nanoseconds < at.tv_nsec);
    return before ? Birth::beforeMake : Birth::sinceMake;
}

HeldFolderRef heldPublicFolder()
{
    const std::optional<std::string> path = publicFolder();
    if (!path) {
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(g_holdsMutex);
    const auto found = holds().find(samePath(*path));
    return found == holds().end() ? nullptr : found->second.folder;
}

bool regularFileInfoAt(const HeldFolder& folder, const std::string& name, OpenFileInfo& info)
{
    return regularFileInfoIn(folder.fd(), name, info);
}

bool entryAt(const HeldFolder& folder, const std::string& name, bool& link)
{
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    link = S_ISLNK(st.st_mode);
    return true;
}

std::FILE* openSingleNameFileAt(const HeldFolder& folder, const std::string& name)
{
    return onlySingleName(openWith(folder.fd(), name, "rb", O_NOFOLLOW));
}

bool listFilesAt(const HeldFolder& folder, std::vector<std::string>& names)
{
    return listFiles(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), names);
}

bool probeFolderWritable(const HeldFolder& folder)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string suffix = randomSuffix();
        if (suffix.empty()) {
            return false;
        }
        const std::string name = ".ktdiag-probe-" + suffix;
        const int fd = ::openat(folder.fd(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlinkat(folder.fd(), name.c_str(), 0);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

std::string nameIn(const std::string& path)
{
    return baseOf(path);
}

HeldFolderRef holdFolderOf(const std::string& path)
{
    const std::string folder = folderOf(path);
    const std::optional<std::string> publicPath = publicFolder();
    if (publicPath && samePath(folder) == samePath(*publicPath)) {
        return holdPublicFolder();
    }
    // Known by what it is, not by its spelling: ".." and a link of root's reach it too.
    const HeldFolderRef shared = publicPath ? holdPublicFolder() : nullptr;
    Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return nullptr;
    }
    if (shared && shared->isFolderOf(fd.get())) {
        return shared;
    }
    return std::make_shared<HeldFolder>(fd.release(), folder, false);
}

} // namespace ktPlatform
