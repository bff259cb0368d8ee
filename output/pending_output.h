// A pending output: one output of the tool from the moment its target is
// looked at until it is committed or discarded. It decides, the same way
// on every system, how OUT is written: the same file as IN (refused),
// direct (a device, a pipe or a socket), replaced through a temporary file,
// or written in place; and what a failure or an interrupt removes. It works
// over the steps of output/output_steps.h and owns all of its state.
//
// What an interrupt must undo is kept, besides, in a fixed table of slots
// that the interrupt clean-up reads (output/pending_output.cpp): one slot
// per output in flight, so that several can be.
#pragma once

#include <cstddef>

#include "output/output_steps.h"
#include "system/files.h"
#include "system/reason.h"

namespace wavedemote {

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
enum class Pending {
    Nothing,         // nothing of this output has a name, or it is committed
    Temporary,       // the temporary file, named or not
    WrittenInPlace,  // the file written in place: cut, and its name removed if it may be
    StandardOutput,  // standard output's own file: cut back to its length at the start
};

enum class PendingState { Closed, Opened, Committed, Discarded };

// The outputs that may be in flight at once: a tree run's workers each hold
// a batch of them until one flush covers their data.
constexpr std::size_t kInterruptSlots = 4096;

struct PendingOutput {
    PendingState state = PendingState::Closed;
    OutputMode mode = OutputMode::Direct;
    Pending pending = Pending::Nothing;
    OutputHandle file;                    // what the conversion writes
    FileHandle discard_handle = kNoFile;  // in place: kept to cut the file after a failed close
    bool unnamed = false;      // replaced: the temporary file has no name yet
    bool entry_known = false;  // in place: the final entry is the file written, and may be removed
    FileId written;            // in place: the file written
    FileId looked_at;          // replaced: the file the rename must replace
    bool new_file = false;     // replaced: nothing was under the name; nothing may be at the commit
    bool write_through = false;  // replaced: the rename goes to the disk at once
    long long start_length = 0;  // standard output's own file: its length at the start
    int slot = -1;             // its slot in the interrupt table, while it has one
    OutputPlace place;
};

enum class OutputOpen {
    Opened,
    SameFile,    // OUT names IN
    NotCreated,  // OUT cannot be made or written; it is untouched
    NotWritten,  // the temporary file could not be made like the old OUT; OUT is untouched
};

struct OpenResult {
    OutputOpen outcome = OutputOpen::Opened;
    Reason why;
};

// Where an output may go: `replace_only` (the tree run) refuses a target
// that is no regular file, or one that could only be written in place.
struct OutputRequest {
    const char* path = nullptr;
    FileId input;  // IN, which OUT must not be
    bool replace_only = false;
    bool write_through = false;  // the tree run: the commit's rename goes to the disk at once
    bool standard_output = false;  // "-": standard output itself, whatever `path` names
};

// Prepares `output` for writing OUT. Everything that can be known before
// the conversion (a directory, permissions, the same file) is checked here.
// On any outcome but Opened nothing is left to discard, and `why` says what
// failed. No interrupt slot free: NotCreated, with EMFILE's reason.
[[nodiscard]] OpenResult open_output(const OutputRequest& request, PendingOutput& output) noexcept;

enum class Commit {
    Done,         // OUT holds the conversion; an interrupt now ends the run with status 0
    Failed,       // `why` says what failed; OUT is untouched
    NotCreated,   // the final name holds another file than the one looked at; it is untouched
    SameFile,     // the final name has become IN since it was looked at
    Interrupted,  // an interrupt came first
};

struct CommitResult {
    Commit outcome = Commit::Done;
    Reason why;
};

// Closes the output and puts it under OUT's name: the rename when replacing,
// the last checked close otherwise. With `flush`, the data goes to the disk
// first. On any outcome but Done the output is discarded. Either way
// interrupts are released: one that waited then ends the process, unless
// only recorded (system/interrupts.h).
[[nodiscard]] CommitResult commit_output(const FileId& input, PendingOutput& output,
                                         bool flush) noexcept;

// After a failure: closes the output and removes what it wrote (the
// temporary file; in place, the file is cut and its name removed while it
// is still the file written; never a device or a pipe). Harmless twice,
// and after a commit.
void discard_output(PendingOutput& output) noexcept;

// From now on an interrupt discards every pending output and ends the
// process as the signal would have, or with status 0 once one is committed.
// For one output at a time: the two-path run.
void discard_outputs_on_interrupt() noexcept;

// The stream function (byte_stream.h) of an output's data; `context` points
// at its OutputHandle, whose `failure` says why a call failed. A write of a
// tree run stops once an interrupt was recorded; a guarded one is made with
// interrupts held, so that no write lands after the clean-up has cut the file.
bool write_output_file(void* context, const unsigned char* bytes, std::size_t count) noexcept;

}  // namespace wavedemote
