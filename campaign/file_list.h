// The paths of --files-from, split out of the list as it is read, block by
// block, in fixed memory.
//
// An entry ends at LF, or at NUL with -0; the last one may lack its end. A
// leading "./" (or several) is dropped, and an entry left empty is skipped.
// Without -0, one CR before the LF is dropped too, so that a list saved with
// CR LF line ends works as it is: a name that really ends in CR is listed
// with -0. With -0 nothing but the leading "./" is dropped.
#pragma once

#include <cstddef>

namespace wavedemote {

// Longer than any path a system takes: 32767 UTF-16 units on Windows, each
// at most 3 bytes of WTF-8.
constexpr std::size_t kMaxListEntryBytes = 3 * 32767;

enum class ListEntryProblem {
    None,
    TooLong,   // `text` holds its first kMaxListEntryBytes bytes
    HoldsNul,  // a NUL inside a line (no path holds one): `text` is cut there
};

struct ListEntry {
    const char* text;  // NUL-terminated; valid until the next call
    std::size_t length;
    ListEntryProblem problem;
};

// Called once per entry, in list order. Returns false to stop the split.
using ListEntryFn = bool (*)(void* context, const ListEntry& entry);

struct FileListSplitter {
    char separator = '\n';
    ListEntryFn take = nullptr;
    void* context = nullptr;
    bool stopped = false;
    // The entry being gathered, as it is in the list.
    std::size_t length = 0;
    std::size_t nul_at = 0;  // where its first NUL is, if `nul`
    bool nul = false;
    bool too_long = false;
    char entry[kMaxListEntryBytes + 1];
};

// Makes `splitter` ready for a list whose entries end in NUL when
// `null_separated`, else in LF.
void start_file_list(FileListSplitter& splitter, bool null_separated, ListEntryFn take,
                     void* context) noexcept;

// Splits the next `count` bytes of the list. Returns false once `take` has
// stopped the split; later bytes are then ignored.
bool split_file_list(FileListSplitter& splitter, const char* bytes, std::size_t count) noexcept;

// At the end of the list: hands over its last entry if it lacked its end.
bool finish_file_list(FileListSplitter& splitter) noexcept;

}  // namespace wavedemote
