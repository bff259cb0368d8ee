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

// Returns false to stop the walk.
using TreeVisitFn = bool (*)(void* context, const TreeEntry& entry);

enum class TreeWalkEnd {
    Done,
    Stopped,  // the callback stopped it
    Failed,   // `why`: the source could not be opened or read, or memory ran out
};

// Walks the folder `source` (a link to one is followed) and tells `visit`
// every entry below it but the folders. An entry that vanishes while the
// walk runs is not told.
[[nodiscard]] TreeWalkEnd walk_tree(const char* source, const FileId& skip, TreeVisitFn visit,
                                    void* context, Reason& why) noexcept;

}  // namespace wavedemote
