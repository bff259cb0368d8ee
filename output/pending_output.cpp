#include "output/pending_output.h"

#include <atomic>
#include <csignal>

#include "system/interrupts.h"

namespace wavedemote {
namespace {

// What the interrupt clean-up may undo of one output in flight: a snapshot
// of its removal facts, changed only while interrupts are held.
struct InterruptSlot {
    std::atomic<bool> taken{false};
    volatile std::sig_atomic_t pending = 0;  // a Pending
    OutputPlace* place = nullptr;            // the directory and the temporary's name
    FileHandle cut = kNoFile;                // the handle to cut
    bool entry_known = false;
    FileId written;
    long long start_length = 0;
};

InterruptSlot g_slots[kInterruptSlots];
// An output was committed: an interrupt now ends the run with status 0.
std::atomic<bool> g_committed{false};

// Where the next search for a free slot starts, so that a run with many
// outputs in flight does not walk past all the taken ones each time.
std::atomic<std::size_t> g_next_slot{0};

int take_slot(PendingOutput& output) noexcept {
    const std::size_t start = g_next_slot.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t n = 0; n < kInterruptSlots; ++n) {
        const std::size_t i = (start + n) % kInterruptSlots;
        bool expected = false;
        if (!g_slots[i].taken.load(std::memory_order_relaxed) &&
            g_slots[i].taken.compare_exchange_strong(expected, true)) {
            g_slots[i].pending = static_cast<std::sig_atomic_t>(Pending::Nothing);
            g_slots[i].place = &output.place;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void free_slot(PendingOutput& output) noexcept {
    if (output.slot >= 0) {
        InterruptSlot& slot = g_slots[output.slot];
        slot.pending = static_cast<std::sig_atomic_t>(Pending::Nothing);
        slot.place = nullptr;
        slot.taken.store(false);
        output.slot = -1;
    }
}

// Records what a failure must now remove, in the output and in its slot.
void set_pending(PendingOutput& output, Pending pending) noexcept {
    output.pending = pending;
    if (output.slot >= 0) {
        InterruptSlot& slot = g_slots[output.slot];
        slot.cut = output.discard_handle;
        slot.entry_known = output.entry_known;
        slot.written = output.written;
        slot.start_length = output.start_length;
        slot.pending = static_cast<std::sig_atomic_t>(pending);
    }
}

// Removes what a slot names. Async-signal-safe: the interrupt clean-up runs
// it too, and it closes nothing.
void remove_slot(InterruptSlot& slot) noexcept {
    const auto pending = static_cast<Pending>(slot.pending);
    if (slot.place == nullptr) {
        return;
    }
    if (pending == Pending::Temporary) {
        remove_temporary(*slot.place);  // an unnamed one goes with its last handle
    } else if (pending == Pending::WrittenInPlace) {
        // Cut first: another hard link, or a name that cannot be removed
        // here, must not keep a partial file with a complete-looking header.
        static_cast<void>(cut_file(slot.cut));
        if (slot.entry_known) {
            remove_entry_if(*slot.place, slot.written);
        }
    } else if (pending == Pending::StandardOutput) {
        // The shell's file: only what this run added goes.
        cut_back(slot.cut, slot.start_length);
    }
    slot.pending = static_cast<std::sig_atomic_t>(Pending::Nothing);
}

void remove_pending(PendingOutput& output) noexcept {
    if (output.slot >= 0) {
        remove_slot(g_slots[output.slot]);
    }
    output.pending = Pending::Nothing;
}

void close_handles(PendingOutput& output) noexcept {
    if (output.file.handle != kNoFile) {
        static_cast<void>(close_file(output.file.handle));
        output.file.handle = kNoFile;
    }
    if (output.discard_handle != kNoFile) {
        static_cast<void>(close_file(output.discard_handle));
        output.discard_handle = kNoFile;
    }
    release_place(output.place);
}

// The end of every output that is not committed: nothing of it is left.
void drop(PendingOutput& output) noexcept {
    remove_pending(output);
    close_handles(output);
    free_slot(output);
    output.state = PendingState::Discarded;
}

// Refused: nothing of the output is left, and OUT is as it was.
OpenResult refuse(PendingOutput& output, OutputOpen outcome, Reason why) noexcept {
    hold_interrupts();
    drop(output);
    release_interrupts();
    return OpenResult{outcome, why};
}

OpenResult opened(PendingOutput& output, OutputMode mode, bool is_regular) noexcept {
    output.mode = mode;
    output.file.is_regular = is_regular;
    // A clean-up on a thread of its own may cut a file written in place
    // while this one writes: every write waits for it, and it for them.
    output.file.guarded = mode == OutputMode::InPlace && interrupts_run_beside();
    output.state = PendingState::Opened;
    return OpenResult{OutputOpen::Opened, kNoFailure};
}

// A file that may be written but not replaced: cut and written under its
// own name. It is opened only now, and must still be the file looked at.
OpenResult open_in_its_place(const FileId& input, const Target& target,
                             PendingOutput& output) noexcept {
    if (!target.entry_known) {
        return refuse(output, OutputOpen::NotCreated,
                      tool_reason("it was replaced while it was looked at", step::kOpen));
    }
    const OpenedFile file = open_in_place(output.place);
    output.file.handle = file.handle;
    output.discard_handle = file.discard;
    if (file.why.failed()) {
        return refuse(output, OutputOpen::NotCreated, in_step(file.why, step::kOpen));
    }
    if (same_file(file.opened, input)) {
        return refuse(output, OutputOpen::SameFile, kNoFailure);
    }
    if (!same_file(file.opened, target.id) || !same_file(file.entry, file.opened)) {
        return refuse(output, OutputOpen::NotCreated,
                      tool_reason("it was replaced while it was opened", step::kOpen));
    }
    hold_interrupts();
    const Reason cut = in_step(cut_file(file.discard), step::kCut);
    if (!cut.failed()) {
        output.written = file.opened;
        output.entry_known = target.entry_known;
        set_pending(output, Pending::WrittenInPlace);
    }
    release_interrupts();
    if (cut.failed()) {
        return refuse(output, OutputOpen::NotCreated, cut);
    }
    return opened(output, OutputMode::InPlace, true);
}

// Standard output's own file, written through descriptor 1 as it is.
OpenResult open_standard_output_file(const FileId& input, const Target& target,
                                     PendingOutput& output) noexcept {
    hold_interrupts();
    const OpenedFile file = open_standard_output(target.id);
    output.file.handle = file.handle;
    output.discard_handle = file.discard;
    if (!file.why.failed()) {
        output.start_length = file.length;
        set_pending(output, Pending::StandardOutput);
    }
    release_interrupts();
    if (file.why.failed()) {
        return refuse(output, OutputOpen::NotCreated, in_step(file.why, step::kOpen));
    }
    if (same_file(target.id, input)) {
        return refuse(output, OutputOpen::SameFile, kNoFailure);
    }
    // The kernel copy refuses a descriptor that appends: plain writes.
    return opened(output, OutputMode::InPlace, !file.append);
}

OpenResult open_replacement(bool replacing, Target& target, PendingOutput& output) noexcept {
    hold_interrupts();
    // A name in a directory that forbids removing names is given only to
    // the complete file: an unnamed one linked straight to it. A new file is
    // tried unnamed first, so that the directory's flags are asked only where
    // it must have a name (3 calls a file in a tree of new outputs).
    Temporary made = make_temporary(output.place, replacing, replacing ? target.append_only : true);
    if (!replacing && made.needs_name) {
        const Reason flags = in_step(directory_keeps_names(output.place, target.append_only), step::kOpen);
        if (flags.failed()) {
            made = Temporary{flags, kNoFile, false};
        } else if (!target.append_only) {
            made = make_temporary(output.place, false, false);
        }
    }
    if (!made.why.failed()) {
        output.file.handle = made.handle;
        output.unnamed = made.unnamed;
        set_pending(output, Pending::Temporary);
    }
    release_interrupts();
    if (made.why.failed()) {
        return OpenResult{OutputOpen::NotCreated, in_step(made.why, step::kCreateTemporary)};
    }
    if (replacing) {
        const Reason kept = in_step(keep_owner_and_mode(made.handle, target.id, output.place), step::kKeepMode);
        if (kept.failed()) {
            // A file put there since is not the one looked at: not created.
            return refuse(output,
                          kept.text != nullptr ? OutputOpen::NotCreated : OutputOpen::NotWritten,
                          kept);
        }
    }
    output.looked_at = target.id;
    output.new_file = !replacing;
    return opened(output, OutputMode::Replace, true);
}

// What is under the final name now, when it is not what the commit expects:
// IN (it keeps its name), or anything else put there since it was looked at.
// `action`: the commit's step, creating OUT or replacing it.
CommitResult entry_changed(const FileId& input, PendingOutput& output, const char* action) noexcept {
    FileId entry;
    const Reason looked = in_step(identify_entry(output.place, entry), step::kLookAt);
    if (looked.failed()) {
        return CommitResult{Commit::Failed, looked};
    }
    if (same_file(entry, input)) {
        return CommitResult{Commit::SameFile, kNoFailure};
    }
    return CommitResult{Commit::NotCreated, tool_reason("it was replaced while it was looked at", action)};
}

CommitResult failed(Reason why) noexcept { return CommitResult{Commit::Failed, why}; }

CommitResult commit_new_file(const FileId& input, PendingOutput& output) noexcept {
    // The checked close comes first, through a second descriptor that keeps
    // an unnamed file alive to be linked; only then does it get a name.
    const FileHandle handle = output.file.handle;
    if (output.unnamed) {
        const Reason duplicated = in_step(duplicate_handle(handle, output.file.handle), step::kWrite);
        if (duplicated.failed()) {
            return failed(duplicated);
        }
    } else {
        output.file.handle = kNoFile;
    }
    const Reason closed = in_step(close_file(handle), step::kWrite);
    if (closed.failed()) {
        return failed(closed);
    }
    if (interrupt_waiting()) {
        return CommitResult{Commit::Interrupted, kNoFailure};
    }
    const Reason named = in_step(name_new_output(output.file.handle, output.place, output.write_through), step::kCreate);
    if (entry_taken(named)) {
        return entry_changed(input, output, step::kCreate);
    }
    output.unnamed = false;
    return named.failed() ? failed(named) : CommitResult{Commit::Done, kNoFailure};
}

CommitResult commit_replacement(const FileId& input, PendingOutput& output) noexcept {
    // Looked for before the unnamed file gets its temporary name.
    if (interrupt_waiting()) {
        return CommitResult{Commit::Interrupted, kNoFailure};
    }
    if (output.unnamed) {
        const Reason named = in_step(name_temporary(output.file.handle, output.place), step::kCreateTemporary);
        if (named.failed()) {
            return failed(named);
        }
        output.unnamed = false;
    }
    const FileHandle handle = output.file.handle;
    output.file.handle = kNoFile;  // released even when the close fails
    const Reason closed = in_step(close_file(handle), step::kWrite);
    if (closed.failed()) {
        return failed(closed);
    }
    // The final name must still hold the file looked at: not IN, which
    // keeps its name, nor a file or link put there since.
    FileId entry;
    const Reason looked = in_step(identify_entry(output.place, entry), step::kLookAt);
    if (looked.failed()) {
        return failed(looked);
    }
    if (!same_file(entry, output.looked_at)) {
        return entry_changed(input, output, step::kReplace);
    }
    if (interrupt_waiting()) {
        return CommitResult{Commit::Interrupted, kNoFailure};
    }
    const Reason renamed = in_step(rename_temporary(output.place, output.write_through), step::kReplace);
    return renamed.failed() ? failed(renamed) : CommitResult{Commit::Done, kNoFailure};
}

// The clean-up of the two-path run, in the interrupt handler: every output
// in flight is undone. Whether one was committed already.
bool discard_after_interrupt() noexcept {
    if (g_committed.load()) {
        return true;
    }
    for (InterruptSlot& slot : g_slots) {
        if (slot.taken.load()) {
            remove_slot(slot);
        }
    }
    return false;
}

}  // namespace

OpenResult open_output(const OutputRequest& request, PendingOutput& output) noexcept {
    output = PendingOutput{};
    output.write_through = request.write_through;
    output.slot = take_slot(output);
    if (output.slot < 0) {
        output.state = PendingState::Discarded;
        return OpenResult{OutputOpen::NotCreated, tool_reason("too many outputs are in flight", step::kCreate)};
    }
    Target target;
    const Reason looked = in_step(request.standard_output ? look_at_standard_output(output.place, target)
                                                          : look_at_target(request.path, output.place, target),
                                  step::kOpen);
    if (looked.failed()) {
        return refuse(output, OutputOpen::NotCreated, looked);
    }
    if (target.kind != TargetKind::Missing && same_file(target.id, request.input)) {
        return refuse(output, OutputOpen::SameFile, kNoFailure);
    }
    if (target.kind == TargetKind::Regular && !target.standard_output) {
        const Reason flags = in_step(directory_keeps_names(output.place, target.append_only), step::kOpen);
        if (flags.failed()) {
            return refuse(output, OutputOpen::NotCreated, flags);
        }
    }
    switch (target.kind) {
    case TargetKind::Other: {
        if (request.replace_only) {
            return refuse(output, OutputOpen::NotCreated, tool_reason("it is not a regular file", step::kReplace));
        }
        release_place(output.place);
        FileHandle handle = kNoFile;
        const Reason direct = in_step(request.standard_output ? open_standard_output_direct(handle)
                                                              : open_direct(request.path, handle),
                                      step::kOpen);
        if (direct.failed()) {
            // Nothing was made: nothing to remove.
            free_slot(output);
            output.state = PendingState::Discarded;
            return OpenResult{OutputOpen::NotCreated, direct};
        }
        output.file.handle = handle;
        return opened(output, OutputMode::Direct, false);
    }
    case TargetKind::Missing: {
        const OpenResult made = open_replacement(false, target, output);
        return made.outcome == OutputOpen::Opened ? made : refuse(output, made.outcome, made.why);
    }
    case TargetKind::Regular:
        break;
    }
    // Standard output's own file is written where descriptor 1 points, so
    // that what it writes lands in it, appended where it appends.
    if (target.standard_output && !request.replace_only) {
        return open_standard_output_file(request.input, target, output);
    }
    const Reason writable = in_step(may_write_target(output.place), step::kOpen);
    if (writable.failed()) {
        return refuse(output, OutputOpen::NotCreated, writable);
    }
    // A name reached through /proc with no entry of its own cannot be
    // replaced; one a rename may not replace, or whose directory keeps
    // every name, is written in place.
    if (!target.entry_known) {
        return refuse(output, OutputOpen::NotCreated,
                      tool_reason("it was replaced while it was looked at", step::kOpen));
    }
    if (!target.replaceable || target.append_only) {
        if (request.replace_only) {
            return refuse(output, OutputOpen::NotCreated,
                          tool_reason("its folder lets this user write it, not rename over it",
                                      step::kReplace));
        }
        return open_in_its_place(request.input, target, output);
    }
    const OpenResult made = open_replacement(true, target, output);
    if (made.outcome == OutputOpen::NotCreated && refuses_new_files(made.why) &&
        !request.replace_only) {
        // A directory that lets this user write the file but not create one
        // beside it.
        return open_in_its_place(request.input, target, output);
    }
    return made.outcome == OutputOpen::Opened ? made : refuse(output, made.outcome, made.why);
}

CommitResult commit_output(const FileId& input, PendingOutput& output, bool flush) noexcept {
    if (output.state != PendingState::Opened) {
        return CommitResult{Commit::Failed, tool_reason("it is not open", step::kWrite)};
    }
    if (flush) {
        const Reason flushed = in_step(flush_data(output.file.handle), step::kFlush);
        if (flushed.failed()) {
            discard_output(output);
            return failed(flushed);
        }
    }
    hold_interrupts();
    CommitResult result;
    if (output.mode == OutputMode::Replace) {
        result = output.new_file ? commit_new_file(input, output)
                                 : commit_replacement(input, output);
    } else if (interrupt_waiting()) {
        result = CommitResult{Commit::Interrupted, kNoFailure};
    } else {
        // In place or direct, the last checked close is the commit. A failed
        // one still leaves the second handle to cut the file with.
        const FileHandle handle = output.file.handle;
        output.file.handle = kNoFile;
        const Reason closed = in_step(close_file(handle), step::kWrite);
        result = closed.failed() ? failed(closed) : CommitResult{Commit::Done, kNoFailure};
    }
    if (result.outcome != Commit::Done) {
        drop(output);
        release_interrupts();
        return result;
    }
    set_pending(output, Pending::Nothing);
    g_committed.store(true);
    close_handles(output);
    free_slot(output);
    output.state = PendingState::Committed;
    // The clean-up, let in now, finds an output committed and ends the run
    // with status 0.
    release_interrupts();
    return result;
}

void discard_output(PendingOutput& output) noexcept {
    if (output.state != PendingState::Opened) {
        return;
    }
    hold_interrupts();
    drop(output);
    release_interrupts();
}

void discard_outputs_on_interrupt() noexcept { install_interrupt_cleanup(discard_after_interrupt); }

}  // namespace wavedemote
