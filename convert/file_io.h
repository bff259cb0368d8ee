// The operating system's file API, behind a few calls: everything the tool
// needs that the standard library cannot do (tell two names of one file
// apart, move bytes inside the kernel, see every failed read, write and close).
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_stream.h"

// A file descriptor on POSIX systems, a HANDLE on Windows; -1 is no file on
// both (it is INVALID_HANDLE_VALUE there).
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

// Paths are 8-bit text: the system's own on POSIX, UTF-8 (WTF-8 for names
// that hold a lone surrogate, file_io_unicode.h) on Windows.
struct InputFile {
    FileHandle handle = kNoFile;
    bool is_regular = false;        // a file on a disk, not a pipe or device
    bool identified = false;        // `device` and `inode` are known
    unsigned long long device = 0;  // with `inode`, tells whether two paths name one file
    unsigned long long inode = 0;
};

struct OutputFile {
    FileHandle handle = kNoFile;
    bool is_regular = false;
};

enum class OutputOpen { Opened, SameFile, NotCreated };

// Opens `path` for reading. Fails for a path that cannot be opened and for a
// directory.
[[nodiscard]] bool open_input_file(const char* path, InputFile& file) noexcept;

// Creates `path`, or cuts it to zero length, for writing, unless it is the
// input file under any name (then it is not opened at all).
[[nodiscard]] OutputOpen open_output_file(const char* path, const InputFile& input,
                                          OutputFile& file) noexcept;

[[nodiscard]] bool close_input_file(InputFile& file) noexcept;
[[nodiscard]] bool close_output_file(OutputFile& file) noexcept;

// Removes a closed output that is a regular file, so that a failed run leaves
// no truncated file under the user's name; a device or a pipe is left alone.
void remove_output_file(const char* path, const OutputFile& file) noexcept;

// Stream functions (byte_stream.h); `context` points at the InputFile or
// OutputFile.
std::ptrdiff_t read_input_file(void* context, unsigned char* into, std::size_t capacity) noexcept;
bool write_output_file(void* context, const unsigned char* bytes, std::size_t count) noexcept;

// The kernel copy between two regular files, or nullptr where there is none.
[[nodiscard]] TransferFn file_transfer_for(const InputFile& input, const OutputFile& output) noexcept;
