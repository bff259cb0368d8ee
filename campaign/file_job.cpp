#include "campaign/file_job.h"

#include <cstring>

#include "convert/byte_stream.h"
#include "convert/raw_converter.h"
#include "output/output_steps.h"
#include "system/interrupts.h"
#include "system/tree_system.h"

namespace wavedemote {
namespace {

// Why an input of `layout` is not a raw file, in the tool's words.
const char* not_raw_file_reason(InputLayout layout) noexcept {
    switch (layout) {
    case InputLayout::OneByteText:
        return "its header is already one-byte text";
    case InputLayout::OtherByteOrder:
        return "its header is in 2-byte units of the other byte order";
    case InputLayout::Units:
        break;
    }
    return nullptr;
}

FileResult ending(FileOutcome outcome, bool names_input, Reason why) noexcept {
    return FileResult{outcome, names_input, why};
}

// Runs the pass on the input whose layout has been told, and closes the
// input. The outcome that stopped the pass, or else the first one met after
// it, with its reason; the output is then still to be discarded.
FileResult convert(InputStream& input, FileJob& job, ConversionBuffers& buffers) noexcept {
    // In the tree run each write first looks for an interrupt.
    job.output.file.stops_on_interrupt = job.tree;
    OutputStream output = make_output_stream(write_output_file, &job.output.file, buffers.output,
                                             sizeof buffers.output);
    output.transfer = file_transfer_for(job.input, job.output.file);
    // Unless a stream failed, the pass has handed every byte to the write
    // function: nothing is left in the buffer to flush.
    convert_raw_file(input, output);

    FileResult result = ending(FileOutcome::Converted, false, kNoFailure);
    if (input.failed) {
        result = ending(FileOutcome::NotRead, true, in_step(job.input.failure, step::kRead));
    } else if (output.failed) {
        const bool interrupted = job.tree && interrupt_signal() != 0;
        result = ending(interrupted ? FileOutcome::Interrupted : FileOutcome::NotWritten, false,
                        in_step(job.output.file.failure, step::kWrite));
    }
    // An input cut while it was read ends early, as if it were complete; one
    // rewritten or extended gives parts of two versions. Neither is IN.
    if (result.outcome == FileOutcome::Converted) {
        const Reason changed = input_file_unchanged(job.input);
        if (changed.failed()) {
            result = ending(FileOutcome::NotRead, true, in_step(changed, step::kRead));
        }
    }
    const Reason closed = close_input_file(job.input);
    if (closed.failed() && result.outcome == FileOutcome::Converted) {
        result = ending(FileOutcome::NotRead, true, in_step(closed, step::kRead));
    }
    return result;
}

// The folder that holds `path`, into `folder`; false when it is too long.
bool folder_of(const char* path, char* folder, std::size_t room) noexcept {
    const char* slash = std::strrchr(path, '/');
#if defined(_WIN32)
    const char* backslash = std::strrchr(path, '\\');
    if (backslash != nullptr && (slash == nullptr || backslash > slash)) {
        slash = backslash;
    }
#endif
    if (slash == nullptr) {
        folder[0] = '.';
        folder[1] = '\0';
        return true;
    }
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= room) {
        return false;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return true;
}

}  // namespace

FileResult prepare_file(FileJob& job, ConversionBuffers& buffers) noexcept {
    job.input = InputFile{};
    job.output.state = PendingState::Closed;
    // In a tree, a FIFO (listed, or put in a file's place since the walk)
    // must not hold the run: opened without waiting, then refused.
    const Reason opened = open_input_file(job.input_path, job.input, job.tree);
    if (opened.failed()) {
        return ending(FileOutcome::NotFound, true, in_step(opened, step::kOpen));
    }
    if (job.tree && !job.input.is_regular) {
        static_cast<void>(close_input_file(job.input));
        return ending(FileOutcome::NotFound, true, tool_reason("it is not a regular file", step::kOpen));
    }
    // The first bytes are read, as the pass reads them, before OUT is opened:
    // an input that is no raw file of 2-byte units leaves OUT as it was.
    InputStream input =
        make_input_stream(read_input_file, &job.input, buffers.input, sizeof buffers.input);
    const InputLayout layout = check_input_layout(input);
    if (layout != InputLayout::Units) {
        static_cast<void>(close_input_file(job.input));
        return ending(FileOutcome::NotRawFile, true,
                      tool_reason(not_raw_file_reason(layout), step::kConvert));
    }
    if (!job.tree) {
        // One output at a time: an interrupt undoes it and ends the process.
        discard_outputs_on_interrupt();
    }
    OutputRequest request;
    request.path = job.output_path;
    request.input = job.input.id;
    request.replace_only = job.tree;
    request.write_through = job.durability != Durability::None;
    // "-" as OUT in the two-path form: standard output ("./-" names a file).
    request.standard_output = !job.tree && std::strcmp(job.output_path, "-") == 0;
    const OpenResult made = open_output(request, job.output);
    if (made.outcome != OutputOpen::Opened) {
        static_cast<void>(close_input_file(job.input));
        const Reason why = in_step(made.why, step::kCreate);
        switch (made.outcome) {
        case OutputOpen::SameFile:
            return ending(FileOutcome::SameFile, false, why);
        case OutputOpen::NotWritten:
            return ending(FileOutcome::NotWritten, false, why);
        case OutputOpen::NotCreated:
        case OutputOpen::Opened:
            break;
        }
        // Another run under --update made it, or replaced it, since the look:
        // as new as IN, it is up to date.
        if (job.update && output_is_up_to_date(job.input_path, job.output_path)) {
            return ending(FileOutcome::UpToDate, false, kNoFailure);
        }
        return ending(FileOutcome::NotCreated, false, why);
    }
    // An OUT that another run under --update made after the tree run found
    // it missing, and before this open: as new as IN, it stays. Later
    // changes fail the commit's look, and count the same.
    if (job.update && job.output.mode == OutputMode::Replace && !job.output.new_file &&
        output_is_up_to_date(job.input_path, job.output_path)) {
        discard_output(job.output);
        static_cast<void>(close_input_file(job.input));
        return ending(FileOutcome::UpToDate, false, kNoFailure);
    }
    const FileResult result = convert(input, job, buffers);
    if (result.outcome != FileOutcome::Converted) {
        discard_output(job.output);
    }
    return result;
}

Reason flush_file_system(const FileJob& job) noexcept {
    return in_step(flush_file_system_of(job.output.file.handle), step::kFlush);
}


FileResult commit_file(FileJob& job) noexcept {
    if (job.tree && interrupt_signal() != 0) {
        discard_output(job.output);
        return ending(FileOutcome::Interrupted, false, kNoFailure);
    }
    const CommitResult committed =
        commit_output(job.input.id, job.output, job.durability == Durability::Flush);
    const Reason why = in_step(committed.why, step::kReplace);
    switch (committed.outcome) {
    case Commit::Done:
        break;
    case Commit::SameFile:
        return ending(FileOutcome::SameFile, false, kNoFailure);
    case Commit::Interrupted:
        return ending(FileOutcome::Interrupted, false, tool_reason("interrupted", step::kWrite));
    case Commit::NotCreated:
        // Another run under --update made it meanwhile: as new as IN.
        return ending(job.update ? FileOutcome::UpToDate : FileOutcome::NotCreated, false,
                      job.update ? kNoFailure : why);
    case Commit::Failed:
        return ending(FileOutcome::NotWritten, false, why);
    }
    if (job.durability == Durability::Flush) {
        char folder[4096];
        const Reason flushed = folder_of(job.output_path, folder, sizeof folder)
                                   ? flush_folder_entries(folder)
                                   : tool_reason("its folder's name is too long", step::kFlush);
        if (flushed.failed()) {
            return ending(FileOutcome::NotWritten, false, in_step(flushed, step::kFlush));
        }
    }
    return ending(FileOutcome::Converted, false, kNoFailure);
}

void discard_file(FileJob& job) noexcept { discard_output(job.output); }

Reason flush_folder(const char* folder_path) noexcept {
    return in_step(flush_folder_entries(folder_path), step::kFlush);
}

}  // namespace wavedemote
