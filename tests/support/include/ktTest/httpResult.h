#pragma once
// GoogleTest prints an HttpResult by its code.

#include "ktDownloader/ktHTTPClient.h"

#include <ostream>

inline void PrintTo(HttpResult result, std::ostream* out)
{
    *out << static_cast<int>(result);
}
