// The operating system's file API, behind a few calls: everything the tool
// needs that the standard library cannot do (tell two names of one file
// apart, move bytes inside the kernel, see every failed read, write and close).
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/byte_stream.h"

namespace wavedemote {

// A file descriptor on POSIX systems, a HANDLE on Windows; -1 is no file on
// both (it is INVALID_HANDLE_VALUE there).
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

// Paths are 8-bit text: the system's own on POSIX, UTF-8 (WTF-8 for names
// that hold a lone surrogate, platform/wtf8.h) on Windows.
struct InputFile {
    FileHandle handle = kNoFile;
    bool is_regular = false;        // a file on a disk, not a pipe or device
    bool identified = false;        // `device` and `inode` are known
    unsigned long long device = 0;  // with `inode`, tells whether two paths name one file
    unsigned long long inode = 0;
};

// How an output reaches its name.
enum class OutputMode {
    // A regular file: written to a temporary file beside its final target and
    // renamed over it once complete, so that the name only ever holds a
    // complete conversion or what was there before.
    Replace,
    // A regular file that cannot be replaced by a rename (its directory
    // forbids new files, or it is the file that standard output writes):
    // cut and written under its own name, and removed again on failure.
    InPlace,
    // A device, a pipe or a socket: written as it is, never removed.
    Direct,
};

struct OutputFile {
    FileHandle handle = kNoFile;  // the temporary file in Replace mode
    bool is_regular = false;
    OutputMode mode = OutputMode::Direct;
};

enum class OutputOpen { Opened, SameFile, NotCreated };

// Opens `path` for reading. Fails for a path that cannot be opened and for a
// directory.
[[nodiscard]] bool open_input_file(const char* path, InputFile& file) noexcept;

// Prepares the output for writing, unless `path` names the input file under
// any name: a temporary file for a regular file (existing or new), or the
// file itself where it cannot be replaced. Everything that can be known
// before the conversion (a directory, permissions) is checked here. Symbolic
// links are followed to their final target. One output at a time.
[[nodiscard]] OutputOpen open_output_file(const char* path, const InputFile& input,
                                          OutputFile& file) noexcept;

[[nodiscard]] bool close_input_file(InputFile& file) noexcept;

// False when the input is a regular file that is now shorter than what was
// read from it: it was cut while it was read.
[[nodiscard]] bool input_file_whole(const InputFile& file) noexcept;

// Closes the output and, in Replace mode, renames it over its target. False
// when the close or the rename failed; the output must then be discarded.
[[nodiscard]] bool finish_output_file(OutputFile& file) noexcept;

// After a failure: closes the output if it is open and removes what this run
// wrote (the temporary file, or a regular file written in place; never a link
// and never a device or a pipe). The file that was there before is untouched.
void discard_output_file(OutputFile& file) noexcept;

// From now on SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and closing the
// console on Windows) discard the output and then end the process as the
// signal would have. A signal that the parent set to be ignored stays so.
void discard_output_on_interrupt() noexcept;

// True when `path` names the regular file, pipe or socket that standard
// output writes, so that messages on standard output would land in the data.
[[nodiscard]] bool is_standard_output(const char* path) noexcept;

// Stream functions (byte_stream.h); `context` points at the InputFile or
// OutputFile.
std::ptrdiff_t read_input_file(void* context, unsigned char* into, std::size_t capacity) noexcept;
bool write_output_file(void* context, const unsigned char* bytes, std::size_t count) noexcept;

// The kernel copy between two regular files (a splice through a pipe, or
// copy_file_range where the server copies or blocks can be shared), or
// nullptr where there is none.
[[nodiscard]] TransferFn file_transfer_for(const InputFile& input, const OutputFile& output) noexcept;

}  // namespace wavedemote
