// One file's conversion as a job that can be prepared, then committed or
// discarded. The two-path run and the tree run both go through it; the tree
// run holds a batch of prepared jobs per worker, so that one flush of the
// file system covers the data of all of them before any is committed.
#pragma once

#include "output/pending_output.h"
#include "system/files.h"
#include "system/reason.h"

namespace wavedemote {

// Fixed buffers of one conversion; one per worker (the two-path run uses a
// static one). Too large for a thread's stack on Windows (1 MiB): allocate.
struct ConversionBuffers {
    unsigned char input[128 * 1024];
    unsigned char output[64 * 1024];
};

enum class Durability {
    None,     // the two-path form: no flush; the system writes back when it will
    Flush,    // flush the file's data before its commit, its folder after it
    Batched,  // the caller flushes the data of a whole batch (flush_file_system)
              // before the commits, and each folder once after them (flush_folder)
};

enum class FileOutcome {
    Converted,
    UpToDate,  // --update skip, or a new OUT made meanwhile by another run under --update
    NotFound,  // IN cannot be opened, is a directory, or a FIFO, device or socket in tree mode
    NotRawFile,
    SameFile,
    NotCreated,
    NotWritten,
    NotRead,
    Interrupted,
};

struct FileResult {
    FileOutcome outcome = FileOutcome::Converted;
    bool reason_names_input = false;  // the reason line's path: IN (true) or OUT (false)
    Reason why;                       // the system's or the tool's reason, and its step
};

// In tree mode, one per file in flight.
struct FileJob {
    const char* input_path = nullptr;   // as printed: SRC/rel
    const char* output_path = nullptr;  // DST/rel
    Durability durability = Durability::None;
    bool update = false;  // --update: skip an OUT that exists and is not older than IN
    bool tree = false;    // no in-place or direct output; a non-regular IN is NotFound
    // The output layer's own state of the job: set by prepare_file().
    InputFile input;
    PendingOutput output;  // with its interrupt slot
};

// Opens IN, tells its layout, opens the pending output, converts, checks IN
// is unchanged. On Converted the output is complete but not committed: it
// holds a temporary file under the slot table's watch. On any other outcome
// nothing of this job is left.
[[nodiscard]] FileResult prepare_file(FileJob& job, ConversionBuffers& buffers) noexcept;
// Durability::Batched only: flush the file system that holds this job's temporary.
[[nodiscard]] Reason flush_file_system(const FileJob& job) noexcept;
// Whether that flush covers every file of the file system; where it does
// not (the system flushes only the file given) each job's is flushed.
[[nodiscard]] bool flush_covers_file_systems() noexcept;
// Commits a prepared job. A new OUT that appeared since the look: NotCreated,
// or UpToDate when job.update. Nothing of the job is left either way.
[[nodiscard]] FileResult commit_file(FileJob& job) noexcept;
// Drops a prepared job: harmless twice and after a commit.
void discard_file(FileJob& job) noexcept;
// Durability::Batched: after the commits of a batch, each distinct folder once.
[[nodiscard]] Reason flush_folder(const char* folder_path) noexcept;

}  // namespace wavedemote
