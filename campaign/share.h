// Which files a task of a job array takes: the ones whose relative path
// hashes to its index, with no list kept anywhere.
#pragma once

#include <cstdint>

namespace wavedemote {

// True when `relative_path` (with `/` separators) falls in share `index` of
// `count`. The hash is of the path's bytes alone, the same on every system,
// so a file added meanwhile moves no other file between shares.
[[nodiscard]] bool in_share(const char* relative_path, std::uint64_t index, std::uint64_t count) noexcept;

}  // namespace wavedemote
