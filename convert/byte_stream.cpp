#include "convert/byte_stream.h"

#include <cstring>

namespace wavedemote {
namespace {

// Upper bound for one in-kernel transfer call; the loop repeats it.
constexpr std::size_t kTransferChunk = std::size_t{1} << 30;

// One read into the free end of the input buffer. Returns false, with
// at_end or failed set, when no byte came.
bool read_more(InputStream& input) noexcept {
    const std::ptrdiff_t count =
        input.read(input.context, input.buffer + input.end, input.capacity - input.end);
    if (count > 0) {
        input.end += static_cast<std::size_t>(count);
        return true;
    }
    if (count == 0) {
        input.at_end = true;
    } else {
        input.failed = true;
    }
    return false;
}

bool write_through(OutputStream& output, const unsigned char* bytes, std::size_t count) noexcept {
    if (output.failed) {
        return false;
    }
    if (count > 0 && !output.write(output.context, bytes, count)) {
        output.failed = true;
        return false;
    }
    return true;
}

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

InputBytes unread_input(const InputStream& input) noexcept {
    return {input.buffer + input.position, input.end - input.position};
}

void take_input(InputStream& input, std::size_t count) noexcept {
    const std::size_t unread = input.end - input.position;
    input.position += count < unread ? count : unread;
}

bool refill_input(InputStream& input) noexcept {
    input.position = 0;
    input.end = 0;
    if (input.at_end || input.failed) {
        return false;
    }
    return read_more(input);
}

bool fill_input(InputStream& input, std::size_t count) noexcept {
    if (count > input.capacity) {
        count = input.capacity;
    }
    if (input.end - input.position >= count) {
        return true;
    }
    // The unread bytes move to the front, so that the rest of the block is
    // free for the reads that follow them.
    const std::size_t unread = input.end - input.position;
    if (input.position > 0) {
        std::memmove(input.buffer, input.buffer + input.position, unread);
        input.position = 0;
        input.end = unread;
    }
    while (input.end < count) {
        if (input.at_end || input.failed || !read_more(input)) {
            return false;
        }
    }
    return true;
}

OutputRoom reserve_output(OutputStream& output) noexcept {
    if (output.failed) {
        return {output.buffer + output.length, 0};
    }
    return {output.buffer + output.length, output.capacity - output.length};
}

void commit_output(OutputStream& output, std::size_t count) noexcept {
    const std::size_t room = output.failed ? 0 : output.capacity - output.length;
    output.length += count < room ? count : room;
}

bool flush_output(OutputStream& output) noexcept {
    const std::size_t length = output.length;
    output.length = 0;
    return write_through(output, output.buffer, length);
}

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

bool pass_input_through(InputStream& input, OutputStream& output) noexcept {
    if (!write_through(output, input.buffer + input.position, input.end - input.position)) {
        return false;
    }
    input.position = input.end;
    return true;
}

bool transfer_rest(InputStream& input, OutputStream& output) noexcept {
    // Bytes already in the block go out first: the transfer starts where
    // the last read ended.
    if (!pass_input_through(input, output)) {
        return false;
    }
    if (output.transfer == nullptr || input.at_end || input.failed) {
        return true;
    }
    bool moved_before = false;
    for (;;) {
        const Transfer step = output.transfer(input.context, output.context, kTransferChunk);
        switch (step.stop) {
        case TransferStop::More:
            if (step.moved == 0) {
                return true;
            }
            moved_before = true;
            continue;
        case TransferStop::Done:
            return true;
        case TransferStop::Unsupported:
            // Refused from the start: the files are a pair it cannot copy,
            // and plain reads and writes take over. A refusal after the copy
            // has worked says something changed under it.
            if (!moved_before) {
                return true;
            }
            break;
        case TransferStop::Failed:
            break;
        case TransferStop::WriteFailed:
            output.failed = true;
            return false;
        }
        // Either file may be at fault. A copy moves what it can before it
        // stops, so the input's bad spot, if it has one, is where the failed
        // call began: a plain read from there meets it too.
        if (!refill_input(input) && input.failed) {
            return false;
        }
        output.failed = true;
        return false;
    }
}

}  // namespace wavedemote
