/*
 * Implements the file calls directly on POSIX descriptors. Opening the input records its device
 * and inode, which opening the output compares with its own path before anything is cut. The read
 * and write functions then get the same structs back as their context pointer, and closing clears
 * the handle but keeps is_regular, which removal still needs. Calls broken off by a signal are
 * repeated, except close.
 */
#include "file_io.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// New files get the usual permissions, narrowed by the user's umask.
constexpr mode_t kCreateMode = 0666;

// Caps each call at what one read or write may move on every POSIX system.
constexpr std::size_t kMaxIo = SSIZE_MAX;

bool close_handle(int handle) noexcept {
    // Linux releases the descriptor even when close fails with EINTR, so it is
    // not closed again; the failure itself still counts.
    return ::close(handle) == 0;
}

// Every handle stored here came from open(), so it fits an int.
int descriptor(FileHandle handle) noexcept { return static_cast<int>(handle); }

#if defined(__linux__)
// The two null offsets make the kernel use and advance the files' own positions, so plain reads
// and writes can go on exactly where a copy stopped. One call may move fewer bytes than limit.
std::ptrdiff_t transfer_linux(void* input_context, void* output_context, std::size_t limit) noexcept {
    const auto* input = static_cast<const InputFile*>(input_context);
    const auto* output = static_cast<const OutputFile*>(output_context);
    for (;;) {
        const ssize_t moved =
            ::copy_file_range(descriptor(input->handle), nullptr, descriptor(output->handle),
                              nullptr, limit, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        return moved;
    }
}
#endif

}  // namespace

bool open_input_file(const char* path, InputFile& file) noexcept {
    int handle;
    do {
        handle = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        return false;
    }
    struct stat status {};
    // A read-only open succeeds on a directory, so the type has to be checked afterwards. Both
    // failures close the descriptor here, and file is not filled in until they are ruled out.
    if (::fstat(handle, &status) != 0 || S_ISDIR(status.st_mode)) {
        static_cast<void>(close_handle(handle));
        return false;
    }
    file.handle = handle;
    file.is_regular = S_ISREG(status.st_mode);
    file.identified = true;
    // Widened in the same way as in open_output_file, so that the two pairs compare equal whatever
    // types the system uses for them.
    file.device = static_cast<unsigned long long>(status.st_dev);
    file.inode = static_cast<unsigned long long>(status.st_ino);
#if defined(POSIX_FADV_SEQUENTIAL)
    if (file.is_regular) {
        // Only a hint for read-ahead; its failure changes nothing.
        static_cast<void>(::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL));
    }
#endif
    return true;
}

OutputOpen open_output_file(const char* path, const InputFile& input, OutputFile& file) noexcept {
    // Compared before the open, because opening cuts the file to zero length.
    struct stat existing {};
    // stat follows symbolic links, so with input a.raw, the names ./a.raw, a link to it and a hard
    // link all give the same pair and are refused. When stat fails, as for a path that does not
    // exist yet, the open below decides.
    if (input.identified && ::stat(path, &existing) == 0 &&
        static_cast<unsigned long long>(existing.st_dev) == input.device &&
        static_cast<unsigned long long>(existing.st_ino) == input.inode) {
        return OutputOpen::SameFile;
    }
    int handle;
    do {
        // The mode counts only for a file created here; an existing one is emptied and keeps its
        // permissions.
        handle = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCreateMode);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        return OutputOpen::NotCreated;
    }
    struct stat status {};
    file.handle = handle;
    // If fstat fails the output still counts as opened, but as not regular: it gets no kernel copy
    // and is not removed later.
    file.is_regular = ::fstat(handle, &status) == 0 && S_ISREG(status.st_mode);
    return OutputOpen::Opened;
}

bool close_input_file(InputFile& file) noexcept {
    const FileHandle handle = file.handle;
    // Cleared before the close, so a second call finds no file and returns true instead of closing
    // a number that may by then belong to another file.
    file.handle = kNoFile;
    return handle == kNoFile || close_handle(descriptor(handle));
}

bool close_output_file(OutputFile& file) noexcept {
    const FileHandle handle = file.handle;
    file.handle = kNoFile;
    // The result matters for an output, since some file systems report a failed write only at
    // close.
    return handle == kNoFile || close_handle(descriptor(handle));
}

void remove_output_file(const char* path, const OutputFile& file) noexcept {
    // Still valid after close_output_file, which resets only the handle.
    if (file.is_regular) {
        static_cast<void>(::unlink(path));
    }
}

std::ptrdiff_t read_input_file(void* context, unsigned char* into, std::size_t capacity) noexcept {
    const auto* file = static_cast<const InputFile*>(context);
    // A capacity of 0 would make read return 0, which the input stream takes for the end of the
    // file, so callers must offer some room.
    const std::size_t request = capacity < kMaxIo ? capacity : kMaxIo;
    for (;;) {
        const ssize_t count = ::read(descriptor(file->handle), into, request);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return count;
    }
}

bool write_output_file(void* context, const unsigned char* bytes, std::size_t count) noexcept {
    const auto* file = static_cast<const OutputFile*>(context);
    // One write may take only part of the bytes. With 131072 to write and 65536 taken, the pointer
    // moves on and the loop writes the other 65536. A count of 0 returns true without a call, and
    // after a failure the earlier parts are already in the output.
    while (count > 0) {
        const std::size_t request = count < kMaxIo ? count : kMaxIo;
        const ssize_t written = ::write(descriptor(file->handle), bytes, request);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            return false;  // no progress: the device is full
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

TransferFn file_transfer_for(const InputFile& input, const OutputFile& output) noexcept {
#if defined(__linux__)
    // A pipe or device on either side gives nullptr, which transfer_rest takes as a sign to leave
    // the data to plain reads and writes.
    if (input.is_regular && output.is_regular) {
        return transfer_linux;
    }
#else
    static_cast<void>(input);
    static_cast<void>(output);
#endif
    return nullptr;
}
