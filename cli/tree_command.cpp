/*
 * Turns a parsed command line into one tree run and its results into printed lines and an exit
 * status. The files come from either a list or a walk of the source folder, opened before the run
 * so that a failure there ends the command early. run_tree then gets the options, that source, a
 * table of the steps to perform and three callbacks that print what it reports. The sources are
 * closed once it returns, and a recorded signal is acted on last.
 */
#include "cli/tree_command.h"

#include "campaign/file_job.h"
#include "campaign/tree_run.h"
#include "campaign/tree_sources.h"
#include "cli/message_lines.h"
#include "cli/messages.h"
#include "output/pending_output.h"
#include "system/interrupts.h"

namespace wavedemote {
namespace {

constexpr int kExitFailed = 1;

// One file's outcome line, then its reason line where it has one.
void tell_file(void* context, const char* input_path, const char* output_path,
               const FileResult& result) noexcept {
    // The report is built with a null context, so none of the three callbacks has any state to
    // read from it.
    static_cast<void>(context);
    Reason lost;
    // There is no default case, so a compiler that checks enum switches can point out an outcome
    // added without a line here.
    switch (result.outcome) {
    case FileOutcome::Converted:
        lost = print_converted(input_path, output_path);
        break;
    case FileOutcome::UpToDate:
        lost = print_up_to_date(input_path, output_path);
        break;
    case FileOutcome::NotFound:
        lost = print_not_found(input_path);
        break;
    case FileOutcome::NotRawFile:
        lost = print_not_raw_file(input_path);
        break;
    case FileOutcome::SameFile:
        lost = print_same_file(output_path, input_path);
        break;
    case FileOutcome::NotCreated:
        lost = print_not_created(output_path);
        break;
    case FileOutcome::NotWritten:
        lost = print_not_written(output_path);
        break;
    case FileOutcome::NotRead:
        lost = print_not_read(input_path);
        break;
    // Returning here also skips the reason line below, so an interrupted file prints nothing of
    // its own.
    case FileOutcome::Interrupted:
        return;  // counted in the summary; its output is as it was
    }
    static_cast<void>(lost);  // the summary still tells the count
    if (result.why.failed()) {
        // The reason belongs to one of the two paths, and the result says which: a failed read
        // names the input if reason_names_input is set, otherwise the output is named.
        write_reason_line(result.reason_names_input ? input_path : output_path, true, result.why);
    }
}

void tell_reason(void* context, const char* path, const Reason& why) noexcept {
    static_cast<void>(context);
    write_reason_line(path, true, why);
}

void tell_summary(void* context, const char* line) noexcept {
    static_cast<void>(context);
    static_cast<void>(write_message_line({line}));
}

JobSteps job_steps() noexcept {
    JobSteps steps;
    steps.prepare = prepare_file;
    steps.flush_file_system = flush_file_system;
    // Called here, so the table holds its answer, whereas the entries around it are stored without
    // a call.
    steps.flush_covers_file_system = flush_covers_file_system();
    steps.commit = commit_file;
    steps.discard = discard_file;
    steps.flush_folder = flush_folder;
    steps.end_worker = release_file_transfer;
    steps.interrupt_signal = interrupt_signal;
    steps.slot_count = kInterruptSlots;
    return steps;
}

// The source or the list that cannot be opened: its line and its reason.
int refuse(const char* path, const Reason& why) noexcept {
    // A lost line does not hold back the reason line or change the exit status.
    static_cast<void>(print_not_found(path));
    write_reason_line(path, true, why);
    return kExitFailed;
}

}  // namespace

int run_tree_command(const CommandLine& line) noexcept {
    // The banner comes before anything is opened, so when it cannot be written the command ends
    // with no file touched.
    if (!line.quiet) {
        const Reason banner = print_banner();
        if (banner.failed()) {
            write_reason_line(message_stream_name(), false, banner);
            return kExitFailed;
        }
    }
    TreeOptions options;
    options.source = line.source;
    options.destination = line.target;
    options.jobs = static_cast<unsigned>(line.jobs);
    options.update = line.update;
    options.quiet = line.quiet;
    options.share_index = line.share_index;
    // A count of 0 becomes 1, so the run is never given zero shares; a count of 5 stays 5.
    options.share_count = line.share_count != 0 ? line.share_count : 1;
    options.files_from = line.files_from;
    options.null_separated = line.null_separated;

    Reason why;
    // Just one of these two is opened, and the other stays null up to the close calls after the
    // run, which are made for both.
    WalkSource* walk = nullptr;
    ListSource* list = nullptr;
    JobSource source;
    if (line.files_from != nullptr) {
        list = open_list_source(line.files_from, line.null_separated, why);
        if (list == nullptr) {
            return refuse(line.files_from, in_step(why, step::kOpen));
        }
        source = list_job_source(*list);
    } else {
        walk = open_walk_source(line.source, line.target, why);
        if (walk == nullptr) {
            return refuse(line.source, in_step(why, step::kOpen));
        }
        source = walk_job_source(*walk);
    }
    // From here an interrupt only stops the run: each worker discards its
    // own outputs in flight, and the summary still comes.
    install_interrupt_recorder();
    const TreeReport report{nullptr, tell_file, tell_reason, tell_summary};
    const TreeEnd end = run_tree(options, source, job_steps(), this_system(), report);
    close_walk_source(walk);
    close_list_source(list);
    // Checked only after the run has reported and both sources are closed, because ending by the
    // signal would leave no later chance for that.
    if (end.signal != 0) {
        end_by_interrupt(end.signal);
    }
    return end.status;
}

}  // namespace wavedemote
