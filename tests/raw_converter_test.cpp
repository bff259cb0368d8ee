#include "convert/raw_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "convert/header_line_reader.h"
#include "memory_streams.h"

using namespace wavedemote;

namespace {

const Bytes kMarker = units("Binary:\n");
const Bytes kMarkerOut = bytes("Binary:\n");
const Bytes kAwkwardData = {0x00, 0x0A, 0x0D, 0x1A, 0xFF};
const std::string k2047 = repeat('x', kHeaderLineMaxChars);

Bytes every_byte_value() {
    Bytes all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<unsigned char>(i));
    }
    return all;
}

// Lines of every length from 0 to 40, so that a line end falls on every
// position of a group of units, however the scan groups them.
std::string lines_of_every_length() {
    std::string text;
    for (std::size_t length = 0; length <= 40; ++length) {
        text += repeat(static_cast<char>('a' + length % 26), length) + "\n";
    }
    return text;
}

struct PassCase {
    const char* name;
    Bytes input;
    Bytes output;
    InputLayout layout = InputLayout::Units;
};

std::vector<PassCase> pass_cases() {
    return {
        {"empty input", {}, {}},
        {"lines of every length", join({units(lines_of_every_length()), kMarker, kAwkwardData}),
         join({bytes(lines_of_every_length()), kMarkerOut, kAwkwardData})},
        {"marker line alone", kMarker, kMarkerOut},
        {"lines, marker and awkward data bytes",
         join({Bytes{0x41, 0x00, 0x0A, 0x00, 0x42, 0x00, 0x0D, 0x00, 0x0A, 0x00}, kMarker,
               kAwkwardData}),
         join({Bytes{0x41, 0x0A, 0x42, 0x20, 0x0A}, kMarkerOut, kAwkwardData})},
        {"every byte value as data", join({units("T\n"), kMarker, every_byte_value()}),
         join({bytes("T\n"), kMarkerOut, every_byte_value()})},
        {"data that looks like header is copied unchanged",
         join({kMarker, units("Binary:\nx\n"), units("y")}),
         join({kMarkerOut, units("Binary:\nx\n"), units("y")})},
        {"marker with other second bytes and LF unit 0A 01", join({units("Binary:\n", 0x01), kAwkwardData}),
         join({kMarkerOut, kAwkwardData})},
        {"lower-case marker is a header line",
         join({units("binary:\nnext\n"), kMarker, kAwkwardData}),
         join({bytes("binary:\nnext\n"), kMarkerOut, kAwkwardData})},
        {"marker with trailing blank is a header line", join({units("Binary: \n"), units("z\n")}),
         bytes("Binary: \nz\n")},
        {"marker with carriage return is a header line",
         join({units("Binary:\r\n"), units("z\n"), kMarker, kAwkwardData}),
         join({bytes("Binary: \nz\n"), kMarkerOut, kAwkwardData})},
        {"line containing the marker is a header line", join({units("xBinary:\nBinary:x\n")}),
         bytes("xBinary:\nBinary:x\n")},
        {"marker as the piece after 2047 characters", join({units(k2047 + "Binary:\n"), kAwkwardData}),
         join({bytes(k2047 + "\n"), kMarkerOut, kAwkwardData})},
        {"2047-character line gets an extra empty line", join({units(k2047 + "\n"), kMarker}),
         join({bytes(k2047 + "\n\n"), kMarkerOut})},
        {"no marker: short unfinished last line is dropped", units("a\nb\nunfinished"),
         bytes("a\nb\n")},
        {"no marker: 2047 + 953 unfinished keeps the full piece",
         units(k2047 + repeat('y', 953)), bytes(k2047 + "\n")},
        {"no marker: 2 x 2047 unfinished comes out whole", units(k2047 + k2047),
         bytes(k2047 + "\n" + k2047 + "\n")},
        {"odd length: marker LF byte without its second byte",
         join({units("A\nBinary:"), Bytes{0x0A}}), bytes("A\n")},
        {"input ends right after the marker", join({units("A\n"), kMarker}),
         join({bytes("A\n"), kMarkerOut})},
        {"odd-length data section", join({kMarker, Bytes{0x01, 0x02, 0x03}}),
         join({kMarkerOut, Bytes{0x01, 0x02, 0x03}})},
        // The first six bytes tell an input that is no file of 2-byte
        // little-endian units; it is refused with nothing written.
        {"one-byte text: a converted file", join({bytes("Title: t\nBinary:\n"), kAwkwardData}),
         {}, InputLayout::OneByteText},
        {"one-byte text at the edges of printable", bytes(" ~ ~ ~"), {}, InputLayout::OneByteText},
        {"units of the other byte order", big_endian_units("Title: t\nBinary:\n"), {},
         InputLayout::OtherByteOrder},
        {"units whose second bytes are printable", units("abc\n", '~'), {},
         InputLayout::OneByteText},
        // Everything else is read as units, as before.
        {"five bytes of text are too few to tell", bytes("Title"), {}},
        {"a tab among the first six bytes", join({bytes("Tit\tle"), Bytes{0x0A, 0x00}}),
         bytes("Ttl\n")},
        {"a 7F byte among the first six", Bytes{'T', 'i', 't', 'l', 0x7F, 'e', 0x0A, 0x00},
         bytes("Tt\x7F\n")},
        {"a byte-order mark", join({Bytes{0xFF, 0xFE}, units("T\nBinary:\n"), kAwkwardData}),
         join({bytes(" T\n"), kMarkerOut, kAwkwardData})},
        {"other byte order with a control character",
         join({big_endian_units("T\ri"), Bytes{0x0A, 0x00}}), bytes("   \n")},
        {"other byte order with a nonzero first byte",
         join({Bytes{0x01, 0x54}, big_endian_units("it"), Bytes{0x0A, 0x00}}), bytes("   \n")},
    };
}

