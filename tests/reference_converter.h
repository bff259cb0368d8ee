// A deliberately simple converter, one byte at a time, written straight from
// the conversion rules and kept obviously correct: the oracle that the fast,
// block-wise converter is checked against.
#pragma once

#include <cstddef>
#include <vector>

struct ReferenceResult {
    std::vector<unsigned char> output;
    bool at_marker = false;            // the header ended with the marker line
    std::size_t header_length = 0;     // output bytes before the data section
    std::size_t data_start = 0;        // input offset of the data section (at_marker only)
};

ReferenceResult reference_convert(const std::vector<unsigned char>& input);
