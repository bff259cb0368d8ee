// The pending output's steps on POSIX (output/output_steps.h): links
// followed with readlinkat to the final entry, which is then named by its
// directory's descriptor and its name; the temporary file unnamed
// (O_TMPFILE) where Linux makes one, else named with random bits.
#include "output/output_steps.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif

#include "output/temporary_name.h"
#include "posix/posix_file.h"

namespace wavedemote {
namespace {

// New files get the usual permissions, narrowed by the user's umask.
constexpr mode_t kCreateMode = 0666;
// Links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;
// Random names tried for the temporary file before giving up: more than a
// few taken means someone makes them on purpose.
constexpr unsigned kMaxNameTries = 100;
// The file system type of /proc, whose fd links lead to open files, not to
// names.
constexpr long kProcFileSystem = 0x9fa0;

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

char* put_text(char* out, const char* text) noexcept {
    const std::size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

// Path buffers for following links: one per thread, so that the outputs
// of several workers are looked at side by side.
thread_local char t_walk[PATH_MAX];
thread_local char t_link[PATH_MAX];

bool on_proc(int directory) noexcept {
#if defined(__linux__)
    struct statfs system {};
    return ::fstatfs(directory, &system) == 0 && static_cast<long>(system.f_type) == kProcFileSystem;
#else
    static_cast<void>(directory);
    return false;
#endif
}

// The rule by which Linux (fs.protected_symlinks) refuses to follow a link
// in a sticky, world-writable directory: only this user's own links, or
// the directory owner's, are followed there. Kept whatever the setting, so
// that another user cannot point this run's output at a file of its choice.
bool may_follow(int directory, const struct stat& link) noexcept {
    struct stat holder {};
    if (::fstat(directory, &holder) != 0) {
        return false;
    }
    const bool open_to_all = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
    return !open_to_all || link.st_uid == ::geteuid() || link.st_uid == holder.st_uid;
}

// What the walk found at the end: the entry's own status, links not
// followed, or nothing there.
struct Found {
    bool exists = false;
    struct stat entry {};
    // A name in /proc/self/fd (or /dev/stdout, which leads there) names an
    // open file, not a directory entry: what it leads to, and whether the
    // walk's final entry, reached through the link's text, is that file.
    bool through_proc = false;
    struct stat opened {};
};

// Follows `path` through symbolic links, as open() would, to the directory
// entry it finally names (which need not exist); leaves that entry's
// directory open in place.directory and its name in place.name.
Reason find_final_entry(const char* path, OutputPlace& place, Found& found) noexcept {
    std::size_t length = std::strlen(path);
    if (length == 0) {
        return system_error(ENOENT);
    }
    if (length >= sizeof t_walk) {
        return system_error(ENAMETOOLONG);
    }
    std::memcpy(t_walk, path, length + 1);
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        char* const slash = std::strrchr(t_walk, '/');
        const char* const last = slash != nullptr ? slash + 1 : t_walk;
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
        if (slash == t_walk) {
            parent = "/";
        } else if (slash != nullptr) {
            *slash = '\0';
            parent = t_walk;
        }
        const int current = place.directory >= 0 ? place.directory : AT_FDCWD;
        const int next = open_at(current, parent, kDirectoryFlags);
        if (place.directory >= 0) {
            static_cast<void>(close_handle(place.directory));
        }
        place.directory = next;
        if (next < 0) {
            return system_error();
        }
        found.exists = false;
        const ssize_t count = ::readlinkat(next, place.name, t_link, sizeof t_link);
        if (count < 0 && errno == ENOENT) {
            return kNoFailure;  // nothing there yet
        }
        if (count < 0 && errno != EINVAL) {
            return system_error();
        }
        // The entry itself, a link not followed: what is there, or the
        // link's owner.
        found.exists = ::fstatat(next, place.name, &found.entry, AT_SYMLINK_NOFOLLOW) == 0;
        if (!found.exists) {
            return errno == ENOENT ? kNoFailure : system_error();
        }
        if (!S_ISLNK(found.entry.st_mode)) {
            return kNoFailure;  // not a link
        }
        if (count < 0) {
            return system_error(EAGAIN);  // a link put there between the two looks
        }
        if (!found.through_proc && on_proc(next)) {
            if (::fstatat(next, place.name, &found.opened, 0) != 0) {
                return system_error();
            }
            found.through_proc = true;
        } else if (!may_follow(next, found.entry)) {
            return system_error(EACCES);
        }
        length = static_cast<std::size_t>(count);
        if (length >= sizeof t_link) {
            return system_error(ENAMETOOLONG);
        }
        // The link's text, relative to the directory that holds it. That of
        // an fd link to a pipe ("pipe:[N]") names nothing.
        std::memcpy(t_walk, t_link, length);
        t_walk[length] = '\0';
    }
    return system_error(ELOOP);
}

// Random bits for a temporary name that another user cannot guess.
unsigned long long random_bits() noexcept {
    unsigned long long bits = 0;
#if defined(__linux__)
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
        return bits;
    }
#endif
    // No random source yet (early boot): the clock's nanoseconds, mixed.
    thread_local unsigned long long counter = 0;
    struct timespec now {};
    static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));
    bits = static_cast<unsigned long long>(now.tv_nsec) ^
           (static_cast<unsigned long long>(now.tv_sec) << 32) ^ (++counter << 48);
    bits ^= bits >> 30;
    bits *= 0xbf58476d1ce4e5b9ULL;
    bits ^= bits >> 27;
    bits *= 0x94d049bb133111ebULL;
    return bits ^ (bits >> 31);
}