// How the input arrives: whole blocks of each size, and short reads as a
// pipe gives them, which leave most of a large block empty.
struct Reading {
    std::size_t block_size;
    std::size_t max_read;
};

std::vector<Reading> readings() {
    std::vector<Reading> all;
    for (std::size_t block_size : kBlockSizes) {
        all.push_back({block_size, block_size});
    }
    for (std::size_t max_read : {1u, 3u, 5u}) {
        all.push_back({4096, max_read});
    }
    return all;
}

TEST(ConvertRawFile, CasesAtEveryBlockSizeAndShortReads) {
    for (const PassCase& c : pass_cases()) {
        for (const Reading& r : readings()) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(r.block_size) +
                         ", reads of at most " + std::to_string(r.max_read));
            const MemoryPass pass = pass_in_memory(c.input, r.block_size, 4096, r.max_read);
            EXPECT_EQ(pass.output, c.output);
            EXPECT_EQ(pass.layout, c.layout);
        }
    }
}

struct Pass {
    MemorySource source;
    MemorySink sink;
    Bytes input_block;
    Bytes output_block;
    InputStream in;
    OutputStream out;

    Pass(const Bytes& input, std::size_t input_block_size, std::size_t output_block_size)
        : input_block(input_block_size), output_block(output_block_size) {
        source.bytes = input;
        in = make_input_stream(read_memory, &source, input_block.data(), input_block.size());
        out = make_output_stream(write_memory, &sink, output_block.data(), output_block.size());
    }
};

// The layout is told from the first bytes, however short each read is,
// and telling it again gives the same answer: the bytes it read are not
// lost to the conversion. A refused input is read no further than it takes
// to tell.
TEST(ConvertRawFile, LayoutIsToldFromTheFirstBytesWithoutLosingThem) {
    struct LayoutCase {
        const char* name;
        Bytes input;
        InputLayout layout;
    };
    const Bytes long_text = bytes(repeat('t', 10000));
    const LayoutCase cases[] = {
        {"one-byte text", join({bytes("Title: t\n"), long_text}), InputLayout::OneByteText},
        {"other byte order", join({big_endian_units("Title"), long_text}),
         InputLayout::OtherByteOrder},
        {"raw file", join({units("Title: t\n"), kMarker, kAwkwardData}), InputLayout::Units},
        {"four bytes: too few to tell", units("Ti"), InputLayout::Units},
        {"empty", {}, InputLayout::Units},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pass pass(c.input, 4096, 4096);
        pass.source.max_read = 4;
        EXPECT_EQ(check_input_layout(pass.in), c.layout);
        EXPECT_EQ(check_input_layout(pass.in), c.layout);
        if (c.layout != InputLayout::Units) {
            EXPECT_LT(pass.source.offset, 4096u) << "a refused input is read no further";
        } else {
            convert_raw_file(pass.in, pass.out);
            EXPECT_EQ(pass.source.offset, c.input.size());
            EXPECT_EQ(pass.sink.bytes, reference_convert(c.input).output);
        }
    }
}

