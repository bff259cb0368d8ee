// The per-system steps that the output plan (platform/output_plan.cpp) is
// made of: look at the final target, make the temporary file, identify,
// rename, cut and remove. Each does one thing and hands its error up; none
// decides how OUT is written. platform/output_posix.cpp and
// platform/output_windows.cpp hold them. Only the plan calls them.
#pragma once

#include "platform/file_io.h"

namespace wavedemote {

enum class TargetKind {
    Missing,  // nothing there yet: a new file (or a link that leads nowhere)
    Regular,
    Other,    // a device, a pipe or a socket
};

// What the plan needs to know about OUT before it writes anything.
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

// Whether the target's directory lets names be added but never renamed or
// removed (Linux chattr +a).
[[nodiscard]] Reason directory_keeps_names(OutputPlace& place, bool& keeps) noexcept;

// Whether this user may write the existing target (never opening it).
[[nodiscard]] Reason may_write_target(const char* path, OutputPlace& place) noexcept;

// Makes the temporary file beside the target. When `replacing` an existing
// file it starts private, until it takes that file's permissions. Where
// `unnamed_only` (a directory whose names cannot be removed), a file that
// would need a name of its own is refused.
[[nodiscard]] Reason make_temporary(OutputPlace& place, bool replacing, bool unnamed_only,
                                    FileHandle& handle) noexcept;

// Whether the temporary file has no name yet (POSIX O_TMPFILE).
[[nodiscard]] bool temporary_unnamed(const OutputPlace& place) noexcept;

// A second handle on the same open file.
[[nodiscard]] Reason duplicate_handle(FileHandle handle, FileHandle& copy) noexcept;

// True for an error that says the directory forbids new files (so the plan
// writes in place where it may).
[[nodiscard]] bool refuses_new_files(const Reason& reason) noexcept;

// Gives the temporary file the replaced target's owner, group and
// permission bits (its attributes on Windows, set when it was made), taken
// from the entry itself, which must still be the file `looked_at`. Fails
// where they could have been kept and were not.
[[nodiscard]] Reason keep_owner_and_mode(FileHandle handle, const FileId& looked_at,
                                         OutputPlace& place) noexcept;

// Opens the final target itself for writing, without creating it, and
// gives the identity of the file opened and of what the entry names now.
// `discard` is a second handle on it, kept for the cut after a failed close.
[[nodiscard]] Reason open_in_place(const char* path, OutputPlace& place, bool entry_known,
                                   FileHandle& handle, FileHandle& discard, FileId& opened,
                                   FileId& entry) noexcept;

// A second and third handle on the file that standard output writes, as it
// is (its position and append mode kept), once it is still the file
// `looked_at`: `length` is its length now, `append` whether it appends.
[[nodiscard]] Reason open_standard_output(const FileId& looked_at, FileHandle& handle,
                                          FileHandle& discard, long long& length,
                                          bool& append) noexcept;

// Opens a device, pipe or socket for writing; fails for a regular file or a
// directory that has appeared under the name since.
[[nodiscard]] Reason open_direct(const char* path, FileHandle& handle) noexcept;

// Cuts the file to zero length.
[[nodiscard]] Reason cut_file(FileHandle handle) noexcept;
// Cuts the file back to `length` if it has grown past it. Async-signal-safe.
void cut_back(FileHandle handle, long long length) noexcept;

// Gives an unnamed temporary file its name (POSIX O_TMPFILE); elsewhere
// nothing to do.
[[nodiscard]] Reason name_temporary(FileHandle handle, OutputPlace& place) noexcept;

// The identity of what the final target's entry names now, links not
// followed; unknown when nothing is there.
[[nodiscard]] Reason identify_entry(OutputPlace& place, FileId& id) noexcept;

// Renames the temporary file over the final target: the commit.
[[nodiscard]] Reason rename_temporary(OutputPlace& place) noexcept;

// Gives a new OUT its final name only while nothing is there: the unnamed
// file linked straight to it, or the temporary file renamed without
// replacing. `handle` is still open; an entry that has appeared meanwhile
// fails with kEntryTaken and leaves it where it is.
[[nodiscard]] Reason name_new_output(FileHandle handle, OutputPlace& place) noexcept;
// The reason a name that was free when looked at is taken at the commit.
[[nodiscard]] bool entry_taken(const Reason& reason) noexcept;

[[nodiscard]] Reason close_file(FileHandle handle) noexcept;

// Only async-signal-safe calls below: an interrupt handler runs them.
void remove_temporary(OutputPlace& place) noexcept;
// Removes the final target's name while it still is the file `written`.
void remove_entry_if(OutputPlace& place, const FileId& written) noexcept;
void release_place(OutputPlace& place) noexcept;

// Interrupts (POSIX SIGINT, SIGTERM, SIGHUP; Windows console events) wait
// while the plan changes its state.
void hold_interrupts() noexcept;
void release_interrupts() noexcept;
// After the commit: an interrupt, one that came meanwhile included, ends the
// process at once with status 0, without waiting for a message write.
void release_interrupts_after_commit() noexcept;
// An interrupt that is held, waiting to be handled.
[[nodiscard]] bool interrupt_waiting() noexcept;

// Installs the handler that calls discard_after_interrupt() and then ends
// the process as the interrupt would have. An ignored signal stays ignored.
void install_interrupt_handler() noexcept;

}  // namespace wavedemote