void make_temporary_name(OutputPlace& place) noexcept {
    static_assert(sizeof place.temporary > kTemporaryNameMaxUnits, "room for the name");
    *put_temporary_name(place.temporary, static_cast<unsigned long long>(::getpid()),
                        random_bits()) = '\0';
}

// "/proc/self/fd/N": the name through which an unnamed file can be linked.
void descriptor_path(int handle, char (&path)[32]) noexcept {
    char* out = put_text(path, "/proc/self/fd/");
    out = put_decimal(out, static_cast<unsigned long long>(handle));
    *out = '\0';
}

#if defined(AT_EMPTY_PATH)
// Whether an unnamed file can be linked by its descriptor alone
// (AT_EMPTY_PATH): 1 yes, -1 no, 0 not yet known.
std::atomic<int> g_handle_links{0};
#endif

#if defined(O_TMPFILE)
// /proc has shown an unnamed file once: it is there for the rest of the
// run, and the look through it (a path stat, 4% of a tree run of small
// files on tmpfs by perf) is made once, not per file.
std::atomic<bool> g_proc_links{false};

// An unnamed file in `directory`. -1 with errno 0 where the system or the
// file system makes none that could later be linked: a named file is made
// instead. -1 with errno set for any other failure.
int create_unnamed(int directory, mode_t mode, bool& by_handle) noexcept {
    const int handle = open_at(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (handle < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            errno = 0;  // no O_TMPFILE in this kernel or on this file system
        }
        return -1;
    }
    by_handle = false;
    if (g_proc_links.load(std::memory_order_relaxed)) {
        return handle;
    }
    char path[32];
    descriptor_path(handle, path);
    struct stat status {};
    if (::stat(path, &status) != 0) {
        // No /proc to link it through: root may link it by its descriptor.
        if (errno == ENOENT && ::geteuid() == 0) {
            by_handle = true;
            return handle;
        }
        const int error = errno == ENOENT ? 0 : errno;
        static_cast<void>(close_handle(handle));
        errno = error;
        return -1;
    }
    g_proc_links.store(true, std::memory_order_relaxed);
    return handle;
}
#endif

