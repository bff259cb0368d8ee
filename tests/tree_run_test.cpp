// The tree engine against a fake of the job functions and of the system:
// the order of the calls in a batch, failures counted with the run going
// on, interrupts discarding what is in flight, the summary, the workers
// and the bounds they keep.
#include "campaign/tree_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "campaign/selection.h"

using namespace wavedemote;

namespace {

// What the fake does with one file, by its output path.
struct FilePlan {
    // A file without a plan of its own gets these defaults and passes both steps, so a test names
    // only the files that are to fail or to raise the signal.
    FileOutcome prepare = FileOutcome::Converted;
    FileOutcome commit = FileOutcome::Converted;
    bool stop_after_prepare = false;  // the signal comes while this file is prepared
    bool stop_after_commit = false;
};

// The fake job functions and system record every call; the engine's
// function pointers cannot carry a context, so this is one shared object.
struct Fake {
    // Guards the records below, which the workers and any flush thread write at the same time. The
    // waits inside the fake let go of it, since otherwise no two calls could overlap and the tests
    // of concurrency would have nothing to see.
    std::mutex lock;
    std::vector<std::string> calls;
    std::map<std::string, FilePlan> plans;
    std::set<std::string> failing_file_systems;  // folder prefixes whose flush fails
    std::set<std::string> failing_folders;       // make_folder fails here
    std::set<std::string> up_to_date;            // outputs the --update look skips
    std::set<std::string> folders;               // what exists
    // Both sets know a job by its address, so the engine has to pass the same FileJob object to
    // prepare, flush, commit and discard. A copy made between two of these steps would be recorded
    // as a defect.
    std::set<const FileJob*> in_flight;          // prepared, neither committed nor discarded
    std::set<const FileJob*> flushed;            // in flight, and on a file system flushed since
    // Each flush and each conversion takes this long, as on a disk; a file
    // prepared while a flush runs is prepared beside it.
    std::chrono::milliseconds flush_time{0};
    std::chrono::milliseconds prepare_time{0};
    // Counts only flushes that take time: with flush_time at zero a flush keeps the lock from
    // start to end, and no prepare could run beside it.
    unsigned flushes_running = 0;
    std::set<std::thread::id> flush_threads;
    std::size_t prepared_beside_a_flush = 0;
    // A high-water mark that only prepare raises. It spans runs, so a test that compares it with a
    // bound sets it back to zero before each run.
    std::size_t most_in_flight = 0;
    std::vector<std::string> defects;            // calls the contract forbids
    std::set<std::thread::id> threads;
    // The fake system reads this and open_files without the lock, so they may change between runs
    // but not during one.
    unsigned processors = 1;
    std::uint64_t open_files = 0;
    // -j N: prepare holds each file until this many threads are in it at once.
    unsigned rendezvous = 0;
    unsigned inside = 0;
    bool met = false;
    std::condition_variable meeting;
};

// Points at the running fixture's own Fake from SetUp to TearDown. A job or system function called
// outside that span would go through a null pointer.
Fake* fake = nullptr;
std::atomic<int> pending_signal{0};

// The caller must hold the lock. The position in the list is the order in which calls took the
// lock, which is what the tests compare; with several workers that order differs from run to run.
void record(const std::string& call) {
    fake->calls.push_back(call);
}

std::uint64_t file_system_of(const std::string& path) {
    return path.find("/mnt") != std::string::npos ? 2 : 1;
}

// The part before the last slash, so dst/a/1.raw gives dst/a. A path without a slash comes back
// whole.
std::string folder_of(const char* path) {
    const std::string text(path);
    return text.substr(0, text.rfind('/'));
}

// Code 0 with no text stands for no failure, so a converted file's report line ends without a
// reason. Any other code appears there as "code N".
FileResult result_of(FileOutcome outcome, unsigned long code = 0) {
    FileResult result;
    result.outcome = outcome;
    result.why = Reason{code, nullptr};
    return result;
}

// Plays one conversion: checks what the engine promised about the job, waits if a test asks for
// it, then looks up the file's plan. Only a job that ends as Converted enters in_flight and so
// needs a commit or a discard later; a failed one has nothing left to clean up.
FileResult fake_prepare(FileJob& job, ConversionBuffers& buffers) noexcept {
    buffers.input[0] = 1;  // the worker's own buffers, written as a conversion writes them
    buffers.output[sizeof buffers.output - 1] = 1;
    // The buffers were written before this lock on purpose of order: two workers handed the same
    // buffers would write them unsynchronised, which a thread checker can report, whereas under
    // the lock the sharing would be hidden.
    std::unique_lock<std::mutex> hold(fake->lock);
    fake->threads.insert(std::this_thread::get_id());
    record(std::string("prepare ") + job.output_path);
    if (job.durability != Durability::Batched || !job.tree) {
        fake->defects.push_back(std::string("not a batched tree job: ") + job.output_path);
    }
    if (fake->folders.count(folder_of(job.output_path)) == 0) {
        fake->defects.push_back(std::string("prepared before its folder was made: ") + job.output_path);
    }
    // Each thread counts itself in and waits, and the wait releases the lock so that the next can
    // enter. With a rendezvous of 4, three threads sleep, the fourth sets met and finds its own
    // wait already satisfied. Once met is set, later files pass straight through.
    if (fake->rendezvous != 0 && !fake->met) {
        ++fake->inside;
        if (fake->inside == fake->rendezvous) {
            fake->met = true;
            fake->meeting.notify_all();
        }
        // The time limit keeps an engine with too few threads from hanging the test. met then
        // stays false, which the test checks, and clearing rendezvous spares the remaining files
        // the same five seconds.
        if (!fake->meeting.wait_for(hold, std::chrono::seconds(5), [] { return fake->met; })) {
            fake->rendezvous = 0;  // they never came: the test fails, the rest runs on
        }
        --fake->inside;
    }
    // The lock is released for the sleep so that a flush in another thread can start or go on
    // meanwhile; holding it would make the two take turns.
    if (fake->prepare_time.count() != 0) {
        hold.unlock();
        std::this_thread::sleep_for(fake->prepare_time);
        hold.lock();
    }
    // Looked at after the sleep and under the lock, so a file counts when a flush is still under
    // way as its conversion ends.
    if (fake->flushes_running != 0) {
        ++fake->prepared_beside_a_flush;
    }
    // Looking up an unplanned path adds a default plan for it, which changes the map and therefore
    // needs the lock. The copy is what the rest of the call uses.
    const FilePlan plan = fake->plans[job.output_path];
    // The signal is raised before the outcome is chosen, so a file can stop the run and also fail,
    // be interrupted or convert normally.
    if (plan.stop_after_prepare) {
        pending_signal = SIGTERM;
    }
    if (plan.prepare != FileOutcome::Converted) {
        return result_of(plan.prepare, 5);
    }
    fake->in_flight.insert(&job);
    fake->most_in_flight = std::max(fake->most_in_flight, fake->in_flight.size());
    return result_of(FileOutcome::Converted);
}

// Checks that the job is prepared, then marks as flushed what that flush covers: every job in
// flight on the same file system at this moment. fake_commit later demands that mark, so a commit
// that comes too early shows up as a defect even when no test lists the calls.
Reason fake_flush_file_system(const FileJob& job) noexcept {
    std::unique_lock<std::mutex> hold(fake->lock);
    record(std::string("flush-fs ") + job.output_path);
    fake->flush_threads.insert(std::this_thread::get_id());
    if (fake->in_flight.count(&job) == 0) {
        fake->defects.push_back(std::string("flushed a job not prepared: ") + job.output_path);
    }
    // The match is on the start of the output path: dst/mnt fails for all files below that folder,
    // dst/f1/64.raw for one file. The early return leaves the jobs unmarked, so committing any of
    // them without another flush would be a defect.
    for (const std::string& prefix : fake->failing_file_systems) {
        if (std::string(job.output_path).compare(0, prefix.size(), prefix) == 0) {
            return Reason{28, nullptr};
        }
    }
    // What was written to the file system so far reaches the disk.
    for (const FileJob* written : fake->in_flight) {
        if (file_system_of(written->output_path) == file_system_of(job.output_path)) {
            fake->flushed.insert(written);
        }
    }
    // The marks were set before this sleep, so a file prepared while the flush runs is not covered
    // by it and needs a later one. The lock is free during the sleep, and the counter tells
    // fake_prepare that a flush is under way.
    if (fake->flush_time.count() != 0) {
        ++fake->flushes_running;
        hold.unlock();
        std::this_thread::sleep_for(fake->flush_time);
        hold.lock();
        --fake->flushes_running;
    }
    return kNoFailure;
}

// Takes the job out of both sets whatever the planned outcome, so a failed commit also ends the
// job's time in flight and calls for no discard after it.
FileResult fake_commit(FileJob& job) noexcept {
    const std::lock_guard<std::mutex> hold(fake->lock);
    record(std::string("commit ") + job.output_path);
    if (fake->in_flight.erase(&job) == 0) {
        fake->defects.push_back(std::string("committed a job not prepared: ") + job.output_path);
    }
    if (fake->flushed.erase(&job) == 0) {
        fake->defects.push_back(std::string("committed before a flush covered it: ") + job.output_path);
    }
    const FilePlan plan = fake->plans[job.output_path];
    // SIGINT here and SIGTERM in fake_prepare: the signal number a run returns tells which of the
    // two steps raised it.
    if (plan.stop_after_commit) {
        pending_signal = SIGINT;
    }
    // Failures carry 17 here, 5 in prepare and 28 in a flush, so a report line such as "code 17"
    // shows which step the reason came from.
    return result_of(plan.commit, plan.commit == FileOutcome::Converted ? 0 : 17);
}

void fake_discard(FileJob& job) noexcept {
    const std::lock_guard<std::mutex> hold(fake->lock);
    record(std::string("discard ") + job.output_path);
    // Both marks must go. If flushed kept the address, a later file using the same FileJob would
    // pass for flushed before any flush had covered it.
    fake->in_flight.erase(&job);
    fake->flushed.erase(&job);
}

Reason fake_flush_folder(const char* folder) noexcept {
    const std::lock_guard<std::mutex> hold(fake->lock);
    record(std::string("flush-folder ") + folder);
    return kNoFailure;
}

// Needs no lock because the signal is atomic; the engine may ask at any time, from any worker.
int fake_interrupt_signal() noexcept { return pending_signal; }

unsigned fake_processors() noexcept { return fake->processors; }
std::uint64_t fake_open_files() noexcept { return fake->open_files; }

// The order of the checks matters: a folder set to fail does so even if it exists, and an existing
// one is reported before its parent is looked at. With only "out" there, "out/new/dst" gives
// ParentMissing because "out/new" is absent. A name without a slash needs no parent.
FolderMade fake_make_folder(const char* path, Reason& why) noexcept {
    const std::lock_guard<std::mutex> hold(fake->lock);
    const std::string folder(path);
    record("mkdir " + folder);
    if (fake->failing_folders.count(folder) != 0) {
        why = Reason{13, nullptr};
        return FolderMade::Failed;
    }
    if (fake->folders.count(folder) != 0) {
        return FolderMade::Existed;
    }
    const std::size_t cut = folder.rfind('/');
    if (cut != std::string::npos && fake->folders.count(folder.substr(0, cut)) == 0) {
        why = Reason{2, nullptr};
        return FolderMade::ParentMissing;
    }
    fake->folders.insert(folder);
    return FolderMade::Made;
}

Reason fake_folder_file_system(const char* path, std::uint64_t& file_system) noexcept {
    file_system = file_system_of(path);
    return kNoFailure;
}

bool fake_up_to_date(const char*, const char* output_path) noexcept {
    const std::lock_guard<std::mutex> hold(fake->lock);
    return fake->up_to_date.count(output_path) != 0;
}

// Compares the text of the paths, so the two are the same folder only when spelled alike.
bool fake_same_folder(const char* first, const char* second) noexcept { return std::string(first) == second; }

// Real time rather than a counter, so the sleeps in the fake's prepare and flush show in what the
// engine measures. The large-batch test relies on this to make flushes look quick or slow.
std::uint64_t steady_microseconds() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The report, as lines: each outcome with its paths, each reason line, the summary.
struct Lines {
    // The report functions write here without a lock, so the engine must call them one at a time
    // even when several workers run. Lines pile up over the runs of a test until it clears them,
    // while the summary is overwritten.
    std::vector<std::string> lines;
    std::string summary;
};

const char* outcome_name(FileOutcome outcome) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when an outcome is added.
    switch (outcome) {
    case FileOutcome::Converted: return "converted";
    case FileOutcome::UpToDate: return "up to date";
    case FileOutcome::NotFound: return "not found";
    case FileOutcome::NotRawFile: return "not raw";
    case FileOutcome::SameFile: return "same file";
    case FileOutcome::NotCreated: return "not created";
    case FileOutcome::NotWritten: return "not written";
    case FileOutcome::NotRead: return "not read";
    case FileOutcome::Interrupted: return "interrupted";
    }
    return "?";
}

