/*
 * Decrypts a collection's protected files into plain copies inside one private folder that is made
 * on first use. Each add asks folderFor where its copy goes, then decrypts and writes it, and
 * records the name and the written path only when the write succeeds. Copies are read either
 * through ktConfigSec or as the user from the ".enc" form and unprotected. removeAll deletes the
 * folder and clears the records, so the next add starts a new folder.
 */
#include "decryptedCopies.h"

#include "CKTDiag.h"
#include "userFolder.h"

#include "ktCrypto/ktConfigSec.h"
#include "ktCrypto/ktEncryptedFile.h"
#include "ktLog/ktLog.h"
#include "ktPlatform/files.h"
#include "ktPlatform/paths.h"
#include "ktPlatform/strings.h"
#include "ktUtils/fileUtil.h"

#include <algorithm>

static const char* const kLogModule = "CKTDiag";

namespace {

const char* const kProtectedExtension = ".enc";

// Writes text, a protected file's text, to destFolder/fileName, replacing a file there.
bool writePlainCopy(const std::string& text, const std::string& fileName,
                    const std::string& destFolder, std::string& writtenPath)
{
    const std::string target = destFolder + "/" + fileName;
    ktConfigSec writer;
    if (!writer.writeFile(target, text)) {
        KTLOG(KT_LOG_ERROR, "Failed to write file = %s", target.c_str());
        return false;
    }
    writtenPath = target;
    return true;
}

} // namespace

bool CKTDiag::copyProtectedFile(const std::string& source, const std::string& fileName,
                                const std::string& destFolder, std::string& writtenPath)
{
    ktConfigSec reader;
    reader.apply(true, std::wstring(), {});
    std::string text;
    if (!reader.readText(source, text)) {
        KTLOG(KT_LOG_ERROR, "Failed to read file = %s", source.c_str());
        return false;
    }
    return writePlainCopy(text, fileName, destFolder, writtenPath);
}

void DecryptedCopies::add(const std::string& source, const std::string& name)
{
    std::string folder;
    if (!folderFor(name, folder)) {
        return;
    }
    std::string written;
    if (CKTDiag::copyProtectedFile(source, name, folder, written)) {
        m_copies.push_back({name, written});
    }
}

void DecryptedCopies::add(const UserFolderReader& user, const std::string& source,
                          const std::string& name)
{
    std::string text;
    std::string plain;
    // A failed read or a failed unprotect both leave plain empty, so both end in the same logged
    // failure below.
    if (user.readFile(source + kProtectedExtension, kMaxReadFileSize, text)) {
        plain = CKTEncryptedFile(ktPlatform::toWide(source), false).unprotectData(text);
    }
    // An empty decrypted text counts as a failure too, so no empty copy is written.
    if (plain.empty()) {
        KTLOG(KT_LOG_ERROR, "Failed to read file = %s", source.c_str());
        return;
    }
    std::string folder;
    std::string written;
    if (folderFor(name, folder) && writePlainCopy(protectedText(plain), name, folder, written)) {
        m_copies.push_back({name, written});
    }
}

void DecryptedCopies::removeAll()
{
    // Only a folder this object still holds is removed; the records are cleared even when the
    // removal fails.
    if (m_held.holding() && !m_held.remove()) {
        KTLOG(KT_LOG_ERROR, "Failed to remove %s, error %d", m_root.c_str(),
              ktPlatform::lastError());
    }
    m_copies.clear();
    // With the records cleared, the next add makes a fresh folder and numbers subfolders from 1
    // again.
    m_subfolders = 0;
}

bool DecryptedCopies::folderFor(const std::string& name, std::string& folder)
{
    if (!m_held.holding()) {
        if (!m_held.createFolderIn(ktPlatform::temporaryRoot(), "kt.", m_root)) {
            KTLOG(KT_LOG_ERROR,
                  "Failed to create a private folder for decrypted copies, "
                  "error %d",
                  ktPlatform::lastError());
            return false;
        }
    }
    // A name clashes only with copies already recorded; a copy that failed to write leaves its
    // name free.
    const bool taken = std::any_of(m_copies.begin(), m_copies.end(),
                                   [&](const Copy& copy) { return copy.name == name; });
    if (!taken) {
        folder = m_root;
        return true;
    }
    // One counter serves all names: a second "a.json" goes into 1, then a second "b.json" into 2.
    const std::string sub = ktPlatform::joinPath(m_root, std::to_string(m_subfolders + 1));
    if (!ktPlatform::createDirectory(sub)) {
        KTLOG(KT_LOG_ERROR, "Failed to create %s, error %d", sub.c_str(), ktPlatform::lastError());
        return false;
    }
    ++m_subfolders;
    folder = sub;
    return true;
}
