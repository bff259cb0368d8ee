#include "cli/driver.h"

#include <cstring>

#include "cli/command_line.h"
#include "cli/messages.h"
#include "cli/tree_command.h"
#include "campaign/file_job.h"
#include "cli/message_lines.h"
#include "system/files.h"
#include "system/process.h"

namespace wavedemote {
namespace {

constexpr int kExitConverted = 0;
constexpr int kExitFailed = 1;
// --version and --help, answered.
constexpr int kExitAnswered = 0;

// Static, not on the stack or the heap: fixed memory that cannot fail. The
// interrupt clean-up reaches the job's output for as long as the process
// runs.
ConversionBuffers g_buffers;
FileJob g_job;

// A message that could not be written: the stream says why.
void report_lost_message(const Reason& why) noexcept {
    if (why.failed()) {
        write_reason_line(message_stream_name(), false, why);
    }
}

// The outcome line of a file that was not converted.
Reason outcome_line(FileOutcome outcome, const char* input_path, const char* output_path) noexcept {
    switch (outcome) {
    case FileOutcome::NotFound:
        return print_not_found(input_path);
    case FileOutcome::NotRawFile:
        return print_not_raw_file(input_path);
    case FileOutcome::SameFile:
        return print_same_file(output_path, input_path);
    case FileOutcome::NotRead:
        return print_not_read(input_path);
    case FileOutcome::NotCreated:
        return print_not_created(output_path);
    case FileOutcome::Converted:
    case FileOutcome::UpToDate:
    case FileOutcome::NotWritten:
    case FileOutcome::Interrupted:
        break;
    }
    return print_not_written(output_path);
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
        return run_tree_command(line);
    case Command::Convert:
        break;
    }
    const char* input_path = line.source;
    const char* output_path = line.target;
    const bool quiet = line.quiet;
    // Data written to standard output itself ("-", or a name of its file)
    // must not have messages mixed into it.
    if (std::strcmp(output_path, "-") == 0 || is_standard_output(output_path)) {
        send_messages_to_standard_error();
    }
    // A run whose messages cannot be written cannot tell what it did: it
    // stops before OUT is touched.
    const Reason banner = quiet ? kNoFailure : print_banner();
    if (banner.failed()) {
        report_lost_message(banner);
        return kExitFailed;
    }

    g_job.input_path = input_path;
    g_job.output_path = output_path;
    g_job.durability = Durability::None;
    FileResult result = prepare_file(g_job, g_buffers);
    if (result.outcome == FileOutcome::Converted) {
        result = commit_file(g_job);
    }
    if (result.outcome == FileOutcome::Converted) {
        // OUT holds the conversion, whatever becomes of this line: status 1
        // would tell a script that OUT is as it was.
        if (!quiet) {
            report_lost_message(print_converted(input_path, output_path));
        }
        return kExitConverted;
    }
    const char* const named = result.reason_names_input ? input_path : output_path;
    return failed(outcome_line(result.outcome, input_path, output_path), named, result.why);
}

}  // namespace wavedemote
