// Buffered input and output streams over pluggable read/write functions.
// Production plugs in the file API (system/files.h); tests plug in
// memory with any block size and injected failures.
//
// Only byte_stream.cpp moves the streams' positions and sets their flags;
// the rest of convert/ reads the buffered bytes and fills the output's free
// room through the calls below.
#pragma once

#include <cstddef>

namespace wavedemote {

// Reads up to `capacity` bytes into `into`. Returns the count read (> 0),
// 0 at end of input, or a negative value when the read failed.
using ReadFn = std::ptrdiff_t (*)(void* context, unsigned char* into, std::size_t capacity);

// Writes all `count` bytes, or returns false.
using WriteFn = bool (*)(void* context, const unsigned char* bytes, std::size_t count);

// How one call of the kernel copy ended, after the bytes it counts went
// through (TransferFn).
enum class TransferStop {
    // It moved what one call may: call again.
    More,
    // It moved no more, and nothing failed: plain reads go on from where the
    // files stand, and find the input's end or what is left.
    Done,
    // The error says that these two files cannot be copied this way here (a
    // pair or a file system the call does not support, a seccomp filter).
    // Nothing was lost: both files stand after the counted bytes, of which
    // none went through the kernel copy into the output in this call.
    Unsupported,
    // A copy failed, and either file may be at fault.
    Failed,
    // A write into the output failed.
    WriteFailed,
};

// The output's context says why a call stopped with an error.
struct Transfer {
    std::size_t moved = 0;  // bytes that reached the output
    TransferStop stop = TransferStop::Done;
};

// Moves up to `limit` bytes from the input's file to the output's file
// without passing them through the process.
using TransferFn = Transfer (*)(void* input_context, void* output_context, std::size_t limit);

// The input side. End of input is sticky and is set only by a read that
// finds no more data: taking the last byte of the file leaves it clear.
// Invariant: position <= end <= capacity.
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
// Invariant: length <= capacity.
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

// The bytes read into the input block and not yet taken.
struct InputBytes {
    const unsigned char* bytes;
    std::size_t count;
};
[[nodiscard]] InputBytes unread_input(const InputStream& input) noexcept;
// Takes the first `count` unread bytes (at most unread_input().count).
void take_input(InputStream& input, std::size_t count) noexcept;

// Reads the next block into the input buffer, replacing what was there.
// Returns false, with at_end or failed set, when no byte came. A stream that
// has ended or failed is not read again.
bool refill_input(InputStream& input) noexcept;

// Reads on, keeping the unread bytes, until at least `count` of them (at
// most the buffer's capacity) lie in the buffer, or the input ends or fails.
// Returns whether `count` bytes are there. Reads only what the pass would
// read anyway: a short read (a pipe) is followed by another, as a refill is.
bool fill_input(InputStream& input, std::size_t count) noexcept;

// The free room at the end of the output buffer, to be filled in place and
// then committed. It is empty once a write has failed. The room is not
// flushed to make more: the buffer goes out in whole pieces.
struct OutputRoom {
    unsigned char* bytes;
    std::size_t count;
};
[[nodiscard]] OutputRoom reserve_output(OutputStream& output) noexcept;
// Adds the first `count` bytes of the reserved room (at most its count) to
// what the buffer holds.
void commit_output(OutputStream& output, std::size_t count) noexcept;

// Hands all buffered bytes to the output's write function.
bool flush_output(OutputStream& output) noexcept;

// Appends one line of text and an LF: the header's unit of output.
bool write_output_line(OutputStream& output, const char* chars, std::size_t count) noexcept;

// Writes the unread input bytes straight through, bypassing the (empty)
// output buffer, and takes them: for the data section, whose blocks are
// already as large as the buffer.
bool pass_input_through(InputStream& input, OutputStream& output) noexcept;

// Writes the unread input bytes as pass_input_through does, then moves what
// is left of the input with the output's transfer function, if it has one,
// until that reports that plain reads must go on. A refusal is that report
// only before any byte went through; later, or on any other error, the copy
// has failed: as a read when a plain read from where it stopped fails too,
// else as a write. Returns false when a stream has failed.
bool transfer_rest(InputStream& input, OutputStream& output) noexcept;

}  // namespace wavedemote
