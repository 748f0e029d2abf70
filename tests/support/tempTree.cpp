/*
 * Gives tests scratch state that undoes itself: ScopedEnv restores a variable's earlier value or
 * absence on destruction, and TempDir deletes its fresh temp folder with everything in it.
 * TempClientTree points PUBLIC, ProgramData and APPDATA at new subfolders of one such folder. Free
 * helpers count substrings, list folders, read and write whole files and build fixed-width lines.
 */
#include "ktTest/tempTree.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ktTest {

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : m_name(name)
{
    if (const char* old = std::getenv(name.c_str())) {
        m_old = old;
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv()
{
    if (m_old) {
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

TempDir::TempDir()
{
    std::string templ = (fs::temp_directory_path() / "ktdiag-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so templ then holds the created folder's path.
    if (::mkdtemp(&templ[0]) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

// These members are built from m_dir.path(), so m_dir must be declared before them; each variable
// is set before its folder exists.
TempClientTree::TempClientTree()
    : m_public("PUBLIC", m_dir.path() + "/Public"),
      m_programData("ProgramData", m_dir.path() + "/ProgramData"),
      m_appData("APPDATA", m_dir.path() + "/AppData")
{
    fs::create_directories(publicRoot());
    fs::create_directories(programDataRoot());
    fs::create_directories(appDataRoot());
}

std::map<std::string, std::string> TempClientTree::environment() const
{
    return {
        {"PUBLIC", publicRoot()}, {"ProgramData", programDataRoot()}, {"APPDATA", appDataRoot()}};
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // Matches do not overlap: the search resumes after each one, so "aaaa" holds "aa" twice.
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeAll(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string numberedLines(std::size_t width, std::uint64_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        const std::string number = std::to_string(i);
        // Each line is exactly width bytes with its newline, and the loop stops only once size is
        // reached, so width 5 and size 12 give "0...\n1...\n2...\n", 15 bytes.
        text += number + std::string(width - 1 - number.size(), '.') + "\n";
    }
    return text;
}

} // namespace ktTest