// The header is flushed at the switch: some run of whole writes ends exactly
// where the header ends, so no write carries both header and data bytes.
TEST(ConvertRawFile, HeaderReachesTheFileInWritesOfItsOwn) {
    const Bytes header = bytes("Title: t\nBinary:\n");
    const Bytes input = join({units("Title: t\nBinary:\n"), Bytes(100, 0x55)});
    for (std::size_t output_capacity : {std::size_t{4096}, std::size_t{5}}) {
        SCOPED_TRACE("output buffer " + std::to_string(output_capacity));
        Pass pass(input, 4096, output_capacity);
        convert_raw_file(pass.in, pass.out);
        ASSERT_EQ(pass.sink.bytes, join({header, Bytes(100, 0x55)}));
        std::size_t written = 0;
        for (const std::size_t count : pass.sink.writes) {
            if (written >= header.size()) {
                break;
            }
            written += count;
        }
        EXPECT_EQ(written, header.size()) << "a write holds both header and data bytes";
    }
}

// A failed read or write, in the header or in the data section, ends the
// pass at once: it is the only failed call, the other file is not blamed,
// and a failed write leaves the rest of the input unread. Each input is far
// longer than one block of either kind.
TEST(ConvertRawFile, FailedReadOrWriteStopsThePassAtOnce) {
    constexpr std::size_t kNever = static_cast<std::size_t>(-1);
    struct FailCase {
        const char* name;
        Bytes input;
        std::size_t unreadable_from;  // a read that would take this byte of IN fails
        std::size_t writable;         // bytes OUT takes before its writes fail
    };
    Bytes long_header;
    for (int line = 0; line < 200; ++line) {
        long_header = join({long_header, units(repeat('h', 100) + "\n")});
    }
    long_header = join({long_header, kMarker});
    const Bytes long_data = join({kMarker, Bytes(100000, 0x11)});
    const FailCase cases[] = {
        {"a read in the header", long_header, 1000, kNever},
        {"a read in the data section", long_data, 5000, kNever},
        {"a write of the header", long_header, kNever, 0},
        {"a write in the data section", long_data, kNever, 100},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool read_fails = c.unreadable_from != kNever;
        Pass pass(c.input, 256, 64);
        pass.source.unreadable_from = c.unreadable_from;
        pass.sink.fail_after = c.writable;
        convert_raw_file(pass.in, pass.out);
        EXPECT_EQ(pass.in.failed, read_fails);
        EXPECT_EQ(pass.out.failed, !read_fails);
        EXPECT_FALSE(pass.in.at_end);
        EXPECT_EQ(pass.source.failed_reads, read_fails ? 1u : 0u) << "no read after the failed one";
        EXPECT_EQ(pass.sink.failed_writes, read_fails ? 0u : 1u) << "no write after the failed one";
        if (read_fails) {
            EXPECT_LE(pass.sink.bytes.size(), c.unreadable_from) << "nothing past what was read";
        } else {
            EXPECT_LT(pass.source.offset, c.input.size()) << "the input is not read on";
        }
    }
}

TEST(ConvertRawFile, KernelCopyAndItsFallbackKeepEveryByte) {
    Bytes data;
    for (std::size_t i = 0; i < 50000; ++i) {
        data.push_back(static_cast<unsigned char>(i * 7 + i / 251));
    }
    const Bytes input = join({units("V\n"), kMarker, data});
    const Bytes expected = join({bytes("V\n"), kMarkerOut, data});
    // Budgets: the copy gives up at once, part-way, or carries everything.
    for (std::size_t budget : {std::size_t{0}, std::size_t{12345}, data.size() + 1}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        Pass pass(input, 1000, 4096);
        pass.source.transfer_budget = budget;
        pass.source.transfer_chunk = 4000;
        pass.out.transfer = transfer_memory;
        convert_raw_file(pass.in, pass.out);
        EXPECT_FALSE(pass.in.failed);
        EXPECT_FALSE(pass.out.failed);
        EXPECT_EQ(pass.sink.bytes, expected);
    }
}