// Links the unnamed file open as `handle` to `name` in the place's
// directory; fails with EEXIST where anything has that name.
int link_unnamed(int handle, const OutputPlace& place, const char* name) noexcept {
#if defined(AT_EMPTY_PATH)
    // By the descriptor where the kernel lets this process (root, or any
    // user on a kernel that lets the opener link its own file): the lookup
    // of the /proc name was a tenth of the kernel's time per small file on
    // tmpfs. Until it has worked once, a refusal (ENOENT from the kernel,
    // another error from a sandbox) sends the link through /proc, whose
    // success says the kernel does not let it.
    const int known = g_handle_links.load(std::memory_order_relaxed);
    if (place.link_by_handle || known >= 0) {
        if (::linkat(handle, "", place.directory, name, AT_EMPTY_PATH) == 0) {
            g_handle_links.store(1, std::memory_order_relaxed);
            return 0;
        }
        if (place.link_by_handle || known == 1 || errno == EEXIST) {
            return -1;
        }
    }
#endif
    char path[32];
    descriptor_path(handle, path);
    const int linked = ::linkat(AT_FDCWD, path, place.directory, name, AT_SYMLINK_FOLLOW);
#if defined(AT_EMPTY_PATH)
    if (linked == 0) {
        g_handle_links.store(-1, std::memory_order_relaxed);
    }
#endif
    return linked;
}

// A rename that fails where the new name is taken; EINVAL where the file
// system cannot tell (some network and FUSE ones), ENOSYS where the kernel
// has no such rename.
int rename_no_replace(int directory, const char* from, const char* to) noexcept {
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
    return static_cast<int>(::syscall(SYS_renameat2, directory, from, directory, to, kNoReplace));
#else
    static_cast<void>(directory);
    static_cast<void>(from);
    static_cast<void>(to);
    errno = ENOSYS;
    return -1;
#endif
}



// True for the regular file, pipe or socket that standard output writes.
bool is_standard_output_file(const struct stat& status) noexcept {
    struct stat output {};
    return (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) &&
           ::fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == status.st_dev &&
           output.st_ino == status.st_ino;
}

}  // namespace

Reason look_at_target(const char* path, OutputPlace& place, Target& target) noexcept {
    release_place(place);
    Found found;
    const Reason walked = find_final_entry(path, place, found);
    if (walked.failed()) {
        return walked;
    }
    target.entry_known = found.exists && !found.through_proc;
    if (found.through_proc) {
        // The open file the fd link leads to; its own entry only if the
        // link's text still names it.
        target.entry_known = found.exists && found.entry.st_dev == found.opened.st_dev &&
                             found.entry.st_ino == found.opened.st_ino;
        found.entry = found.opened;
        found.exists = true;
    }
    if (!found.exists) {
        // A new file, or the target of a dangling link: made beside where it
        // will be, so that the rename stays on one file system.
        target.kind = TargetKind::Missing;
        return kNoFailure;
    }
    const struct stat& existing = found.entry;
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

Reason directory_keeps_names(OutputPlace& place, bool& keeps) noexcept {
    keeps = false;
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    // The flags are read through a descriptor that can do more than name the
    // directory: O_PATH ones cannot. One this user may not read has flags
    // that cannot be known, and a file system without them has none.
    const int opened =
        open_at(place.directory, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) {
        return errno == EACCES ? kNoFailure : system_error();
    }
    int flags = 0;
    Reason why = kNoFailure;
    if (::ioctl(opened, FS_IOC_GETFLAGS, &flags) == 0) {
        keeps = (flags & FS_APPEND_FL) != 0;
    } else if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) {
        why = system_error();
    }
    static_cast<void>(close_handle(opened));
    return why;
#else
    static_cast<void>(place);
    return kNoFailure;
#endif
}

