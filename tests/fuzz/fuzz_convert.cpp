// Feeds arbitrary bytes to the conversion pass in memory and checks it
// against the per-byte reference, at many input block sizes: the same
// output, and the same refusal of an input that is no file of 2-byte units.
//
// Every input is run with each way of scanning units that this processor
// has, so the block path and each of its hand-backs to the line reader are
// checked for all of them.
//
// Input layout: bytes 0 and 1 choose an extra block size, a cap on each read
// (short reads, as from a pipe), the output buffer's size, how far the
// stand-in kernel copy goes before it gives up, and where a read or a write
// fails; the rest is the raw file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "convert/header_line_reader.h"
#include "convert/raw_converter.h"
#include "memory_streams.h"
#include "reference_converter.h"

using namespace wavedemote;

namespace {

[[noreturn]] void fail(const char* what, std::size_t block_size) {
    static const char* const kScanNames[] = {"scalar", "sse2", "avx2"};
    std::fprintf(stderr, "fuzz_convert: %s (block size %zu, %s scan)\n", what, block_size,
                 kScanNames[static_cast<int>(unit_scan_in_use())]);
    std::abort();
}

[[noreturn]] void fail_reference(const char* what) {
    std::fprintf(stderr, "fuzz_convert: the reference's output: %s\n", what);
    std::abort();
}

struct Run {
    std::size_t block_size = 128 * 1024;
    std::size_t output_capacity = 64 * 1024;
    std::size_t max_read = static_cast<std::size_t>(-1);
    std::size_t copy_budget = 0;  // 0: no kernel copy
    std::size_t fail_at_read = 0;
    std::size_t fail_after = static_cast<std::size_t>(-1);
};

struct Outcome {
    InputLayout layout = InputLayout::Units;
    Bytes output;
    bool read_failed = false;
    bool write_failed = false;
    std::size_t reads = 0;
};

Outcome convert(const Bytes& input, const Run& run) {
    MemorySource source;
    source.bytes = input;
    source.max_read = run.max_read;
    source.fail_at_read = run.fail_at_read;
    MemorySink sink;
    sink.fail_after = run.fail_after;
    // A block too small for the bytes that tell the layout is read as
    // reads of its size into the smallest block that holds them.
    source.max_read = std::min(run.max_read, run.block_size);
    Bytes input_block(std::max(run.block_size, kLayoutCheckBytes));
    Bytes output_block(run.output_capacity);
    InputStream in =
        make_input_stream(read_memory, &source, input_block.data(), input_block.size());
    OutputStream out = make_output_stream(write_memory, &sink, output_block.data(),
                                          output_block.size());
    if (run.copy_budget > 0) {
        source.transfer_budget = run.copy_budget;
        out.transfer = transfer_memory;
    }
    const InputLayout layout = check_input_layout(in);
    if (layout == InputLayout::Units) {
        convert_raw_file(in, out);
    }
    if (layout != InputLayout::Units) {
        // Refused from the first bytes alone: nothing written, nothing more read.
        if (!sink.writes.empty() || source.offset > std::max(run.block_size, kLayoutCheckBytes)) {
            fail("a refused input was written or read on", run.block_size);
        }
    } else if (!in.failed && !out.failed && !in.at_end) {
        fail("the pass stopped before the end of the input", run.block_size);
    }
    if (in.failed && out.failed) {
        fail("a read and a write both failed in one pass", run.block_size);
    }
    return {layout, sink.bytes, in.failed, out.failed, source.reads};
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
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

// The shape any conversion has, whatever the input: header bytes of 0x20 to
// 0x7F in lines of at most 2047 characters, each with its LF, ending at the
// first marker line; then, after a marker, the input's bytes after it. These
// are checked on the reference's output, before the pass is compared with
// it, so that a mistake the two share cannot pass unseen.
void check_shape(const Bytes& input, const ReferenceResult& reference) {
    const Bytes& output = reference.output;
    const std::size_t header_length = header_part(output);
    if (header_length != reference.header_length) {
        fail_reference("the header does not end at the first marker line");
    }
    std::size_t line_length = 0;
    for (std::size_t i = 0; i < header_length; ++i) {
        const unsigned char c = output[i];
        if (c == 0x0A) {
            line_length = 0;
        } else if (c < 0x20 || c > 0x7F) {
            fail_reference("a header byte outside 0x20 to 0x7F");
        } else if (++line_length > 2047) {
            fail_reference("a header line longer than 2047 characters");
        }
    }
    if (line_length != 0) {
        fail_reference("a header line without its LF");
    }
    if (reference.at_marker &&
        !std::equal(output.begin() + static_cast<std::ptrdiff_t>(header_length), output.end(),
                    input.begin() + static_cast<std::ptrdiff_t>(reference.data_start),
                    input.end())) {
        fail_reference("the data section is not the input after the marker");
    }
}

void check_one_scan(const std::uint8_t* data, std::size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    for (UnitScan scan : {UnitScan::Scalar, UnitScan::Sse2, UnitScan::Avx2}) {
        if (use_unit_scan(scan)) {
            check_one_scan(data, size);
        }
    }
    return 0;
}

namespace {

void check_one_scan(const std::uint8_t* data, std::size_t size) {
    Run chosen;
    chosen.block_size = 1 + (data[0] | (std::size_t{data[1]} << 8)) % 8192;
    if (data[1] % 4 == 0) {
        chosen.max_read = 1 + data[0] % 64;
    }
    if (data[0] % 3 != 0) {
        chosen.copy_budget = data[1] % 2 == 0 ? 1 + data[1] : SIZE_MAX;
    }
    if (data[0] % 2 != 0) {
        chosen.output_capacity = 1 + data[1] % 100;
    }
    const Bytes input(data + 2, data + size);
    const ReferenceResult expected = reference_convert(input);
    check_shape(input, expected);

    std::vector<Run> runs;
    for (std::size_t block_size : kBlockSizes) {
        Run run = chosen;
        run.block_size = block_size;
        runs.push_back(run);
    }
    runs.push_back(chosen);
    for (const Run& run : runs) {
        const Outcome outcome = convert(input, run);
        if (refusal_for(outcome.layout) != expected.refusal) {
            fail("the layout differs from the per-byte reference's", run.block_size);
        }
        if (outcome.output != expected.output) {
            fail("output differs from the per-byte reference", run.block_size);
        }
    }

    // A failed read stops the pass at once, and what was written is a true
    // prefix of the conversion.
    Run reading = chosen;
    reading.copy_budget = 0;
    reading.fail_at_read = 1 + data[1] % 8;
    const Outcome read_outcome = convert(input, reading);
    if (read_outcome.read_failed ? (read_outcome.reads != reading.fail_at_read ||
                                    !is_prefix(read_outcome.output, expected.output))
                                 : read_outcome.output != expected.output) {
        fail("a failed read was not handled", reading.block_size);
    }

    // A device that fills up after N bytes: exactly those N bytes are out,
    // and the failure is seen, or the output fits and is whole.
    Run writing = chosen;
    writing.copy_budget = 0;
    writing.fail_after = std::size_t{data[0]} * 5;
    const Outcome write_outcome = convert(input, writing);
    const bool must_fail = expected.output.size() > writing.fail_after;
    const Bytes fits(expected.output.begin(),
                     expected.output.begin() +
                         static_cast<std::ptrdiff_t>(must_fail ? writing.fail_after
                                                               : expected.output.size()));
    if (write_outcome.write_failed != must_fail || write_outcome.output != fits) {
        fail("a failed write was not handled", writing.block_size);
    }
}

}  // namespace
