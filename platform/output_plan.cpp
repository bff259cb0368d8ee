#include "platform/output_plan.h"

#include "platform/output_system.h"

namespace wavedemote {
namespace {

// The output the interrupt handler discards; set once, before any of it
// exists.
OutputFile* volatile g_watched = nullptr;

// Removes what the pending state names. Async-signal-safe: the interrupt
// handler runs it too, and it closes nothing.
void remove_pending(OutputFile& file) noexcept {
    if (file.pending == kTemporary) {
        remove_temporary(file.place);  // an unnamed one goes with its last handle
    } else if (file.pending == kWrittenInPlace) {
        // Cut first: another hard link, or a name that cannot be removed
        // here, must not keep a partial file with a complete-looking header.
        static_cast<void>(cut_file(file.discard_handle));
        if (file.entry_known) {
            remove_entry_if(file.place, file.written);
        }
    }
    file.pending = kNothingPending;
}

void close_handles(OutputFile& file) noexcept {
    if (file.handle != kNoFile) {
        static_cast<void>(close_file(file.handle));
        file.handle = kNoFile;
    }
    if (file.discard_handle != kNoFile) {
        static_cast<void>(close_file(file.discard_handle));
        file.discard_handle = kNoFile;
    }
    release_place(file.place);
}

// Refused: nothing of the run is left, and OUT is as it was.
OutputOpen refuse(OutputFile& file, OutputOpen outcome, Reason& why, Reason reason) noexcept {
    hold_interrupts();
    remove_pending(file);
    close_handles(file);
    release_interrupts();
    why = reason;
    return outcome;
}

// A file that may be written but not replaced: cut and written under its
// own name. It is opened only now, and must still be the file looked at.
OutputOpen open_in_its_place(const char* path, const InputFile& input, const Target& target,
                             OutputFile& file, Reason& why) noexcept {
    FileId opened;
    FileId entry;
    FileHandle handle = kNoFile;
    FileHandle discard = kNoFile;
    const Reason opening = open_in_place(path, file.place, target.entry_known, handle, discard,
                                         opened, entry);
    file.handle = handle;
    file.discard_handle = discard;
    if (opening.failed()) {
        return refuse(file, OutputOpen::NotCreated, why, opening);
    }
    if (same_file(opened, input.id)) {
        return refuse(file, OutputOpen::SameFile, why, kNoFailure);
    }
    if (!same_file(opened, target.id) || (target.entry_known && !same_file(entry, opened))) {
        return refuse(file, OutputOpen::NotCreated, why,
                      tool_reason("it was replaced while it was opened"));
    }
    hold_interrupts();
    const Reason cut = cut_file(discard);
    if (!cut.failed()) {
        file.written = opened;
        file.entry_known = target.entry_known;
        file.pending = kWrittenInPlace;
    }
    release_interrupts();
    if (cut.failed()) {
        return refuse(file, OutputOpen::NotCreated, why, cut);
    }
    file.is_regular = true;
    file.mode = OutputMode::InPlace;
    return OutputOpen::Opened;
}

OutputOpen open_replacement(const char* path, bool replacing, OutputFile& file,
                            Reason& why) noexcept {
    FileHandle handle = kNoFile;
    hold_interrupts();
    const Reason made = make_temporary(file.place, replacing, handle);
    if (!made.failed()) {
        file.handle = handle;
        file.pending = kTemporary;
    }
    release_interrupts();
    if (made.failed()) {
        why = made;
        return OutputOpen::NotCreated;
    }
    if (replacing) {
        const Reason kept = keep_owner_and_mode(handle, path, file.place);
        if (kept.failed()) {
            return refuse(file, OutputOpen::NotWritten, why, kept);
        }
    }
    file.is_regular = true;
    file.mode = OutputMode::Replace;
    return OutputOpen::Opened;
}

}  // namespace

OutputOpen open_output_file(const char* path, const InputFile& input, OutputFile& file,
                            Reason& why) noexcept {
    why = kNoFailure;
    Target target;
    const Reason looked = look_at_target(path, file.place, target);
    if (looked.failed()) {
        return refuse(file, OutputOpen::NotCreated, why, looked);
    }
    if (target.kind != TargetKind::Missing && same_file(target.id, input.id)) {
        return refuse(file, OutputOpen::SameFile, why, kNoFailure);
    }
    switch (target.kind) {
    case TargetKind::Other: {
        release_place(file.place);
        FileHandle handle = kNoFile;
        const Reason opened = open_direct(path, handle);
        if (opened.failed()) {
            why = opened;
            return OutputOpen::NotCreated;
        }
        file.handle = handle;
        file.is_regular = false;
        file.mode = OutputMode::Direct;
        return OutputOpen::Opened;
    }
    case TargetKind::Missing: {
        const OutputOpen opened = open_replacement(path, false, file, why);
        if (opened != OutputOpen::Opened) {
            return refuse(file, opened, why, why);
        }
        return opened;
    }
    case TargetKind::Regular:
        break;
    }
    const Reason writable = may_write_target(path, file.place);
    if (writable.failed()) {
        return refuse(file, OutputOpen::NotCreated, why, writable);
    }
    // Standard output's own file is written in place, so that what it
    // writes lands in it (its name may be one reached through /proc, with no
    // entry of its own); so is one a rename may not replace.
    if (!target.entry_known && !target.standard_output) {
        return refuse(file, OutputOpen::NotCreated, why,
                      tool_reason("it was replaced while it was looked at"));
    }
    if (target.standard_output || !target.replaceable) {
        return open_in_its_place(path, input, target, file, why);
    }
    const OutputOpen opened = open_replacement(path, true, file, why);
    if (opened == OutputOpen::NotCreated && refuses_new_files(why)) {
        // A directory that lets this user write the file but not create one
        // beside it.
        return open_in_its_place(path, input, target, file, why);
    }
    if (opened != OutputOpen::Opened) {
        return refuse(file, opened, why, why);
    }
    return opened;
}

Commit commit_output_file(const InputFile& input, OutputFile& file, Reason& why) noexcept {
    why = kNoFailure;
    hold_interrupts();
    Commit outcome = Commit::Done;
    if (file.mode == OutputMode::Replace) {
        why = name_temporary(file.handle, file.place);
        if (!why.failed()) {
            const FileHandle handle = file.handle;
            file.handle = kNoFile;  // released even when the close fails
            why = close_file(handle);
        }
        FileId entry;
        if (!why.failed()) {
            // The final name may have become IN since it was looked at: IN
            // keeps its name.
            why = identify_entry(file.place, entry);
        }
        if (why.failed()) {
            outcome = Commit::Failed;
        } else if (same_file(entry, input.id)) {
            outcome = Commit::SameFile;
        } else if (file.interrupted || interrupt_waiting()) {
            outcome = Commit::Interrupted;
        } else {
            why = rename_temporary(file.place);
            outcome = why.failed() ? Commit::Failed : Commit::Done;
        }
    } else if (file.interrupted || interrupt_waiting()) {
        outcome = Commit::Interrupted;
    } else {
        // In place or direct, the last checked close is the commit. A failed
        // one still leaves the second handle to cut the file with.
        const FileHandle handle = file.handle;
        file.handle = kNoFile;
        why = close_file(handle);
        outcome = why.failed() ? Commit::Failed : Commit::Done;
    }
    if (outcome != Commit::Done) {
        remove_pending(file);
        close_handles(file);
        return outcome;
    }
    file.pending = kNothingPending;
    file.committed = 1;
    close_handles(file);
    hold_interrupts_to_exit();
    return outcome;
}

void discard_output_file(OutputFile& file) noexcept {
    hold_interrupts();
    remove_pending(file);
    close_handles(file);
    release_interrupts();
}

void discard_output_on_interrupt(OutputFile& file) noexcept {
    g_watched = &file;
    install_interrupt_handler();
}

bool discard_after_interrupt() noexcept {
    OutputFile* const file = g_watched;
    if (file == nullptr) {
        return false;
    }
    if (file->committed != 0) {
        return true;
    }
    file->interrupted = 1;
    remove_pending(*file);
    return false;
}

void release_held_interrupts() noexcept { release_interrupts(); }

}  // namespace wavedemote
