#pragma once
// Seams of the collection for tests; not for production callers.

#include "ktzip/ktzip.h"

#include <functional>
#include <string>

namespace ktPlatform {
class HeldFolder;
}

// Called on the collecting thread before each line of a system command runs into
// outputFile, once that file was made; empty (the default): nothing is called.
using CommandLineHook = std::function<void(const std::string& outputFile, const std::string& line)>;
void setCommandLineHook(CommandLineHook hook);

// How the collection opens the file name of the shared collection folder for the archive:
// the stream at the first byte to go in, with the size its check saw (where the entry ends)
// and whether it is to be looked at again while it is read; null with errno set for one
// left out.
ZipInput openCollectionFile(const ktPlatform::HeldFolder& folder, const std::string& name);

// True for the name of an archive: "<name>.zip", or the hidden name ".<name>.zip.<six letters
// or digits>" that an archive has beside its own name while it is written, or for good once
// it could not take its name (kept).
bool isArchive(const std::string& name);
