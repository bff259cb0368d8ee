// The kernel copy of the data section between two regular files.
#include "platform/file_io.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include "platform/data_copy.h"
#include "platform/posix_file.h"

namespace wavedemote {
namespace {

#if defined(__linux__)
// Large enough that the data moves in few calls: through the default 64 KiB
// pipe a splice copy is no faster than copy_file_range, and through a 4 MiB
// one it is slower again. A user over the system's pipe limits gets a smaller
// pipe, which still works.
constexpr std::size_t kPipeBytes = std::size_t{1} << 20;

// What the choice needs to know about the two files. Facts that cannot be
// read stay unknown, which leads to the splice.
DataCopySituation situation_of(int input, int output) noexcept {
    DataCopySituation situation;
    struct statfs input_system {};
    struct statfs output_system {};
    if (::fstatfs(input, &input_system) == 0 && ::fstatfs(output, &output_system) == 0) {
        situation.input_file_system = static_cast<std::uint64_t>(input_system.f_type);
        situation.output_file_system = static_cast<std::uint64_t>(output_system.f_type);
        situation.block_size =
            output_system.f_bsize > 0 ? static_cast<std::uint64_t>(output_system.f_bsize) : 0;
    }
    struct stat input_status {};
    struct stat output_status {};
    situation.same_file_system = ::fstat(input, &input_status) == 0 &&
                                 ::fstat(output, &output_status) == 0 &&
                                 input_status.st_dev == output_status.st_dev;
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

// Moves up to `limit` bytes from `input` through a pipe to `output`. Bytes
// left in the pipe when the output side fails are taken back from the input
// by seeking back, so that plain reads and writes resume exactly where the
// output stands, and meet the failure themselves.
std::ptrdiff_t splice_through_pipe(int input, int output, std::size_t limit) noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    static_cast<void>(::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes)));
    std::size_t moved = 0;
    bool lost = false;
    bool output_failed = false;
    while (moved < limit && !output_failed) {
        const std::size_t want = limit - moved < kPipeBytes ? limit - moved : kPipeBytes;
        const ssize_t taken = ::splice(input, nullptr, ends[1], nullptr, want, SPLICE_F_MOVE);
        if (taken < 0 && errno == EINTR) {
            continue;
        }
        if (taken <= 0) {
            break;  // end of input or a failed read: plain reads tell which
        }
        auto pending = static_cast<std::size_t>(taken);
        while (pending > 0) {
            const ssize_t given = ::splice(ends[0], nullptr, output, nullptr, pending, SPLICE_F_MOVE);
            if (given < 0 && errno == EINTR) {
                continue;
            }
            if (given <= 0) {
                lost = ::lseek(input, -static_cast<off_t>(pending), SEEK_CUR) < 0;
                output_failed = true;
                break;
            }
            pending -= static_cast<std::size_t>(given);
            moved += static_cast<std::size_t>(given);
        }
    }
    static_cast<void>(close_handle(ends[0]));
    static_cast<void>(close_handle(ends[1]));
    if (lost) {
        return kTransferLostBytes;
    }
    return moved > 0 ? static_cast<std::ptrdiff_t>(moved) : -1;
}

std::ptrdiff_t transfer_linux(void* input_context, void* output_context, std::size_t limit) noexcept {
    const int input = descriptor(static_cast<const InputFile*>(input_context)->handle);
    const int output = descriptor(static_cast<const OutputFile*>(output_context)->handle);
    const DataCopy copy = choose_data_copy(situation_of(input, output));
    if (copy.limit != 0 && copy.limit < limit) {
        limit = static_cast<std::size_t>(copy.limit);
    }
    if (copy.method == DataCopyMethod::SpliceThroughPipe) {
        return splice_through_pipe(input, output, limit);
    }
    for (;;) {
        const ssize_t moved = ::copy_file_range(input, nullptr, output, nullptr, limit, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        return moved;
    }
}
#endif

}  // namespace

TransferFn file_transfer_for(const InputFile& input, const OutputFile& output) noexcept {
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

}  // namespace wavedemote
