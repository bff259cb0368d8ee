// The last line of a tree run: "N converted, N up to date, N failed", and
// after a signal ", N interrupted" on the end, N being the outputs in flight
// that were discarded.
#pragma once

#include <cstddef>

namespace wavedemote {

struct CampaignCounts {
    unsigned long long converted = 0;
    unsigned long long up_to_date = 0;
    unsigned long long failed = 0;
    unsigned long long interrupted = 0;
    bool signalled = false;  // a signal ended the run
};

// Room for the longest line (126 characters, every count at 20 digits) and
// its NUL.
constexpr std::size_t kSummaryBytes = 128;

// Writes the line, without a line end, into `line`; returns it.
const char* format_summary(const CampaignCounts& counts, char (&line)[kSummaryBytes]) noexcept;

}  // namespace wavedemote
