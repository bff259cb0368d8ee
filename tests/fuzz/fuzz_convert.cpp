// Feeds arbitrary bytes to the conversion pass in memory and checks it
// against the per-byte reference, at many input block sizes.
//
// Input layout: byte 0 and 1 choose an extra block size, a cap on each read
// (short reads, as from a pipe) and how far the stand-in kernel copy goes
// before it gives up; the rest is the raw file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "memory_streams.h"
#include "raw_converter.h"
#include "reference_converter.h"

namespace {

const std::size_t kBlockSizes[] = {1, 2, 3, 7, 4096, 128 * 1024};

[[noreturn]] void fail(const char* what, std::size_t block_size) {
    std::fprintf(stderr, "fuzz_convert: %s (block size %zu)\n", what, block_size);
    std::abort();
}

struct Copier {
    MemorySource* source;
    MemorySink* sink;
    std::size_t budget;
};
Copier* g_copier = nullptr;

// Moves bytes as the kernel copy would, until its budget is spent.
std::ptrdiff_t copy_in_memory(void*, void*, std::size_t limit) noexcept {
    Copier& c = *g_copier;
    std::size_t count = c.source->bytes.size() - c.source->offset;
    count = count < limit ? count : limit;
    count = count < c.budget ? count : c.budget;
    if (count == 0) {
        return -1;
    }
    const unsigned char* from = c.source->bytes.data() + c.source->offset;
    c.sink->bytes.insert(c.sink->bytes.end(), from, from + count);
    c.source->offset += count;
    c.budget -= count;
    return static_cast<std::ptrdiff_t>(count);
}

Bytes convert(const Bytes& input, std::size_t block_size, std::size_t max_read,
              std::size_t copy_budget) {
    MemorySource source;
    source.bytes = input;
    source.max_read = max_read;
    MemorySink sink;
    Bytes input_block(block_size);
    Bytes output_block(64 * 1024);
    InputStream in = make_input_stream(read_memory, &source, input_block.data(), block_size);
    OutputStream out = make_output_stream(write_memory, &sink, output_block.data(),
                                          output_block.size());
    Copier copier{&source, &sink, copy_budget};
    if (copy_budget > 0) {
        g_copier = &copier;
        out.transfer = copy_in_memory;
    }
    convert_raw_file(in, out);
    g_copier = nullptr;
    if (in.failed || out.failed || !in.at_end) {
        fail("the pass did not end at the end of the input", block_size);
    }
    return sink.bytes;
}

// Length of the header part of `output`: up to and including the first
// line that is exactly the marker, or all of it.
std::size_t header_part(const Bytes& output) {
    static const Bytes marker_line = bytes("Binary:\n");
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = start;
        while (end < output.size() && output[end] != 0x0A) {
            ++end;
        }
        if (end == output.size()) {
            return output.size();
        }
        if (end - start + 1 == marker_line.size() &&
            Bytes(output.begin() + static_cast<std::ptrdiff_t>(start),
                  output.begin() + static_cast<std::ptrdiff_t>(end + 1)) == marker_line) {
            return end + 1;
        }
        start = end + 1;
    }
    return output.size();
}

void check_shape(const Bytes& output, std::size_t header_length, std::size_t block_size) {
    std::size_t line_length = 0;
    for (std::size_t i = 0; i < header_length; ++i) {
        const unsigned char c = output[i];
        if (c == 0x0A) {
            line_length = 0;
        } else if (c < 0x20 || c > 0x7F) {
            fail("a header byte outside 0x20 to 0x7F", block_size);
        } else if (++line_length > 2047) {
            fail("a header line longer than 2047 characters", block_size);
        }
    }
    if (line_length != 0) {
        fail("a header line without its LF", block_size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t chosen_block = 1 + (data[0] | (std::size_t{data[1]} << 8)) % 8192;
    const std::size_t max_read = data[1] % 4 == 0 ? 1 + data[0] % 64 : static_cast<std::size_t>(-1);
    const std::size_t copy_budget = data[0] % 3 == 0 ? 0 : (data[1] % 2 == 0 ? 1 + data[1] : SIZE_MAX);
    const Bytes input(data + 2, data + size);

    const ReferenceResult expected = reference_convert(input);
    std::vector<std::size_t> block_sizes(std::begin(kBlockSizes), std::end(kBlockSizes));
    block_sizes.push_back(chosen_block);
    for (std::size_t block_size : block_sizes) {
        const Bytes output = convert(input, block_size, max_read, copy_budget);
        if (output != expected.output) {
            fail("output differs from the per-byte reference", block_size);
        }
        const std::size_t header_length = header_part(output);
        check_shape(output, header_length, block_size);
        if (expected.at_marker &&
            !std::equal(output.begin() + static_cast<std::ptrdiff_t>(header_length), output.end(),
                        input.begin() + static_cast<std::ptrdiff_t>(expected.data_start),
                        input.end())) {
            fail("the data section is not the input after the marker", block_size);
        }
    }
    return 0;
}
