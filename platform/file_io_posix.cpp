#include "platform/file_io.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace wavedemote {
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

// Links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;
// Names tried for the temporary file before giving up.
constexpr unsigned kMaxNameTries = 1000;

// An open() that is not cut short by a signal.
int open_at(int directory, const char* path, int flags, mode_t mode = 0) noexcept {
    int handle;
    do {
        handle = ::openat(directory, path, flags, mode);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

#if defined(O_PATH)
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Writes the decimal digits of `value` at `out`; returns the end.
char* put_decimal(char* out, unsigned long long value) noexcept {
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

char* put_text(char* out, const char* text) noexcept {
    const std::size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

// What a failure or an interrupt must remove, and what the output is. Static,
// not on the stack or the heap: fixed memory that cannot fail and that the
// signal handler can reach. It is changed only while the interrupt signals are
// blocked, so the handler never sees it half-written.
enum PendingKind : int {
    kNothing,         // nothing of this run has a name
    kNamedTemporary,  // `temporary` in `directory`
    kWrittenInPlace,  // the file `handle`, whose name is `name` in `directory`
};

struct OutputState {
    volatile std::sig_atomic_t pending = kNothing;
    int directory = -1;         // the directory of the final target, or -1
    int handle = -1;            // the file being written
    bool unnamed = false;       // an O_TMPFILE that is not linked yet
    bool entry_known = false;   // `name` in `directory` is the file written in place
    dev_t device = 0;           // of the file written in place
    ino_t inode = 0;
    char name[NAME_MAX + 1] = {};  // the final target's name in `directory`
    char temporary[64] = {};       // ".wavedemote-PID-N.tmp"
};

OutputState g_output;

// Path buffers for following links.
char g_walk[PATH_MAX];
char g_link[PATH_MAX];

void block_interrupts(sigset_t& saved) noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    static_cast<void>(::sigprocmask(SIG_BLOCK, &set, &saved));
}

void restore_interrupts(const sigset_t& saved) noexcept {
    const int saved_errno = errno;
    static_cast<void>(::sigprocmask(SIG_SETMASK, &saved, nullptr));
    errno = saved_errno;
}

// Removes what the pending state names. Only async-signal-safe calls: the
// signal handler runs it too.
void remove_pending_output() noexcept {
    if (g_output.pending == kNamedTemporary) {
        static_cast<void>(::unlinkat(g_output.directory, g_output.temporary, 0));
    } else if (g_output.pending == kWrittenInPlace) {
        // Cut first: another hard link, or a name that cannot be removed
        // here, must not keep a partial file with a complete-looking header.
        if (g_output.handle >= 0) {
            if (::ftruncate(g_output.handle, 0) != 0) {
                // Nothing more to do here: the name is still removed below.
            }
        }
        // The name is removed only while it still is the file written: never
        // a link, never a file that another program put there since.
        struct stat entry {};
        if (g_output.entry_known &&
            ::fstatat(g_output.directory, g_output.name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(entry.st_mode) && entry.st_dev == g_output.device &&
            entry.st_ino == g_output.inode) {
            static_cast<void>(::unlinkat(g_output.directory, g_output.name, 0));
        }
    }
    g_output.pending = kNothing;
}

void on_interrupt(int signal_number) {
    remove_pending_output();
    // SA_RESETHAND has restored the default action; the signal, blocked while
    // this runs, takes effect when it returns, so the parent sees death by it.
    static_cast<void>(::raise(signal_number));
}

void reset_output_state() noexcept {
    if (g_output.directory >= 0) {
        static_cast<void>(close_handle(g_output.directory));
    }
    g_output.directory = -1;
    g_output.handle = -1;
    g_output.unnamed = false;
    g_output.entry_known = false;
    g_output.pending = kNothing;
}

// Follows `path` through symbolic links, as open() would, to the directory
// entry it finally names (which need not exist); leaves that entry's
// directory open in `directory` and its name in g_output.name.
bool find_final_entry(const char* path, int& directory) noexcept {
    std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof g_walk) {
        return false;
    }
    std::memcpy(g_walk, path, length + 1);
    int current = AT_FDCWD;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        char* const slash = std::strrchr(g_walk, '/');
        const char* const last = slash != nullptr ? slash + 1 : g_walk;
        const std::size_t last_length = std::strlen(last);
        // A path that ends in a slash, "." or ".." names a directory.
        if (last_length == 0 || last_length > NAME_MAX || std::strcmp(last, ".") == 0 ||
            std::strcmp(last, "..") == 0) {
            break;
        }
        std::memcpy(g_output.name, last, last_length + 1);
        const char* parent = ".";
        if (slash == g_walk) {
            parent = "/";
        } else if (slash != nullptr) {
            *slash = '\0';
            parent = g_walk;
        }
        const int next = open_at(current, parent, kDirectoryFlags);
        if (current != AT_FDCWD) {
            static_cast<void>(close_handle(current));
        }
        current = AT_FDCWD;
        if (next < 0) {
            return false;
        }
        current = next;
        const ssize_t count = ::readlinkat(current, g_output.name, g_link, sizeof g_link);
        if (count < 0) {
            if (errno == EINVAL || errno == ENOENT) {
                directory = current;  // not a link, or nothing there yet
                return true;
            }
            break;
        }
        length = static_cast<std::size_t>(count);
        if (length >= sizeof g_link) {
            break;
        }
        // The link's text, relative to the directory that holds the link.
        std::memcpy(g_walk, g_link, length);
        g_walk[length] = '\0';
    }
    if (current != AT_FDCWD) {
        static_cast<void>(close_handle(current));
    }
    return false;
}

void make_temporary_name(unsigned attempt) noexcept {
    char* out = put_text(g_output.temporary, ".wavedemote-");
    out = put_decimal(out, static_cast<unsigned long long>(::getpid()));
    *out++ = '-';
    out = put_decimal(out, attempt);
    out = put_text(out, ".tmp");
    *out = '\0';
}

// "/proc/self/fd/N": the name through which an unnamed file can be linked.
void descriptor_path(int handle, char (&path)[32]) noexcept {
    char* out = put_text(path, "/proc/self/fd/");
    out = put_decimal(out, static_cast<unsigned long long>(handle));
    *out = '\0';
}

#if defined(O_TMPFILE)
// An unnamed file in `directory`, if the system and the filesystem make one
// that can later be linked; else -1.
int create_unnamed(int directory, mode_t mode) noexcept {
    const int handle = open_at(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (handle < 0) {
        return -1;
    }
    char path[32];
    descriptor_path(handle, path);
    struct stat status {};
    if (::stat(path, &status) != 0) {
        static_cast<void>(close_handle(handle));  // no /proc to link it through
        return -1;
    }
    return handle;
}
#endif

// Gives the unnamed temporary file a free name beside its target.
bool link_unnamed(int handle) noexcept {
    char path[32];
    descriptor_path(handle, path);
    for (unsigned attempt = 0; attempt < kMaxNameTries; ++attempt) {
        make_temporary_name(attempt);
        if (::linkat(AT_FDCWD, path, g_output.directory, g_output.temporary,
                     AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// The temporary file that will replace the target, in the target's
// directory. `replaced` is the existing target, if any. On failure errno
// tells why.
bool create_temporary(const struct stat* replaced, OutputFile& file) noexcept {
    // A replacement starts private and gets the old file's permissions below;
    // a new file gets the usual ones, narrowed by the umask.
    const mode_t mode = replaced != nullptr ? S_IRUSR | S_IWUSR : kCreateMode;
    int handle = -1;
#if defined(O_TMPFILE)
    handle = create_unnamed(g_output.directory, mode);
    g_output.unnamed = handle >= 0;
#endif
    if (handle < 0) {
        sigset_t saved;
        block_interrupts(saved);
        for (unsigned attempt = 0; attempt < kMaxNameTries; ++attempt) {
            make_temporary_name(attempt);
            handle = open_at(g_output.directory, g_output.temporary,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (handle >= 0 || errno != EEXIST) {
                break;
            }
        }
        if (handle >= 0) {
            g_output.pending = kNamedTemporary;
        }
        restore_interrupts(saved);
        if (handle < 0) {
            return false;
        }
    }
    if (replaced != nullptr) {
        // Owner and group where this process may set them (the group alone
        // if not the owner), then the permission bits, which a change of
        // owner would clear of set-user-ID.
        if (::fchown(handle, replaced->st_uid, replaced->st_gid) != 0) {
            if (::fchown(handle, static_cast<uid_t>(-1), replaced->st_gid) != 0) {
                // The new file keeps this process's group: it may not give another.
            }
        }
        static_cast<void>(::fchmod(handle, replaced->st_mode & 07777));
    }
    g_output.handle = handle;
    file.handle = handle;
    file.is_regular = true;
    file.mode = OutputMode::Replace;
    return true;
}

// Whether a rename may replace `target` in `directory`: in a sticky directory
// (such as /tmp) only the owner of the file or of the directory may.
bool may_replace(const struct stat& target) noexcept {
    struct stat status {};
    if (::fstat(g_output.directory, &status) != 0) {
        return false;
    }
    const uid_t user = ::geteuid();
    return (status.st_mode & S_ISVTX) == 0 || user == 0 || target.st_uid == user ||
           status.st_uid == user;
}

bool same_file(const struct stat& status, const InputFile& input) noexcept {
    return input.identified && static_cast<unsigned long long>(status.st_dev) == input.device &&
           static_cast<unsigned long long>(status.st_ino) == input.inode;
}

// True for the regular file, pipe or socket that standard output writes.
bool is_standard_output_file(const struct stat& status) noexcept {
    struct stat output {};
    return (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) &&
           ::fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == status.st_dev &&
           output.st_ino == status.st_ino;
}

// A device, a pipe or a socket, written as it is. Not cut and not created:
// if the name has become a regular file since it was looked at, that file
// might be the input.
OutputOpen open_directly(const char* path, OutputFile& file) noexcept {
    const int handle = open_at(AT_FDCWD, path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (handle < 0) {
        return OutputOpen::NotCreated;
    }
    struct stat status {};
    if (::fstat(handle, &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
        static_cast<void>(close_handle(handle));
        return OutputOpen::NotCreated;
    }
    file.handle = handle;
    file.is_regular = false;
    file.mode = OutputMode::Direct;
    return OutputOpen::Opened;
}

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
    if (::fstat(handle, &status) != 0 || S_ISDIR(status.st_mode)) {
        static_cast<void>(close_handle(handle));
        return false;
    }
    file.handle = handle;
    file.is_regular = S_ISREG(status.st_mode);
    file.identified = true;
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
    reset_output_state();
    struct stat existing {};
    if (::stat(path, &existing) != 0) {
        if (errno != ENOENT) {
            return OutputOpen::NotCreated;
        }
        // A new file, or the target of a dangling link: made beside where it
        // will be, so that the rename stays on one filesystem.
        if (!find_final_entry(path, g_output.directory) ||
            !create_temporary(nullptr, file)) {
            reset_output_state();
            return OutputOpen::NotCreated;
        }
        return OutputOpen::Opened;
    }
    if (same_file(existing, input)) {
        return OutputOpen::SameFile;
    }
    if (!S_ISREG(existing.st_mode)) {
        return open_directly(path, file);
    }
    // An existing regular file is opened for writing, not cut, so that every
    // check the open makes applies as it always did; the open file is then
    // compared with the input again, whatever the name pointed at before.
    const int handle =
        open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kCreateMode);
    if (handle < 0) {
        return OutputOpen::NotCreated;
    }
    struct stat status {};
    if (::fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
        static_cast<void>(close_handle(handle));
        return OutputOpen::NotCreated;
    }
    if (same_file(status, input)) {
        static_cast<void>(close_handle(handle));
        return OutputOpen::SameFile;
    }
    const int flags = ::fcntl(handle, F_GETFL);
    static_cast<void>(::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK));

    // The entry to replace must be the file just opened; a name reached
    // through /proc/self/fd has no such entry, and is written in place.
    struct stat entry {};
    g_output.entry_known =
        find_final_entry(path, g_output.directory) &&
        ::fstatat(g_output.directory, g_output.name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        entry.st_dev == status.st_dev && entry.st_ino == status.st_ino;
    if (g_output.entry_known && !is_standard_output_file(status) && may_replace(status)) {
        if (create_temporary(&status, file)) {
            static_cast<void>(close_handle(handle));
            g_output.entry_known = false;
            return OutputOpen::Opened;
        }
        // A directory that lets this user write the file but not create one
        // beside it: the file is written in place. Any other failure would
        // stop the open of a new file as well.
        if (errno != EACCES && errno != EPERM) {
            static_cast<void>(close_handle(handle));
            reset_output_state();
            return OutputOpen::NotCreated;
        }
    }
    sigset_t saved;
    block_interrupts(saved);
    const bool cut = ::ftruncate(handle, 0) == 0;
    if (cut) {
        g_output.handle = handle;
        g_output.device = status.st_dev;
        g_output.inode = status.st_ino;
        g_output.pending = kWrittenInPlace;
    }
    restore_interrupts(saved);
    if (!cut) {
        static_cast<void>(close_handle(handle));
        reset_output_state();
        return OutputOpen::NotCreated;
    }
    file.handle = handle;
    file.is_regular = true;
    file.mode = OutputMode::InPlace;
    return OutputOpen::Opened;
}

bool close_input_file(InputFile& file) noexcept {
    const FileHandle handle = file.handle;
    file.handle = kNoFile;
    return handle == kNoFile || close_handle(descriptor(handle));
}

bool input_file_whole(const InputFile& file) noexcept {
    if (!file.is_regular) {
        return true;
    }
    const off_t taken = ::lseek(descriptor(file.handle), 0, SEEK_CUR);
    struct stat status {};
    return taken >= 0 && ::fstat(descriptor(file.handle), &status) == 0 &&
           status.st_size >= taken;
}

bool finish_output_file(OutputFile& file) noexcept {
    const int handle = descriptor(file.handle);
    file.handle = kNoFile;
    sigset_t saved;
    block_interrupts(saved);
    bool done = true;
    if (file.mode == OutputMode::Replace && g_output.unnamed) {
        done = link_unnamed(handle);
        if (done) {
            g_output.unnamed = false;
            g_output.pending = kNamedTemporary;
        }
    }
    // Linux releases the descriptor even when close fails, so it is not
    // closed again; the failure itself still counts.
    if (!close_handle(handle)) {
        done = false;
    }
    g_output.handle = -1;
    if (done && file.mode == OutputMode::Replace &&
        ::renameat(g_output.directory, g_output.temporary, g_output.directory,
                   g_output.name) != 0) {
        done = false;
    }
    if (done) {
        reset_output_state();
    }
    restore_interrupts(saved);
    return done;
}

void discard_output_file(OutputFile& file) noexcept {
    sigset_t saved;
    block_interrupts(saved);
    remove_pending_output();
    if (file.handle != kNoFile) {
        static_cast<void>(close_handle(descriptor(file.handle)));
        file.handle = kNoFile;
    }
    reset_output_state();
    restore_interrupts(saved);
}

void discard_output_on_interrupt() noexcept {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (const int signal_number : signals) {
        sigaddset(&action.sa_mask, signal_number);
    }
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (const int signal_number : signals) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            static_cast<void>(::sigaction(signal_number, &action, nullptr));
        }
    }
}

bool is_standard_output(const char* path) noexcept {
    struct stat status {};
    return ::stat(path, &status) == 0 && is_standard_output_file(status);
}

std::ptrdiff_t read_input_file(void* context, unsigned char* into, std::size_t capacity) noexcept {
    const auto* file = static_cast<const InputFile*>(context);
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

}  // namespace wavedemote
