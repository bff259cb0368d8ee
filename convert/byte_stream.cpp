#include "convert/byte_stream.h"

#include <cstring>

namespace wavedemote {

InputStream make_input_stream(ReadFn read, void* context, unsigned char* buffer,
                              std::size_t capacity) noexcept {
    InputStream input;
    input.read = read;
    input.context = context;
    input.buffer = buffer;
    input.capacity = capacity;
    return input;
}

OutputStream make_output_stream(WriteFn write, void* context, unsigned char* buffer,
                                std::size_t capacity) noexcept {
    OutputStream output;
    output.write = write;
    output.context = context;
    output.buffer = buffer;
    output.capacity = capacity;
    return output;
}

bool refill_input(InputStream& input) noexcept {
    input.position = 0;
    input.end = 0;
    if (input.at_end || input.failed) {
        return false;
    }
    const std::ptrdiff_t count = input.read(input.context, input.buffer, input.capacity);
    if (count > 0) {
        input.end = static_cast<std::size_t>(count);
        return true;
    }
    if (count == 0) {
        input.at_end = true;
    } else {
        input.failed = true;
    }
    return false;
}

bool write_output_direct(OutputStream& output, const unsigned char* bytes,
                         std::size_t count) noexcept {
    if (output.failed) {
        return false;
    }
    if (count > 0 && !output.write(output.context, bytes, count)) {
        output.failed = true;
        return false;
    }
    return true;
}

bool flush_output(OutputStream& output) noexcept {
    const std::size_t length = output.length;
    output.length = 0;
    return write_output_direct(output, output.buffer, length);
}

namespace {

// Appends bytes to the output buffer, flushing it as it fills.
bool write_output(OutputStream& output, const unsigned char* bytes, std::size_t count) noexcept {
    while (count > 0) {
        if (output.failed) {
            return false;
        }
        if (output.length == output.capacity && !flush_output(output)) {
            return false;
        }
        const std::size_t room = output.capacity - output.length;
        const std::size_t part = count < room ? count : room;
        std::memcpy(output.buffer + output.length, bytes, part);
        output.length += part;
        bytes += part;
        count -= part;
    }
    return !output.failed;
}

}  // namespace

bool write_output_line(OutputStream& output, const char* chars, std::size_t count) noexcept {
    static constexpr unsigned char kLineEnd = 0x0A;
    if (output.capacity - output.length > count && !output.failed) {
        // The common case, one copy into the buffer: header lines are short.
        std::memcpy(output.buffer + output.length, chars, count);
        output.buffer[output.length + count] = kLineEnd;
        output.length += count + 1;
        return true;
    }
    return write_output(output, reinterpret_cast<const unsigned char*>(chars), count) &&
           write_output(output, &kLineEnd, 1);
}

}  // namespace wavedemote
