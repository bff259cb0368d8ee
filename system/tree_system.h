// What a tree run needs from the system beyond the files themselves.
#pragma once

#include <cstdint>

#include "system/files.h"
#include "system/reason.h"

namespace wavedemote {

// The processors this process may run on (its affinity), at least 1.
[[nodiscard]] unsigned usable_processors() noexcept;

// How many files the process may hold open at once, its soft limit raised
// toward the hard one first; 0 for no limit known.
[[nodiscard]] std::uint64_t open_file_limit() noexcept;

// A clock that only goes forward, in microseconds from some start: what
// the flushes take.
[[nodiscard]] std::uint64_t clock_microseconds() noexcept;

enum class FolderMade { Made, Existed, ParentMissing, Failed };
// Makes the one folder `path`. A folder already there (or a link to one) is
// Existed; anything else there is Failed, with `why`.
[[nodiscard]] FolderMade make_folder(const char* path, Reason& why) noexcept;

// The file system that holds the folder `path`, as a number that differs
// between file systems.
[[nodiscard]] Reason folder_file_system(const char* path, std::uint64_t& file_system) noexcept;

// True when `output_path` is a regular file (through links) whose last
// change is not older than `input_path`'s; false when either is missing or
// cannot be looked at (the conversion then tells why).
[[nodiscard]] bool output_is_up_to_date(const char* input_path, const char* output_path) noexcept;

// True when both paths name one existing folder (through links and other
// spellings of the same path).
[[nodiscard]] bool same_folder(const char* first, const char* second) noexcept;

// The identity of the folder `path` (through links), so that a walk of the
// source can pass by the output folder inside it.
[[nodiscard]] Reason folder_identity(const char* path, FileId& id) noexcept;

}  // namespace wavedemote
