// The tree walk on Windows: each folder's names read whole with
// FindFirstFileExW and sorted by their WTF-8 bytes, as on POSIX, so that
// no search handle stays open while a deeper folder is walked. A symbolic
// link or a junction is looked at through the file it leads to; a folder's
// identity comes from a handle opened on the folder itself.
#include "system/tree_walk.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstring>
#include <cwchar>

#include "system/growing_buffer.h"
#include "windows/windows_file.h"
#include "windows/windows_path.h"
#include "windows/windows_prelude.h"
#include "windows/wtf8.h"

namespace wavedemote {
namespace {

// The longest path the wide API takes, and the "\*" of a search after it.
constexpr std::size_t kMaxPathUnits = 32767;

// What a listed entry is, from its attributes.
enum EntryType : char { kFileEntry = 1, kFolderEntry = 2, kLinkEntry = 3 };

// One folder being walked. Its names are read once on entry and given out in the order of `order`,
// which holds offsets into `names` rather than pointers, so that growth of `names` does not
// invalidate them. The two lengths let the walk's paths be cut back to this folder after a deeper
// one.
struct Level {
    FileId id;
    std::size_t path_end = 0;  // the relative path's length; 0 for the source
    std::size_t wide_end = 0;  // the full wide path's length
    Buffer<char> names;        // each entry: its type, then its WTF-8 name and a NUL
    Buffer<std::size_t> order;
    // Index in `order` of the entry to give out next; equal to its size, the folder is finished.
    std::size_t next = 0;
};

}  // namespace

// The state of one walk, kept between calls of next_tree_entry(). The levels form a stack, the
// source at the bottom and the folder being read on top. Slots above the size keep their buffers
// for the next folder at that depth, so release() has to free them too.
struct TreeWalk {
    Buffer<Level> levels;
    Buffer<char> path;  // relative, WTF-8, '/'-separated, NUL-terminated
    wchar_t* wide = nullptr;  // the full path, \\?\ form, kMaxPathUnits + 3 units
    std::size_t wide_size = 0;
    FileId skip;
    TreeEntry told{};  // the entry the last step found
    bool has_told = false;
};

namespace {

using Walk = TreeWalk;

// Sets the relative path to its first `length` bytes, a slash and `name`. With "a/b" in place,
// length 1 and name "c" give "a/c"; length 0, the source itself, puts no slash.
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

// Sets the wide path to its first `length` units, then "\" and `name`.
bool set_wide(Walk& walk, std::size_t length, const char* name) noexcept {
    const std::size_t name_length = std::strlen(name);
    // A byte of WTF-8 never gives more than one unit.
    if (length + 1 + name_length + 2 > kMaxPathUnits) {
        return false;
    }
    walk.wide[length] = L'\\';
    walk.wide_size = length + 1 + wtf8_to_utf16(name, name_length, walk.wide + length + 1);
    walk.wide[walk.wide_size] = L'\0';
    return true;
}

// Keeps the entry for the caller of next_tree_entry(); false: the step ends.
bool tell(Walk& walk, std::size_t name_at, TreeEntryKind kind, Reason why) noexcept {
    // The entry points into the walk's path, which the next set_path() may move or overwrite, so
    // it is valid only until the next step.
    walk.told = TreeEntry{walk.path.data, walk.path.size, walk.path.data + name_at, kind, why};
    walk.has_told = true;
    return false;
}

// The identity of the folder at the wide path, not through a link.
Reason folder_identity(const Walk& walk, FileId& id) noexcept {
    const HANDLE handle = CreateFileW(walk.wide, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    const bool known = identify(handle, id);
    // The reason is taken before the handle is closed, as closing may change the last error.
    const Reason why = known ? kNoFailure : system_error();
    static_cast<void>(close_handle(handle));
    return why;
}

// Reads and sorts the names of the folder at the wide path (of `level`).
Reason read_names(Walk& walk, Level& level) noexcept {
    // The slot may still hold the names of an earlier folder at this depth; only the sizes are
    // reset, so its memory is used again.
    level.names.size = 0;
    level.order.size = 0;
    level.next = 0;
    const std::size_t end = walk.wide_size;
    walk.wide[end] = L'\\';
    walk.wide[end + 1] = L'*';
    walk.wide[end + 2] = L'\0';
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(walk.wide, FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
    // The search pattern is cut off again before any return, as the wide path must stay the
    // folder's own.
    walk.wide[end] = L'\0';
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // The root of an empty drive has no "." or ".." entry, so a search that finds nothing
        // there is an empty folder, not a failure.
        return error == ERROR_FILE_NOT_FOUND ? kNoFailure : system_error(error);
    }
    Reason why = kNoFailure;
    do {
        const wchar_t* name = found.cFileName;
        if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) {
            // In a do-while loop this goes on to the FindNextFileW in the condition, so the search
            // still advances.
            continue;
        }
        const std::size_t units = std::wcslen(name);
        const std::size_t bytes = wtf8_length(name, units);
        // The 2 extra bytes are the type in front and the NUL behind. Both buffers are grown
        // before either is written, so a failure leaves no half-written entry.
        if (!reserve(level.names, level.names.size + bytes + 2) ||
            !reserve(level.order, level.order.size + 1)) {
            why = system_error(ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
        const DWORD attributes = found.dwFileAttributes;
        // dwReserved0 holds a reparse tag only when the attribute is set. Entries with other tags
        // count as the plain file or folder their attributes show.
        const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                          (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                           found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
        const char type = link ? kLinkEntry
                          : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kFolderEntry
                                                                          : kFileEntry;
        level.order.data[level.order.size++] = level.names.size;
        level.names.data[level.names.size++] = type;
        level.names.size += utf16_to_wtf8(name, units, level.names.data + level.names.size);
        level.names.data[level.names.size++] = '\0';
    } while (FindNextFileW(search, &found));
    // Without a reason set, the loop ended because FindNextFileW returned false, and the last
    // error tells the end of the folder from a failed read. It must be read before FindClose,
    // which may change it.
    if (!why.failed() && GetLastError() != ERROR_NO_MORE_FILES) {
        why = system_error();
    }
    FindClose(search);
    if (why.failed()) {
        return why;
    }
    const char* const names = level.names.data;
    // The + 1 skips the type byte, so files, links and folders are mixed in one order by name.
    // strcmp compares bytes as unsigned, which puts names beyond ASCII after the ASCII ones.
    std::sort(level.order.data, level.order.data + level.order.size,
              [names](std::size_t a, std::size_t b) {
                  return std::strcmp(names + a + 1, names + b + 1) < 0;
              });
    return kNoFailure;
}

// What a link at the wide path leads to.
bool tell_link(Walk& walk, std::size_t name_at) noexcept {
    const HANDLE handle = CreateFileW(walk.wide, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return tell(walk, name_at, TreeEntryKind::BrokenLink, system_error());
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    const Reason why = known ? kNoFailure : system_error();
    const DWORD type = GetFileType(handle);
    static_cast<void>(close_handle(handle));
    if (!known) {
        return tell(walk, name_at, TreeEntryKind::Unexamined, why);
    }
    // The folder attribute is tested first; of the rest only a disk file counts as a file, so a
    // link to a device or a pipe is told as Special.
    const TreeEntryKind kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                   ? TreeEntryKind::LinkToFolder
                               : type == FILE_TYPE_DISK ? TreeEntryKind::LinkToFile
                                                        : TreeEntryKind::Special;
    return tell(walk, name_at, kind, kNoFailure);
}

// Makes room for one more level without changing the size. Every slot added by growth gets an
// empty Level, because release() frees the buffers of all slots up to the capacity. Growth may
// move the levels, so a reference to one must not be used after this call.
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

// Enters the folder at the walk's paths. Returns false when the walk is to
// stop.
bool enter(Walk& walk, std::size_t name_at, bool& failed, Reason& why) noexcept {
    FileId id;
    const Reason unknown = folder_identity(walk, id);
    if (unknown.failed()) {
        return tell(walk, name_at, TreeEntryKind::UnreadableFolder, unknown);
    }
    // The folder to skip is passed over without an entry: true with nothing told makes
    // next_tree_entry() go on to the next name.
    if (same_file(id, walk.skip)) {
        return true;
    }
    // A folder that is already on the stack would lead the walk round for ever, so it is told as
    // unreadable instead of entered. Only the folders from the source down to here are compared,
    // not those already finished.
    for (std::size_t at = 0; at < walk.levels.size; ++at) {
        if (same_file(id, walk.levels.data[at].id)) {
            return tell(walk, name_at, TreeEntryKind::UnreadableFolder,
                        system_error(ERROR_CANT_RESOLVE_FILENAME));
        }
    }
    if (!add_level_slot(walk)) {
        failed = true;
        why = system_error(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    Level& level = walk.levels.data[walk.levels.size];
    ++walk.levels.size;
    level.id = id;
    level.path_end = walk.path.size;
    level.wide_end = walk.wide_size;
    const Reason unread = read_names(walk, level);
    if (unread.failed()) {
        // Takes the level off again, so the walk goes on with the next name in the parent; the
        // buffers stay in the slot.
        --walk.levels.size;
        return tell(walk, name_at, TreeEntryKind::UnreadableFolder, unread);
    }
    // An entered folder gives no entry of its own; the next turn of the loop in next_tree_entry()
    // starts on its names.
    return true;
}

void release(Walk& walk) noexcept {
    // Runs to the capacity, not the size, since finished levels still own their buffers.
    for (std::size_t depth = 0; depth < walk.levels.capacity; ++depth) {
        std::free(walk.levels.data[depth].names.data);
        std::free(walk.levels.data[depth].order.data);
    }
    std::free(walk.levels.data);
    std::free(walk.path.data);
    std::free(walk.wide);
}

}  // namespace

// Returns a walk whose source has been read and sorted, to be ended with close_tree_walk(), or
// nullptr with `why` set. Every failure after the walk is constructed goes through
// close_tree_walk(), which copes with a walk that is only partly filled.
TreeWalk* open_tree_walk(const char* source, const FileId& skip, Reason& why) noexcept {
    void* room = std::malloc(sizeof(Walk));
    if (room == nullptr) {
        why = system_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Walk& walk = *new (room) Walk;
    walk.skip = skip;
    // This buffer is overwritten by the thread's next wide_path(), so the path is copied into the
    // walk's own.
    const wchar_t* full = wide_path(source);
    if (full == nullptr) {
        why = system_error(ERROR_FILENAME_EXCED_RANGE);
        close_tree_walk(&walk);
        return nullptr;
    }
    const std::size_t full_units = std::wcslen(full);
    walk.wide = static_cast<wchar_t*>(std::malloc((kMaxPathUnits + 3) * sizeof(wchar_t)));
    if (walk.wide == nullptr || full_units > kMaxPathUnits || !add_level_slot(walk) ||
        !set_path(walk, 0, "")) {
        // The path is too long only if the wide buffer was had and the length exceeds the limit;
        // in the other cases memory ran out.
        why = system_error(walk.wide == nullptr || full_units <= kMaxPathUnits
                               ? ERROR_NOT_ENOUGH_MEMORY
                               : ERROR_FILENAME_EXCED_RANGE);
        close_tree_walk(&walk);
        return nullptr;
    }
    std::memcpy(walk.wide, full, full_units * sizeof(wchar_t));
    // A trailing separator would double the one put before each name.
    std::size_t units = full_units;
    while (units > 0 && (walk.wide[units - 1] == L'\\' || walk.wide[units - 1] == L'/')) {
        --units;
    }
    walk.wide_size = units;
    walk.wide[units] = L'\0';

    // The source itself, a link to a folder followed.
    const HANDLE handle = CreateFileW(walk.wide, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        why = system_error();
        close_tree_walk(&walk);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    walk.levels.size = 1;
    Level& root = walk.levels.data[0];
    root.wide_end = walk.wide_size;
    // The source's identity is kept as well, so that enter() recognises the source if it turns up
    // again below itself.
    const bool known = GetFileInformationByHandle(handle, &info) != 0 && identify(handle, root.id);
    why = known ? kNoFailure : system_error();
    static_cast<void>(close_handle(handle));
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        why = system_error(ERROR_DIRECTORY);
    }
    if (!why.failed()) {
        why = read_names(walk, root);
    }
    if (why.failed()) {
        close_tree_walk(&walk);
        return nullptr;
    }
    return &walk;
}

// Walks depth first until there is an entry to tell. A folder that can be entered only adds a
// level, and a finished one only removes it, so one call may pass through several folders. Once no
// level is left, each further call returns Done again.
TreeStep next_tree_entry(TreeWalk& walk, TreeEntry& entry, Reason& why) noexcept {
    walk.has_told = false;
    while (!walk.has_told && walk.levels.size > 0) {
        Level& level = walk.levels.data[walk.levels.size - 1];
        if (level.next == level.order.size) {
            --walk.levels.size;
            continue;
        }
        // The index moves on before the entry is handled, so an entry told as unreadable or broken
        // is not met again on the next call.
        const std::size_t offset = level.order.data[level.next++];
        const char type = level.names.data[offset];
        const char* name = level.names.data + offset + 1;
        // Where the name starts in the relative path: 0 directly in the source, and 4 below "a/b",
        // whose length is 3, to step over the slash.
        const std::size_t name_at = level.path_end + (level.path_end > 0 ? 1 : 0);
        if (!set_path(walk, level.path_end, name)) {
            why = system_error(ERROR_NOT_ENOUGH_MEMORY);
            return TreeStep::Failed;
        }
        // A path beyond the limit does not end the walk: it is told as an entry, and the next call
        // goes on with the name after it.
        if (!set_wide(walk, level.wide_end, name)) {
            static_cast<void>(tell(walk, name_at,
                                   type == kFolderEntry ? TreeEntryKind::UnreadableFolder
                                                        : TreeEntryKind::Unexamined,
                                   system_error(ERROR_FILENAME_EXCED_RANGE)));
            break;
        }
        bool failed = false;
        switch (type) {
        case kFileEntry:
            static_cast<void>(tell(walk, name_at, TreeEntryKind::File, kNoFailure));
            break;
        case kLinkEntry:
            static_cast<void>(tell_link(walk, name_at));
            break;
        default:
            // This may move the levels, so `level` and `name` are not used after it.
            static_cast<void>(enter(walk, name_at, failed, why));
            break;
        }
        if (failed) {
            return TreeStep::Failed;
        }
    }
    if (!walk.has_told) {
        return TreeStep::Done;
    }
    entry = walk.told;
    return TreeStep::Entry;
}

// Holds for folders met from now on; one that is already on the stack is walked to its end.
void set_tree_walk_skip(TreeWalk& walk, const FileId& skip) noexcept { walk.skip = skip; }

void close_tree_walk(TreeWalk* walk) noexcept {
    if (walk == nullptr) {
        return;
    }
    // Undoes open_tree_walk() in reverse: first the buffers, then the object built by placement
    // new, then its malloc'ed room.
    release(*walk);
    walk->~TreeWalk();
    std::free(walk);
}

}  // namespace wavedemote
