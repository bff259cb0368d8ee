// The output plan's steps on POSIX (platform/output_system.h): links
// followed with readlinkat to the final entry, which is then named by its
// directory's descriptor and its name; the temporary file unnamed
// (O_TMPFILE) where Linux makes one, else named.
#include "platform/output_system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/output_plan.h"
#include "platform/posix_file.h"

namespace wavedemote {
namespace {

// New files get the usual permissions, narrowed by the user's umask.
constexpr mode_t kCreateMode = 0666;
// Links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;
// Names tried for the temporary file before giving up.
constexpr unsigned kMaxNameTries = 1000;

#if defined(O_PATH)
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// An open() that is not cut short by a signal.
int open_at(int directory, const char* path, int flags, mode_t mode = 0) noexcept {
    int handle;
    do {
        handle = ::openat(directory, path, flags, mode);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

// Closes a descriptor that is only looked through; errno is kept.
void close_quietly(int handle) noexcept {
    const int saved = errno;
    static_cast<void>(::close(handle));
    errno = saved;
}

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

// Path buffers for following links; one output at a time.
char g_walk[PATH_MAX];
char g_link[PATH_MAX];

// Follows `path` through symbolic links, as open() would, to the directory
// entry it finally names (which need not exist); leaves that entry's
// directory open in place.directory and its name in place.name.
Reason find_final_entry(const char* path, OutputPlace& place) noexcept {
    std::size_t length = std::strlen(path);
    if (length == 0) {
        return system_error(ENOENT);
    }
    if (length >= sizeof g_walk) {
        return system_error(ENAMETOOLONG);
    }
    std::memcpy(g_walk, path, length + 1);
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        char* const slash = std::strrchr(g_walk, '/');
        const char* const last = slash != nullptr ? slash + 1 : g_walk;
        const std::size_t last_length = std::strlen(last);
        // A path that ends in a slash, "." or ".." names a directory.
        if (last_length == 0 || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) {
            return system_error(EISDIR);
        }
        if (last_length >= sizeof place.name) {
            return system_error(ENAMETOOLONG);
        }
        std::memcpy(place.name, last, last_length + 1);
        const char* parent = ".";
        if (slash == g_walk) {
            parent = "/";
        } else if (slash != nullptr) {
            *slash = '\0';
            parent = g_walk;
        }
        const int current = place.directory >= 0 ? place.directory : AT_FDCWD;
        const int next = open_at(current, parent, kDirectoryFlags);
        if (place.directory >= 0) {
            close_quietly(place.directory);
        }
        place.directory = next;
        if (next < 0) {
            return system_error();
        }
        const ssize_t count = ::readlinkat(next, place.name, g_link, sizeof g_link);
        if (count < 0) {
            if (errno == EINVAL || errno == ENOENT) {
                return kNoFailure;  // not a link, or nothing there yet
            }
            return system_error();
        }
        length = static_cast<std::size_t>(count);
        if (length >= sizeof g_link) {
            return system_error(ENAMETOOLONG);
        }
        // The link's text, relative to the directory that holds the link.
        std::memcpy(g_walk, g_link, length);
        g_walk[length] = '\0';
    }
    return system_error(ELOOP);
}

void make_temporary_name(OutputPlace& place, unsigned attempt) noexcept {
    char* out = put_text(place.temporary, ".wavedemote-");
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
// An unnamed file in `directory`. -1 with errno 0 where the system or the
// file system makes none that could later be linked: a named file is made
// instead. -1 with errno set for any other failure.
int create_unnamed(int directory, mode_t mode) noexcept {
    const int handle = open_at(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (handle < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            errno = 0;  // no O_TMPFILE in this kernel or on this file system
        }
        return -1;
    }
    char path[32];
    descriptor_path(handle, path);
    struct stat status {};
    if (::stat(path, &status) != 0) {
        const int error = errno == ENOENT ? 0 : errno;  // no /proc to link it through
        close_quietly(handle);
        errno = error;
        return -1;
    }
    return handle;
}
#endif

// True for the regular file, pipe or socket that standard output writes.
bool is_standard_output_file(const struct stat& status) noexcept {
    struct stat output {};
    return (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) &&
           ::fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == status.st_dev &&
           output.st_ino == status.st_ino;
}

// The signals that interrupt a run, and the mask from before they were held.
sigset_t interrupt_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

sigset_t g_mask_before_hold;
// The interrupts given the handler. An ignored one stays pending while it is
// blocked, yet it is no interrupt of this run.
sigset_t g_handled;

void on_interrupt(int signal_number) {
    static_cast<void>(discard_after_interrupt());
    // SA_RESETHAND has restored the default action; the signal, blocked while
    // this runs, takes effect when it returns, so the parent sees death by it.
    static_cast<void>(::raise(signal_number));
}

}  // namespace

Reason look_at_target(const char* path, OutputPlace& place, Target& target) noexcept {
    release_place(place);
    struct stat existing {};
    if (::stat(path, &existing) != 0) {
        if (errno != ENOENT) {
            return system_error();
        }
        // A new file, or the target of a dangling link: made beside where it
        // will be, so that the rename stays on one file system.
        target.kind = TargetKind::Missing;
        return find_final_entry(path, place);
    }
    if (S_ISDIR(existing.st_mode)) {
        return system_error(EISDIR);
    }
    target.id = identity(existing);
    if (!S_ISREG(existing.st_mode)) {
        target.kind = TargetKind::Other;
        return kNoFailure;
    }
    target.kind = TargetKind::Regular;
    target.standard_output = is_standard_output_file(existing);
    const Reason found = find_final_entry(path, place);
    if (found.failed()) {
        return found;
    }
    // The entry to replace must be the file looked at; a name reached
    // through /proc/self/fd may have no such entry.
    struct stat entry {};
    if (::fstatat(place.directory, place.name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return system_error();
        }
    } else {
        target.entry_known = same_file(identity(entry), target.id);
    }
    // In a sticky directory (such as /tmp) only the owner of the file, or of
    // the directory, may rename over it.
    struct stat directory {};
    if (::fstat(place.directory, &directory) != 0) {
        return system_error();
    }
    const uid_t user = ::geteuid();
    target.replaceable = (directory.st_mode & S_ISVTX) == 0 || user == 0 ||
                         existing.st_uid == user || directory.st_uid == user;
    return kNoFailure;
}

Reason may_write_target(const char* path, OutputPlace& place) noexcept {
    static_cast<void>(place);
    // The effective user's right, as an open would check it, without opening.
    if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
        return system_error();
    }
    return kNoFailure;
}

Reason make_temporary(OutputPlace& place, bool replacing, FileHandle& handle) noexcept {
    // A replacement starts private and gets the old file's permissions
    // after; a new file gets the usual ones, narrowed by the umask.
    const mode_t mode = replacing ? S_IRUSR | S_IWUSR : kCreateMode;
    int made = -1;
#if defined(O_TMPFILE)
    made = create_unnamed(place.directory, mode);
    if (made < 0 && errno != 0) {
        return system_error();
    }
    place.unnamed = made >= 0;
#endif
    for (unsigned attempt = 0; made < 0 && attempt < kMaxNameTries; ++attempt) {
        make_temporary_name(place, attempt);
        made = open_at(place.directory, place.temporary,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (made < 0 && errno != EEXIST) {
            place.temporary[0] = '\0';
            return system_error();
        }
    }
    if (made < 0) {
        place.temporary[0] = '\0';
        return system_error(EEXIST);
    }
    handle = made;
    return kNoFailure;
}

bool refuses_new_files(const Reason& reason) noexcept {
    return reason.text == nullptr && (reason.code == EACCES || reason.code == EPERM);
}

Reason keep_owner_and_mode(FileHandle handle, const char* path, OutputPlace& place) noexcept {
    static_cast<void>(path);
    struct stat replaced {};
    if (::fstatat(place.directory, place.name, &replaced, AT_SYMLINK_NOFOLLOW) != 0) {
        return system_error();
    }
    // A link (or anything but a file) put there since has no bits to keep:
    // a link's 0777 would make the file writable by anyone.
    if (!S_ISREG(replaced.st_mode)) {
        return tool_reason("it was replaced while it was looked at");
    }
    // Owner and group where this process may set them (the group alone if
    // not the owner), then the permission bits, which a change of owner
    // would clear of set-user-ID.
    if (::fchown(descriptor(handle), replaced.st_uid, replaced.st_gid) != 0) {
        if (::geteuid() == 0) {
            return system_error();  // root could have kept them
        }
        if (::fchown(descriptor(handle), static_cast<uid_t>(-1), replaced.st_gid) != 0) {
            // The new file keeps this process's group: it may not give another.
        }
    }
    if (::fchmod(descriptor(handle), replaced.st_mode & 07777) != 0) {
        return system_error();
    }
    return kNoFailure;
}

Reason open_in_place(const char* path, OutputPlace& place, bool entry_known, FileHandle& handle,
                     FileHandle& discard, FileId& opened, FileId& entry) noexcept {
    // Never created, never followed past the entry looked at; O_NONBLOCK so
    // that a FIFO put there since cannot hold the open.
    constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int made = entry_known ? open_at(place.directory, place.name, kFlags | O_NOFOLLOW)
                                 : open_at(AT_FDCWD, path, kFlags);
    if (made < 0) {
        return system_error();
    }
    handle = made;
    struct stat status {};
    if (::fstat(made, &status) != 0) {
        return system_error();
    }
    if (S_ISREG(status.st_mode)) {
        opened = identity(status);
    }
    const int flags = ::fcntl(made, F_GETFL);
    if (flags < 0 || ::fcntl(made, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return system_error();
    }
    const int second = ::fcntl(made, F_DUPFD_CLOEXEC, 0);
    if (second < 0) {
        return system_error();
    }
    discard = second;
    if (entry_known) {
        struct stat now {};
        if (::fstatat(place.directory, place.name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
            return system_error();
        }
        entry = identity(now);
    }
    return kNoFailure;
}

Reason open_direct(const char* path, FileHandle& handle) noexcept {
    // Not cut and not created: if the name has become a regular file since
    // it was looked at, that file might be the input.
    const int made = open_at(AT_FDCWD, path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (made < 0) {
        return system_error();
    }
    struct stat status {};
    Reason why = kNoFailure;
    if (::fstat(made, &status) != 0) {
        why = system_error();
    } else if (S_ISDIR(status.st_mode)) {
        why = system_error(EISDIR);
    } else if (S_ISREG(status.st_mode)) {
        why = tool_reason("it was replaced while it was opened");
    }
    if (why.failed()) {
        close_quietly(made);
        return why;
    }
    handle = made;
    return kNoFailure;
}

Reason cut_file(FileHandle handle) noexcept {
    if (handle == kNoFile) {
        return system_error(EBADF);
    }
    if (::ftruncate(descriptor(handle), 0) != 0) {
        return system_error();
    }
    return kNoFailure;
}

Reason name_temporary(FileHandle handle, OutputPlace& place) noexcept {
    if (!place.unnamed) {
        return kNoFailure;
    }
    char path[32];
    descriptor_path(descriptor(handle), path);
    for (unsigned attempt = 0; attempt < kMaxNameTries; ++attempt) {
        make_temporary_name(place, attempt);
        if (::linkat(AT_FDCWD, path, place.directory, place.temporary, AT_SYMLINK_FOLLOW) == 0) {
            place.unnamed = false;
            return kNoFailure;
        }
        if (errno != EEXIST) {
            const Reason why = system_error();
            place.temporary[0] = '\0';
            return why;
        }
    }
    place.temporary[0] = '\0';
    return system_error(EEXIST);
}

Reason identify_entry(OutputPlace& place, FileId& id) noexcept {
    struct stat entry {};
    if (::fstatat(place.directory, place.name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? kNoFailure : system_error();
    }
    id = identity(entry);
    return kNoFailure;
}

Reason rename_temporary(OutputPlace& place) noexcept {
    if (::renameat(place.directory, place.temporary, place.directory, place.name) != 0) {
        return system_error();
    }
    place.temporary[0] = '\0';
    return kNoFailure;
}

Reason close_file(FileHandle handle) noexcept {
    // Linux releases the descriptor even when close fails with EINTR, so it
    // is not closed again; the failure itself still counts.
    if (::close(descriptor(handle)) != 0) {
        return system_error();
    }
    return kNoFailure;
}

void remove_temporary(OutputPlace& place) noexcept {
    if (!place.unnamed && place.temporary[0] != '\0' && place.directory >= 0) {
        static_cast<void>(::unlinkat(place.directory, place.temporary, 0));
        place.temporary[0] = '\0';
    }
}

void remove_entry_if(OutputPlace& place, const FileId& written) noexcept {
    // Never a link, never a file that another program put there since.
    struct stat entry {};
    if (place.directory >= 0 &&
        ::fstatat(place.directory, place.name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(entry.st_mode) && same_file(identity(entry), written)) {
        static_cast<void>(::unlinkat(place.directory, place.name, 0));
    }
}

void release_place(OutputPlace& place) noexcept {
    if (place.directory >= 0) {
        close_quietly(place.directory);
    }
    place.directory = -1;
    place.unnamed = false;
    place.temporary[0] = '\0';
}

void hold_interrupts() noexcept {
    const int saved_errno = errno;
    const sigset_t set = interrupt_set();
    static_cast<void>(::sigprocmask(SIG_BLOCK, &set, &g_mask_before_hold));
    errno = saved_errno;
}

void release_interrupts() noexcept {
    const int saved_errno = errno;
    static_cast<void>(::sigprocmask(SIG_SETMASK, &g_mask_before_hold, nullptr));
    errno = saved_errno;
}

void hold_interrupts_to_exit() noexcept {
    // Blocked they stay: one that comes now, or came during the commit, is
    // never delivered, and the run ends with the status of its outcome.
}

bool interrupt_waiting() noexcept {
    sigset_t waiting;
    if (::sigpending(&waiting) != 0) {
        return false;
    }
    // One that was blocked before the tool started is not this run's to act
    // on, nor one that is ignored.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&waiting, signal_number) == 1 &&
            sigismember(&g_handled, signal_number) == 1 &&
            sigismember(&g_mask_before_hold, signal_number) != 1) {
            return true;
        }
    }
    return false;
}

void install_interrupt_handler() noexcept {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_mask = interrupt_set();
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&g_handled);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
            ::sigaction(signal_number, &action, nullptr) == 0) {
            sigaddset(&g_handled, signal_number);
        }
    }
}

bool is_standard_output(const char* path) noexcept {
    struct stat status {};
    return ::stat(path, &status) == 0 && is_standard_output_file(status);
}

}  // namespace wavedemote
