#pragma once
// The system commands of a collection and this run's files of their output.

#include "ktPlatform/heldFolder.h"
#include "ktPlatform/interruptCleanup.h"

#include <memory>
#include <string>
#include <vector>

// The outputs of the system commands of one run (network-state.log, appInfo.log,
// SystemInfo.log): each a new file of this run's own, made with O_EXCL under a hidden name in
// the collection folder, that only this account may read. The archive packs each from its
// descriptor under its usual name; only then does settle put it at that name, so the folder
// keeps the last whole output, while another run's outputs, before or beside this one, are
// never read, packed, written or removed. What is not settled (a failed archive, an
// interrupting signal) is removed.
class CommandOutputs {
public:
    struct Output {
        std::string name;  // its usual name, in the archive and in the folder
        std::string shown; // the path its lines show: where it is written
        int fd = -1;       // open for reading and writing
    };

    explicit CommandOutputs(const ktPlatform::HeldFolder& folder);
    ~CommandOutputs();
    CommandOutputs(const CommandOutputs&) = delete;
    CommandOutputs& operator=(const CommandOutputs&) = delete;

    // Runs the system commands, each into its output. False, logged, when the system
    // programs' folder cannot be had and nothing ran, or when an output cannot be made (a
    // full or read-only file system): the collection then fails rather than say success for
    // an archive without this run's outputs.
    bool run();

    // The outputs made, in the order they were made.
    const std::vector<Output>& outputs() const { return m_outputs; }
    // The usual names of every output, made or not.
    static std::vector<std::string> names();

    // Puts each output at its usual name by one rename where this account may (nothing is
    // there, its own earlier output is, or, for root, what holds it is moved aside); where it
    // may not (another account's file stands there), the output is removed.
    void settle();

private:
    struct Held;

    const ktPlatform::HeldFolder& m_folder;
    std::vector<Output> m_outputs;
    std::vector<std::unique_ptr<Held>> m_held;
};