// As the reason line has it: "cannot ACTION PATH: REASON", where the engine
// names the step (the fake job functions name none).
std::string reason_text(const std::string& path, const Reason& why) {
    const std::string named = why.action != nullptr ? "cannot " + std::string(why.action) + " " + path : path;
    // A text wins over the code. The FIFO's reason therefore reads "it is not a regular file",
    // while the missing file's reads "code 2".
    return named + ": " + (why.text != nullptr ? why.text : "code " + std::to_string(why.code));
}

void report_file(void* context, const char* input_path, const char* output_path, const FileResult& result) noexcept {
    std::string line = std::string(input_path) + " " + outcome_name(result.outcome) + " " + output_path;
    // The result says which side went wrong. A source that cannot be opened names src/gone.raw in
    // its reason, and a failed flush names dst/mnt/e.raw, although both lines begin with the input
    // and output paths.
    if (result.why.failed()) {
        line += " | " + reason_text(result.reason_names_input ? input_path : output_path, result.why);
    }
    static_cast<Lines*>(context)->lines.push_back(line);
}

void report_reason(void* context, const char* path, const Reason& why) noexcept {
    static_cast<Lines*>(context)->lines.push_back("reason " + reason_text(path, why));
}

void report_summary(void* context, const char* line) noexcept {
    static_cast<Lines*>(context)->summary = line;
}

