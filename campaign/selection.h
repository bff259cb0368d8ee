// Which files a tree run takes: those named .raw (a walk), and of those, or
// of a list's, the share of this task.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wavedemote {

// A name that ends in ".raw", in any case.
[[nodiscard]] bool is_raw_name(const char* name, std::size_t length) noexcept;

// The share hash of a path relative to SRC: FNV-1a (64-bit) over its bytes,
// its separators all hashed as '/', then the 64-bit finaliser that mixes
// every bit into the low ones (FNV-1a alone leaves the low bits to the low
// bits of the bytes, and a share is the hash modulo N). Empty and "."
// components are skipped, so "./a//b.raw" is the same file as "a/b.raw".
// The same on every system: `backslash_separates` is true on Windows only,
// where '\' also separates.
[[nodiscard]] std::uint64_t share_hash(const char* path, std::size_t length,
                                       bool backslash_separates) noexcept;

// Whether the file at `path` falls to share `index` of `count` (index <
// count); with count 0 or 1 every file does. A path's share depends on that
// path alone: a file added to the tree moves no other file.
[[nodiscard]] bool in_share(const char* path, std::size_t length, bool backslash_separates,
                            std::uint64_t index, std::uint64_t count) noexcept;

}  // namespace wavedemote
