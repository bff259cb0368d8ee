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
    } else if (file.pending == kStandardOutput) {
        // The shell's file: only what this run added goes.
        cut_back(file.discard_handle, file.start_length);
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

// Standard output's own file, written through descriptor 1 as it is.
OutputOpen open_standard_output_file(const InputFile& input, const Target& target,
                                     OutputFile& file, Reason& why) noexcept {
    FileHandle handle = kNoFile;
    FileHandle discard = kNoFile;
    long long length = 0;
    bool append = false;
    hold_interrupts();
    const Reason opening = open_standard_output(target.id, handle, discard, length, append);
    file.handle = handle;
    file.discard_handle = discard;
    if (!opening.failed()) {
        file.start_length = length;
        file.pending = kStandardOutput;
    }
    release_interrupts();
    if (opening.failed()) {
        return refuse(file, OutputOpen::NotCreated, why, opening);
    }
    if (same_file(target.id, input.id)) {
        return refuse(file, OutputOpen::SameFile, why, kNoFailure);
    }
    // The kernel copy refuses a descriptor that appends: plain writes.
    file.is_regular = !append;
    file.mode = OutputMode::InPlace;
    return OutputOpen::Opened;
}

OutputOpen open_replacement(bool replacing, const Target& target, OutputFile& file,
                            Reason& why) noexcept {
    FileHandle handle = kNoFile;
    hold_interrupts();
    // A name in a directory that forbids removing names is given only to
    // the complete file: an unnamed one linked straight to it.
    const Reason made = make_temporary(file.place, replacing, target.append_only, handle);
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
        const Reason kept = keep_owner_and_mode(handle, target.id, file.place);
        if (kept.failed()) {
            // A file put there since is not the one looked at: not created.
            return refuse(file, kept.text != nullptr ? OutputOpen::NotCreated : OutputOpen::NotWritten,
                          why, kept);
        }
    }
    file.looked_at = target.id;
    file.new_file = !replacing;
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
    if (target.kind != TargetKind::Other && !target.standard_output) {
        const Reason flags = directory_keeps_names(file.place, target.append_only);
        if (flags.failed()) {
            return refuse(file, OutputOpen::NotCreated, why, flags);
        }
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
        const OutputOpen opened = open_replacement(false, target, file, why);
        if (opened != OutputOpen::Opened) {
            return refuse(file, opened, why, why);
        }
        return opened;
    }
    case TargetKind::Regular:
        break;
    }
    // Standard output's own file is written where descriptor 1 points, so
    // that what it writes lands in it, appended where it appends.
    if (target.standard_output) {
        return open_standard_output_file(input, target, file, why);
    }
    const Reason writable = may_write_target(path, file.place);
    if (writable.failed()) {
        return refuse(file, OutputOpen::NotCreated, why, writable);
    }
    // A name reached through /proc with no entry of its own cannot be
    // replaced; one a rename may not replace, or whose directory keeps
    // every name, is written in place.
    if (!target.entry_known) {
        return refuse(file, OutputOpen::NotCreated, why,
                      tool_reason("it was replaced while it was looked at"));
    }
    if (!target.replaceable || target.append_only) {
        return open_in_its_place(path, input, target, file, why);
    }
    const OutputOpen opened = open_replacement(true, target, file, why);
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

// What is under the final name now, when it is not what the commit expects:
// IN (it keeps its name), or anything else put there since it was looked at.
Commit entry_changed(const InputFile& input, OutputFile& file, Reason& why) noexcept {
    FileId entry;
    const Reason looked = identify_entry(file.place, entry);
    if (looked.failed()) {
        why = looked;
        return Commit::Failed;
    }
    if (same_file(entry, input.id)) {
        return Commit::SameFile;
    }
    why = tool_reason("it was replaced while it was looked at");
    return Commit::NotCreated;
}

Commit commit_new_file(const InputFile& input, OutputFile& file, Reason& why) noexcept {
    // The checked close comes first, through a second descriptor that keeps
    // an unnamed file alive to be linked; only then does it get a name.
    FileHandle handle = file.handle;
    if (temporary_unnamed(file.place)) {
        why = duplicate_handle(handle, file.handle);
        if (why.failed()) {
            return Commit::Failed;
        }
    } else {
        file.handle = kNoFile;
    }
    why = close_file(handle);
    if (why.failed()) {
        return Commit::Failed;
    }
    if (file.interrupted || interrupt_waiting()) {
        return Commit::Interrupted;
    }
    why = name_new_output(file.handle, file.place);
    if (entry_taken(why)) {
        return entry_changed(input, file, why);
    }
    return why.failed() ? Commit::Failed : Commit::Done;
}

Commit commit_replacement(const InputFile& input, OutputFile& file, Reason& why) noexcept {
    // Looked for before the unnamed file gets its temporary name.
    if (file.interrupted || interrupt_waiting()) {
        return Commit::Interrupted;
    }
    why = name_temporary(file.handle, file.place);
    if (why.failed()) {
        return Commit::Failed;
    }
    const FileHandle handle = file.handle;
    file.handle = kNoFile;  // released even when the close fails
    why = close_file(handle);
    if (why.failed()) {
        return Commit::Failed;
    }
    // The final name must still hold the file looked at: not IN, which
    // keeps its name, nor a file or link put there since.
    FileId entry;
    why = identify_entry(file.place, entry);
    if (why.failed()) {
        return Commit::Failed;
    }
    if (!same_file(entry, file.looked_at)) {
        return entry_changed(input, file, why);
    }
    if (file.interrupted || interrupt_waiting()) {
        return Commit::Interrupted;
    }
    why = rename_temporary(file.place);
    return why.failed() ? Commit::Failed : Commit::Done;
}

Commit commit_output_file(const InputFile& input, OutputFile& file, Reason& why) noexcept {
    why = kNoFailure;
    hold_interrupts();
    Commit outcome = Commit::Done;
    if (file.mode == OutputMode::Replace) {
        outcome = file.new_file ? commit_new_file(input, file, why)
                                : commit_replacement(input, file, why);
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
    release_interrupts_after_commit();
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