struct Entry {
    std::string relative_path;
    EntryKind kind = EntryKind::Regular;
    // Handed on as the code of the entry's reason, so the 2 given for gone.raw comes back as "code
    // 2" in its report line.
    unsigned long error = 0;
};

struct VectorSource {
    std::vector<Entry> entries;
    std::size_t next = 0;
};

// Hands out the entries in order and returns false once they are used up. It moves a plain index
// without a lock, so workers must not call it at the same time.
bool next_entry(void* context, JobEntry& entry) noexcept {
    auto& source = *static_cast<VectorSource*>(context);
    if (source.next == source.entries.size()) {
        return false;
    }
    const Entry& given = source.entries[source.next++];
    // The pointer stays valid for the whole run, because the entries are replaced only when the
    // next run begins.
    entry.relative_path = given.relative_path.c_str();
    entry.kind = given.kind;
    entry.why = Reason{given.error, nullptr};
    return true;
}

std::vector<Entry> files(const std::vector<std::string>& paths) {
    std::vector<Entry> entries;
    for (const std::string& path : paths) {
        entries.push_back(Entry{path});
    }
    return entries;
}

class TreeRun : public ::testing::Test {
protected:
    // state and the other members are new for each test, but the signal is a global and would
    // carry over from an earlier test, so it is reset here.
    void SetUp() override {
        fake = &state;
        pending_signal = 0;
        steps.prepare = fake_prepare;
        steps.flush_file_system = fake_flush_file_system;
        steps.flush_covers_file_system = true;
        steps.commit = fake_commit;
        steps.discard = fake_discard;
        steps.flush_folder = fake_flush_folder;
        steps.interrupt_signal = fake_interrupt_signal;
        system.usable_processors = fake_processors;
        system.open_file_limit = fake_open_files;
        system.make_folder = fake_make_folder;
        system.folder_file_system = fake_folder_file_system;
        system.output_is_up_to_date = fake_up_to_date;
        system.same_folder = fake_same_folder;
        system.clock_microseconds = steady_microseconds;
        report.context = &lines;
        report.file = report_file;
        report.reason = report_reason;
        report.summary = report_summary;
        options.source = "src";
        options.destination = "dst";
        // With one job all calls come in a fixed order, which the exact call lists below depend
        // on. Tests of several workers compare sets and counts instead.
        options.jobs = 1;
        // The destination is there already, so the first mkdir for it answers Existed. Tests of
        // how it gets made empty this set first.
        state.folders.insert("dst");
    }
    void TearDown() override {
        // The streamed message is evaluated only when the check fails, so front() is never reached
        // on an empty list. These two checks apply to every test of the fixture, also those that
        // look at nothing but the summary.
        EXPECT_TRUE(state.defects.empty()) << state.defects.front();
        EXPECT_TRUE(state.in_flight.empty()) << "a prepared output was neither committed nor discarded";
        fake = nullptr;
    }

