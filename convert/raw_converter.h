// The conversion pass: header lines of 2-byte units become one-byte lines up
// to and including the marker line; the data section after it is copied
// unchanged.
#pragma once

#include "byte_stream.h"

// The line that ends the header, compared with each whole mapped line.
constexpr char kDataMarker[] = "Binary:";

enum class HeaderEnd {
    AtMarker,      // the marker line was read and written
    AtEndOfInput,  // the input ended (or failed, or the output failed) first
};

// Writes each complete header line and an LF until the marker line has been
// written. Stops at once when a write fails.
HeaderEnd transcribe_header(InputStream& input, OutputStream& output) noexcept;

// Copies every remaining input byte to the output, stopping at the end of the
// input or at the first failed read or write. The output buffer must be empty.
void copy_data_section(InputStream& input, OutputStream& output) noexcept;

// The whole pass. It reports nothing itself: a failure is left in the
// streams' `failed` flags for the caller, and stops the pass where it happens.
void convert_raw_file(InputStream& input, OutputStream& output) noexcept;