// How the pass ends when the kernel copy stops with an error: a refusal
// before any byte went through hands over to plain reads and writes; any
// other error, or a refusal after bytes went through, fails the output, unless
// a plain read from where the copy stopped fails too, which fails the input.
TEST(ConvertRawFile, KernelCopyErrorIsAFallbackOnlyBeforeAnyByte) {
    enum class Ends { Complete, WriteFailed, ReadFailed };
    struct CopyCase {
        const char* name;
        TransferStop stop;
        std::size_t moved_first;  // bytes the copy moves before it stops so
        bool unreadable_there;    // the input cannot be read from where it stops
        Ends ends;
    };
    constexpr std::size_t kSome = 12345;
    const CopyCase cases[] = {
        {"refused at once", TransferStop::Unsupported, 0, false, Ends::Complete},
        {"refused after some bytes", TransferStop::Unsupported, kSome, false, Ends::WriteFailed},
        {"refused after some bytes, input unreadable there", TransferStop::Unsupported, kSome,
         true, Ends::ReadFailed},
        {"failed at once", TransferStop::Failed, 0, false, Ends::WriteFailed},
        {"failed at once, input unreadable there", TransferStop::Failed, 0, true,
         Ends::ReadFailed},
        {"failed after some bytes", TransferStop::Failed, kSome, false, Ends::WriteFailed},
        {"failed after some bytes, input unreadable there", TransferStop::Failed, kSome, true,
         Ends::ReadFailed},
        // The output is at fault: the input is not read to find out.
        {"write failed at once, input unreadable there", TransferStop::WriteFailed, 0, true,
         Ends::WriteFailed},
        {"write failed after some bytes", TransferStop::WriteFailed, kSome, false,
         Ends::WriteFailed},
    };
    Bytes data;
    for (std::size_t i = 0; i < 50000; ++i) {
        data.push_back(static_cast<unsigned char>(i * 7 + i / 251));
    }
    const Bytes input = join({units("V\n"), kMarker, data});
    const Bytes expected = join({bytes("V\n"), kMarkerOut, data});
    constexpr std::size_t kBlock = 1000;
    // What goes out before the copy starts: the first block, converted.
    const std::size_t before_copy = 2 + kMarkerOut.size() + (kBlock - 4 - kMarker.size());
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pass pass(input, kBlock, 4096);
        pass.source.transfer_budget = c.moved_first;
        pass.source.transfer_chunk = 4000;
        pass.source.transfer_stop = c.stop;
        if (c.unreadable_there) {
            pass.source.unreadable_from = kBlock + c.moved_first;
        }
        pass.out.transfer = transfer_memory;
        convert_raw_file(pass.in, pass.out);
        const std::size_t reads_before = 1;  // the first block
        switch (c.ends) {
        case Ends::Complete:
            EXPECT_FALSE(pass.in.failed);
            EXPECT_FALSE(pass.out.failed);
            EXPECT_EQ(pass.sink.bytes, expected);
            break;
        case Ends::WriteFailed:
            EXPECT_FALSE(pass.in.failed);
            EXPECT_TRUE(pass.out.failed);
            break;
        case Ends::ReadFailed:
            EXPECT_TRUE(pass.in.failed);
            EXPECT_FALSE(pass.out.failed) << "the input is the file at fault";
            break;
        }
        if (c.ends != Ends::Complete) {
            // Nothing may follow what the copy moved, and the copy is not
            // tried again after its error.
            EXPECT_EQ(pass.sink.bytes.size(), before_copy + c.moved_first);
            EXPECT_EQ(pass.source.transfer_calls, (c.moved_first + 3999) / 4000 + 1);
            // One plain read tells which file failed, unless the output did.
            EXPECT_EQ(pass.source.reads,
                      reads_before + (c.stop == TransferStop::WriteFailed ? 0 : 1));
        }
    }
}

}  // namespace