    // Starts the source from its first entry. The recorded calls, the plans, the folders and a
    // raised signal are kept, so a test with several runs resets those it depends on.
    TreeEnd run(const std::vector<Entry>& entries) {
        source.entries = entries;
        source.next = 0;
        JobSource jobs;
        jobs.context = &source;
        jobs.next = next_entry;
        return run_tree(options, jobs, steps, system, report);
    }

    // The job calls alone, without the folder making.
    std::vector<std::string> job_calls() const {
        // Folder making is left out because it depends on what earlier runs already made, while
        // the order of the job calls should be the same each time.
        std::vector<std::string> calls;
        for (const std::string& call : state.calls) {
            if (call.compare(0, 6, "mkdir ") != 0) {
                calls.push_back(call);
            }
        }
        return calls;
    }

    Fake state;
    JobSteps steps;
    TreeSystem system;
    Lines lines;
    TreeReport report;
    TreeOptions options;
    VectorSource source;
};

using Calls = std::vector<std::string>;

struct BatchCase {
    const char* name;
    std::vector<std::string> files;
    std::size_t slot_count;  // bounds the batch
    Calls expected;
};

TEST_F(TreeRun, BatchPreparesAllThenFlushesEachFileSystemOnceThenCommitsThenFlushesEachFolderOnce) {
    const BatchCase cases[] = {
        // Each batch is twice the last, up to the full one: a first file
        // alone, then two, then four.
        {"batches that double, two folders on one file system",
         {"a/1.raw", "a/2.raw", "b/3.raw"},
         0,
         {"prepare dst/a/1.raw", "flush-fs dst/a/1.raw", "commit dst/a/1.raw", "flush-folder dst/a",
          "prepare dst/a/2.raw", "prepare dst/b/3.raw", "flush-fs dst/a/2.raw", "commit dst/a/2.raw",
          "commit dst/b/3.raw", "flush-folder dst/a", "flush-folder dst/b"}},
        {"two file systems: one flush each, with the batch's first file on it",
         {"a/1.raw", "mnt/2.raw", "a/3.raw", "mnt/4.raw"},
         0,
         {"prepare dst/a/1.raw", "flush-fs dst/a/1.raw", "commit dst/a/1.raw", "flush-folder dst/a",
          "prepare dst/mnt/2.raw", "prepare dst/a/3.raw", "flush-fs dst/mnt/2.raw", "flush-fs dst/a/3.raw",
          "commit dst/mnt/2.raw", "commit dst/a/3.raw", "flush-folder dst/mnt", "flush-folder dst/a",
          "prepare dst/mnt/4.raw", "flush-fs dst/mnt/4.raw", "commit dst/mnt/4.raw", "flush-folder dst/mnt"}},
        {"batches of at most two: each batch flushed and committed before the next is prepared",
         {"1.raw", "2.raw", "3.raw", "4.raw", "5.raw"},
         2,
         {"prepare dst/1.raw", "flush-fs dst/1.raw", "commit dst/1.raw", "flush-folder dst", "prepare dst/2.raw",
          "prepare dst/3.raw", "flush-fs dst/2.raw", "commit dst/2.raw", "commit dst/3.raw", "flush-folder dst",
          "prepare dst/4.raw", "prepare dst/5.raw", "flush-fs dst/4.raw", "commit dst/4.raw", "commit dst/5.raw",
          "flush-folder dst"}},
    };
    // In the second case the batches are a/1, then mnt/2 and a/3, then the single file left,
    // mnt/4. The middle batch spans both file systems, so it is flushed twice, in the order in
    // which its files first reach them.
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        state.calls.clear();
        steps.slot_count = c.slot_count;
        const TreeEnd end = run(files(c.files));
        EXPECT_EQ(job_calls(), c.expected);
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.signal, 0);
        EXPECT_EQ(lines.summary, std::to_string(c.files.size()) + " converted, 0 up to date, 0 failed");
    }
    // The report lines are not cleared between the cases, so the first one is still that of the
    // first case's first file.
    EXPECT_EQ(lines.lines.front(), "src/a/1.raw converted dst/a/1.raw");
}

// Where a flush covers only its own file (Windows), every prepared file is
// flushed before the commits, and a failed flush keeps back that file alone.
TEST_F(TreeRun, WhereAFlushCoversOneFileEachPreparedFileIsFlushed) {
    steps.flush_covers_file_system = false;
    // The prefix matches mnt/2.raw and not mnt/3.raw, which is on the same file system. Only the
    // first is discarded, right after its failed flush, and the second goes on to be flushed and
    // committed.
    state.failing_file_systems.insert("dst/mnt/2");
    // Batches of one, two and four: the last holds two files of each file system.
    const TreeEnd end =
        run(files({"a/0.raw", "a/1.raw", "b/1.raw", "a/2.raw", "mnt/2.raw", "mnt/3.raw", "a/4.raw"}));
    EXPECT_EQ(job_calls(),
              (Calls{"prepare dst/a/0.raw", "flush-fs dst/a/0.raw", "commit dst/a/0.raw", "flush-folder dst/a",
                     "prepare dst/a/1.raw", "prepare dst/b/1.raw", "flush-fs dst/a/1.raw", "flush-fs dst/b/1.raw",
                     "commit dst/a/1.raw", "commit dst/b/1.raw", "flush-folder dst/a", "flush-folder dst/b",
                     "prepare dst/a/2.raw", "prepare dst/mnt/2.raw", "prepare dst/mnt/3.raw", "prepare dst/a/4.raw",
                     "flush-fs dst/a/2.raw", "flush-fs dst/mnt/2.raw", "discard dst/mnt/2.raw",
                     "flush-fs dst/mnt/3.raw", "flush-fs dst/a/4.raw", "commit dst/a/2.raw", "commit dst/mnt/3.raw",
                     "commit dst/a/4.raw", "flush-folder dst/a", "flush-folder dst/mnt"}));
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(lines.summary, "6 converted, 0 up to date, 1 failed");
}

