#include "cli/driver.h"

#include <cstddef>
#include <cstring>

#include "cli/command_line.h"
#include "cli/messages.h"
#include "convert/byte_stream.h"
#include "convert/raw_converter.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/output_plan.h"
#include "platform/process.h"

namespace wavedemote {
namespace {

constexpr int kExitConverted = 0;
constexpr int kExitFailed = 1;
// --version and --help, answered.
constexpr int kExitAnswered = 0;

// The size at which plain read and write calls keep up with a kernel copy
// here (bench/run-bench.sh); larger blocks only fall out of the cache.
constexpr std::size_t kInputBlockBytes = 128 * 1024;
// Header lines are short; this only has to hold many of them per write.
constexpr std::size_t kOutputBlockBytes = 64 * 1024;

enum class Failure { None, Read, Write };

// Static, not on the stack or the heap: fixed memory that cannot fail.
unsigned char g_input_block[kInputBlockBytes];
unsigned char g_output_block[kOutputBlockBytes];
// The interrupt handler reaches it for as long as the process runs.
OutputFile g_output_file;

// Runs the pass on the input whose layout has been told, and closes the
// input. Returns the failure that stopped the pass, or else the first one met
// after it, with its reason; the output is then still to be discarded.
Failure convert(InputStream& input, InputFile& input_file, OutputFile& output_file,
                Reason& why) noexcept {
    OutputStream output =
        make_output_stream(write_output_file, &output_file, g_output_block, kOutputBlockBytes);
    output.transfer = file_transfer_for(input_file, output_file);

    // Unless a stream failed, the pass has handed every byte to
    // write_output_file: nothing is left in the buffer to flush. The input's
    // layout was told before the output was opened; the pass finds the same.
    static_cast<void>(convert_raw_file(input, output));

    Failure failure = Failure::None;
    if (input.failed) {
        failure = Failure::Read;
        why = input_file.failure;
    } else if (output.failed) {
        failure = Failure::Write;
        why = output_file.failure;
    }
    // An input cut while it was read ends early, as if it were complete; one
    // rewritten or extended gives parts of two versions. Neither is IN.
    if (failure == Failure::None) {
        why = input_file_unchanged(input_file);
        failure = why.failed() ? Failure::Read : Failure::None;
    }
    const Reason closed = close_input_file(input_file);
    if (closed.failed() && failure == Failure::None) {
        failure = Failure::Read;
        why = closed;
    }
    return failure;
}

// A message that could not be written: the stream says why.
void report_lost_message(const Reason& why) noexcept {
    if (why.failed()) {
        write_reason_line(message_stream_name(), false, why);
    }
}

// --version or --help: answered, or told on standard error as lost.
int answered(const Reason& lost) noexcept {
    report_lost_message(lost);
    return lost.failed() ? kExitFailed : kExitAnswered;
}

// A failed run: its outcome line (already written, or lost), then the reason
// line for `path`, where the failure has one.
int failed(const Reason& outcome_lost, const char* path, const Reason& why) noexcept {
    report_lost_message(outcome_lost);
    if (why.failed()) {
        write_reason_line(path, true, why);
    }
    return kExitFailed;
}

}  // namespace

int run_wavedemote(int argc, char** argv) noexcept {
    // First of all: the answers to --version and --help, and the usage text,
    // are writes that can fail too.
    make_failures_reportable();
    const CommandLine line = parse_command_line(argc, argv);
    switch (line.command) {
    case Command::Version:
        return answered(print_version());
    case Command::Help:
        return answered(print_help());
    case Command::Usage:
        report_lost_message(print_usage_error(line));
        return kExitFailed;
    case Command::Tree:
        // The one place where the tree run connects: until it is built, -r
        // is read, then refused.
        report_lost_message(print_not_available("-r"));
        return kExitFailed;
    case Command::Convert:
        break;
    }
    const char* input_path = line.source;
    const char* output_path = line.target;
    // "-" as OUT is to be standard output; until that is built it is refused
    // rather than taken as a file named "-" ("./-" names one).
    if (std::strcmp(output_path, "-") == 0) {
        report_lost_message(print_not_available("- as OUT (standard output)"));
        return kExitFailed;
    }
    const bool quiet = line.quiet;
    // Data written to standard output itself must not have messages mixed
    // into it.
    if (is_standard_output(output_path)) {
        send_messages_to_standard_error();
    }
    // A run whose messages cannot be written cannot tell what it did: it
    // stops before OUT is touched.
    const Reason banner = quiet ? kNoFailure : print_banner();
    if (banner.failed()) {
        report_lost_message(banner);
        return kExitFailed;
    }

    InputFile input_file;
    Reason why = open_input_file(input_path, input_file);
    if (why.failed()) {
        return failed(print_not_found(input_path), input_path, why);
    }
    // The first bytes are read, as the pass reads them, before OUT is opened:
    // an input that is no raw file of 2-byte units leaves OUT as it was.
    InputStream input =
        make_input_stream(read_input_file, &input_file, g_input_block, kInputBlockBytes);
    const InputLayout layout = check_input_layout(input);
    if (layout != InputLayout::Units) {
        static_cast<void>(close_input_file(input_file));
        return failed(print_not_raw_file(input_path), input_path,
                      tool_reason(not_raw_file_reason(layout)));
    }
    discard_output_on_interrupt(g_output_file);
    const OutputOpen opened = open_output_file(output_path, input_file, g_output_file, why);
    if (opened != OutputOpen::Opened) {
        static_cast<void>(close_input_file(input_file));
        switch (opened) {
        case OutputOpen::SameFile:
            return failed(print_same_file(output_path, input_path), output_path, why);
        case OutputOpen::NotWritten:
            return failed(print_not_written(output_path), output_path, why);
        case OutputOpen::NotCreated:
        case OutputOpen::Opened:
            break;
        }
        return failed(print_not_created(output_path), output_path, why);
    }

    switch (convert(input, input_file, g_output_file, why)) {
    case Failure::Read:
        discard_output_file(g_output_file);
        return failed(print_not_read(input_path), input_path, why);
    case Failure::Write:
        discard_output_file(g_output_file);
        return failed(print_not_written(output_path), output_path, why);
    case Failure::None:
        break;
    }

    switch (commit_output_file(input_file, g_output_file, why)) {
    case Commit::Done:
        // OUT holds the conversion, whatever becomes of this line: status 1
        // would tell a script that OUT is as it was.
        if (!quiet) {
            report_lost_message(print_converted(input_path, output_path));
        }
        return kExitConverted;
    case Commit::SameFile:
        release_held_interrupts();
        return failed(print_same_file(output_path, input_path), output_path, kNoFailure);
    case Commit::Interrupted:
        // The interrupt that waited ends the process here.
        release_held_interrupts();
        return failed(print_not_written(output_path), output_path, tool_reason("interrupted"));
    case Commit::NotCreated:
        release_held_interrupts();
        return failed(print_not_created(output_path), output_path, why);
    case Commit::Failed:
        break;
    }
    release_held_interrupts();
    return failed(print_not_written(output_path), output_path, why);
}

}  // namespace wavedemote
