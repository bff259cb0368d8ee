#include "reference_converter.h"

#include <string>

namespace {

// The input as a byte stream with a sticky end-of-input flag that only a
// read past the last byte sets.
struct ByteReader {
    const std::vector<unsigned char>& bytes;
    std::size_t position = 0;
    bool at_end = false;

    int read_byte() {
        if (position == bytes.size()) {
            at_end = true;
            return -1;
        }
        return bytes[position++];
    }
};

// One header line: returns true when the end of input was met.
bool read_line(ByteReader& in, std::string& line) {
    line.clear();
    for (;;) {
        const int first = in.read_byte();
        in.read_byte();  // the unit's second byte never counts
        if (in.at_end) {
            return true;
        }
        if (first == 0x0A) {
            return false;
        }
        line += (first < 0x20 || first > 0x7F) ? ' ' : static_cast<char>(first);
        if (line.size() == 2047) {
            return false;
        }
    }
}

bool printable(unsigned char byte) {
    return byte >= 0x20 && byte <= 0x7E;
}

// A file of 2-byte little-endian units begins with its title line, whose
// second bytes are zero: one-byte text and units of the other byte order
// show themselves in the first six bytes.
ReferenceRefusal refusal_of(const std::vector<unsigned char>& input) {
    if (input.size() < 6) {
        return ReferenceRefusal::None;
    }
    const std::vector<unsigned char> head(input.begin(), input.begin() + 6);
    if (printable(head[0]) && printable(head[1]) && printable(head[2]) && printable(head[3]) &&
        printable(head[4]) && printable(head[5])) {
        return ReferenceRefusal::OneByteText;
    }
    if (head[0] == 0x00 && head[2] == 0x00 && head[4] == 0x00 && printable(head[1]) &&
        printable(head[3]) && printable(head[5])) {
        return ReferenceRefusal::OtherByteOrder;
    }
    return ReferenceRefusal::None;
}

}  // namespace

ReferenceResult reference_convert(const std::vector<unsigned char>& input) {
    ReferenceResult result;
    result.refusal = refusal_of(input);
    if (result.refusal != ReferenceRefusal::None) {
        return result;
    }
    ByteReader in{input};
    std::string line;
    while (!read_line(in, line)) {
        result.output.insert(result.output.end(), line.begin(), line.end());
        result.output.push_back(0x0A);
        if (line == "Binary:") {
            result.at_marker = true;
            break;
        }
    }
    result.header_length = result.output.size();
    if (result.at_marker) {
        result.data_start = in.position;
        for (int byte = in.read_byte(); !in.at_end; byte = in.read_byte()) {
            result.output.push_back(static_cast<unsigned char>(byte));
        }
    }
    return result;
}