Reason may_write_target(OutputPlace& place) noexcept {
    // The effective user's right, as an open would check it, without
    // opening, on the entry the walk found.
    if (::faccessat(place.directory, place.name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        return system_error();
    }
    return kNoFailure;
}

Temporary make_temporary(OutputPlace& place, bool replacing, bool unnamed_only) noexcept {
    // A replacement starts private and gets the old file's permissions
    // after; a new file gets the usual ones, narrowed by the umask.
    const mode_t mode = replacing ? S_IRUSR | S_IWUSR : kCreateMode;
    int made = -1;
#if defined(O_TMPFILE)
    if (!place.no_unnamed) {
        made = create_unnamed(place.directory, mode, place.link_by_handle);
        if (made < 0 && errno != 0) {
            return Temporary{system_error(), kNoFile, false};
        }
        place.unnamed = made >= 0;
        place.no_unnamed = made < 0;
    }
#endif
    if (made >= 0) {
        return Temporary{kNoFailure, made, true};
    }
    if (unnamed_only) {
        return Temporary{system_error(EPERM), kNoFile, false, true};  // a named one could never be removed
    }
    for (unsigned attempt = 0; made < 0 && attempt < kMaxNameTries; ++attempt) {
        make_temporary_name(place);
        made = open_at(place.directory, place.temporary,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (made < 0 && errno != EEXIST) {
            place.temporary[0] = '\0';
            return Temporary{system_error(), kNoFile, false};
        }
    }
    if (made < 0) {
        place.temporary[0] = '\0';
        return Temporary{system_error(EEXIST), kNoFile, false};
    }
    return Temporary{kNoFailure, made, false};
}

Reason duplicate_handle(FileHandle handle, FileHandle& copy) noexcept {
    const int made = ::fcntl(descriptor(handle), F_DUPFD_CLOEXEC, 0);
    if (made < 0) {
        return system_error();
    }
    copy = made;
    return kNoFailure;
}

bool refuses_new_files(const Reason& reason) noexcept {
    return reason.text == nullptr && (reason.code == EACCES || reason.code == EPERM);
}

Reason keep_owner_and_mode(FileHandle handle, const FileId& looked_at,
                           OutputPlace& place) noexcept {
    struct stat replaced {};
    if (::fstatat(place.directory, place.name, &replaced, AT_SYMLINK_NOFOLLOW) != 0) {
        return system_error();
    }
    // The bits of the very file the rename will replace. A link (or anything
    // but that file) put there since has none to keep: a link's 0777 would
    // make the file writable by anyone.
    if (!S_ISREG(replaced.st_mode) || !same_file(identity(replaced), looked_at)) {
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

OpenedFile open_in_place(OutputPlace& place) noexcept {
    OpenedFile file;
    // Never created, never followed past the entry looked at; O_NONBLOCK so
    // that a FIFO put there since cannot hold the open.
    constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
    const int made = open_at(place.directory, place.name, kFlags);
    if (made < 0) {
        file.why = system_error();
        return file;
    }
    file.handle = made;
    struct stat status {};
    if (::fstat(made, &status) != 0) {
        file.why = system_error();
        return file;
    }
    if (S_ISREG(status.st_mode)) {
        file.opened = identity(status);
    }
    const int flags = ::fcntl(made, F_GETFL);
    if (flags < 0 || ::fcntl(made, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        file.why = system_error();
        return file;
    }
    const int second = ::fcntl(made, F_DUPFD_CLOEXEC, 0);
    if (second < 0) {
        file.why = system_error();
        return file;
    }
    file.discard = second;
    struct stat now {};
    if (::fstatat(place.directory, place.name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        file.why = system_error();
        return file;
    }
    file.entry = identity(now);
    return file;
}

Reason look_at_standard_output(OutputPlace& place, Target& target) noexcept {
    release_place(place);
    struct stat output {};
    if (::fstat(STDOUT_FILENO, &output) != 0) {
        return system_error();
    }
    if (S_ISDIR(output.st_mode)) {
        return system_error(EISDIR);
    }
    target.id = identity(output);
    target.kind = S_ISREG(output.st_mode) ? TargetKind::Regular : TargetKind::Other;
    target.standard_output = S_ISREG(output.st_mode);
    target.entry_known = false;
    return kNoFailure;
}

Reason open_standard_output_direct(FileHandle& handle) noexcept {
    const int made = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (made < 0) {
        return system_error();
    }
    handle = made;
    return kNoFailure;
}

OpenedFile open_standard_output(const FileId& looked_at) noexcept {
    OpenedFile file;
    // Descriptor 1 itself, never its name opened again: a `>>` redirection
    // appends, and what the shell put there before this run stays.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0) {
        file.why = system_error();
        return file;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        file.why = system_error(EBADF);
        return file;
    }
    const int made = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (made < 0) {
        file.why = system_error();
        return file;
    }
    file.handle = made;
    struct stat status {};
    if (::fstat(made, &status) != 0) {
        file.why = system_error();
        return file;
    }
    if (!S_ISREG(status.st_mode) || !same_file(identity(status), looked_at)) {
        file.why = tool_reason("it was replaced while it was looked at");
        return file;
    }
    const int second = ::fcntl(made, F_DUPFD_CLOEXEC, 0);
    if (second < 0) {
        file.why = system_error();
        return file;
    }
    file.discard = second;
    file.length = static_cast<long long>(status.st_size);
    file.append = (flags & O_APPEND) != 0;
    return file;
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
        static_cast<void>(close_handle(made));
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

void cut_back(FileHandle handle, long long length) noexcept {
    struct stat status {};
    if (handle != kNoFile && ::fstat(descriptor(handle), &status) == 0 &&
        static_cast<long long>(status.st_size) > length) {
        if (::ftruncate(descriptor(handle), static_cast<off_t>(length)) != 0) {
            // Nothing more can be done: the file keeps what this run added.
        }
    }
}

Reason name_temporary(FileHandle handle, OutputPlace& place) noexcept {
    for (unsigned attempt = 0; attempt < kMaxNameTries; ++attempt) {
        make_temporary_name(place);
        if (link_unnamed(descriptor(handle), place, place.temporary) == 0) {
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

Reason rename_temporary(OutputPlace& place, bool write_through) noexcept {
    static_cast<void>(write_through);  // the tree run flushes the folder after it
    if (::renameat(place.directory, place.temporary, place.directory, place.name) != 0) {
        return system_error();
    }
    place.temporary[0] = '\0';
    return kNoFailure;
}

Reason name_new_output(FileHandle handle, OutputPlace& place, bool write_through) noexcept {
    if (place.unnamed) {
        // Straight to its name: there is no moment in which a temporary
        // name exists, and a link fails where the name is taken.
        if (link_unnamed(descriptor(handle), place, place.name) != 0) {
            return system_error();
        }
        place.unnamed = false;
        return kNoFailure;
    }
    if (rename_no_replace(place.directory, place.temporary, place.name) == 0) {
        place.temporary[0] = '\0';
        return kNoFailure;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return system_error();
    }
    // A file system that cannot rename without replacing: a link fails where
    // the name is taken, and the temporary name goes after it.
    if (::linkat(place.directory, place.temporary, place.directory, place.name, 0) == 0) {
        static_cast<void>(::unlinkat(place.directory, place.temporary, 0));
        place.temporary[0] = '\0';
        return kNoFailure;
    }
    if (errno == EEXIST) {
        return system_error();
    }
    // No hard links either: one more look, then the rename.
    struct stat entry {};
    if (::fstatat(place.directory, place.name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        return system_error(EEXIST);
    }
    if (errno != ENOENT) {
        return system_error();
    }
    return rename_temporary(place, write_through);
}

bool entry_taken(const Reason& reason) noexcept {
    return reason.text == nullptr && reason.code == EEXIST;
}

Reason close_file(FileHandle handle) noexcept { return close_handle(descriptor(handle)); }

Reason flush_data(FileHandle handle) noexcept {
    return ::fsync(descriptor(handle)) == 0 ? kNoFailure : system_error();
}

bool flush_covers_file_system() noexcept {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

Reason flush_file_system_of(FileHandle handle) noexcept {
#if defined(__linux__)
    return ::syncfs(descriptor(handle)) == 0 ? kNoFailure : system_error();
#else
    return flush_data(handle);
#endif
}

Reason flush_folder_entries(const char* path) noexcept {
    const int folder = open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return system_error();
    }
    const Reason flushed = ::fsync(folder) == 0 ? kNoFailure : system_error();
    const Reason closed = close_handle(folder);
    return flushed.failed() ? flushed : closed;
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
        static_cast<void>(close_handle(place.directory));
    }
    place.directory = -1;
    place.unnamed = false;
    place.link_by_handle = false;
    place.temporary[0] = '\0';
}

bool is_standard_output(const char* path) noexcept {
    OutputPlace place;
    Target target;
    const bool found = !look_at_target(path, place, target).failed() &&
                       target.kind != TargetKind::Missing;
    release_place(place);
    struct stat output {};
    // A pipe or socket is found too: its identity is what the walk saw.
    return found && ::fstat(STDOUT_FILENO, &output) == 0 &&
           (S_ISREG(output.st_mode) || S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode)) &&
           same_file(identity(output), target.id);
}

}  // namespace wavedemote
