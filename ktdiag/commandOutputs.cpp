#include "commandOutputs.h"

#include "CKTDiag.h"
#include "collectLogsInternal.h"

#include "ktLog/ktLog.h"
#include "ktPlatform/files.h"
#include "ktPlatform/sharedNames.h"
#include "ktPlatform/systemPrograms.h"
#include "ktUtils/process.h"

#include <utility>

static const char* const kLogModule = "CKTDiag";

namespace {

CommandLineHook g_commandLineHook;

using ktPlatform::SystemCommand;

// Each output with the commands that run into it, in the order the collection runs them.
struct OutputCommands {
    const char* name;
    std::vector<SystemCommand> commands;
};

const OutputCommands kNetworkState = {"network-state.log",
                                      {SystemCommand::ipconfig, SystemCommand::route,
                                       SystemCommand::driverquery, SystemCommand::netstat}};
const OutputCommands kInstalledApps = {"appInfo.log", {SystemCommand::installedPrograms}};
const OutputCommands kSystemInfo = {"SystemInfo.log", {SystemCommand::systeminfo}};

const OutputCommands* const kOutputs[] = {&kNetworkState, &kInstalledApps, &kSystemInfo};

// Runs the Linux lines of a system command into the output file fd, shown as path,
// appending; the lines that did not run (each logged by the runner).
std::vector<std::string> runSystemCommand(SystemCommand command,
                                          const std::vector<std::string>& folders, int fd,
                                          const std::string& path)
{
    std::vector<std::string> failed;
    for (const std::string& line : ktPlatform::systemCommandLines(command, folders)) {
        if (g_commandLineHook) {
            g_commandLineHook(path, line);
        }
        if (!ExecCommand(line, fd)) {
            failed.push_back(line);
        }
    }
    return failed;
}

// What the commands of one output say when they fail, beyond the runner's own lines.
void runInto(const OutputCommands& output, const std::vector<std::string>& folders, int fd,
             const std::string& path)
{
    for (const SystemCommand command : output.commands) {
        const std::vector<std::string> failed = runSystemCommand(command, folders, fd, path);
        if (command == SystemCommand::systeminfo && !failed.empty()) {
            KTLOG(KT_LOG_ERROR, "Failed to retrieve system info.");
        }
        if (command == SystemCommand::installedPrograms) {
            for (const std::string& line : failed) {
                KTLOG(KT_LOG_ERROR, "%s returned %d, errno %d", line.c_str(), 0,
                      ktPlatform::lastError());
            }
        }
    }
}

void reportNotMade(const std::string& path)
{
    KTLOG(KT_LOG_ERROR, "Failed to create %s, error %d, its commands are left out", path.c_str(),
          ktPlatform::lastError());
}

// One output at the path given, as the statics of CKTDiag make it: new, in the folder as its
// path leads now (what another account put at its name is moved aside as root), written
// only through its one descriptor.
void runIntoFileAt(const OutputCommands& output, const std::string& path, const char* failure)
{
    std::vector<std::string> folders;
    if (!ktPlatform::systemProgramFolders(folders)) {
        KTLOG(KT_LOG_ERROR, "%s, error %x", failure, ktPlatform::lastError());
        return;
    }
    const ktPlatform::HeldFolderRef folder = ktPlatform::holdFolderOf(path);
    const int fd =
        folder ? ktPlatform::createSharedFile(*folder, ktPlatform::nameIn(path), 0600) : -1;
    if (fd < 0) {
        reportNotMade(path);
        return;
    }
    runInto(output, folders, fd, path);
    ktPlatform::closeDescriptor(fd);
}

} // namespace

struct CommandOutputs::Held {
    ktPlatform::TemporaryPath path;
    std::string name; // hidden, in the folder
};

CommandOutputs::CommandOutputs(const ktPlatform::HeldFolder& folder) : m_folder(folder) {}

CommandOutputs::~CommandOutputs()
{
    for (const Output& output : m_outputs) {
        ktPlatform::closeDescriptor(output.fd);
    }
    // Each Held removes its file when it still holds it.
}

std::vector<std::string> CommandOutputs::names()
{
    std::vector<std::string> names;
    for (const OutputCommands* output : kOutputs) {
        names.emplace_back(output->name);
    }
    return names;
}

bool CommandOutputs::run()
{
    std::vector<std::string> folders;
    if (!ktPlatform::systemProgramFolders(folders)) {
        KTLOG(KT_LOG_ERROR, "Failed to retrive system32 path, error %x", ktPlatform::lastError());
        return false;
    }
    for (const OutputCommands* commands : kOutputs) {
        auto held = std::make_unique<Held>();
        Output output;
        output.name = commands->name;
        if (!held->path.createFileBeside(m_folder, output.name, held->name, output.fd)) {
            reportNotMade(m_folder.pathOf(output.name));
            // An archive without this run's own outputs is no success.
            return false;
        }
        output.shown = m_folder.pathOf(held->name);
        runInto(*commands, folders, output.fd, output.shown);
        m_outputs.push_back(std::move(output));
        m_held.push_back(std::move(held));
    }
    return true;
}

void CommandOutputs::settle()
{
    for (std::size_t i = 0; i < m_outputs.size(); ++i) {
        Held& held = *m_held[i];
        if (!held.path.holding()) {
            continue;
        }
        // Let go first, as the archive is: once at its usual name, an interrupting signal
        // must not remove what then holds the hidden one.
        held.path.keep();
        ktPlatform::OpenFileInfo made{};
        ktPlatform::OpenFileInfo named{};
        if (!ktPlatform::descriptorInfo(m_outputs[i].fd, made) ||
            !ktPlatform::regularFileInfoAt(m_folder, held.name, named) || named.id != made.id) {
            // Only what this run made takes the name; whatever took its place stays.
            continue;
        }
        if (!ktPlatform::renameOntoSharedName(m_folder, held.name, m_outputs[i].name)) {
            KTLOG(KT_LOG_INFO, "%s is left as it is, error %d; this run's output is removed",
                  m_folder.pathOf(m_outputs[i].name).c_str(), ktPlatform::lastError());
            ktPlatform::deleteSharedName(m_folder, held.name);
        }
    }
}

void CKTDiag::getSystemInfo(const std::string& outputFile)
{
    runIntoFileAt(kSystemInfo, outputFile, "Failed to retrieve system32 path");
}

void CKTDiag::getInstalledApps(const std::string& outputFile)
{
    runIntoFileAt(kInstalledApps, outputFile, "Failed to retrive system32 path");
}

void setCommandLineHook(CommandLineHook hook)
{
    g_commandLineHook = std::move(hook);
}
