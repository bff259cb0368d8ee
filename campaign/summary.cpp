/*
 * Builds the line by hand, each `put` returning the end where the next one writes. The pieces
 * carry no NUL; one is added after the last.
 */
#include "campaign/summary.h"

#include <cstring>

namespace wavedemote {
namespace {

// Appends `text` at `at`; returns the new end.
char* put(char* at, const char* text) noexcept {
    const std::size_t length = std::strlen(text);
    std::memcpy(at, text, length);
    return at + length;
}

char* put(char* at, unsigned long long number) noexcept {
    // Enough for the largest 64-bit value, 18446744073709551615.
    char digits[20];
    std::size_t count = 0;
    // Digits come out lowest first, 407 as 7, 0, 4, and are copied back reversed. Testing after
    // the first digit lets zero print "0".
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0) {
        *at++ = digits[--count];
    }
    return at;
}

}  // namespace

const char* format_summary(const CampaignCounts& counts, char (&line)[kSummaryBytes]) noexcept {
    char* at = put(line, counts.converted);
    at = put(at, " converted, ");
    at = put(at, counts.up_to_date);
    at = put(at, " up to date, ");
    at = put(at, counts.failed);
    at = put(at, " failed");
    if (counts.signalled) {
        at = put(at, ", ");
        at = put(at, counts.interrupted);
        at = put(at, " interrupted");
    }
    *at = '\0';
    return line;
}

}  // namespace wavedemote
