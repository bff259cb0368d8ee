// A deliberately simple converter, one byte at a time, written straight from
// the conversion rules and kept obviously correct: the oracle that the fast,
// block-wise converter is checked against.
#pragma once

#include <cstddef>
#include <vector>

// Why an input is not converted at all.
enum class ReferenceRefusal {
    None,
    OneByteText,     // its first six bytes are printable ASCII
    OtherByteOrder,  // 00 xx 00 xx 00 xx, each xx printable ASCII
};

struct ReferenceResult {
    ReferenceRefusal refusal = ReferenceRefusal::None;  // when set, output is empty
    std::vector<unsigned char> output;
    bool at_marker = false;            // the header ended with the marker line
    std::size_t header_length = 0;     // output bytes before the data section
    std::size_t data_start = 0;        // input offset of the data section (at_marker only)
};

ReferenceResult reference_convert(const std::vector<unsigned char>& input);
