// The operating system's file API, behind a few calls: everything the tool
// needs that the standard library cannot do (tell two names of one file
// apart, move bytes inside the kernel, see every failed read, write and close).
// How OUT is written is decided in platform/output_plan.h.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "convert/byte_stream.h"
#include "platform/reason.h"

namespace wavedemote {

// A file descriptor on POSIX systems, a HANDLE on Windows; -1 is no file on
// both (it is INVALID_HANDLE_VALUE there).
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

// Two names of one file have the same identity.
struct FileId {
    bool known = false;
    unsigned long long device = 0;
    unsigned long long inode = 0;  // the file index on Windows
};

[[nodiscard]] inline bool same_file(const FileId& a, const FileId& b) noexcept {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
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
// that hold a lone surrogate, platform/wtf8.h) on Windows.
struct InputFile {
    FileHandle handle = kNoFile;
    bool is_regular = false;  // a file on a disk, not a pipe or device
    FileId id;                // unknown for pipes and devices on Windows
    FileVersion opened;       // a regular file's, when it was opened
    Reason failure;           // why the last read failed
};

// How an output reaches its name.
enum class OutputMode {
    // A regular file: written to a temporary file beside its final target and
    // renamed over it once complete, so that the name only ever holds a
    // complete conversion or what was there before.
    Replace,
    // A regular file that cannot be replaced by a rename (its directory
    // forbids new files, or it is the file that standard output writes):
    // cut and written under its own name, and cut again on failure.
    InPlace,
    // A device, a pipe or a socket: written as it is, never removed.
    Direct,
};

// What a failure or an interrupt must remove.
enum Pending : int {
    kNothingPending,   // nothing of this run has a name, or the run is committed
    kTemporary,        // the temporary file, named or not
    kWrittenInPlace,   // the file written in place: cut, and its name removed if it may be
    kStandardOutput,   // standard output's own file: cut back to its length at the start
};

// Where the output's names live, in the system's own form: what the rename
// and a discard need again, long after the path was looked at.
// The name buffers have no initializer, so that a static OutputFile costs
// no room in the program file; look_at_target() fills them before any use.
#if defined(_WIN32)
constexpr std::size_t kMaxOutputPathUnits = 8 + 32767 + 64;  // \\?\UNC\ + path + temporary name
struct OutputPlace {
    wchar_t target[kMaxOutputPathUnits];     // the final target, links resolved
    wchar_t temporary[kMaxOutputPathUnits];  // beside it: .wavedemote-PID-RANDOM.tmp; empty: none
};
#else
struct OutputPlace {
    int directory = -1;     // the directory that holds the final target
    bool unnamed = false;   // the temporary file is unnamed (O_TMPFILE) until linked
    bool link_by_handle = false;  // no /proc: root links it by its descriptor
    char name[256];         // the final target's name in `directory`
    char temporary[64];     // .wavedemote-PID-RANDOM.tmp in `directory`; empty: none
};
#endif

// The output and everything needed to finish or undo it. The interrupt
// handler reaches it through one pointer (platform/output_plan.h); its
// fields change only while interrupts are held off.
struct OutputFile {
    FileHandle handle = kNoFile;  // the file written: the temporary file in Replace mode
    bool is_regular = false;
    OutputMode mode = OutputMode::Direct;
    Reason failure;  // why the last write failed

    volatile std::sig_atomic_t pending = kNothingPending;
    volatile std::sig_atomic_t committed = 0;    // OUT holds the conversion
    volatile std::sig_atomic_t interrupted = 0;  // an interrupt came: nothing may be committed
    FileHandle discard_handle = kNoFile;  // in place: kept to cut the file after a failed close
    bool entry_known = false;  // in place: the final entry is the file written, and may be removed
    FileId written;            // in place: the file written
    FileId looked_at;          // replaced: the file the rename must replace
    bool new_file = false;     // replaced: nothing was under the name; nothing may be at the commit
    long long start_length = 0;  // standard output's own file: its length at the start
    OutputPlace place;
};

// Opens `path` for reading. Fails for a path that cannot be opened and for a
// directory. The path "-" is standard input: a duplicate of it is opened,
// so that closing the input leaves standard input itself open.
[[nodiscard]] Reason open_input_file(const char* path, InputFile& file) noexcept;

[[nodiscard]] Reason close_input_file(InputFile& file) noexcept;

// Fails when the input is a regular file whose size or times are no longer
// those it had when it was opened: it was cut, rewritten or extended while it
// was read, so what was read is no one version of it. Pipes, sockets and
// devices are not compared (a FIFO's times change with every write).
[[nodiscard]] Reason input_file_unchanged(const InputFile& file) noexcept;

// True when `path` names the regular file, pipe or socket that standard
// output writes, so that messages on standard output would land in the data.
[[nodiscard]] bool is_standard_output(const char* path) noexcept;

// Stream functions (byte_stream.h); `context` points at the InputFile or
// OutputFile, whose `failure` says why a call failed.
std::ptrdiff_t read_input_file(void* context, unsigned char* into, std::size_t capacity) noexcept;
bool write_output_file(void* context, const unsigned char* bytes, std::size_t count) noexcept;

// The kernel copy between two regular files (a splice through a pipe, or
// copy_file_range where the server copies or blocks can be shared), or
// nullptr where there is none.
[[nodiscard]] TransferFn file_transfer_for(const InputFile& input, const OutputFile& output) noexcept;

}  // namespace wavedemote
