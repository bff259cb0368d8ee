// The operating system's file API, behind a few calls: everything the tool
// needs that the standard library cannot do (tell two names of one file
// apart, move bytes inside the kernel, see every failed read, write and close).
// How OUT is written is decided in output/pending_output.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/byte_stream.h"
#include "system/reason.h"

namespace wavedemote {

// A file descriptor on POSIX systems, a HANDLE on Windows; -1 is no file on
// both (it is INVALID_HANDLE_VALUE there).
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

// Two names of one file have the same identity.
struct FileId {
    bool known = false;
    unsigned long long device = 0;
    unsigned long long inode = 0;       // the file ID (or index) on Windows
    unsigned long long inode_high = 0;  // the upper half of a 128-bit Windows file ID
};

[[nodiscard]] inline bool same_file(const FileId& a, const FileId& b) noexcept {
    return a.known && b.known && a.device == b.device && a.inode == b.inode &&
           a.inode_high == b.inode_high;
}

// A regular file's size and times. A file cut, rewritten or extended
// differs in one of them afterwards, whatever its size said before: a /proc
// file reports 0 and a /sys file 4096 whatever they hold, and stay so.
struct FileVersion {
    long long size = 0;
    long long modified = 0;      // the last write: seconds (100 ns units on Windows)
    long long modified_ns = 0;   // and nanoseconds (none on Windows)
    long long changed = 0;       // the last change of content or metadata
    long long changed_ns = 0;
};

[[nodiscard]] inline bool same_version(const FileVersion& a, const FileVersion& b) noexcept {
    return a.size == b.size && a.modified == b.modified && a.modified_ns == b.modified_ns &&
           a.changed == b.changed && a.changed_ns == b.changed_ns;
}

// Paths are 8-bit text: the system's own on POSIX, UTF-8 (WTF-8 for names
// that hold a lone surrogate, windows/wtf8.h) on Windows.
struct InputFile {
    FileHandle handle = kNoFile;
    bool is_regular = false;  // a file on a disk, not a pipe or device
    FileId id;                // unknown for pipes and devices on Windows
    FileVersion opened;       // a regular file's, when it was opened
    long long taken = 0;      // bytes the reads have delivered
    Reason failure;           // why the last read failed
    // A read that waits (a pipe, a terminal) ends with kInterruptedWrite's
    // reason once an interrupt is recorded (the tree run's list; POSIX only:
    // the signal may reach another thread, and the read would go on).
    bool stops_on_interrupt = false;
};

// An output being written, as the file calls see it.
struct OutputHandle {
    FileHandle handle = kNoFile;
    bool is_regular = false;  // a file on a disk: the kernel copy may write it
    // Each write with interrupts held: a clean-up that runs beside this
    // thread (system/interrupts.h) may cut this file, and no write may land
    // in it after the cut.
    bool guarded = false;
    // Each write first looks for an interrupt that was only recorded (the
    // tree run, system/interrupts.h), after which nothing more is written.
    bool stops_on_interrupt = false;
    bool kernel_copied = false;  // a copy_file_range has moved bytes of this file
    Reason failure;  // why the last write failed
};

// Opens `path` for reading. Fails for a path that cannot be opened and for a
// directory. The path "-" is standard input: a duplicate of it is opened,
// so that closing the input leaves standard input itself open.
// `without_waiting`: a FIFO or device opens at once, never waiting for a
// writer or a line (the tree run refuses both; on Windows no open waits).
[[nodiscard]] Reason open_input_file(const char* path, InputFile& file,
                                     bool without_waiting = false) noexcept;

[[nodiscard]] Reason close_input_file(InputFile& file) noexcept;

// Fails when the input is a regular file whose size or times are no longer
// those it had when it was opened: it was cut, rewritten or extended while it
// was read, so what was read is no one version of it. Pipes, sockets and
// devices are not compared (a FIFO's times change with every write).
[[nodiscard]] Reason input_file_unchanged(const InputFile& file) noexcept;

// True when `path` names the regular file, pipe or socket that standard
// output writes, so that messages on standard output would land in the data.
[[nodiscard]] bool is_standard_output(const char* path) noexcept;

// The reason of a write refused for an interrupt that came.
constexpr Reason kInterruptedWrite = tool_reason("interrupted");

// Stream function (byte_stream.h); `context` points at the InputFile,
// whose `failure` says why a call failed.
std::ptrdiff_t read_input_file(void* context, unsigned char* into, std::size_t capacity) noexcept;

// Writes all `count` bytes to `handle`: a write cut short by a signal or
// taken in part is continued, one that makes no progress is ENOSPC.
[[nodiscard]] Reason write_to_file(FileHandle handle, const unsigned char* bytes, std::size_t count) noexcept;

// The kernel copy between two regular files (a splice through a pipe, or
// copy_file_range where the server copies or blocks can be shared), or
// nullptr where there is none.
[[nodiscard]] TransferFn file_transfer_for(const InputFile& input, const OutputHandle& output) noexcept;
// Closes what the kernel copy keeps for the calling thread's next files
// (a pipe on Linux); a thread's last call.
void release_file_transfer() noexcept;

}  // namespace wavedemote
