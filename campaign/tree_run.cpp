#include "campaign/tree_run.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "campaign/selection.h"
#include "system/worker_threads.h"

namespace wavedemote {
namespace {

// The files a worker prepares before one flush of their file system covers
// the data of all of them: a flush per file costs more than converting a
// small file, and a batch's flush costs about what one file's does (a
// journal commit on ext4: about 4 ms; 5,000 files of 24 KiB in batches of
// 32 spent 0.7 s in syncfs, in batches of 256 a tenth of that). Each
// prepared file holds descriptors until its commit: the plan shrinks the
// batch to the open-file limit.
constexpr std::uint64_t kBatchFiles = 256;
// Below this the flush per file is back: a lower bound shrinks the batch to
// here, then runs fewer workers.
constexpr std::uint64_t kMinBatchFiles = 4;
// Descriptors left out of the plan: the standard streams, the walk's open
// folders, a list of paths, and whatever the C library opens.
constexpr std::uint64_t kReservedDescriptors = 32;
// A worker preparing a file holds IN, the output's folder and the two ends
// of the pipe its splices go through; each prepared output holds its
// temporary and the folder its slot removes it from.
constexpr std::uint64_t kDescriptorsPerWorker = 4;
constexpr std::uint64_t kDescriptorsPerOutput = 2;
// From this many files on, where one flush covers a file system and the
// last flush took kSlowFlushMicroseconds or more, a batch is flushed on a
// thread of its own while the worker prepares the next batch, and
// committed after it: on a disk the flush takes longer than the conversions
// (at -j 1 on ext4, 5,000 files of 24 KiB spent 0.55 s in syncfs and 0.3 s
// converting), and this way the two overlap. Where flushes are quick
// (tmpfs: microseconds) the thread only costs: 10 to 20% of a run of small
// files. A smaller batch is flushed in line: its flush is short, and a run
// of a few files makes its calls in one thread, in a fixed order.
constexpr std::uint64_t kFlushBesideFiles = 64;
constexpr std::uint64_t kSlowFlushMicroseconds = 1000;
// The memory of all the workers' batches. A slot holds its output's names in
// the system's form: on Windows two paths of up to 32,767 units, 129 KiB a
// file, which in batches of 256 made 33 MiB a worker.
constexpr std::size_t kSlotMemory = std::size_t{32} << 20;

// Workers and batch within `capacity`, each worker costing `fixed` plus
// `per_file` for each file of its batch.
void fit(std::uint64_t& workers, std::uint64_t& batch, std::uint64_t capacity, std::uint64_t fixed,
         std::uint64_t per_file) noexcept {
    const auto need = [&] { return workers * (fixed + per_file * batch); };
    if (need() <= capacity) {
        return;
    }
    const std::uint64_t share = capacity / workers;
    const std::uint64_t fits = share > fixed ? (share - fixed) / per_file : 0;
    const std::uint64_t floor = batch < kMinBatchFiles ? batch : kMinBatchFiles;
    batch = fits > floor ? (fits < batch ? fits : batch) : floor;
    if (need() <= capacity) {
        return;
    }
    workers = capacity / (fixed + per_file * batch);
    if (workers == 0) {
        workers = 1;
    }
    if (need() <= capacity) {
        return;
    }
    const std::uint64_t alone = capacity > fixed ? (capacity - fixed) / per_file : 0;
    batch = alone > 0 ? alone : 1;
}

bool is_separator(char c) noexcept {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Without a step: each use names its own.
constexpr Reason kNoMemory = tool_reason("there is not enough memory for its path");

// A path of any length, grown as needed and kept: a worker's texts reach the
// longest path it meets, whatever the number of files. Plain memory, not
// std::string, so that the tool needs no C++ runtime library.
struct Text {
    char* data = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
};

const char* c_str(const Text& text) noexcept { return text.data != nullptr ? text.data : ""; }

bool make_room(Text& text, std::size_t length) noexcept {
    if (length < text.capacity) {
        return true;
    }
    std::size_t capacity = text.capacity > 128 ? text.capacity : 128;
    while (capacity <= length) {
        capacity *= 2;
    }
    char* grown = static_cast<char*>(std::realloc(text.data, capacity));
    if (grown == nullptr) {
        return false;
    }
    text.data = grown;
    text.capacity = capacity;
    return true;
}

bool append(Text& text, const char* bytes, std::size_t count) noexcept {
    if (!make_room(text, text.length + count)) {
        return false;
    }
    if (count > 0) {
        std::memmove(text.data + text.length, bytes, count);
    }
    text.length += count;
    text.data[text.length] = '\0';
    return true;
}

bool assign(Text& text, const char* bytes, std::size_t count) noexcept {
    text.length = 0;
    return append(text, bytes, count);
}

void release(Text& text) noexcept {
    std::free(text.data);
    text = Text{};
}

bool same_start(const Text& one, const Text& other, std::size_t length) noexcept {
    return one.length >= length && other.length >= length && std::memcmp(one.data, other.data, length) == 0;
}

// `base`/`relative`; `base` alone for "" (SRC itself).
bool join(const char* base, const Text& relative, Text& path) noexcept {
    if (!assign(path, base, std::strlen(base))) {
        return false;
    }
    if (relative.length == 0) {
        return true;
    }
    if (path.length > 0 && !is_separator(path.data[path.length - 1]) && !append(path, "/", 1)) {
        return false;
    }
    return append(path, relative.data, relative.length);
}

// The folder part of `path`: up to its last separator, "/" for a file at the root.
std::size_t folder_length(const Text& path) noexcept {
    std::size_t end = path.length;
    while (end > 0 && !is_separator(path.data[end - 1])) {
        --end;
    }
    if (end == 0) {
        return 0;
    }
    const std::size_t with_separator = end;
    while (end > 0 && is_separator(path.data[end - 1])) {
        --end;
    }
    return end > 0 ? end : with_separator;
}

// `folder` and every folder above it that is missing, each tried once: up to
// the deepest one there, then down again. A path that already exists costs
// one call.
Reason make_folders(const TreeSystem& system, const char* folder, std::size_t length, Text& scratch) noexcept {
    Reason why;
    std::size_t end = length;
    for (;;) {
        if (!assign(scratch, folder, end)) {
            return kNoMemory;
        }
        const FolderMade made = system.make_folder(scratch.data, why);
        if (made == FolderMade::Made || made == FolderMade::Existed) {
            break;
        }
        if (made == FolderMade::Failed) {
            return why;
        }
        std::size_t cut = end;
        while (cut > 0 && !is_separator(folder[cut - 1])) {
            --cut;
        }
        while (cut > 0 && is_separator(folder[cut - 1])) {
            --cut;
        }
        if (cut == 0) {
            return why;
        }
        end = cut;
    }
    while (end < length) {
        ++end;  // past the separator
        while (end < length && !is_separator(folder[end])) {
            ++end;
        }
        if (!assign(scratch, folder, end)) {
            return kNoMemory;
        }
        const FolderMade made = system.make_folder(scratch.data, why);
        if (made != FolderMade::Made && made != FolderMade::Existed) {
            return why;
        }
    }
    return kNoFailure;
}

// Memory for `count` objects, each made, or nullptr.
template <typename T>
T* make_array(std::size_t count) noexcept {
    T* items = static_cast<T*>(std::malloc(count * sizeof(T)));
    if (items != nullptr) {
        for (std::size_t i = 0; i < count; ++i) {
            new (&items[i]) T();
        }
    }
    return items;
}

template <typename T>
void free_array(T* items, std::size_t count) noexcept {
    if (items != nullptr) {
        for (std::size_t i = 0; i < count; ++i) {
            items[i].~T();
        }
    }
    std::free(items);
}

// One file of a worker's batch, from its entry to its outcome line.
struct Slot {
    Text relative_path;
    bool taken = true;  // false: no memory to keep its path
    EntryKind kind = EntryKind::Regular;
    Reason why;
    Text input_path;
    Text output_path;
    std::size_t folder_length = 0;
    std::uint64_t file_system = 0;
    FileJob job;
    FileResult result;
    bool prepared = false;   // holds a temporary, to commit or discard
    bool committed = false;  // its folder is to be flushed

    ~Slot() {
        release(relative_path);
        release(input_path);
        release(output_path);
    }
};

struct Run;

// A batch flushed beside the conversions of the next.
struct BesideFlush {
    Run* run = nullptr;
    Slot* batch = nullptr;
    std::size_t filled = 0;
    WorkerThread* thread = nullptr;
    bool slow = false;  // the flush took kSlowFlushMicroseconds or more
};

struct Worker {
    Run* run = nullptr;
    ConversionBuffers* buffers = nullptr;
    Slot* batch = nullptr;
    Slot* spare = nullptr;  // a second batch, where one is flushed beside: else nullptr
    std::size_t batch_size = 0;
    BesideFlush beside;
    bool flushes_slow = false;  // the last flush of a batch was slow
    // The last output folder made, so that a folder's files make it once.
    Text made_folder;
    std::uint64_t made_file_system = 0;
    bool made = false;
    Text scratch;
    CampaignCounts counts;

    ~Worker() {
        free_array(batch, batch_size);
        free_array(spare, batch_size);
        std::free(buffers);
        release(made_folder);
        release(scratch);
    }
};

struct Run {
    const TreeOptions& options;
    const JobSource& source;
    const JobSteps& steps;
    const TreeSystem& system;
    const TreeReport& report;
    WorkerLock* source_lock;
    WorkerLock* report_lock;
    bool source_ended;  // under source_lock
};

// A lock held for the rest of the block.
class Held {
public:
    explicit Held(WorkerLock* lock) noexcept : lock_(lock) { hold_worker_lock(lock_); }
    ~Held() { release_worker_lock(lock_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    WorkerLock* lock_;
};

bool interrupted(const Run& run) noexcept {
    return run.steps.interrupt_signal != nullptr && run.steps.interrupt_signal() != 0;
}

bool take(Run& run, Slot& slot) noexcept {
    const Held hold(run.source_lock);
    if (run.source_ended) {
        return false;
    }
    JobEntry entry;
    if (!run.source.next(run.source.context, entry)) {
        run.source_ended = true;
        return false;
    }
    const char* path = entry.relative_path != nullptr ? entry.relative_path : "";
    slot.taken = assign(slot.relative_path, path, std::strlen(path));
    slot.kind = entry.kind;
    slot.why = entry.why;
    return true;
}

Reason make_output_folder(const Run& run, Worker& worker, Slot& slot) noexcept {
    const std::size_t length = slot.folder_length;
    if (worker.made && worker.made_folder.length == length && same_start(slot.output_path, worker.made_folder, length)) {
        slot.file_system = worker.made_file_system;
        return kNoFailure;
    }
    worker.made = false;
    if (!assign(worker.made_folder, slot.output_path.data, length)) {
        return kNoMemory;
    }
    Reason why = make_folders(run.system, worker.made_folder.data, length, worker.scratch);
    if (!why.failed()) {
        why = run.system.folder_file_system(worker.made_folder.data, worker.made_file_system);
    }
    if (why.failed()) {
        return in_step(why, step::kCreateFolderOf);
    }
    worker.made = true;
    slot.file_system = worker.made_file_system;
    return kNoFailure;
}

FileResult input_failure(const Reason& why) noexcept {
    FileResult result;
    result.outcome = FileOutcome::NotFound;
    result.reason_names_input = true;
    result.why = why;
    return result;
}

// Up to the prepared output, or the file's outcome where it ends sooner.
void prepare(const Run& run, Worker& worker, Slot& slot) noexcept {
    slot.prepared = false;
    slot.committed = false;
    if (!slot.taken || !join(run.options.source, slot.relative_path, slot.input_path) ||
        !join(run.options.destination, slot.relative_path, slot.output_path)) {
        slot.result = FileResult{FileOutcome::NotCreated, false, in_step(kNoMemory, step::kCreate)};
        slot.folder_length = 0;
        return;
    }
    slot.folder_length = folder_length(slot.output_path);
    switch (slot.kind) {
    case EntryKind::DanglingLink:
    case EntryKind::UnreadableFolder:
    case EntryKind::Refused:
        slot.result = input_failure(in_step(slot.why, step::kOpen));
        return;
    case EntryKind::NotRegular:
        slot.result = input_failure(tool_reason("it is not a regular file", step::kOpen));
        return;
    case EntryKind::UnreadableList:
        // Both paths the list's name, as given.
        if (!assign(slot.input_path, slot.relative_path.data, slot.relative_path.length) ||
            !assign(slot.output_path, slot.relative_path.data, slot.relative_path.length)) {
            slot.result = FileResult{FileOutcome::NotCreated, false, in_step(kNoMemory, step::kRead)};
            return;
        }
        slot.result = input_failure(in_step(slot.why, step::kRead));
        slot.result.outcome = FileOutcome::NotRead;
        return;
    case EntryKind::Regular:
    case EntryKind::LinkToFile:
        break;
    }
    if (run.options.update && run.system.output_is_up_to_date(slot.input_path.data, slot.output_path.data)) {
        slot.result = FileResult{FileOutcome::UpToDate, false, kNoFailure};
        return;
    }
    const Reason why = make_output_folder(run, worker, slot);
    if (why.failed()) {
        slot.result = FileResult{FileOutcome::NotCreated, false, why};
        return;
    }
    // Its fields set one by one: the job's own state is the output layer's.
    slot.job.input_path = slot.input_path.data;
    slot.job.output_path = slot.output_path.data;
    slot.job.durability = Durability::Batched;
    slot.job.update = run.options.update;
    slot.job.tree = true;
    slot.result = run.steps.prepare(slot.job, *worker.buffers);
    slot.prepared = slot.result.outcome == FileOutcome::Converted;
}

// The file's count, and its lines unless -q hides them.
void tell(Run& run, Worker& worker, const Slot& slot) noexcept {
    bool shown = true;
    switch (slot.result.outcome) {
    case FileOutcome::Converted:
        ++worker.counts.converted;
        shown = !run.options.quiet;
        break;
    case FileOutcome::UpToDate:
        ++worker.counts.up_to_date;
        shown = !run.options.quiet;
        break;
    case FileOutcome::Interrupted:
        // Counted in the summary; its output was left as it was.
        ++worker.counts.interrupted;
        shown = false;
        break;
    default:
        ++worker.counts.failed;
        break;
    }
    if (shown) {
        const Held hold(run.report_lock);
        run.report.file(run.report.context, c_str(slot.input_path), c_str(slot.output_path), slot.result);
    }
}

// The batch's data flushed, one call per file system (commit_batch follows).
// After a signal nothing more is flushed: commit_batch discards.
void flush_batch(const Run& run, Slot* batch, std::size_t filled) noexcept {
    const bool stopping = interrupted(run);
    for (std::size_t i = 0; i < filled && !stopping; ++i) {
        if (!batch[i].prepared) {
            continue;
        }
        bool flushed = false;  // its file system, with an earlier file of the batch
        for (std::size_t j = 0; j < i && !flushed && run.steps.flush_covers_file_system; ++j) {
            flushed = batch[j].prepared && batch[j].file_system == batch[i].file_system;
        }
        if (flushed) {
            continue;
        }
        const Reason why = in_step(run.steps.flush_file_system(batch[i].job), step::kFlush);
        if (!why.failed()) {
            continue;
        }
        // Unflushed data must not be committed: a crash could leave the
        // name pointing at what never reached the disk.
        const bool whole = run.steps.flush_covers_file_system;
        for (std::size_t k = i; k < filled; ++k) {
            if (batch[k].prepared && (k == i || (whole && batch[k].file_system == batch[i].file_system))) {
                run.steps.discard(batch[k].job);
                batch[k].prepared = false;
                batch[k].result = FileResult{FileOutcome::NotWritten, false, why};
            }
        }
    }
}

// Whether flushing the batch took long; without a clock, never.
bool timed_flush(const Run& run, Slot* batch, std::size_t filled) noexcept {
    if (run.system.clock_microseconds == nullptr) {
        flush_batch(run, batch, filled);
        return false;
    }
    const std::uint64_t start = run.system.clock_microseconds();
    flush_batch(run, batch, filled);
    return run.system.clock_microseconds() - start >= kSlowFlushMicroseconds;
}

void flush_beside(void* context) noexcept {
    BesideFlush& flush = *static_cast<BesideFlush*>(context);
    flush.slow = timed_flush(*flush.run, flush.batch, flush.filled);
}

// The flushed batch's commits in order, each line told as its file ends;
// then each folder flushed once, so that the commits too survive a crash.
// After a signal the prepared outputs still waiting are discarded.
void commit_batch(Run& run, Worker& worker, Slot* batch, std::size_t filled) noexcept {
    bool stopping = interrupted(run);
    for (std::size_t i = 0; i < filled; ++i) {
        Slot& slot = batch[i];
        if (slot.prepared) {
            stopping = stopping || interrupted(run);
            if (stopping) {
                run.steps.discard(slot.job);
                slot.result = FileResult{FileOutcome::Interrupted, false, kNoFailure};
            } else {
                slot.result = run.steps.commit(slot.job);
                slot.committed = slot.result.outcome == FileOutcome::Converted;
            }
            slot.prepared = false;
        }
        tell(run, worker, slot);
    }
    for (std::size_t i = 0; i < filled; ++i) {
        const Slot& slot = batch[i];
        if (!slot.committed) {
            continue;
        }
        bool flushed = false;
        for (std::size_t j = 0; j < i && !flushed; ++j) {
            flushed = batch[j].committed && batch[j].folder_length == slot.folder_length &&
                      same_start(batch[j].output_path, slot.output_path, slot.folder_length);
        }
        if (flushed) {
            continue;
        }
        Reason why = in_step(kNoMemory, step::kFlush);
        if (assign(worker.scratch, slot.output_path.data, slot.folder_length)) {
            why = in_step(run.steps.flush_folder(worker.scratch.data), step::kFlush);
        }
        if (why.failed()) {
            // Its files are complete, but their names may not survive a crash.
            ++worker.counts.failed;
            const Held hold(run.report_lock);
            run.report.reason(run.report.context, c_str(worker.scratch), why);
        }
    }
}

void work(void* context) noexcept {
    Worker& worker = *static_cast<Worker*>(context);
    Run& run = *worker.run;
    // The first batches are small and each twice the last, up to the full
    // batch: the first outputs appear at once, as a user (or a script that
    // watches DST) expects, and a short run costs few flushes more.
    std::size_t limit = 1;
    Slot* filling = worker.batch;
    for (;;) {
        std::size_t filled = 0;
        bool last = false;
        while (filled < limit) {
            if (interrupted(run)) {
                last = true;
                break;
            }
            Slot& slot = filling[filled];
            if (!take(run, slot)) {
                last = true;
                break;
            }
            if (slot.taken &&
                !in_share(c_str(slot.relative_path), slot.relative_path.length, false, run.options.share_index,
                          run.options.share_count)) {
                continue;
            }
            prepare(run, worker, slot);
            ++filled;
        }
        // The batch flushed beside these conversions is committed first:
        // the lines keep the walk's order.
        if (worker.beside.thread != nullptr) {
            join_worker_thread(worker.beside.thread);
            worker.beside.thread = nullptr;
            worker.flushes_slow = worker.beside.slow;
            commit_batch(run, worker, worker.beside.batch, worker.beside.filled);
        }
        if (!last && worker.spare != nullptr && worker.flushes_slow && filled >= kFlushBesideFiles) {
            worker.beside = BesideFlush{&run, filling, filled, nullptr, false};
            worker.beside.thread = start_worker_thread(flush_beside, &worker.beside);
        }
        if (worker.beside.thread != nullptr) {
            filling = filling == worker.batch ? worker.spare : worker.batch;
        } else {
            // In line: a quick flush, a small batch, or no thread to be had.
            worker.flushes_slow = timed_flush(run, filling, filled);
            commit_batch(run, worker, filling, filled);
        }
        if (last) {
            if (run.steps.end_worker != nullptr) {
                run.steps.end_worker();
            }
            return;
        }
        limit = limit * 2 < worker.batch_size ? limit * 2 : worker.batch_size;
    }
}

// Workers with their buffers and batches, as many as memory allows.
std::size_t make_workers(Run& run, Worker* workers, const WorkerPlan& plan) noexcept {
    for (std::size_t i = 0; i < plan.workers; ++i) {
        Worker& worker = workers[i];
        worker.run = &run;
        worker.buffers = static_cast<ConversionBuffers*>(std::malloc(sizeof(ConversionBuffers)));
        worker.batch = make_array<Slot>(plan.batch);
        worker.batch_size = worker.batch != nullptr ? plan.batch : 0;
        // Without memory for the second batch, each is flushed in line.
        worker.spare = plan.batches > 1 && worker.batch != nullptr ? make_array<Slot>(plan.batch) : nullptr;
        if (worker.buffers == nullptr || worker.batch == nullptr) {
            return i;
        }
    }
    return plan.workers;
}

std::size_t run_worker_threads(void (*work)(void* context), void* const* contexts, std::size_t count) noexcept {
    auto* threads = static_cast<WorkerThread**>(std::malloc(count * sizeof(WorkerThread*)));
    std::size_t started = 0;
    while (threads != nullptr && started < count) {
        threads[started] = start_worker_thread(work, contexts[started]);
        if (threads[started] == nullptr) {
            break;
        }
        ++started;
    }
    for (std::size_t i = 0; i < started; ++i) {
        join_worker_thread(threads[i]);
    }
    std::free(threads);
    return started;
}

}  // namespace

TreeSystem this_system() noexcept {
    TreeSystem system;
    system.usable_processors = usable_processors;
    system.open_file_limit = open_file_limit;
    system.make_folder = make_folder;
    system.folder_file_system = folder_file_system;
    system.output_is_up_to_date = output_is_up_to_date;
    system.same_folder = same_folder;
    system.clock_microseconds = clock_microseconds;
    return system;
}

WorkerPlan plan_workers(unsigned jobs, unsigned processors, std::size_t slot_count,
                        std::uint64_t open_file_limit, bool flush_beside) noexcept {
    WorkerPlan plan;
    for (const std::uint64_t batches : {std::uint64_t{2}, std::uint64_t{1}}) {
        if (batches == 2 && !flush_beside) {
            continue;
        }
        std::uint64_t workers = jobs != 0 ? jobs : (processors != 0 ? processors : 1);
        std::uint64_t batch = kBatchFiles;
        if (slot_count != 0) {
            fit(workers, batch, slot_count, 0, batches);
        }
        if (open_file_limit != 0) {
            const std::uint64_t usable =
                open_file_limit > kReservedDescriptors ? open_file_limit - kReservedDescriptors : 0;
            fit(workers, batch, usable, kDescriptorsPerWorker, kDescriptorsPerOutput * batches);
        }
        plan = WorkerPlan{static_cast<unsigned>(workers), static_cast<std::size_t>(batch),
                          static_cast<std::size_t>(batches)};
        // Batches too small to be flushed beside are better whole.
        if (batch >= kFlushBesideFiles) {
            break;
        }
    }
    return plan;
}

TreeEnd run_tree(const TreeOptions& options, const JobSource& source, const JobSteps& steps,
                 const TreeSystem& system, const TreeReport& report) noexcept {
    // Before anything is written: converting a folder into itself would
    // walk into its own outputs, and each would replace its input.
    if (system.same_folder(options.source, options.destination)) {
        report.reason(report.context, options.destination,
                      tool_reason("it is the source folder itself", step::kConvertInto));
        return TreeEnd{1, 0};
    }
    {
        Text scratch;
        const Reason why = make_folders(system, options.destination, std::strlen(options.destination), scratch);
        release(scratch);
        if (why.failed()) {
            report.reason(report.context, options.destination, in_step(why, step::kCreateFolder));
            return TreeEnd{1, 0};
        }
    }

    // The slots' memory bounds the batches, not the number of workers: each
    // worker may have the smallest batch, as it has its buffers.
    const unsigned processors = system.usable_processors();
    const std::size_t wanted = options.jobs != 0 ? options.jobs : (processors != 0 ? processors : 1);
    std::size_t slots = kSlotMemory / sizeof(Slot);
    if (slots < wanted * kMinBatchFiles) {
        slots = wanted * kMinBatchFiles;
    }
    if (steps.slot_count != 0 && steps.slot_count < slots) {
        slots = steps.slot_count;
    }
    const WorkerPlan plan = plan_workers(options.jobs, processors, slots, system.open_file_limit(),
                                         steps.flush_covers_file_system);
    Run run{options, source, steps, system, report, make_worker_lock(), make_worker_lock(), false};
    Worker* workers = make_array<Worker>(plan.workers);
    void** contexts = static_cast<void**>(std::malloc(plan.workers * sizeof(void*)));
    // Fewer workers where memory is short.
    const std::size_t ready = run.source_lock != nullptr && run.report_lock != nullptr && workers != nullptr &&
                                      contexts != nullptr
                                  ? make_workers(run, workers, plan)
                                  : 0;
    TreeEnd end{1, 0};
    if (ready == 0) {
        report.reason(report.context, options.destination,
                      tool_reason("there is not enough memory to convert", step::kConvertInto));
    } else {
        if (ready == 1) {
            // No thread: the calls come in a fixed order, as a single run's do.
            work(&workers[0]);
        } else {
            for (std::size_t i = 0; i < ready; ++i) {
                contexts[i] = &workers[i];
            }
            if (run_worker_threads(work, contexts, ready) == 0) {
                work(&workers[0]);  // no thread to be had: this one
            }
        }
        CampaignCounts total;
        for (std::size_t i = 0; i < ready; ++i) {
            total.converted += workers[i].counts.converted;
            total.up_to_date += workers[i].counts.up_to_date;
            total.failed += workers[i].counts.failed;
            total.interrupted += workers[i].counts.interrupted;
        }
        const int signal = steps.interrupt_signal != nullptr ? steps.interrupt_signal() : 0;
        total.signalled = signal != 0;
        char line[kSummaryBytes];
        report.summary(report.context, format_summary(total, line));
        end = TreeEnd{total.failed != 0 ? 1 : 0, signal};
    }
    std::free(contexts);
    free_array(workers, plan.workers);
    free_worker_lock(run.report_lock);
    free_worker_lock(run.source_lock);
    return end;
}

}  // namespace wavedemote
