// The tree walk on POSIX: each folder opened from its parent's descriptor
// (openat, never following a link), its names read through fdopendir and
// sorted, each entry looked at with fstatat or its d_type.
#include "system/tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "system/growing_buffer.h"
#include "posix/posix_file.h"

namespace wavedemote {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An entry's type as readdir gave it, DT_UNKNOWN where it gives none.
unsigned char type_of(const struct dirent& entry) noexcept {
#if defined(DT_UNKNOWN)
    return static_cast<unsigned char>(entry.d_type);
#else
    static_cast<void>(entry);
    return 0;
#endif
}

// One folder on the current path.
struct Level {
    int fd = -1;  // -1 while closed to keep the descriptors bounded
    FileId id;
    std::size_t path_end = 0;  // its path's length; 0 for the source
    Buffer<char> names;        // each entry: its d_type, then its name and a NUL
    Buffer<std::size_t> order; // offsets into `names`, sorted by name
    std::size_t next = 0;      // the next entry of `order` to visit
};

}  // namespace

struct TreeWalk {
    Buffer<Level> levels;  // levels.size - 1 is the current depth
    Buffer<char> path;     // the current relative path, NUL-terminated
    std::size_t open_count = 0;
    FileId skip;
    TreeEntry told{};      // the entry the last step found
    bool has_told = false;
};

namespace {

using Walk = TreeWalk;

void close_level(Walk& walk, Level& level) noexcept {
    if (level.fd >= 0) {
        static_cast<void>(close_handle(level.fd));
        level.fd = -1;
        --walk.open_count;
    }
}

// Closes the shallowest open folder other than the source and `keep`, while
// more than the bound are open.
void bound_descriptors(Walk& walk, std::size_t keep) noexcept {
    for (std::size_t depth = 1; walk.open_count > kTreeWalkHeldFolders && depth < walk.levels.size;
         ++depth) {
        if (depth != keep) {
            close_level(walk, walk.levels.data[depth]);
        }
    }
}

// Sets the path to the first `length` bytes of itself, then "/" and `name`
// unless it is empty.
bool set_path(Walk& walk, std::size_t length, const char* name) noexcept {
    const std::size_t name_length = std::strlen(name);
    const std::size_t slash = length > 0 ? 1 : 0;
    if (!reserve(walk.path, length + slash + name_length + 1)) {
        return false;
    }
    if (slash != 0) {
        walk.path.data[length] = '/';
    }
    std::memcpy(walk.path.data + length + slash, name, name_length + 1);
    walk.path.size = length + slash + name_length;
    return true;
}

// Keeps the entry for the caller of next_tree_entry(); false: the step ends.
bool tell(Walk& walk, std::size_t name_at, TreeEntryKind kind, Reason why) noexcept {
    walk.told = TreeEntry{walk.path.data, walk.path.size, walk.path.data + name_at, kind, why};
    walk.has_told = true;
    return false;
}

// Reads the names of the folder open at `level.fd` and sorts them. Fails
// with the reason of a failed read, or ENOMEM.
Reason read_names(Level& level) noexcept {
    level.names.size = 0;
    level.order.size = 0;
    level.next = 0;
    const int stream_fd = ::fcntl(level.fd, F_DUPFD_CLOEXEC, 0);
    if (stream_fd < 0) {
        return system_error();
    }
    DIR* const stream = ::fdopendir(stream_fd);
    if (stream == nullptr) {
        const Reason why = system_error();
        static_cast<void>(close_handle(stream_fd));
        return why;
    }
    // Another descriptor of the same open folder shares its position.
    ::rewinddir(stream);
    Reason why = kNoFailure;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) {
                why = system_error();
            }
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        const std::size_t length = std::strlen(name);
        if (!reserve(level.names, level.names.size + length + 2) ||
            !reserve(level.order, level.order.size + 1)) {
            why = system_error(ENOMEM);
            break;
        }
        level.order.data[level.order.size++] = level.names.size;
        level.names.data[level.names.size++] = static_cast<char>(type_of(*entry));
        std::memcpy(level.names.data + level.names.size, name, length + 1);
        level.names.size += length + 1;
    }
    static_cast<void>(::closedir(stream));
    if (why.failed()) {
        return why;
    }
    const char* const names = level.names.data;
    std::sort(level.order.data, level.order.data + level.order.size,
              [names](std::size_t a, std::size_t b) {
                  return std::strcmp(names + a + 1, names + b + 1) < 0;
              });
    return kNoFailure;
}