TEST_F(TreeRun, FailuresAreToldInOrderCountedAndTheRunGoesOn) {
    // One file for each way to fail, with good files at both ends: a.raw shows the run starts
    // well, and g.raw that it still converts after nine failures less the unreadable list.
    state.plans["dst/b.raw"].prepare = FileOutcome::NotRawFile;
    state.plans["dst/c.raw"].commit = FileOutcome::NotCreated;  // replaced while it was looked at
    state.failing_folders.insert("dst/locked");
    state.failing_file_systems.insert("dst/mnt");
    const TreeEnd end = run({{"a.raw"},
                             {"b.raw"},
                             {"c.raw"},
                             {"gone.raw", EntryKind::DanglingLink, 2},
                             {"fifo.raw", EntryKind::NotRegular},
                             {"sub", EntryKind::UnreadableFolder, 13},
                             {"locked/d.raw"},
                             {"mnt/e.raw"},
                             {"mnt/f.raw"},
                             {"g.raw"},
                             {"list.txt", EntryKind::UnreadableList, 5}});
    const std::vector<std::string> expected = {
        "src/a.raw converted dst/a.raw",
        "src/b.raw not raw dst/b.raw | dst/b.raw: code 5",
        "src/c.raw not created dst/c.raw | dst/c.raw: code 17",
        "src/gone.raw not found dst/gone.raw | cannot open src/gone.raw: code 2",
        "src/fifo.raw not found dst/fifo.raw | cannot open src/fifo.raw: it is not a regular file",
        "src/sub not found dst/sub | cannot open src/sub: code 13",
        "src/locked/d.raw not created dst/locked/d.raw | cannot create the folder of dst/locked/d.raw: code 13",
        // Their file system's flush failed: not committed, since their data may not be on the disk.
        "src/mnt/e.raw not written dst/mnt/e.raw | cannot flush dst/mnt/e.raw: code 28",
        "src/mnt/f.raw not written dst/mnt/f.raw | cannot flush dst/mnt/f.raw: code 28",
        "src/g.raw converted dst/g.raw",
        "list.txt not read list.txt | cannot read list.txt: code 5",  // the list of paths, as given
    };
    EXPECT_EQ(lines.lines, expected);
    // Eleven entries: a.raw and g.raw convert, and the other nine count as failed, including the
    // unreadable folder and list, which are no files at all.
    EXPECT_EQ(lines.summary, "2 converted, 0 up to date, 9 failed");
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.signal, 0);
    const Calls calls = job_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "prepare dst/fifo.raw"), 0) << "a FIFO is never opened";
    // One flush failed for both mnt files, yet each needs its own discard, as both were already
    // prepared.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discard dst/mnt/e.raw"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit dst/mnt/f.raw"), 0);
    Calls folders;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(folders),
                 [](const std::string& call) { return call.compare(0, 13, "flush-folder ") == 0; });
    // The batches a, b c, the four failures, mnt/e mnt/f g list.txt: of
    // them only the first and the last commit a file.
    EXPECT_EQ(folders, (Calls{"flush-folder dst", "flush-folder dst"})) << "only the folders of committed files";
}

TEST_F(TreeRun, QuietTellsOnlyTheFailuresAndUpdateSkipsWithoutPreparing) {
    options.quiet = true;
    options.update = true;
    state.up_to_date.insert("dst/old.raw");
    state.plans["dst/bad.raw"].prepare = FileOutcome::NotFound;
    state.plans["dst/meanwhile.raw"].commit = FileOutcome::UpToDate;  // another run made it
    const TreeEnd end = run(files({"new.raw", "old.raw", "bad.raw", "meanwhile.raw"}));
    EXPECT_EQ(lines.lines, std::vector<std::string>{"src/bad.raw not found dst/bad.raw | dst/bad.raw: code 5"});
    // The two up to date come by different ways: old.raw is skipped by the look before prepare,
    // and meanwhile.raw is prepared and then found up to date at its commit. Neither is a failure,
    // so quiet leaves both out of the lines.
    EXPECT_EQ(lines.summary, "1 converted, 2 up to date, 1 failed");
    EXPECT_EQ(end.status, 1);
    const Calls calls = job_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "prepare dst/old.raw"), 0);
}

struct InterruptCase {
    const char* name;
    std::size_t slot_count;
    const char* stop_file;
    bool after_commit;   // the signal comes just after this file's commit, else while it is prepared
    const char* failing_file;  // fails in prepare, or nullptr
    const char* summary;
    Calls expected;
};

