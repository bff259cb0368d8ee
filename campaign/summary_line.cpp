/*
 * Formats the counts with `snprintf` into the caller's buffer and returns the length really stored
 * there, even when the text was cut.
 */
#include "campaign/summary_line.h"

#include <cinttypes>
#include <cstdio>

namespace wavedemote {

std::size_t format_summary_line(const TreeCounts& counts, bool after_signal, char* line, std::size_t size) noexcept {
    int length = std::snprintf(line, size, "%" PRIu64 " converted, %" PRIu64 " up to date, %" PRIu64 " failed",
                               counts.converted, counts.up_to_date, counts.failed);
    // The second part is added only if the first fitted whole, so the remaining room is at least
    // one byte.
    if (length > 0 && after_signal && static_cast<std::size_t>(length) < size) {
        const int more = std::snprintf(line + length, size - static_cast<std::size_t>(length),
                                       ", %" PRIu64 " interrupted", counts.interrupted);
        length = more > 0 ? length + more : length;
    }
    if (length < 0) {
        return 0;
    }
    // `snprintf` returns the length it wanted: 50 characters into 10 bytes give 9.
    return static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length) : size - 1;
}

}  // namespace wavedemote
