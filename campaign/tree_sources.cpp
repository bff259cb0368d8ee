#include "campaign/tree_sources.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "campaign/file_list.h"
#include "campaign/selection.h"
#include "system/files.h"
#include "system/interrupts.h"
#include "system/tree_walk.h"
#include "system/tree_system.h"

namespace wavedemote {

struct WalkSource {
    TreeWalk* walk = nullptr;
    const char* destination = nullptr;
    bool skip_set = false;
    bool ended = false;
};

struct ListSource {
    InputFile list;
    const char* name = nullptr;  // as given, for the line of a failed read
    bool ended = false;
    bool finished = false;  // the splitter has had the end of the list
    // The entry the splitter handed over, kept until the next call.
    bool has_entry = false;
    ListEntry entry{};
    std::size_t at = 0;  // the next byte of `block` to split
    std::size_t filled = 0;
    char block[16 * 1024];
    FileListSplitter splitter;  // last: its entry buffer is the bulk of this
};

namespace {

template <typename T>
T* make_one() noexcept {
    void* room = std::malloc(sizeof(T));
    return room != nullptr ? new (room) T : nullptr;
}

template <typename T>
void free_one(T* object) noexcept {
    if (object != nullptr) {
        object->~T();
        std::free(object);
    }
}

const char* last_name(const TreeEntry& entry) noexcept { return entry.name; }

bool next_walked(void* context, JobEntry& job) noexcept {
    WalkSource& source = *static_cast<WalkSource*>(context);
    if (source.ended) {
        return false;
    }
    if (!source.skip_set) {
        // The run has made DST by now; where it cannot be looked up it is
        // not inside SRC either, or its files tell why.
        FileId skip;
        if (!folder_identity(source.destination, skip).failed()) {
            set_tree_walk_skip(*source.walk, skip);
        }
        source.skip_set = true;
    }
    for (;;) {
        TreeEntry entry{};
        Reason why;
        const TreeStep step = next_tree_entry(*source.walk, entry, why);
        if (step == TreeStep::Done) {
            source.ended = true;
            return false;
        }
        if (step == TreeStep::Failed) {
            // Nothing more can be walked: told as the source's failure.
            source.ended = true;
            job = JobEntry{"", EntryKind::UnreadableFolder, why};
            return true;
        }
        job.relative_path = entry.path;
        job.why = entry.why;
        if (entry.kind == TreeEntryKind::UnreadableFolder) {
            job.kind = EntryKind::UnreadableFolder;
            return true;
        }
        if (entry.kind == TreeEntryKind::LinkToFolder) {
            continue;  // not entered, not converted
        }
        const char* name = last_name(entry);
        if (!is_raw_name(name, std::strlen(name))) {
            continue;
        }
        switch (entry.kind) {
        case TreeEntryKind::File:
            job.kind = EntryKind::Regular;
            break;
        case TreeEntryKind::LinkToFile:
            job.kind = EntryKind::LinkToFile;
            break;
        case TreeEntryKind::Special:
            job.kind = EntryKind::NotRegular;
            break;
        case TreeEntryKind::BrokenLink:
        case TreeEntryKind::Unexamined:
        case TreeEntryKind::LinkToFolder:
        case TreeEntryKind::UnreadableFolder:
            job.kind = EntryKind::DanglingLink;
            break;
        }
        return true;
    }
}

bool take_listed(void* context, const ListEntry& entry) noexcept {
    ListSource& source = *static_cast<ListSource*>(context);
    source.entry = entry;
    source.has_entry = true;
    return true;
}

// A listed path as the run takes it: refused, or below SRC.
void tell_listed(const ListEntry& entry, JobEntry& job) noexcept {
    job.relative_path = entry.text;
    job.kind = EntryKind::Regular;
    job.why = kNoFailure;
    const char* refused = nullptr;
    switch (entry.problem) {
    case ListEntryProblem::TooLong:
        refused = "the listed path is longer than any path";
        break;
    case ListEntryProblem::HoldsNul:
        refused = "the listed path holds a NUL byte";
        break;
    case ListEntryProblem::None:
        refused = refused_list_path(entry.text);
        break;
    }
    if (refused != nullptr) {
        job.kind = EntryKind::Refused;
        job.why = tool_reason(refused);
    }
}

bool next_listed(void* context, JobEntry& job) noexcept {
    ListSource& source = *static_cast<ListSource*>(context);
    source.has_entry = false;
    while (!source.ended) {
        if (source.at < source.filled) {
            // One byte at a time: at most one entry comes out of each call.
            static_cast<void>(split_file_list(source.splitter, source.block + source.at, 1));
            ++source.at;
        } else if (source.finished) {
            source.ended = true;
        } else {
            const std::ptrdiff_t count =
                read_input_file(&source.list, reinterpret_cast<unsigned char*>(source.block),
                                sizeof source.block);
            if (count < 0) {
                source.ended = true;
                if (interrupt_signal() != 0) {
                    return false;  // stopped while it waited: no more files
                }
                job = JobEntry{source.name, EntryKind::UnreadableList, source.list.failure};
                return true;
            }
            source.at = 0;
            source.filled = static_cast<std::size_t>(count);
            if (count == 0) {
                source.finished = true;
                static_cast<void>(finish_file_list(source.splitter));
            }
        }
        if (source.has_entry) {
            tell_listed(source.entry, job);
            return true;
        }
    }
    return false;
}

}  // namespace

WalkSource* open_walk_source(const char* source, const char* destination, Reason& why) noexcept {
    WalkSource* const walk_source = make_one<WalkSource>();
    if (walk_source == nullptr) {
        why = tool_reason("there is not enough memory to walk it");
        return nullptr;
    }
    walk_source->walk = open_tree_walk(source, FileId{}, why);
    if (walk_source->walk == nullptr) {
        free_one(walk_source);
        return nullptr;
    }
    walk_source->destination = destination;
    return walk_source;
}

JobSource walk_job_source(WalkSource& source) noexcept { return JobSource{&source, next_walked}; }

void close_walk_source(WalkSource* source) noexcept {
    if (source != nullptr) {
        close_tree_walk(source->walk);
    }
    free_one(source);
}

ListSource* open_list_source(const char* list_path, bool null_separated, Reason& why) noexcept {
    ListSource* const source = make_one<ListSource>();
    if (source == nullptr) {
        why = tool_reason("there is not enough memory to read it");
        return nullptr;
    }
    why = open_input_file(list_path, source->list);
    if (why.failed()) {
        free_one(source);
        return nullptr;
    }
    source->name = list_path;
    // A list on a pipe may wait for its writer as long as it likes; a signal
    // must still stop the run.
    source->list.stops_on_interrupt = true;
    start_file_list(source->splitter, null_separated, take_listed, source);
    return source;
}

JobSource list_job_source(ListSource& source) noexcept { return JobSource{&source, next_listed}; }

void close_list_source(ListSource* source) noexcept {
    if (source != nullptr) {
        static_cast<void>(close_input_file(source->list));
    }
    free_one(source);
}

namespace {

// '\\' separates on Windows only; elsewhere it is a byte of a name.
bool separates(char c) noexcept {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

}  // namespace

const char* refused_list_path(const char* path) noexcept {
#if defined(_WIN32)
    const bool drive = path[0] != '\0' && path[1] == ':';
#else
    const bool drive = false;
#endif
    if (separates(path[0]) || drive) {
        return "the listed path is not relative to SRC";
    }
    // A ".." component would lead out of SRC, and its output out of DST.
    const char* component = path;
    for (const char* at = path;; ++at) {
        if (separates(*at) || *at == '\0') {
            if (at - component == 2 && component[0] == '.' && component[1] == '.') {
                return "the listed path leads out of SRC";
            }
            if (*at == '\0') {
                break;
            }
            component = at + 1;
        }
    }
    return nullptr;
}

}  // namespace wavedemote
