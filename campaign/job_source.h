// Where a tree run takes its files from: the walk of SRC, or a list of paths.
#pragma once

#include "system/reason.h"

namespace wavedemote {

enum class EntryKind {
    Regular,           // a regular file, or a listed path not looked at yet
    LinkToFile,        // a symbolic link that leads to a regular file: converted as the file
    DanglingLink,      // a link that leads nowhere, or an entry that cannot be looked at; `why`
    NotRegular,        // a FIFO, device or socket: a failure, never opened
    UnreadableFolder,  // a folder below SRC (or SRC itself, as "") that cannot be read; `why`
    UnreadableList,    // the list of paths could not be read on; `relative_path` is its name as given
    Refused,           // a listed path that names nothing below SRC; `why`
};

struct JobEntry {
    const char* relative_path = nullptr;  // below SRC, `/` separators; valid until the next call
    EntryKind kind = EntryKind::Regular;
    Reason why;  // for the failing kinds
};

// The engine calls next() under its own lock, one worker at a time; false
// at the end. Whatever next() needs lives behind `context`.
struct JobSource {
    void* context = nullptr;
    bool (*next)(void* context, JobEntry& entry) noexcept = nullptr;
};

}  // namespace wavedemote
