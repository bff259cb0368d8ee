#include "convert/raw_converter.h"

#include <cstring>

#include "convert/header_line_reader.h"

namespace wavedemote {
namespace {

// The line that ends the header, compared with each whole mapped line.
constexpr char kDataMarker[] = "Binary:";
constexpr std::size_t kDataMarkerLength = sizeof kDataMarker - 1;

// Header lines are short and many: copying them in whole 16-byte pieces
// (padding included, which the line buffer always holds) beats a call to
// memcpy per line. The bytes past the line are overwritten by the next one.
constexpr std::size_t kCopyPiece = 16;
static_assert(sizeof(HeaderLine::chars) % kCopyPiece == 0, "the line buffer is whole pieces");

bool write_header_line(OutputStream& output, const HeaderLine& line) noexcept {
    const std::size_t padded = (line.length + kCopyPiece - 1) / kCopyPiece * kCopyPiece;
    const OutputRoom room = reserve_output(output);
    if (room.count <= padded) {
        return write_output_line(output, line.chars, line.length);
    }
    for (std::size_t i = 0; i < padded; i += kCopyPiece) {
        std::memcpy(room.bytes + i, line.chars + i, kCopyPiece);
    }
    room.bytes[line.length] = 0x0A;
    commit_output(output, line.length + 1);
    return true;
}

bool is_printable_ascii(unsigned char byte) noexcept {
    return byte >= 0x20 && byte <= 0x7E;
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
    // The bytes that came in with the header's last block, then the kernel's
    // copy where there is one.
    if (!transfer_rest(input, output)) {
        return;
    }
    // Plain reads finish the copy, or do all of it where no transfer exists.
    while (refill_input(input)) {
        if (!pass_input_through(input, output)) {
            return;
        }
    }
}

}  // namespace

InputLayout check_input_layout(InputStream& input) noexcept {
    if (!fill_input(input, kLayoutCheckBytes)) {
        return InputLayout::Units;
    }
    const unsigned char* head = unread_input(input).bytes;
    bool text = true;
    bool other_order = true;
    for (std::size_t i = 0; i < kLayoutCheckBytes; ++i) {
        text = text && is_printable_ascii(head[i]);
        other_order = other_order && (i % 2 == 0 ? head[i] == 0x00 : is_printable_ascii(head[i]));
    }
    if (text) {
        return InputLayout::OneByteText;
    }
    return other_order ? InputLayout::OtherByteOrder : InputLayout::Units;
}

void convert_raw_file(InputStream& input, OutputStream& output) noexcept {
    switch (transcribe_header(input, output)) {
    case HeaderEnd::ReadFailed:
    case HeaderEnd::WriteFailed:
        // Left in the streams' flags; nothing more is written.
        break;
    case HeaderEnd::AtEndOfInput:
        static_cast<void>(flush_output(output));
        break;
    case HeaderEnd::AtMarker:
        // The whole header reaches the output before any data byte.
        if (flush_output(output)) {
            copy_data_section(input, output);
        }
        break;
    }
}

}  // namespace wavedemote
