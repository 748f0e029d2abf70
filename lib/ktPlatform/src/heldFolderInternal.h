#pragma once
// The public folder's walk, as its tests see it. Internal.

#include <cstdint>
#include <ctime>

namespace ktPlatform {

enum class Birth { unknown, beforeMake, sinceMake };

// When a folder born at seconds and nanoseconds was made against at, the coarse clock's time
// taken just before this run's make: at that very time or later, since the make began.
Birth birthAgainst(std::int64_t seconds, std::int64_t nanoseconds, const struct timespec& at);

} // namespace ktPlatform
