// The tree run: every file a job source yields, converted below DST by a
// number of workers, each with its own buffers and its own batch of
// prepared outputs, their data flushed a batch at a time before the commits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "campaign/file_job.h"
#include "campaign/job_source.h"
#include "campaign/summary.h"
#include "system/reason.h"
#include "system/tree_system.h"

namespace wavedemote {

struct TreeOptions {
    const char* source = nullptr;       // SRC as typed
    const char* destination = nullptr;  // DST as typed
    unsigned jobs = 0;                  // 0: the processors the process may use
    bool update = false;
    bool quiet = false;                 // only the failures and the summary
    std::uint64_t share_index = 0;      // --share=K/N; 0/1 takes every file
    std::uint64_t share_count = 1;
    // --files-from: the caller reads the list through a job source in place
    // of the walk; a listed file is converted whatever its name.
    const char* files_from = nullptr;
    bool null_separated = false;        // -0
};

// The job functions of campaign/file_job.h, as pointers: the tool passes
// those, the tests a fake.
struct JobSteps {
    FileResult (*prepare)(FileJob& job, ConversionBuffers& buffers) noexcept = nullptr;
    Reason (*flush_file_system)(const FileJob& job) noexcept = nullptr;
    // Whether that flush covers every file written to the job's file system
    // (syncfs), so that one call a batch and file system does; otherwise
    // (FlushFileBuffers) each prepared file is flushed on its own.
    bool flush_covers_file_system = false;
    FileResult (*commit)(FileJob& job) noexcept = nullptr;
    void (*discard)(FileJob& job) noexcept = nullptr;
    Reason (*flush_folder)(const char* folder_path) noexcept = nullptr;
    // The signal that came, 0 while none: the interrupt clean-up only records it.
    int (*interrupt_signal)() noexcept = nullptr;
    // A worker's last call, on its own thread: what its kernel copies kept goes.
    void (*end_worker)() noexcept = nullptr;
    // The interrupt slots: how many outputs may be in flight at once; 0 for no bound.
    std::size_t slot_count = 0;
};

// system/tree_system.h, as pointers.
struct TreeSystem {
    unsigned (*usable_processors)() noexcept = nullptr;
    std::uint64_t (*open_file_limit)() noexcept = nullptr;
    FolderMade (*make_folder)(const char* path, Reason& why) noexcept = nullptr;
    Reason (*folder_file_system)(const char* path, std::uint64_t& file_system) noexcept = nullptr;
    bool (*output_is_up_to_date)(const char* input_path, const char* output_path) noexcept = nullptr;
    bool (*same_folder)(const char* first, const char* second) noexcept = nullptr;
    std::uint64_t (*clock_microseconds)() noexcept = nullptr;
};
[[nodiscard]] TreeSystem this_system() noexcept;

// What the run tells, implemented by the command line. The engine makes the
// calls one at a time (a lock around each), so that lines of parallel
// conversions never mix; each call writes each of its lines in one write.
struct TreeReport {
    void* context = nullptr;
    // One file's outcome line, and its reason line when result.why failed()
    // (naming input_path or output_path as result.reason_names_input says).
    void (*file)(void* context, const char* input_path, const char* output_path, const FileResult& result) noexcept =
        nullptr;
    // A reason line alone: the run refused (SRC and DST one folder, DST not
    // made), or a folder whose flush after its commits failed.
    void (*reason)(void* context, const char* path, const Reason& why) noexcept = nullptr;
    // The summary line, on standard output.
    void (*summary)(void* context, const char* line) noexcept = nullptr;
};

// How a run ends: by `signal` when it is not 0 (the driver ends the
// process by it, after the summary), else with `status`.
struct TreeEnd {
    int status = 0;  // 0 when nothing failed, 1 otherwise
    int signal = 0;
};

// How many workers, how many files a batch holds at most, and how many
// batches a worker holds at once (2 where one is flushed beside the next).
struct WorkerPlan {
    unsigned workers = 1;
    std::size_t batch = 1;
    std::size_t batches = 1;
};
// The plan for `jobs` workers (0: `processors`) within `slot_count` outputs
// in flight and `open_file_limit` descriptors (0: no bound), with two
// batches a worker where `flush_beside` (one flush covers a file system) and
// both fit at a useful size. A low bound means smaller batches, then fewer
// workers, down to one file at a time: never a run refused for want of
// descriptors.
[[nodiscard]] WorkerPlan plan_workers(unsigned jobs, unsigned processors, std::size_t slot_count,
                                      std::uint64_t open_file_limit, bool flush_beside) noexcept;

[[nodiscard]] TreeEnd run_tree(const TreeOptions& options, const JobSource& source, const JobSteps& steps,
                               const TreeSystem& system, const TreeReport& report) noexcept;

}  // namespace wavedemote
