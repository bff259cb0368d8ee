// In-memory stand-ins for the files: any block size, and a failure at a
// chosen read or after a chosen number of written bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "convert/byte_stream.h"
#include "convert/raw_converter.h"
#include "reference_converter.h"
#include "unit_text.h"

using Bytes = std::vector<unsigned char>;

// Each character of `text` as a 2-byte unit with the given second byte.
inline Bytes units(const std::string& text, unsigned char second = 0x00) {
    return wavedemote_tests::units_as<Bytes>(text, second);
}
// Each character of `text` as a 2-byte unit of the other byte order.
inline Bytes big_endian_units(const std::string& text) {
    return wavedemote_tests::units_as<Bytes>(text, 0x00, true);
}
// The characters of `text` as single bytes.
Bytes bytes(const std::string& text);
Bytes join(std::initializer_list<Bytes> parts);
std::string repeat(char c, std::size_t count);

// Input block sizes for every table that runs the conversion: each split of
// a unit, of a line end and of a 2047-character boundary across two blocks
// shows up in at least one of them, as do blocks just above, at and below a
// scan group's width.
inline constexpr std::size_t kBlockSizes[] = {1, 2, 3, 7, 33, 64, 65, 250, 4096, 128 * 1024};

struct MemorySource {
    Bytes bytes;
    std::size_t offset = 0;
    std::size_t max_read = static_cast<std::size_t>(-1);  // cap per read, as a pipe gives
    std::size_t fail_at_read = 0;                         // 1-based; 0: never
    // A read that would take the byte at this offset fails, as at a bad spot
    // on the disk.
    std::size_t unreadable_from = static_cast<std::size_t>(-1);
    std::size_t reads = 0;
    std::size_t failed_reads = 0;
    // For transfer_memory: bytes it may still move, at most per call, and how
    // it stops once they are spent.
    std::size_t transfer_budget = 0;
    std::size_t transfer_chunk = static_cast<std::size_t>(-1);
    wavedemote::TransferStop transfer_stop = wavedemote::TransferStop::Done;
    std::size_t transfer_calls = 0;
};

struct MemorySink {
    Bytes bytes;
    std::size_t fail_after = static_cast<std::size_t>(-1);  // bytes accepted before writes fail
    std::vector<std::size_t> writes;  // the byte count asked of each write call, in order
    std::size_t failed_writes = 0;
};

std::ptrdiff_t read_memory(void* source, unsigned char* into, std::size_t capacity) noexcept;
bool write_memory(void* sink, const unsigned char* from, std::size_t count) noexcept;

// A stand-in for the kernel copy from a MemorySource to a MemorySink: moves
// bytes until the source's transfer budget is spent, then stops as the source
// says (by default as at the input's end, where plain reads go on).
wavedemote::Transfer transfer_memory(void* source, void* sink, std::size_t limit) noexcept;

struct MemoryPass {
    wavedemote::InputLayout layout;
    Bytes output;  // what reached the sink
};

// Runs the whole pass from `input` with an input block of `block_size`
// bytes, each read giving at most `max_read` of them.
MemoryPass pass_in_memory(const Bytes& input, std::size_t block_size,
                          std::size_t output_capacity = 4096,
                          std::size_t max_read = static_cast<std::size_t>(-1));
// The reference's name for the pass's answer, to compare the two.
ReferenceRefusal refusal_for(wavedemote::InputLayout layout);

// The same, for what reached the sink.
Bytes convert_in_memory(const Bytes& input, std::size_t block_size,
                        std::size_t output_capacity = 4096,
                        std::size_t max_read = static_cast<std::size_t>(-1));