// Opens the folder of level `depth` again, and those between it and its
// nearest open parent, each from its parent by name. Each must still be
// the folder it was.
Reason reopen(Walk& walk, std::size_t depth) noexcept {
    std::size_t open = depth;
    while (walk.levels.data[open].fd < 0) {
        --open;  // the source stays open
    }
    char name[NAME_MAX + 1];
    for (std::size_t at = open + 1; at <= depth; ++at) {
        Level& parent = walk.levels.data[at - 1];
        Level& level = walk.levels.data[at];
        const std::size_t start = parent.path_end + (at > 1 ? 1 : 0);
        const std::size_t length = level.path_end - start;
        if (length > NAME_MAX) {
            return system_error(ENAMETOOLONG);
        }
        std::memcpy(name, walk.path.data + start, length);
        name[length] = '\0';
        int fd;
        do {
            fd = ::openat(parent.fd, name, kFolderFlags);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return system_error();
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            const Reason why = system_error();
            static_cast<void>(close_handle(fd));
            return why;
        }
        if (!same_file(identity(status), level.id)) {
            static_cast<void>(close_handle(fd));
            return tool_reason("the folder was replaced while it was walked");
        }
        level.fd = fd;
        ++walk.open_count;
        bound_descriptors(walk, at);
    }
    return kNoFailure;
}

// Makes room for one more level; new slots start empty.
bool add_level_slot(Walk& walk) noexcept {
    const std::size_t had = walk.levels.capacity;
    if (!reserve(walk.levels, walk.levels.size + 1)) {
        return false;
    }
    for (std::size_t slot = had; slot < walk.levels.capacity; ++slot) {
        walk.levels.data[slot] = Level{};
    }
    return true;
}

// Enters the folder `name` of the current level, whose path is now the
// walk's path. Returns false when the walk is to stop.
bool enter(Walk& walk, const char* name, std::size_t name_at, bool& failed, Reason& why) noexcept {
    const std::size_t depth = walk.levels.size - 1;
    int fd;
    do {
        fd = ::openat(walk.levels.data[depth].fd, name, kFolderFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;  // gone since it was listed
        }
        return tell(walk, name_at, TreeEntryKind::UnreadableFolder, system_error());
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const Reason failure = system_error();
        static_cast<void>(close_handle(fd));
        return tell(walk, name_at, TreeEntryKind::UnreadableFolder, failure);
    }
    const FileId id = identity(status);
    if (same_file(id, walk.skip)) {
        static_cast<void>(close_handle(fd));
        return true;
    }
    for (std::size_t at = 0; at <= depth; ++at) {
        if (same_file(id, walk.levels.data[at].id)) {
            static_cast<void>(close_handle(fd));
            return tell(walk, name_at, TreeEntryKind::UnreadableFolder, system_error(ELOOP));
        }
    }
    if (!add_level_slot(walk)) {
        static_cast<void>(close_handle(fd));
        failed = true;
        why = system_error(ENOMEM);
        return false;
    }
    // The slot may hold a popped level's buffers, kept for reuse.
    Level& level = walk.levels.data[walk.levels.size];
    ++walk.levels.size;
    level.fd = fd;
    level.id = id;
    level.path_end = walk.path.size;
    ++walk.open_count;
    bound_descriptors(walk, depth + 1);
    const Reason unread = read_names(level);
    if (unread.failed()) {
        close_level(walk, level);
        --walk.levels.size;
        return tell(walk, name_at, TreeEntryKind::UnreadableFolder, unread);
    }
    return true;
}