TEST_F(TreeRun, ASignalStartsNoNewFileAndDiscardsWhatIsInFlight) {
    const InterruptCase cases[] = {
        // Six files in batches of one, two and three.
        {"while the second file of a batch is prepared: none of it committed, the next never started", 0,
         "dst/3.raw", false, nullptr, "1 converted, 0 up to date, 0 failed, 2 interrupted",
         {"prepare dst/1.raw", "flush-fs dst/1.raw", "commit dst/1.raw", "flush-folder dst", "prepare dst/2.raw",
          "prepare dst/3.raw", "discard dst/2.raw", "discard dst/3.raw"}},
        {"in the third batch of at most two: the earlier batches' files stay", 2, "dst/4.raw", false, nullptr,
         "3 converted, 0 up to date, 0 failed, 1 interrupted",
         {"prepare dst/1.raw", "flush-fs dst/1.raw", "commit dst/1.raw", "flush-folder dst", "prepare dst/2.raw",
          "prepare dst/3.raw", "flush-fs dst/2.raw", "commit dst/2.raw", "commit dst/3.raw", "flush-folder dst",
          "prepare dst/4.raw", "discard dst/4.raw"}},
        {"after a batch's first commit: the rest discarded, a failure still told, the committed folder flushed", 0,
         "dst/4.raw", true, "dst/5.raw", "4 converted, 0 up to date, 1 failed, 1 interrupted",
         {"prepare dst/1.raw", "flush-fs dst/1.raw", "commit dst/1.raw", "flush-folder dst", "prepare dst/2.raw",
          "prepare dst/3.raw", "flush-fs dst/2.raw", "commit dst/2.raw", "commit dst/3.raw", "flush-folder dst",
          "prepare dst/4.raw", "prepare dst/5.raw", "prepare dst/6.raw", "flush-fs dst/4.raw", "commit dst/4.raw",
          "discard dst/6.raw", "flush-folder dst"}},
    };
    for (const InterruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        state.calls.clear();
        // Plans and signal must both be reset: an old plan would raise the signal again at the
        // earlier case's file, and a signal still pending would stop the next run before its first
        // file.
        state.plans.clear();
        lines.lines.clear();
        pending_signal = 0;
        steps.slot_count = c.slot_count;
        (c.after_commit ? state.plans[c.stop_file].stop_after_commit : state.plans[c.stop_file].stop_after_prepare) =
            true;
        if (c.failing_file != nullptr) {
            state.plans[c.failing_file].prepare = FileOutcome::NotRawFile;
        }
        const TreeEnd end = run(files({"1.raw", "2.raw", "3.raw", "4.raw", "5.raw", "6.raw"}));
        EXPECT_EQ(job_calls(), c.expected);
        // In the last case files 1 to 4 are converted, as the signal comes just after the fourth
        // is committed. File 5 failed in prepare and counts as failed, and file 6, prepared but
        // not committed, is the one interrupted.
        EXPECT_EQ(lines.summary, c.summary);
        EXPECT_EQ(end.signal, c.after_commit ? SIGINT : SIGTERM);
        if (c.failing_file != nullptr) {
            // The file failed before the signal came, so its line must appear, and just once,
            // although the rest of its batch is discarded.
            EXPECT_EQ(std::count_if(lines.lines.begin(), lines.lines.end(),
                                    [](const std::string& line) { return line.find("not raw") != std::string::npos; }),
                      1);
        }
    }
}

// On a disk a batch's flush takes longer than converting the next one: from
// batches of 64 files on, each is flushed while the next is prepared, and
// committed only after its flush (the fake's commit checks), in the walk's
// order. A signal then discards both batches in flight. Quick flushes stay
// in the worker's thread.
TEST_F(TreeRun, LargeBatchesAreFlushedBesideTheNextAndCommittedAfterTheirFlush) {
    std::vector<std::string> all;
    for (int i = 1; i <= 300; ++i) {
        all.push_back("f" + std::to_string(i % 3) + "/" + std::to_string(i) + ".raw");
    }
    for (int i = 0; i < 3; ++i) {
        state.folders.insert("dst/f" + std::to_string(i));
    }
    // Here flushes and conversions take no time, so the run should see no gain in a flush thread.
    // The thread ids are compared at once, before the slow runs below add theirs.
    EXPECT_EQ(run(files(all)).status, 0);
    EXPECT_EQ(state.flush_threads, std::set<std::thread::id>{std::this_thread::get_id()})
        << "quick flushes went to a thread of their own";

    lines.lines.clear();
    // A flush now lasts as long as some fifty conversions, which makes flushing beside the next
    // batch worthwhile.
    state.flush_time = std::chrono::milliseconds(50);
    state.prepare_time = std::chrono::milliseconds(1);
    const TreeEnd end = run(files(all));
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(lines.summary, "300 converted, 0 up to date, 0 failed");
    std::vector<std::string> in_order;
    for (const std::string& path : all) {
        in_order.push_back("src/" + path + " converted dst/" + path);
    }
    // Each file is reported in the walk's order even though one batch is still being flushed while
    // files of the next are prepared.
    EXPECT_EQ(lines.lines, in_order);
    EXPECT_GE(state.prepared_beside_a_flush, 1U) << "no file was prepared while a batch was flushed";

    // Batches of 1 to 32 hold files 1 to 63, the 64 of the next are flushed
    // while the following batch is prepared, up to file 150.
    state.calls.clear();
    lines.lines.clear();
    state.plans["dst/f0/150.raw"].stop_after_prepare = true;
    const TreeEnd stopped = run(files(all));
    EXPECT_EQ(stopped.signal, SIGTERM);
    // Batches of 1, 2, 4, 8, 16 and 32 make 63 committed files. In flight are the 64 being flushed
    // and files 128 to 150, which are 23, so 87 are discarded; files 151 to 300 were never started
    // and are not counted.
    EXPECT_EQ(lines.summary, "63 converted, 0 up to date, 0 failed, 87 interrupted");
    const std::vector<std::string> calls = job_calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.compare(0, 8, "prepare ") == 0; }),
              150)
        << "a file was started after the signal";
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.compare(0, 8, "discard ") == 0; }),
              87);

    // The flush of files 64 to 127, beside, fails (on the batch's first
    // file): that batch is discarded and told as failed, the others commit.
    state.calls.clear();
    // Without this, file 150 would raise the signal again and end the run before the failed flush
    // could be seen beside later batches that commit.
    state.plans.clear();
    lines.lines.clear();
    pending_signal = 0;
    state.failing_file_systems.insert("dst/f1/64.raw");
    const TreeEnd failed = run(files(all));
    EXPECT_EQ(failed.status, 1);
    // All files are on one file system, so the batch has a single flush, made with its first file,
    // 64. Its failure takes files 64 to 127 with it: 300 less 64 leaves 236.
    EXPECT_EQ(lines.summary, "236 converted, 0 up to date, 64 failed");
    EXPECT_EQ(std::count_if(lines.lines.begin(), lines.lines.end(),
                            [](const std::string& line) { return line.find(" not written ") != std::string::npos; }),
              64);
    // Index 63 is the 64th line: the files before it were reported first, so the failed batch
    // keeps its place in the order.
    EXPECT_EQ(lines.lines[63], "src/f1/64.raw not written dst/f1/64.raw | cannot flush dst/f1/64.raw: code 28");
}

