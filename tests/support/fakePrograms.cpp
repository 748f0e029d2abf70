/*
 * Builds a scratch folder of shell scripts named after system programs and exposes it under
 * KTDIAG_SYSTEM_PROGRAMS_DIR, through m_env and environment(), so code under test can run the
 * scripts in place of the real programs. Each script appends its own name and arguments as one
 * line to a shared record file, and runs() reads that file back. remove() deletes one script so a
 * test can see that program as absent. kCommandOutputs pairs three log file names with
 * newline-separated command lines.
 */
#include "ktTest/fakePrograms.h"

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace ktTest {

FakePrograms::FakePrograms(bool quiet)
    : m_folder(m_dir.path() + "/bin"), m_record(m_dir.path() + "/runs.txt"),
      m_env("KTDIAG_SYSTEM_PROGRAMS_DIR", m_folder)
{
    fs::create_directories(m_folder);
    // Starting the record empty means runs() sees only lines written after construction.
    writeAll(m_record, "");
    // Runs as any account record theirs.
    fs::permissions(m_record, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::group_write |
                                  fs::perms::others_read | fs::perms::others_write);
    for (const char* program : {"ip", "cat", "ss", "uname", "dpkg-query"}) {
        // The double quotes keep the name and all arguments as a single printf argument.
        const std::string line = std::string("\"") + program + " $*\"";
        const std::string path = m_folder + "/" + program;
        // Unless quiet, the script also prints the line to stdout, and either way it appends the
        // line to the record, so running "ip addr" records "ip addr".
        writeAll(path, "#!/bin/sh\n" + std::string(quiet ? "" : "printf '%s\\n' " + line + "\n") +
                           "printf '%s\\n' " + line + " >> '" + m_record + "'\n");
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
}

void FakePrograms::remove(const std::string& program)
{
    fs::remove(m_folder + "/" + program);
}

std::vector<std::string> FakePrograms::runs() const
{
    std::vector<std::string> lines;
    std::istringstream in(readAll(m_record));
    // Each line is one run, in the order the runs appended them.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::map<std::string, std::string> FakePrograms::environment() const
{
    return {{"KTDIAG_SYSTEM_PROGRAMS_DIR", m_folder}};
}

const CommandOutputText kCommandOutputs[3] = {
    {"network-state.log", "ip addr\ncat /etc/resolv.conf\nip route\ncat /proc/modules\nss -n -t\n"},
    {"appInfo.log", "dpkg-query -W -f=${Package}\\t${Version}\\t${Maintainer}\\n\n"},
    {"SystemInfo.log", "uname -a\ncat /etc/os-release\ncat /proc/meminfo\n"},
};

} // namespace ktTest
