// The last line of a tree run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wavedemote {

struct TreeCounts {
    std::uint64_t converted = 0;
    std::uint64_t up_to_date = 0;
    std::uint64_t failed = 0;
    std::uint64_t interrupted = 0;  // outputs in flight discarded after a signal
};

// "N converted, N up to date, N failed", with ", N interrupted" after a
// signal, into `line` (NUL-terminated); the length written.
std::size_t format_summary_line(const TreeCounts& counts, bool after_signal, char* line, std::size_t size) noexcept;

// Room for the longest line: four 20-digit counts and the words.
constexpr std::size_t kSummaryLineSize = 4 * 20 + 64;

}  // namespace wavedemote