TEST_F(TreeRun, AFileInterruptedWhilePreparedIsCountedNotFailed) {
    state.plans["dst/2.raw"].prepare = FileOutcome::Interrupted;
    state.plans["dst/2.raw"].stop_after_prepare = true;
    state.plans["dst/1.raw"].prepare = FileOutcome::NotRead;
    const TreeEnd end = run(files({"1.raw", "2.raw", "3.raw"}));
    // File 1 is a failure with a line of its own. File 2 was cut short by the signal, so it is
    // counted as interrupted and gets no line, and file 3 was never started and appears in neither
    // count.
    EXPECT_EQ(lines.summary, "0 converted, 0 up to date, 1 failed, 1 interrupted");
    EXPECT_EQ(lines.lines, std::vector<std::string>{"src/1.raw not read dst/1.raw | dst/1.raw: code 5"});
    EXPECT_EQ(end.signal, SIGTERM);
}

TEST_F(TreeRun, TheSameFolderIsRefusedBeforeAnythingIsMade) {
    options.destination = "src";
    const TreeEnd end = run(files({"a/1.raw"}));
    // The full call list is checked, not only the job calls, so even an mkdir would fail the test.
    EXPECT_TRUE(state.calls.empty());
    EXPECT_EQ(lines.lines, std::vector<std::string>{"reason cannot convert into src: it is the source folder itself"});
    EXPECT_TRUE(lines.summary.empty());
    EXPECT_EQ(end.status, 1);
}

TEST_F(TreeRun, ADestinationThatCannotBeMadeIsRefusedBeforeAnyFile) {
    state.folders.clear();
    state.failing_folders.insert("dst");
    const TreeEnd end = run(files({"a/1.raw"}));
    // Only the job calls must be missing here, since trying to make the destination is how the
    // failure is found.
    EXPECT_TRUE(job_calls().empty());
    EXPECT_EQ(lines.lines, std::vector<std::string>{"reason cannot create the folder dst: code 13"});
    EXPECT_EQ(end.status, 1);
}

TEST_F(TreeRun, FoldersAreMadeOnceEachFromTheDeepestOneThere) {
    state.folders.clear();
    state.folders.insert("out");
    options.destination = "out/new/dst";
    run(files({"a/b/1.raw", "a/b/2.raw", "a/3.raw"}));
    const Calls expected = {
        "mkdir out/new/dst", "mkdir out/new",  "mkdir out/new/dst",  // DST, before any file
        "mkdir out/new/dst/a/b", "mkdir out/new/dst/a", "mkdir out/new/dst/a/b",
        "mkdir out/new/dst/a",  // a/3.raw: one call, its folder is there
    };
    Calls made;
    for (const std::string& call : state.calls) {
        if (call.compare(0, 6, "mkdir ") == 0) {
            made.push_back(call);
        }
    }
    // Each missing folder is tried, then its parent is made, then it is tried again. The file
    // a/b/2.raw adds no call, because its folder is the one just used for a/b/1.raw.
    EXPECT_EQ(made, expected);
    EXPECT_EQ(lines.summary, "3 converted, 0 up to date, 0 failed");
}

TEST_F(TreeRun, EachShareTakesItsOwnFilesAndTogetherTheyTakeAll) {
    std::vector<std::string> all;
    for (int i = 0; i < 60; ++i) {
        all.push_back("run_" + std::to_string(i) + ".raw");
    }
    options.share_count = 3;
    // A multiset keeps duplicates, so a file taken by two shares makes the final comparison fail
    // just as a file taken by none does.
    std::multiset<std::string> taken;
    for (std::uint64_t share = 0; share < 3; ++share) {
        state.calls.clear();
        options.share_index = share;
        run(files(all));
        for (const std::string& call : job_calls()) {
            if (call.compare(0, 8, "prepare ") == 0) {
                // Skips 12 characters, 8 for "prepare " and 4 for "dst/", which leaves the
                // relative path. The length passed to in_share below drops the same 12.
                taken.insert(call.substr(12));
                EXPECT_TRUE(in_share(call.substr(12).c_str(), call.size() - 12, false, share, 3)) << call;
            }
        }
    }
    EXPECT_EQ(taken, std::multiset<std::string>(all.begin(), all.end()));
}

