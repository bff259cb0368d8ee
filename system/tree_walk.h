// The walk of a source folder: every entry below it that is not a folder,
// depth-first and in a stable order (the names of each folder sorted by
// their bytes), told to a callback with its path relative to the folder.
//
// Nothing is opened but folders. A link to a folder is told, not entered;
// a folder that has the identity of `skip` (the output folder, when it lies
// inside the source) or of one of its own parents (a bind mount's loop) is
// not entered either. The walk holds at most kTreeWalkHeldFolders folder
// descriptors at a time, and one more while a folder's names are read,
// however deep the tree: a folder closed on the way down is opened again on
// the way back, name by name from an open parent, and must still be the
// folder it was (on Windows each folder's names are read whole and its
// search closed before a deeper one is walked, so none is held). Memory grows with the names of the folders on the current
// path, not with the tree.
#pragma once

#include <cstddef>

#include "system/files.h"
#include "system/reason.h"

namespace wavedemote {

constexpr std::size_t kTreeWalkHeldFolders = 8;

enum class TreeEntryKind {
    File,              // a regular file
    LinkToFile,        // a symbolic link to a regular file
    LinkToFolder,      // a symbolic link to a folder: not entered
    BrokenLink,        // a link that leads nowhere, or nowhere that can be looked at: `why`
    Special,           // a FIFO, device or socket, or a link to one
    Unexamined,        // an entry whose kind could not be looked at: `why`
    UnreadableFolder,  // a folder that could not be opened or read: `why`
};

struct TreeEntry {
    // Relative to the source, components joined by '/', NUL-terminated;
    // valid during the call only.
    const char* path;
    std::size_t length;
    const char* name;  // the last component, inside `path`
    TreeEntryKind kind;
    Reason why;
};

// A walk in progress; its entries are taken one at a time, so that the
// tree run can take them as its workers ask for them.
struct TreeWalk;

// Opens the walk of the folder `source` (a link to one is followed), or
// returns null with `why`: the source could not be opened or read, or
// memory ran out.
[[nodiscard]] TreeWalk* open_tree_walk(const char* source, const FileId& skip, Reason& why) noexcept;

enum class TreeStep {
    Entry,   // `entry` holds the next entry; its text is valid until the next step
    Done,    // every entry has been told
    Failed,  // `why`: memory ran out
};

// The next entry below the source but the folders. An entry that vanishes
// while the walk runs is not told.
[[nodiscard]] TreeStep next_tree_entry(TreeWalk& walk, TreeEntry& entry, Reason& why) noexcept;

void close_tree_walk(TreeWalk* walk) noexcept;

// From now on the walk does not enter the folder `skip` (the output folder,
// made after the walk was opened).
void set_tree_walk_skip(TreeWalk& walk, const FileId& skip) noexcept;

// Returns false to stop the walk.
using TreeVisitFn = bool (*)(void* context, const TreeEntry& entry);

enum class TreeWalkEnd {
    Done,
    Stopped,  // the callback stopped it
    Failed,   // `why`: the source could not be opened or read, or memory ran out
};

// The whole walk, every entry told to `visit`.
[[nodiscard]] inline TreeWalkEnd walk_tree(const char* source, const FileId& skip, TreeVisitFn visit,
                                           void* context, Reason& why) noexcept {
    TreeWalk* const walk = open_tree_walk(source, skip, why);
    if (walk == nullptr) {
        return TreeWalkEnd::Failed;
    }
    TreeWalkEnd end = TreeWalkEnd::Done;
    TreeEntry entry{};
    for (;;) {
        const TreeStep step = next_tree_entry(*walk, entry, why);
        if (step == TreeStep::Done) {
            break;
        }
        if (step == TreeStep::Failed) {
            end = TreeWalkEnd::Failed;
            break;
        }
        if (!visit(context, entry)) {
            end = TreeWalkEnd::Stopped;
            break;
        }
    }
    close_tree_walk(walk);
    return end;
}

}  // namespace wavedemote
