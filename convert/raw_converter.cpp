#include "convert/raw_converter.h"

#include <cstring>

#include "convert/header_line_reader.h"

namespace wavedemote {
namespace {

// The line that ends the header, compared with each whole mapped line.
constexpr char kDataMarker[] = "Binary:";
constexpr std::size_t kDataMarkerLength = sizeof kDataMarker - 1;

// Upper bound for one in-kernel transfer call; the loop repeats it.
constexpr std::size_t kTransferChunk = std::size_t{1} << 30;

// Header lines are short and many: copying them in whole 16-byte pieces
// (padding included, which the line buffer always holds) beats a call to
// memcpy per line. The bytes past the line are overwritten by the next one.
constexpr std::size_t kCopyPiece = 16;
static_assert(sizeof(HeaderLine::chars) % kCopyPiece == 0, "the line buffer is whole pieces");

bool write_header_line(OutputStream& output, const HeaderLine& line) noexcept {
    const std::size_t padded = (line.length + kCopyPiece - 1) / kCopyPiece * kCopyPiece;
    if (output.failed || output.capacity - output.length <= padded) {
        return write_output_line(output, line.chars, line.length);
    }
    unsigned char* to = output.buffer + output.length;
    for (std::size_t i = 0; i < padded; i += kCopyPiece) {
        std::memcpy(to + i, line.chars + i, kCopyPiece);
    }
    to[line.length] = 0x0A;
    output.length += line.length + 1;
    return true;
}

bool is_data_marker(const HeaderLine& line) noexcept {
    return line.length == kDataMarkerLength &&
           std::memcmp(line.chars, kDataMarker, kDataMarkerLength) == 0;
}

// How the header phase ended.
enum class HeaderEnd {
    AtMarker,      // the marker line was read and written
    AtEndOfInput,  // the input ended first
    ReadFailed,    // a read failed first
    WriteFailed,   // a write failed first
};

// Writes each complete header line and an LF until the marker line has been
// written. Stops at once when a read or a write fails.
HeaderEnd transcribe_header(InputStream& input, OutputStream& output) noexcept {
    HeaderLine line;
    for (;;) {
        // Most lines go straight from the input block to the output buffer;
        // the one line that the block path leaves goes through the reader,
        // which also refills the block and checks for the marker.
        transcribe_plain_lines(input, output);
        switch (read_header_line(input, line)) {
        case LineRead::Line:
            break;
        case LineRead::InputEnded:
            return HeaderEnd::AtEndOfInput;
        case LineRead::ReadFailed:
            return HeaderEnd::ReadFailed;
        }
        if (!write_header_line(output, line)) {
            return HeaderEnd::WriteFailed;
        }
        if (is_data_marker(line)) {
            return HeaderEnd::AtMarker;
        }
    }
}

// Copies every remaining input byte to the output, stopping at the end of the
// input or at the first failed read or write. The output buffer must be empty.
void copy_data_section(InputStream& input, OutputStream& output) noexcept {
    // Bytes that came in with the header's last block go out first.
    if (!write_output_direct(output, input.buffer + input.position, input.end - input.position)) {
        return;
    }
    input.position = input.end;
    if (output.transfer != nullptr && !input.at_end && !input.failed) {
        std::ptrdiff_t moved;
        do {
            moved = output.transfer(input.context, output.context, kTransferChunk);
        } while (moved > 0);
        if (moved == kTransferLostBytes) {
            output.failed = true;
            return;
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

}  // namespace

void convert_raw_file(InputStream& input, OutputStream& output) noexcept {
    switch (transcribe_header(input, output)) {
    case HeaderEnd::ReadFailed:
    case HeaderEnd::WriteFailed:
        // Left in the streams' flags; nothing more is written.
        return;
    case HeaderEnd::AtEndOfInput:
        static_cast<void>(flush_output(output));
        return;
    case HeaderEnd::AtMarker:
        // The whole header reaches the output before any data byte.
        if (flush_output(output)) {
            copy_data_section(input, output);
        }
        return;
    }
}

}  // namespace wavedemote
