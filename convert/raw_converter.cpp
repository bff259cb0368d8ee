#include "raw_converter.h"

#include <cstring>

#include "header_line_reader.h"

namespace {

constexpr std::size_t kDataMarkerLength = sizeof kDataMarker - 1;

// Upper bound for one in-kernel transfer call; the loop repeats it.
constexpr std::size_t kTransferChunk = std::size_t{1} << 30;

bool is_data_marker(const HeaderLine& line) noexcept {
    return line.length == kDataMarkerLength &&
           std::memcmp(line.chars, kDataMarker, kDataMarkerLength) == 0;
}

}  // namespace

HeaderEnd transcribe_header(InputStream& input, OutputStream& output) noexcept {
    HeaderLine line;
    for (;;) {
        if (read_header_line(input, line)) {
            return HeaderEnd::AtEndOfInput;
        }
        if (!write_output_line(output, line.chars, line.length)) {
            return HeaderEnd::AtEndOfInput;
        }
        if (is_data_marker(line)) {
            return HeaderEnd::AtMarker;
        }
    }
}

void copy_data_section(InputStream& input, OutputStream& output) noexcept {
    // Bytes that came in with the header's last block go out first.
    if (!write_output_direct(output, input.buffer + input.position, input.end - input.position)) {
        return;
    }
    input.position = input.end;
    if (output.transfer != nullptr && !input.at_end && !input.failed) {
        while (output.transfer(input.context, output.context, kTransferChunk) > 0) {
        }
    }
    // Plain reads finish the copy, or do all of it where no transfer exists.
    while (refill_input(input)) {
        if (!write_output_direct(output, input.buffer, input.end)) {
            return;
        }
        input.position = input.end;
    }
}

void convert_raw_file(InputStream& input, OutputStream& output) noexcept {
    const HeaderEnd end = transcribe_header(input, output);
    if (input.failed || output.failed) {
        return;
    }
    if (!flush_output(output)) {
        return;
    }
    if (end == HeaderEnd::AtMarker) {
        copy_data_section(input, output);
    }
}
