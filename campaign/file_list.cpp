/*
 * Cuts a list that arrives in blocks of any size into entries, gathering each in the splitter's
 * own buffer so that one may span several blocks. The splitter must be started first, then given
 * the blocks in order, then finished, which hands over an entry left without its separator. Each
 * gathered entry is trimmed and passed to the callback; once that returns false, `stopped` makes
 * further calls do nothing.
 */
#include "campaign/file_list.h"

#include <cstring>

namespace wavedemote {
namespace {

// The gathered entry, its "./" and CR dropped, handed over unless empty;
// then a fresh entry.
bool hand_over(FileListSplitter& s) noexcept {
    std::size_t end = s.length;
    if (s.nul) {
        // Of an overlong entry the last byte kept is not the line's last, so a CR there stays.
        end = s.nul_at;
    } else if (!s.too_long && s.separator == '\n' && end > 0 && s.entry[end - 1] == '\r') {
        --end;
    }
    std::size_t start = 0;
    // "././a" starts at 4; "./" alone becomes empty.
    while (end - start >= 2 && s.entry[start] == '.' && s.entry[start + 1] == '/') {
        start += 2;
    }
    s.entry[end] = '\0';
    const ListEntryProblem problem = s.too_long ? ListEntryProblem::TooLong
                                     : s.nul    ? ListEntryProblem::HoldsNul
                                                : ListEntryProblem::None;
    // An entry with a problem is reported even when no text remains, as when a line begins with
    // NUL.
    const bool empty = end == start && problem == ListEntryProblem::None;
    s.length = 0;
    s.nul = false;
    s.too_long = false;
    if (!empty && !s.take(s.context, ListEntry{s.entry + start, end - start, problem})) {
        s.stopped = true;
    }
    return !s.stopped;
}

}  // namespace

void start_file_list(FileListSplitter& splitter, bool null_separated, ListEntryFn take,
                     void* context) noexcept {
    splitter.separator = null_separated ? '\0' : '\n';
    splitter.take = take;
    splitter.context = context;
    splitter.stopped = false;
    splitter.length = 0;
    splitter.nul = false;
    splitter.too_long = false;
}

bool split_file_list(FileListSplitter& s, const char* bytes, std::size_t count) noexcept {
    while (count > 0 && !s.stopped) {
        const void* found = std::memchr(bytes, s.separator, count);
        const std::size_t piece =
            found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes) : count;
        // The piece joins the entry, as far as there is room.
        const std::size_t room = kMaxListEntryBytes - s.length;
        // An entry of exactly `kMaxListEntryBytes` still fits; one byte more marks it too long.
        const std::size_t kept = piece < room ? piece : room;
        if (kept < piece) {
            s.too_long = true;
        }
        if (!s.nul && s.separator != '\0') {
            if (const void* nul = std::memchr(bytes, '\0', kept)) {
                s.nul = true;
                // Counted from the entry's start: 10 bytes held and a NUL at 3 in this piece give
                // 13.
                s.nul_at = s.length + static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
            }
        }
        std::memcpy(s.entry + s.length, bytes, kept);
        s.length += kept;
        // Moves past the whole piece, including bytes not kept, so an overlong entry's rest is not
        // taken for a new one.
        bytes += piece;
        count -= piece;
        if (found != nullptr) {
            ++bytes;
            --count;
            if (!hand_over(s)) {
                return false;
            }
        }
    }
    return !s.stopped;
}

bool finish_file_list(FileListSplitter& s) noexcept {
    if (s.stopped) {
        return false;
    }
    if (s.length == 0 && !s.too_long) {
        return true;
    }
    return hand_over(s);
}

}  // namespace wavedemote
