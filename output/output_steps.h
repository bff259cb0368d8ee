// The steps a pending output (output/pending_output.h) is made of, in its
// terms: look at the final target, make the temporary file, identify,
// rename, cut and remove. Each does one thing, means the same on every
// system and hands its error up; none decides how OUT is written.
// posix/output_steps_posix.cpp and windows/output_steps_windows.cpp hold
// them; none includes the policy. Only the policy calls them.
#pragma once

#include <cstddef>

#include "system/files.h"

namespace wavedemote {

// Where the output's names live, in the system's own form: what the rename
// and a discard need again, long after the path was looked at. The name
// buffers have no initializer, so that a static one costs no room in the
// program file; look_at_target() fills them before any use.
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
    bool no_unnamed = false;  // the directory has been found to make no unnamed file
    bool link_by_handle = false;  // no /proc: root links it by its descriptor
    char name[256];         // the final target's name in `directory`
    char temporary[64];     // .wavedemote-PID-RANDOM.tmp in `directory`; empty: none
};
#endif

enum class TargetKind {
    Missing,  // nothing there yet: a new file (or a link that leads nowhere)
    Regular,
    Other,    // a device, a pipe or a socket
};

// What the policy needs to know about OUT before it writes anything.
struct Target {
    TargetKind kind = TargetKind::Missing;
    FileId id;                     // of the existing file
    bool standard_output = false;  // the regular file that standard output writes
    bool replaceable = true;       // a rename may replace it (not another user's file in a sticky directory)
    bool entry_known = false;      // place.target / place.name is its own entry, not a name reached through /proc
    bool append_only = false;      // its directory lets names be added, never renamed or removed
};

// Follows `path` to the final target and records where it is in `place`:
// its directory and name, whatever links lead there. A directory fails here.
// The target is looked at only through this walk, which follows a link in a
// sticky, world-writable directory only when it belongs to this user or to
// the directory's owner.
[[nodiscard]] Reason look_at_target(const char* path, OutputPlace& place, Target& target) noexcept;

// Standard output itself as the target ("-" as OUT): the regular file it
// writes (TargetKind::Regular, standard_output set, no entry of its own), or
// a device or a pipe (Other).
[[nodiscard]] Reason look_at_standard_output(OutputPlace& place, Target& target) noexcept;
// A handle of its own on the device or pipe that standard output writes.
[[nodiscard]] Reason open_standard_output_direct(FileHandle& handle) noexcept;

// Whether the target's directory lets names be added but never renamed or
// removed (Linux chattr +a).
[[nodiscard]] Reason directory_keeps_names(OutputPlace& place, bool& keeps) noexcept;

// Whether this user may write the existing target. The read-only
// attribute of Windows forbids it whoever asks.
[[nodiscard]] Reason may_write_target(OutputPlace& place) noexcept;

struct Temporary {
    Reason why;
    FileHandle handle = kNoFile;
    bool unnamed = false;  // it has no name until name_temporary() or name_new_output()
    bool needs_name = false;  // refused for `unnamed_only`: only a named file could be made here
};
// Makes the temporary file beside the target. When `replacing` an existing
// file it starts private, until it takes that file's permissions. Where
// `unnamed_only` (a directory whose names cannot be removed), a file that
// would need a name of its own is refused.
[[nodiscard]] Temporary make_temporary(OutputPlace& place, bool replacing, bool unnamed_only) noexcept;

// A second handle on the same open file.
[[nodiscard]] Reason duplicate_handle(FileHandle handle, FileHandle& copy) noexcept;

// True for an error that says the directory forbids new files (so the policy
// writes in place where it may).
[[nodiscard]] bool refuses_new_files(const Reason& reason) noexcept;

// Gives the temporary file the replaced target's owner, group and
// permission bits (its attributes on Windows, set when it was made), taken
// from the entry itself, which must still be the file `looked_at`. Fails
// where they could have been kept and were not.
[[nodiscard]] Reason keep_owner_and_mode(FileHandle handle, const FileId& looked_at,
                                         OutputPlace& place) noexcept;

// An output file opened as it is, with a second handle kept for the cut
// after a failed close. Whatever was opened is in the handles, failure or
// not: the caller closes them.
struct OpenedFile {
    Reason why;
    FileHandle handle = kNoFile;
    FileHandle discard = kNoFile;
    FileId opened;       // the file opened (a regular one)
    FileId entry;        // in place: what the entry names after the open
    long long length = 0;  // standard output's file: its length now
    bool append = false;   // standard output's file: it appends
};

// Opens the final target's own entry for writing, without creating it or
// following a link there.
[[nodiscard]] OpenedFile open_in_place(OutputPlace& place) noexcept;

// A second and third handle on the file that standard output writes, as it
// is (its position and append mode kept), once it is still the file
// `looked_at`.
[[nodiscard]] OpenedFile open_standard_output(const FileId& looked_at) noexcept;

// Opens a device, pipe or socket for writing; fails for a regular file or a
// directory that has appeared under the name since.
[[nodiscard]] Reason open_direct(const char* path, FileHandle& handle) noexcept;

// Cuts the file to zero length.
[[nodiscard]] Reason cut_file(FileHandle handle) noexcept;
// Cuts the file back to `length` if it has grown past it. Async-signal-safe.
void cut_back(FileHandle handle, long long length) noexcept;

// Gives an unnamed temporary file its name.
[[nodiscard]] Reason name_temporary(FileHandle handle, OutputPlace& place) noexcept;

// The identity of what the final target's entry names now, links not
// followed; unknown when nothing is there.
[[nodiscard]] Reason identify_entry(OutputPlace& place, FileId& id) noexcept;

// Renames the temporary file over the final target: the commit. With
// `write_through` the rename is on the disk when it returns where the
// system offers that (Windows); elsewhere the folder's flush after it does.
[[nodiscard]] Reason rename_temporary(OutputPlace& place, bool write_through) noexcept;

// Gives a new OUT its final name only while nothing is there: the unnamed
// file linked straight to it, or the temporary file renamed without
// replacing. `handle` is still open; an entry that has appeared meanwhile
// fails with kEntryTaken and leaves it where it is.
[[nodiscard]] Reason name_new_output(FileHandle handle, OutputPlace& place, bool write_through) noexcept;
// The reason a name that was free when looked at is taken at the commit.
[[nodiscard]] bool entry_taken(const Reason& reason) noexcept;

// The checked close of a handle.
[[nodiscard]] Reason close_file(FileHandle handle) noexcept;

// Only async-signal-safe calls below: an interrupt handler runs them.
void remove_temporary(OutputPlace& place) noexcept;
// Removes the final target's name while it still is the file `written`.
void remove_entry_if(OutputPlace& place, const FileId& written) noexcept;
void release_place(OutputPlace& place) noexcept;

// Flushes the file's data to the disk.
[[nodiscard]] Reason flush_data(FileHandle handle) noexcept;
// Flushes the file system that holds the file (or, where the system has no
// such call, the file itself): the data of every file written there.
[[nodiscard]] Reason flush_file_system_of(FileHandle handle) noexcept;
// Whether flush_file_system_of() covers every file written to that file
// system (syncfs), or only the file itself.
[[nodiscard]] bool flush_covers_file_system() noexcept;
// Flushes a folder's entries, so that a name given in it stays.
[[nodiscard]] Reason flush_folder_entries(const char* path) noexcept;

}  // namespace wavedemote
