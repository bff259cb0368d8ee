// Buffered input and output streams over pluggable read/write functions.
// Production plugs in the file API (platform/file_io.h); tests plug in
// memory with any block size and injected failures.
#pragma once

#include <cstddef>

namespace wavedemote {

// Reads up to `capacity` bytes into `into`. Returns the count read (> 0),
// 0 at end of input, or a negative value when the read failed.
using ReadFn = std::ptrdiff_t (*)(void* context, unsigned char* into, std::size_t capacity);

// Writes all `count` bytes, or returns false.
using WriteFn = bool (*)(void* context, const unsigned char* bytes, std::size_t count);

// Moves up to `limit` bytes from the input's file to the output's file
// without passing them through the process. Returns the count moved (> 0);
// 0 or -1 means "use read and write instead", with both files where the
// bytes moved so far left them: the caller then goes on with plain reads,
// which tell end of input from failure. kTransferLostBytes means that bytes
// taken from the input never reached the output: a write failure.
using TransferFn = std::ptrdiff_t (*)(void* input_context, void* output_context,
                                      std::size_t limit);
constexpr std::ptrdiff_t kTransferLostBytes = -2;

// The input side. End of input is sticky and is set only by a read that
// finds no more data: taking the last byte of the file leaves it clear.
struct InputStream {
    ReadFn read = nullptr;
    void* context = nullptr;
    unsigned char* buffer = nullptr;  // the block buffer, owned by the caller
    std::size_t capacity = 0;
    std::size_t position = 0;  // next unread byte in buffer
    std::size_t end = 0;       // one past the last valid byte in buffer
    bool at_end = false;       // a read found no more data
    bool failed = false;       // a read failed for another reason
};

// The output side. Once a write has failed, nothing more is written.
struct OutputStream {
    WriteFn write = nullptr;
    void* context = nullptr;
    unsigned char* buffer = nullptr;  // owned by the caller
    std::size_t capacity = 0;
    std::size_t length = 0;  // bytes buffered, not yet handed to write
    bool failed = false;
    TransferFn transfer = nullptr;  // optional fast path for the data section
};

[[nodiscard]] InputStream make_input_stream(ReadFn read, void* context, unsigned char* buffer,
                                            std::size_t capacity) noexcept;
[[nodiscard]] OutputStream make_output_stream(WriteFn write, void* context, unsigned char* buffer,
                                              std::size_t capacity) noexcept;

// Reads the next block into the input buffer, replacing what was there.
// Returns false, with at_end or failed set, when no byte came. A stream that
// has ended or failed is not read again.
bool refill_input(InputStream& input) noexcept;

// Hands all buffered bytes to the output's write function.
bool flush_output(OutputStream& output) noexcept;

// Appends one line of text and an LF: the header's unit of output.
bool write_output_line(OutputStream& output, const char* chars, std::size_t count) noexcept;

// Writes bytes straight through, bypassing the (empty) buffer: for the data
// section, whose blocks are already as large as the buffer.
bool write_output_direct(OutputStream& output, const unsigned char* bytes,
                         std::size_t count) noexcept;

}  // namespace wavedemote