TEST_F(TreeRun, JobsRunAsThatManyThreadsWithTheirOwnBuffers) {
    std::vector<std::string> all;
    for (int i = 0; i < 400; ++i) {
        all.push_back("f" + std::to_string(i % 20) + "/" + std::to_string(i) + ".raw");
    }
    for (int i = 0; i < 20; ++i) {
        state.folders.insert("dst/f" + std::to_string(i));
    }
    for (const unsigned jobs : {1U, 4U, 0U}) {
        SCOPED_TRACE(jobs);
        state.calls.clear();
        // Thread ids, like met, last from run to run. Ids left over would spoil the count of
        // workers, and a met still true would let the next run skip its rendezvous.
        state.threads.clear();
        state.met = false;
        options.jobs = jobs;
        state.processors = 3;  // what -j 0 takes
        const unsigned workers = jobs != 0 ? jobs : 3;
        // A single worker would wait for nobody until the time limit, so the rendezvous is used
        // from two workers on.
        state.rendezvous = workers > 1 ? workers : 0;
        const TreeEnd end = run(files(all));
        // The rendezvous makes this count dependable: until all workers are inside prepare at once
        // none gets past it, so a quick worker cannot take all 400 files before the others start.
        EXPECT_EQ(state.threads.size(), workers);
        EXPECT_EQ(state.threads.count(std::this_thread::get_id()), workers == 1 ? 1U : 0U)
            << "-j 1 runs in the calling thread, -j N in N others";
        if (workers > 1) {
            EXPECT_TRUE(state.met) << "the workers never prepared files at the same time";
        }
        std::multiset<std::string> committed;
        for (const std::string& call : job_calls()) {
            if (call.compare(0, 7, "commit ") == 0) {
                // Skips 11 characters, 7 for "commit " and 4 for "dst/".
                committed.insert(call.substr(11));
            }
        }
        EXPECT_EQ(committed, std::multiset<std::string>(all.begin(), all.end())) << "each file once";
        EXPECT_EQ(lines.summary, "400 converted, 0 up to date, 0 failed");
        EXPECT_EQ(end.status, 0);
    }
}

TEST_F(TreeRun, ALowOpenFileLimitMeansFewerOutputsInFlightNeverAFailure) {
    std::vector<std::string> all;
    for (int i = 0; i < 200; ++i) {
        all.push_back(std::to_string(i) + ".raw");
    }
    for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{40}, std::uint64_t{80}, std::uint64_t{1024}}) {
        SCOPED_TRACE(limit);
        state.most_in_flight = 0;
        state.open_files = limit;
        options.jobs = 4;
        // The test asks the planner itself for the bound, with the same jobs and limit as the run,
        // so it checks that the engine keeps to its plan; the figures of the plan are checked in
        // the table below.
        const WorkerPlan plan = plan_workers(4, 1, 0, limit, true);
        const TreeEnd end = run(files(all));
        EXPECT_EQ(lines.summary, "200 converted, 0 up to date, 0 failed");
        EXPECT_EQ(end.status, 0);
        EXPECT_GE(state.most_in_flight, 1U);
        // The product is the most outputs the plan allows at once: every worker with all its
        // batches full.
        EXPECT_LE(state.most_in_flight, plan.workers * plan.batch * plan.batches);
    }
}

struct PlanCase {
    // Zero has a meaning of its own in three columns: jobs 0 takes the number of processors, slots
    // 0 sets no bound on the batches, and limit 0 means no limit on open files.
    unsigned jobs;
    unsigned processors;
    std::size_t slots;
    std::uint64_t limit;
    bool flush_beside;
    unsigned workers;
    std::size_t batch;
    std::size_t batches;
};

TEST(WorkerPlan, StaysWithinTheSlotsAndTheOpenFileLimit) {
    // In the last row 992 files over 15 workers give 66 each; less 4 for the worker, 62 remain, at
    // two for each output. That is two batches of 15 or one of 31, and as 15 is below 64 the plan
    // keeps one batch.
    const PlanCase cases[] = {
        // jobs procs slots limit beside -> workers batch batches
        {0, 15, 0, 0, false, 15, 256, 1},       // no bound: the processors, a full batch
        {0, 15, 0, 1024, false, 15, 31, 1},     // 15 x (4 + 2 x 31) = 990 of 992
        {64, 1, 0, 1024, false, 64, 5, 1},      // smaller batches first: 64 x (4 + 2 x 5) = 896
        {64, 1, 0, 256, false, 18, 4, 1},       // then fewer workers, at the smallest batch: 18 x 12 = 216 of 224
        {4, 1, 0, 40, false, 1, 2, 1},          // 8 usable: one worker, the batch that fits
        {4, 1, 0, 1, false, 1, 1, 1},           // nothing left over: still one file at a time
        {8, 1, 64, 0, false, 8, 8, 1},          // 64 slots among 8 workers
        {100, 1, 64, 0, false, 16, 4, 1},       // too many workers for the slots
        {1, 1, 1, 0, false, 1, 1, 1},
        // Two batches a worker where one is flushed beside the next...
        {0, 15, 0, 0, true, 15, 256, 2},
        {1, 1, 0, 1024, true, 1, 247, 2},       // 4 + 2 x 2 x 247 = 992 of 992
        {16, 1, 4096, 0, true, 16, 128, 2},     // 16 x 2 x 128 slots
        // ...unless both fit only below 64 files: one whole batch then.
        {0, 15, 0, 1024, true, 15, 31, 1},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.jobs << " jobs, " << c.slots << " slots, limit " << c.limit);
        const WorkerPlan plan = plan_workers(c.jobs, c.processors, c.slots, c.limit, c.flush_beside);
        EXPECT_EQ(plan.workers, c.workers);
        EXPECT_EQ(plan.batch, c.batch);
        EXPECT_EQ(plan.batches, c.batches);
        if (c.slots != 0) {
            EXPECT_LE(plan.workers * plan.batch * plan.batches, c.slots);
        }
        // The check sets 32 files aside from the limit and counts 4 for each worker and 2 for each
        // output in flight. At the limit of 1 the unsigned subtraction would wrap round to a huge
        // number, so that row is checked by its exact figures alone.
        if (c.limit > 32 + 4) {
            EXPECT_LE(plan.workers * (4 + 2 * plan.batch * plan.batches), c.limit - 32);
        }
    }
}

}  // namespace
