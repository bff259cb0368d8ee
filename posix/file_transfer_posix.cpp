// The kernel copy of the data section between two regular files.
#include "system/files.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include "posix/data_copy.h"
#include "posix/posix_file.h"
#include "system/interrupts.h"

namespace wavedemote {
namespace {

#if defined(__linux__)
// Large enough that the data moves in few calls: through the default 64 KiB
// pipe a splice copy is no faster than copy_file_range, and through a 4 MiB
// one it is slower again. A user over the system's pipe limits gets a smaller
// pipe, which still works.
constexpr std::size_t kPipeBytes = std::size_t{1} << 20;

// A file system's type and block size, kept per thread for the last two
// devices met (a tree run's input and output): asked of every file, the two
// fstatfs were 2 of the 37 calls per file of a run of small files.
struct KnownFileSystem {
    bool known = false;
    dev_t device = 0;
    std::uint64_t type = 0;
    std::uint64_t block_size = 0;
};
thread_local KnownFileSystem t_file_systems[2];
thread_local unsigned t_next_file_system = 0;

// False where fstatfs fails; the answer is not kept then.
bool file_system_of(int file, dev_t device, std::uint64_t& type, std::uint64_t& block_size) noexcept {
    for (const KnownFileSystem& known : t_file_systems) {
        if (known.known && known.device == device) {
            type = known.type;
            block_size = known.block_size;
            return true;
        }
    }
    struct statfs system {};
    if (::fstatfs(file, &system) != 0) {
        return false;
    }
    type = static_cast<std::uint64_t>(system.f_type);
    block_size = system.f_bsize > 0 ? static_cast<std::uint64_t>(system.f_bsize) : 0;
    KnownFileSystem& kept = t_file_systems[t_next_file_system];
    t_next_file_system = (t_next_file_system + 1) % 2;
    kept = KnownFileSystem{true, device, type, block_size};
    return true;
}

// What the choice needs to know about the two files. Facts that cannot be
// read stay unknown, which leads to the splice.
DataCopySituation situation_of(int input, int output) noexcept {
    DataCopySituation situation;
    struct stat input_status {};
    struct stat output_status {};
    if (::fstat(input, &input_status) == 0 && ::fstat(output, &output_status) == 0) {
        std::uint64_t block_size = 0;
        std::uint64_t ignored = 0;
        if (file_system_of(input, input_status.st_dev, situation.input_file_system, ignored) &&
            file_system_of(output, output_status.st_dev, situation.output_file_system, block_size)) {
            situation.block_size = block_size;
        } else {
            situation.input_file_system = 0;
            situation.output_file_system = 0;
        }
        situation.same_file_system = input_status.st_dev == output_status.st_dev;
    }
    const off_t input_at = ::lseek(input, 0, SEEK_CUR);
    const off_t output_at = ::lseek(output, 0, SEEK_CUR);
    if (input_at >= 0 && output_at >= 0) {
        situation.input_offset = static_cast<std::uint64_t>(input_at);
        situation.output_offset = static_cast<std::uint64_t>(output_at);
    } else {
        situation.block_size = 0;  // where the files stand is unknown
    }
    return situation;
}

// Errors that say the kernel cannot copy between these two files at all,
// rather than that a copy failed: a pair of files or a file system the call
// does not support (EXDEV, EINVAL, EOPNOTSUPP), a kernel or a seccomp filter
// without the call (ENOSYS, EPERM), an output opened for appending (EBADF
// from copy_file_range, EINVAL from the splice), an immutable file (EPERM).
bool unsupported_here(int error) noexcept {
    switch (error) {
    case EXDEV:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS:
    case EBADF:
    case EPERM:
        return true;
    default:
        return false;
    }
}

// A stop for `error`, whose reason is kept as the output's.
Transfer stopped(OutputHandle& file, std::size_t moved, TransferStop stop, int error) noexcept {
    file.failure = system_error(error);
    return Transfer{moved, stop};
}

// Where an output that takes no splice receives what the pipe already holds;
// one per thread.
thread_local unsigned char t_pipe_rest[64 * 1024];

// Writes the `pending` bytes the pipe holds to the output with plain writes:
// they have left the input, and must not be lost. Returns the stop for an
// output that refused the splice.
Transfer write_pipe_rest(int pipe, OutputHandle& file, std::size_t moved,
                         std::size_t pending) noexcept {
    const int output = descriptor(file.handle);
    while (pending > 0) {
        const std::size_t want = pending < sizeof t_pipe_rest ? pending : sizeof t_pipe_rest;
        const ssize_t taken = ::read(pipe, t_pipe_rest, want);
        if (taken < 0 && errno == EINTR) {
            continue;
        }
        if (taken <= 0) {
            return stopped(file, moved, TransferStop::WriteFailed, taken < 0 ? errno : EIO);
        }
        file.failure = write_fully(output, t_pipe_rest, static_cast<std::size_t>(taken));
        if (file.failure.failed()) {
            return Transfer{moved, TransferStop::WriteFailed};
        }
        moved += static_cast<std::size_t>(taken);
        pending -= static_cast<std::size_t>(taken);
    }
    return Transfer{moved, TransferStop::Unsupported};
}

// The pipe of every splice the thread makes, empty between transfers: one
// made and closed per file cost 4 calls (pipe2, fcntl, two closes), and
// perf showed pipe2 alone at 5% of a -j 1 run of small files on tmpfs. After
// a failure it may still hold bytes, and is closed.
thread_local int t_pipe[2] = {-1, -1};

void drop_pipe() noexcept {
    if (t_pipe[0] >= 0) {
        static_cast<void>(close_handle(t_pipe[0]));
        static_cast<void>(close_handle(t_pipe[1]));
    }
    t_pipe[0] = -1;
    t_pipe[1] = -1;
}

// Moves up to `limit` bytes from `input` through a pipe to the output.
Transfer splice_through_pipe(int input, OutputHandle& file, std::size_t limit) noexcept {
    if (t_pipe[0] < 0) {
        if (::pipe2(t_pipe, O_CLOEXEC) != 0) {
            t_pipe[0] = -1;
            t_pipe[1] = -1;
            // Nothing was taken from the input: plain reads and writes go on.
            return Transfer{0, TransferStop::Done};
        }
        static_cast<void>(::fcntl(t_pipe[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes)));
    }
    const int ends[2] = {t_pipe[0], t_pipe[1]};
    const int output = descriptor(file.handle);
    Transfer result{0, TransferStop::More};
    while (result.stop == TransferStop::More && result.moved < limit) {
        const std::size_t left = limit - result.moved;
        const ssize_t taken =
            ::splice(input, nullptr, ends[1], nullptr, left < kPipeBytes ? left : kPipeBytes,
                     SPLICE_F_MOVE);
        if (taken < 0 && errno == EINTR) {
            continue;
        }
        if (taken == 0) {
            result.stop = TransferStop::Done;  // the input's end
            break;
        }
        if (taken < 0) {
            // The pipe is empty: the input stands where the output does.
            const bool refused = result.moved == 0 && unsupported_here(errno);
            result = stopped(file, result.moved,
                             refused ? TransferStop::Unsupported : TransferStop::Failed, errno);
            break;
        }
        auto pending = static_cast<std::size_t>(taken);
        while (pending > 0) {
            const ssize_t given =
                ::splice(ends[0], nullptr, output, nullptr, pending, SPLICE_F_MOVE);
            if (given < 0 && errno == EINTR) {
                continue;
            }
            if (given > 0) {
                pending -= static_cast<std::size_t>(given);
                result.moved += static_cast<std::size_t>(given);
                continue;
            }
            // No progress means the device is full, as for a plain write.
            const int error = given == 0 ? ENOSPC : errno;
            if (result.moved == 0 && unsupported_here(error)) {
                result = write_pipe_rest(ends[0], file, result.moved, pending);
            } else {
                result = stopped(file, result.moved, TransferStop::WriteFailed, error);
            }
            break;
        }
    }
    if (result.stop != TransferStop::More && result.stop != TransferStop::Done) {
        drop_pipe();
    }
    return result;
}

Transfer transfer_linux(void* input_context, void* output_context, std::size_t limit) noexcept {
    const InputFile& input_file = *static_cast<const InputFile*>(input_context);
    const int input = descriptor(input_file.handle);
    OutputHandle& file = *static_cast<OutputHandle*>(output_context);
    if (file.stops_on_interrupt && interrupt_signal() != 0) {
        file.failure = kInterruptedWrite;
        return Transfer{0, TransferStop::WriteFailed};
    }
    // The reads took the whole file as it was opened (a small file, most
    // often): the plain read that follows confirms the end, with no call
    // here (a lseek and a splice a file saved). Bytes added since are read,
    // and the change is found after. Once a kernel copy has moved bytes, it
    // goes on to the end itself, so that its error after data has moved is
    // the failure it is.
    if (!file.kernel_copied && input_file.opened.size > 0 &&
        input_file.taken >= input_file.opened.size) {
        return Transfer{0, TransferStop::Done};
    }
    const int output = descriptor(file.handle);
    const DataCopy copy = choose_data_copy(situation_of(input, output));
    if (copy.limit != 0 && copy.limit < limit) {
        limit = static_cast<std::size_t>(copy.limit);
    }
    if (copy.method == DataCopyMethod::SpliceThroughPipe) {
        return splice_through_pipe(input, file, limit);
    }
    for (;;) {
        const ssize_t moved = ::copy_file_range(input, nullptr, output, nullptr, limit, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0) {
            return stopped(file, 0,
                           unsupported_here(errno) ? TransferStop::Unsupported
                                                   : TransferStop::Failed,
                           errno);
        }
        file.kernel_copied = file.kernel_copied || moved > 0;
        return Transfer{static_cast<std::size_t>(moved),
                        moved > 0 ? TransferStop::More : TransferStop::Done};
    }
}
#endif

}  // namespace

TransferFn file_transfer_for(const InputFile& input, const OutputHandle& output) noexcept {
#if defined(__linux__)
    if (input.is_regular && output.is_regular) {
        return transfer_linux;
    }
#else
    static_cast<void>(input);
    static_cast<void>(output);
#endif
    return nullptr;
}

void release_file_transfer() noexcept {
#if defined(__linux__)
    drop_pipe();
#endif
}

}  // namespace wavedemote
