// The conversion pass: header lines of 2-byte units become one-byte lines up
// to and including the marker line "Binary:"; the data section after it is
// copied unchanged.
#pragma once

#include "convert/byte_stream.h"

namespace wavedemote {

// The whole pass. It reports nothing itself: a failure is left in the
// streams' `failed` flags for the caller, and stops the pass where it happens.
// When neither flag is set, every byte has been handed to the output's write
// function: nothing is left in its buffer.
void convert_raw_file(InputStream& input, OutputStream& output) noexcept;

}  // namespace wavedemote