// What the entry `name` of the folder at `fd` is, from its d_type where
// that tells, else from fstatat.
bool look_at(Walk& walk, int fd, const char* name, unsigned char type, std::size_t name_at,
             bool& is_folder) noexcept {
    is_folder = false;
    struct stat status {};
#if defined(DT_UNKNOWN)
    switch (type) {
    case DT_REG:
        return tell(walk, name_at, TreeEntryKind::File, kNoFailure);
    case DT_DIR:
        is_folder = true;
        return true;
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK:
        return tell(walk, name_at, TreeEntryKind::Special, kNoFailure);
    default:
        break;
    }
#else
    static_cast<void>(type);
#endif
    if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return true;  // gone since it was listed
        }
        return tell(walk, name_at, TreeEntryKind::Unexamined, system_error());
    }
    if (S_ISDIR(status.st_mode)) {
        is_folder = true;
        return true;
    }
    if (S_ISREG(status.st_mode)) {
        return tell(walk, name_at, TreeEntryKind::File, kNoFailure);
    }
    if (!S_ISLNK(status.st_mode)) {
        return tell(walk, name_at, TreeEntryKind::Special, kNoFailure);
    }
    // A link: what it leads to.
    if (::fstatat(fd, name, &status, 0) != 0) {
        return tell(walk, name_at, TreeEntryKind::BrokenLink, system_error());
    }
    const TreeEntryKind kind = S_ISREG(status.st_mode)   ? TreeEntryKind::LinkToFile
                               : S_ISDIR(status.st_mode) ? TreeEntryKind::LinkToFolder
                                                         : TreeEntryKind::Special;
    return tell(walk, name_at, kind, kNoFailure);
}

void release(Walk& walk) noexcept {
    for (std::size_t depth = 0; depth < walk.levels.capacity; ++depth) {
        Level& level = walk.levels.data[depth];
        if (depth < walk.levels.size) {
            close_level(walk, level);
        }
        std::free(level.names.data);
        std::free(level.order.data);
    }
    std::free(walk.levels.data);
    std::free(walk.path.data);
}

}  // namespace

TreeWalk* open_tree_walk(const char* source, const FileId& skip, Reason& why) noexcept {
    void* room = std::malloc(sizeof(Walk));
    if (room == nullptr) {
        why = system_error(ENOMEM);
        return nullptr;
    }
    Walk* const walk = new (room) Walk;
    walk->skip = skip;
    int fd;
    do {
        fd = ::open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        why = system_error();
        close_tree_walk(walk);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !add_level_slot(*walk) || !set_path(*walk, 0, "")) {
        why = system_error();
        static_cast<void>(close_handle(fd));
        close_tree_walk(walk);
        return nullptr;
    }
    walk->levels.size = 1;
    Level& root = walk->levels.data[0];
    root.fd = fd;
    root.id = identity(status);
    walk->open_count = 1;
    why = read_names(root);
    if (why.failed()) {
        close_tree_walk(walk);
        return nullptr;
    }
    return walk;
}

TreeStep next_tree_entry(TreeWalk& walk, TreeEntry& entry, Reason& why) noexcept {
    walk.has_told = false;
    while (walk.levels.size > 0) {
        const std::size_t depth = walk.levels.size - 1;
        Level& level = walk.levels.data[depth];
        if (level.next == level.order.size) {
            close_level(walk, level);
            --walk.levels.size;
            continue;
        }
        walk.path.size = level.path_end;
        walk.path.data[walk.path.size] = '\0';
        if (level.fd < 0) {
            const Reason lost = reopen(walk, depth);
            if (lost.failed()) {
                // The rest of this folder cannot be reached: told as unreadable.
                static_cast<void>(tell(walk,
                                       depth > 0 ? walk.levels.data[depth - 1].path_end + (depth > 1 ? 1 : 0) : 0,
                                       TreeEntryKind::UnreadableFolder, lost));
                level.next = level.order.size;
                break;
            }
        }
        const std::size_t offset = level.order.data[level.next++];
        const auto type = static_cast<unsigned char>(level.names.data[offset]);
        const char* name = level.names.data + offset + 1;
        const std::size_t name_at = level.path_end + (level.path_end > 0 ? 1 : 0);
        if (!set_path(walk, level.path_end, name)) {
            why = system_error(ENOMEM);
            return TreeStep::Failed;
        }
        bool is_folder = false;
        if (!look_at(walk, level.fd, name, type, name_at, is_folder)) {
            break;
        }
        if (is_folder) {
            // `name` lives in this level's buffer, which stays put while
            // a deeper level is added (only the level array may move).
            bool failed = false;
            if (!enter(walk, name, name_at, failed, why)) {
                if (failed) {
                    return TreeStep::Failed;
                }
                break;
            }
        }
    }
    if (!walk.has_told) {
        return TreeStep::Done;
    }
    entry = walk.told;
    return TreeStep::Entry;
}

void set_tree_walk_skip(TreeWalk& walk, const FileId& skip) noexcept { walk.skip = skip; }

void close_tree_walk(TreeWalk* walk) noexcept {
    if (walk == nullptr) {
        return;
    }
    release(*walk);
    walk->~TreeWalk();
    std::free(walk);
}

}  // namespace wavedemote
