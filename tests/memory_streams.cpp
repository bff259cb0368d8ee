/*
 * Runs the conversion on vectors in place of files, with short reads, failures and a limited copy
 * set through the fields of MemorySource and MemorySink. The three callbacks get these as untyped
 * pointers and keep their progress in them: reads and transfers share one offset, so either can go
 * on where the other stopped. pass_in_memory wires up the read and write callbacks and runs the
 * layout check before the conversion.
 */
#include "memory_streams.h"

#include <algorithm>
#include <cstring>

#include "convert/raw_converter.h"

using namespace wavedemote;

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Parts are joined byte by byte, so one of odd length shifts the unit boundaries of those after
// it.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::string repeat(char c, std::size_t count) {
    return std::string(count, c);
}

std::ptrdiff_t read_memory(void* source, unsigned char* into, std::size_t capacity) noexcept {
    auto* memory = static_cast<MemorySource*>(source);
    ++memory->reads;
    // Only the read with exactly this number fails, and a later one would succeed, so `reads`
    // shows whether a caller tried again.
    if (memory->reads == memory->fail_at_read) {
        ++memory->failed_reads;
        return -1;
    }
    const std::size_t left = memory->bytes.size() - memory->offset;
    const std::size_t count = std::min({capacity, left, memory->max_read});
    // The whole read fails and the offset stays: from offset 0 with a bad byte at 10, a read of 16
    // gives nothing, while one of 8 succeeds.
    if (count > 0 && memory->offset + count > memory->unreadable_from) {
        ++memory->failed_reads;
        return -1;
    }
    if (count > 0) {
        std::memcpy(into, memory->bytes.data() + memory->offset, count);
    }
    memory->offset += count;
    return static_cast<std::ptrdiff_t>(count);
}

bool write_memory(void* sink, const unsigned char* from, std::size_t count) noexcept {
    auto* memory = static_cast<MemorySink*>(sink);
    memory->writes.push_back(count);
    // A failing device takes what fits, as a disk filling up does.
    const std::size_t room = memory->fail_after - memory->bytes.size();
    // With 3 bytes held and a limit of 5, a write of 4 stores 2 and reports failure.
    const std::size_t taken = std::min(count, room);
    memory->bytes.insert(memory->bytes.end(), from, from + taken);
    if (taken != count) {
        ++memory->failed_writes;
        return false;
    }
    return true;
}

Transfer transfer_memory(void* source, void* sink, std::size_t limit) noexcept {
    auto* from = static_cast<MemorySource*>(source);
    auto* to = static_cast<MemorySink*>(sink);
    ++from->transfer_calls;
    const std::size_t left = from->bytes.size() - from->offset;
    const std::size_t count = std::min({limit, left, from->transfer_budget, from->transfer_chunk});
    if (count == 0) {
        // A spent budget gives the chosen stop, even at the input's end. With budget 10, chunk 4
        // and enough input and limit, calls move 4, 4 and 2 bytes, and the fourth reports the
        // stop.
        return Transfer{0, from->transfer_budget == 0 ? from->transfer_stop : TransferStop::Done};
    }
    const unsigned char* start = from->bytes.data() + from->offset;
    to->bytes.insert(to->bytes.end(), start, start + count);
    from->offset += count;
    from->transfer_budget -= count;
    return Transfer{count, TransferStop::More};
}

MemoryPass pass_in_memory(const Bytes& input, std::size_t block_size,
                          std::size_t output_capacity, std::size_t max_read) {
    MemorySource source;
    source.bytes = input;
    // The pass needs a block that holds the bytes which tell the layout. A
    // smaller block is read as reads of its size into the smallest block
    // that does: that splits units and lines the same way.
    source.max_read = std::min(max_read, block_size);
    MemorySink sink;
    Bytes input_block(std::max(block_size, kLayoutCheckBytes));
    Bytes output_block(output_capacity);
    InputStream in =
        make_input_stream(read_memory, &source, input_block.data(), input_block.size());
    OutputStream out = make_output_stream(write_memory, &sink, output_block.data(),
                                          output_block.size());
    // The check comes first on the same stream, and a refused input leaves the sink empty.
    const InputLayout layout = check_input_layout(in);
    if (layout == InputLayout::Units) {
        convert_raw_file(in, out);
    }
    return {layout, sink.bytes};
}

ReferenceRefusal refusal_for(InputLayout layout) {
    switch (layout) {
    case InputLayout::OneByteText:
        return ReferenceRefusal::OneByteText;
    case InputLayout::OtherByteOrder:
        return ReferenceRefusal::OtherByteOrder;
    case InputLayout::Units:
        break;
    }
    return ReferenceRefusal::None;
}

// Without the layout, a refused input and an empty conversion look the same here.
Bytes convert_in_memory(const Bytes& input, std::size_t block_size, std::size_t output_capacity,
                        std::size_t max_read) {
    return pass_in_memory(input, block_size, output_capacity, max_read).output;
}
