// The tree run's Windows system calls and worker threads, checked where
// they run: `tree_system_check.exe FOLDER` works in the existing FOLDER,
// prints one line per failed check and exits 0 when none failed. Built with
// the cross compiler and run under Wine; no test framework is built for
// Windows here.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "campaign/tree_run.h"
#include "windows/windows_prelude.h"
#include "system/tree_system.h"
#include "system/worker_threads.h"

using namespace wavedemote;

namespace {

int failures = 0;

void check(bool passed, const char* what) {
    if (!passed) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

// A file whose last write is `seconds` after 2019-04-14 (times before 1970
// do not pass through Wine's Unix file times).
bool file_at(const std::string& path, unsigned long long seconds) {
    const unsigned long long time = 132000000000000000ULL + seconds * 10000000ULL;
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILETIME stamp;
    stamp.dwLowDateTime = static_cast<DWORD>(time);
    stamp.dwHighDateTime = static_cast<DWORD>(time >> 32);
    const bool set = SetFileTime(file, nullptr, nullptr, &stamp) != 0;
    CloseHandle(file);
    return set;
}

// A fake of the job functions: each file prepared, flushed and committed in
// memory, on whichever worker thread takes it.
std::atomic<int> prepared{0};
std::atomic<int> committed{0};
std::atomic<int> threads_seen{0};
thread_local bool counted = false;

FileResult fake_prepare(FileJob&, ConversionBuffers& buffers) noexcept {
    buffers.output[0] = 1;
    if (!counted) {
        counted = true;
        ++threads_seen;
        // Hold the first file of each thread a little, so that all of them start.
        Sleep(50);
    }
    ++prepared;
    return FileResult{};
}
Reason fake_flush_file_system(const FileJob&) noexcept { return kNoFailure; }
FileResult fake_commit(FileJob&) noexcept {
    ++committed;
    return FileResult{};
}
void fake_discard(FileJob&) noexcept {}
Reason fake_flush_folder(const char*) noexcept { return kNoFailure; }
int no_signal() noexcept { return 0; }

struct Source {
    int next = 0;
    char path[32];
};

bool next_entry(void* context, JobEntry& entry) noexcept {
    auto& source = *static_cast<Source*>(context);
    if (source.next == 200) {
        return false;
    }
    std::snprintf(source.path, sizeof source.path, "f%d/%d.raw", source.next % 10, source.next);
    ++source.next;
    entry.relative_path = source.path;
    entry.kind = EntryKind::Regular;
    return true;
}

std::string summary;
void report_file(void*, const char*, const char*, const FileResult&) noexcept {}
void report_reason(void*, const char* path, const Reason&) noexcept { std::printf("reason for %s\n", path); }
void report_summary(void*, const char* line) noexcept { summary = line; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string root = argv[1];
    Reason why;
    check(make_folder((root + "\\a").c_str(), why) == FolderMade::Made, "a new folder is made");
    check(make_folder((root + "/a").c_str(), why) == FolderMade::Existed, "a folder there is there");
    check(make_folder((root + "\\x\\y").c_str(), why) == FolderMade::ParentMissing, "a missing parent is told");
    check(file_at(root + "\\plain", 1), "a file made");
    check(make_folder((root + "\\plain").c_str(), why) == FolderMade::Failed, "a file is no folder");

    check(file_at(root + "\\in", 2) && file_at(root + "\\same", 2) && file_at(root + "\\newer", 3),
          "files with times made");
    check(output_is_up_to_date((root + "\\in").c_str(), (root + "\\same").c_str()), "the same time is up to date");
    check(output_is_up_to_date((root + "\\in").c_str(), (root + "\\newer").c_str()), "newer is up to date");
    check(!output_is_up_to_date((root + "\\in").c_str(), (root + "\\plain").c_str()), "older is not");
    check(!output_is_up_to_date((root + "\\in").c_str(), (root + "\\missing").c_str()), "missing is not");
    check(!output_is_up_to_date((root + "\\in").c_str(), (root + "\\a").c_str()), "a folder is not");

    check(same_folder((root + "\\a").c_str(), (root + "\\a\\.").c_str()), "one folder under two spellings");
    check(same_folder((root + "\\a").c_str(), (root + "/x/../a").c_str()), "one folder through ..");
    check(!same_folder((root + "\\a").c_str(), root.c_str()), "two folders");
    check(!same_folder((root + "\\a").c_str(), (root + "\\missing").c_str()), "a missing folder");
    std::uint64_t one = 0;
    std::uint64_t other = 1;
    check(!folder_file_system((root + "\\a").c_str(), one).failed() &&
              !folder_file_system(root.c_str(), other).failed() && one == other,
          "one volume");
    check(usable_processors() >= 1, "at least one processor");

    // Four workers on threads of their own, through the engine.
    const std::string destination = root + "\\dst";
    const std::string source_folder = root + "\\src";
    TreeOptions options;
    options.source = source_folder.c_str();
    options.destination = destination.c_str();
    options.jobs = 4;
    JobSteps steps;
    steps.prepare = fake_prepare;
    steps.flush_file_system = fake_flush_file_system;
    steps.commit = fake_commit;
    steps.discard = fake_discard;
    steps.flush_folder = fake_flush_folder;
    steps.interrupt_signal = no_signal;
    TreeReport report;
    report.file = report_file;
    report.reason = report_reason;
    report.summary = report_summary;
    Source entries;
    JobSource jobs;
    jobs.context = &entries;
    jobs.next = next_entry;
    const TreeEnd end = run_tree(options, jobs, steps, this_system(), report);
    check(end.status == 0 && end.signal == 0, "the run succeeds");
    check(summary == "200 converted, 0 up to date, 0 failed", "the summary");
    check(prepared == 200 && committed == 200, "each file prepared and committed");
    check(threads_seen == 4, "four worker threads");
    check(GetFileAttributesA((destination + "\\f3").c_str()) != INVALID_FILE_ATTRIBUTES, "output folders made");
    if (failures == 0) {
        std::printf("all checks passed\n");
    }
    return failures == 0 ? 0 : 1;
}
