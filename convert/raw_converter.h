// The conversion pass: header lines of 2-byte units become one-byte lines up
// to and including the marker line "Binary:"; the data section after it is
// copied unchanged.
#pragma once

#include <cstddef>

#include "convert/byte_stream.h"

namespace wavedemote {

// The leading bytes that tell whether the input is made of 2-byte units at
// all. The input block must hold at least this many.
constexpr std::size_t kLayoutCheckBytes = 6;

// What the first kLayoutCheckBytes bytes of the input say. The rule is
// narrow on purpose: a raw file of 2-byte units begins with its title line,
// every second byte of which is zero, so it can never meet either refusal.
enum class InputLayout {
    Units,           // 2-byte little-endian units, or too short to tell: converted
    OneByteText,     // six printable ASCII bytes: a converted file, a netlist, a log
    OtherByteOrder,  // 00 xx 00 xx 00 xx with printable xx: units of the other byte order
};

// Reads, as the pass itself would, until the first kLayoutCheckBytes bytes
// are in the input block or the input has ended or failed, and tells the
// layout from them. Must come before any other read of the input; calling it
// again reads nothing more. A read failure is left in the input's flag, with
// the answer InputLayout::Units, for the pass to meet.
[[nodiscard]] InputLayout check_input_layout(InputStream& input) noexcept;

// The whole pass, on an input whose layout check_input_layout() has told as
// InputLayout::Units (the caller refuses the others before it opens an
// output). The pass reports nothing: a failure is left in the streams'
// `failed` flags for the caller, and stops the pass where it happens. When
// neither flag is set, every byte has been handed to the output's write
// function: nothing is left in its buffer.
void convert_raw_file(InputStream& input, OutputStream& output) noexcept;

}  // namespace wavedemote
