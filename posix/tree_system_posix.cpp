/*
 * Answers a run's questions about the machine and its folders with direct system calls: time,
 * processors, descriptors, folder creation and identity, and whether an output is current. Nothing
 * is cached here, so an answer about a path holds only for the moment of the call. Failures come
 * back as a Reason built from errno or as a cautious value such as 0, 1 or false. The one lasting
 * change to the process itself is the soft descriptor limit that open_file_limit() may raise.
 */
#include "system/tree_system.h"

#include <cerrno>

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>

#include "posix/posix_file.h"
#endif

namespace wavedemote {
namespace {

Reason last_error() noexcept { return Reason{static_cast<unsigned long>(errno != 0 ? errno : EIO), nullptr}; }

bool not_older(const struct stat& output, const struct stat& input) noexcept {
#if defined(__APPLE__)
    const struct timespec& out = output.st_mtimespec;
    const struct timespec& in = input.st_mtimespec;
#else
    const struct timespec& out = output.st_mtim;
    const struct timespec& in = input.st_mtim;
#endif
    // Nanoseconds count only when the seconds tie, and equal times pass: 10 s 5 ns against 10 s 7
    // ns is older, 10 s 7 ns against itself is not.
    return out.tv_sec > in.tv_sec || (out.tv_sec == in.tv_sec && out.tv_nsec >= in.tv_nsec);
}

}  // namespace

// Only differences between two readings mean anything, as the monotonic clock has no fixed epoch.
// 3 s and 2500 ns give 3000002.
std::uint64_t clock_microseconds() noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

unsigned usable_processors() noexcept {
#if defined(__linux__)
    // The affinity, not the machine: a batch job is often given a few cores
    // of a large node.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
#endif
    // Also reached on Linux when the affinity call fails.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1U;
}

// As many descriptors as the run can use: two per output in flight, with
// room to spare. A process may raise its own soft limit up to the hard one.
constexpr rlim_t kWantedDescriptors = 16384;

std::uint64_t open_file_limit() noexcept {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        // 0 stands for both an unknown limit and no limit.
        return 0;
    }
    if (limit.rlim_cur < kWantedDescriptors && limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        // With a soft limit of 1024, a hard limit of 4096 gives 4096 and one of 65536 gives 16384.
        // If raising fails, the old soft limit is returned.
        raised.rlim_cur = limit.rlim_max < kWantedDescriptors ? limit.rlim_max : kWantedDescriptors;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

FolderMade make_folder(const char* path, Reason& why) noexcept {
    // The mode is the system's default for a new folder, less the umask.
    if (::mkdir(path, 0777) == 0) {
        return FolderMade::Made;
    }
    const int code = errno;
    if (code == ENOENT) {
        why = Reason{static_cast<unsigned long>(code), nullptr};
        return FolderMade::ParentMissing;
    }
    // EEXIST says only that the name is taken. stat follows links, so a link to a folder counts as
    // Existed, while a dangling one fails with stat's own error.
    if (code == EEXIST) {
        struct stat status {};
        if (::stat(path, &status) != 0) {
            why = last_error();
            return FolderMade::Failed;
        }
        if (S_ISDIR(status.st_mode)) {
            return FolderMade::Existed;
        }
        why = Reason{ENOTDIR, nullptr};
        return FolderMade::Failed;
    }
    why = Reason{static_cast<unsigned long>(code), nullptr};
    return FolderMade::Failed;
}

Reason folder_file_system(const char* path, std::uint64_t& file_system) noexcept {
    struct stat status {};
    if (::stat(path, &status) != 0) {
        return last_error();
    }
    file_system = static_cast<std::uint64_t>(status.st_dev);
    return kNoFailure;
}

// Any doubt gives false, including a missing output or an unreadable input.
bool output_is_up_to_date(const char* input_path, const char* output_path) noexcept {
    struct stat output {};
    struct stat input {};
    if (::stat(output_path, &output) != 0 || !S_ISREG(output.st_mode)) {
        return false;
    }
    if (::stat(input_path, &input) != 0) {
        return false;
    }
    return not_older(output, input);
}

bool same_folder(const char* first, const char* second) noexcept {
    struct stat one {};
    struct stat other {};
    if (::stat(first, &one) != 0 || ::stat(second, &other) != 0) {
        return false;
    }
    // Inode numbers are unique only within one device, so both must match; one folder test then
    // covers both paths.
    return S_ISDIR(one.st_mode) && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

Reason folder_identity(const char* path, FileId& id) noexcept {
    struct stat status {};
    if (::stat(path, &status) != 0) {
        return system_error();
    }
    if (!S_ISDIR(status.st_mode)) {
        return system_error(ENOTDIR);
    }
    // Written only on success; a failed call leaves the caller's id as it was.
    id = identity(status);
    return kNoFailure;
}

}  // namespace wavedemote
