/*
 * Checks the two routes a header line takes out of the input: read_header_line, which gives one
 * line per call across block boundaries, and transcribe_plain_lines, which moves whole lines from
 * the block in memory to the output buffer. Tables of cases drive both, and read_calls gathers
 * successive reader results so they can be compared call by call at each block size. The other
 * tests watch the stream's state, such as at_end, failed and the number of reads made, because
 * later calls depend on it.
 */
#include "convert/header_line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_streams.h"

using namespace wavedemote;

namespace {

struct Call {
    std::string line;
    // True for InputEnded and ReadFailed alike. The sources made by read_calls set no failure, so
    // in the tables it means the end of the input.
    bool ended;
};

struct ReaderCase {
    const char* name;
    Bytes input;
    std::vector<Call> calls;  // successive results; more calls may follow
};

// Makes `count` calls on one stream, so each call starts from what the one before left in the
// block. Calls go on after the end is met, which is how the empty input gives two ended results.
std::vector<Call> read_calls(const Bytes& input, std::size_t block_size, std::size_t count) {
    MemorySource source;
    source.bytes = input;
    Bytes block(block_size);
    InputStream in = make_input_stream(read_memory, &source, block.data(), block.size());
    std::vector<Call> calls;
    // One HeaderLine serves all the calls, so a length or text left over from the line before
    // would show up in the next result.
    HeaderLine line;
    for (std::size_t i = 0; i < count; ++i) {
        const bool ended = read_header_line(in, line) != LineRead::Line;
        // The terminator must sit right after the text: at index 0 for an empty line, at index
        // 2047 for a full one.
        EXPECT_EQ(line.chars[line.length], '\0');
        calls.push_back({std::string(line.chars, line.length), ended});
    }
    return calls;
}

// The longest line that one call gives. Any further character, or the LF unit itself, is left for
// the next call.
const std::string k2047 = repeat('x', kHeaderLineMaxChars);

// Expected results follow the order of the calls. With 2047 characters and an LF unit, the first
// call stops at the limit before it sees the LF, the second finds only the LF and gives an empty
// line, and the third meets the end. With 2046 characters and half a unit, the lone byte still
// counts as a character, but the end is met while looking for its second byte, so the call is an
// ended one.
std::vector<ReaderCase> reader_cases() {
    return {
        {"two characters", units("ab\n"), {{"ab", false}, {"", true}}},
        {"carriage return becomes trailing space", units("a\r\n"), {{"a ", false}}},
        {"tab, zero and B5 units become spaces", join({units("\t"), Bytes{0x00, 0x00, 0xB5, 0x00},
                                                      units("\n")}),
         {{"   ", false}}},
        // 0A as a second byte is no line end; 0A as a first byte is one,
        // whatever its second byte.
        {"second byte never counts",
         Bytes{0x41, 0x01, 0x0A, 0x0A, 0x42, 0x0A, 0x0A, 0x01, 0x43, 0x0A, 0x0A, 0x00},
         {{"A", false}, {"B", false}, {"C", false}, {"", true}}},
        {"byte-order mark gives a leading space", join({Bytes{0xFF, 0xFE}, units("T\n")}),
         {{" T", false}}},
        {"empty input", Bytes{}, {{"", true}, {"", true}}},
        {"last line without LF unit", units("abc"), {{"abc", true}}},
        {"LF byte without its second byte", join({units("ab"), Bytes{0x0A}}), {{"ab", true}}},
        {"text byte without its second byte", join({units("ab"), Bytes{0x63}}), {{"abc", true}}},
        {"2047 characters without LF unit", units(k2047), {{k2047, false}, {"", true}}},
        {"2046 characters and half a unit", join({units(repeat('x', 2046)), Bytes{0x79}}),
         {{repeat('x', 2046) + "y", true}}},
        {"2047 characters then LF unit", units(k2047 + "\n"),
         {{k2047, false}, {"", false}, {"", true}}},
        {"2 x 2047 + 10 characters then LF unit", units(k2047 + k2047 + "0123456789\n"),
         {{k2047, false}, {k2047, false}, {"0123456789", false}, {"", true}}},
        {"2 x 2047 + 5 characters without LF unit", units(k2047 + k2047 + "abcde"),
         {{k2047, false}, {k2047, false}, {"abcde", true}}},
    };
}

TEST(ReadHeaderLine, CasesAtEveryBlockSize) {
    for (const ReaderCase& c : reader_cases()) {
        // The expected calls do not depend on the block size. At size 1 each unit is split between
        // two reads, while at 128 KiB each input fits in one block.
        for (std::size_t block_size : kBlockSizes) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block_size));
            const std::vector<Call> got = read_calls(c.input, block_size, c.calls.size());
            for (std::size_t i = 0; i < c.calls.size(); ++i) {
                // A line that met the end is dropped by the caller, so only
                // its flag counts.
                if (!c.calls[i].ended) {
                    EXPECT_EQ(got[i].line, c.calls[i].line) << "call " << i;
                }
                EXPECT_EQ(got[i].ended, c.calls[i].ended) << "call " << i;
            }
        }
    }
}

// The first byte of a unit at each edge of the mapping, with the character
// it must give; 0A is the line end.
struct FirstByte {
    unsigned char value;
    char expected;
};
const FirstByte kFirstBytes[] = {
    {0x00, ' '}, {0x09, ' '}, {0x1F, ' '}, {0x20, ' '}, {0x7E, '~'},
    {0x7F, '\x7F'}, {0x80, ' '}, {0xFF, ' '},
};

TEST(ReadHeaderLine, MapsFirstBytesAtTheEdges) {
    for (const FirstByte& b : kFirstBytes) {
        // Converted to unsigned so that a failure shows a number such as 127 and not an
        // unprintable character.
        SCOPED_TRACE(::testing::PrintToString(static_cast<unsigned>(b.value)));
        EXPECT_EQ(map_unit_byte(b.value), b.expected);
        // The second byte 0xFF must have no effect, and the LF unit makes this a whole line, so
        // the call is not an ended one.
        const std::vector<Call> got = read_calls(Bytes{b.value, 0xFF, 0x0A, 0x00}, 4096, 1);
        EXPECT_EQ(got[0].line, std::string(1, b.expected));
        EXPECT_FALSE(got[0].ended);
    }
    // Each value again at every position of a long line, where units are
    // taken in groups: 9 values against groups of 8, 16 and 32 units.
    Bytes input;
    std::string expected;
    // 9 shares no factor with 8, 16 or 32, so each value moves through every position of a group:
    // after 32 rounds it has been at all positions of a 32-unit group, and 40 rounds leave some to
    // spare.
    for (int round = 0; round < 40; ++round) {
        for (const FirstByte& b : kFirstBytes) {
            // The second byte is the complement of the first, so taking the wrong byte of a unit
            // would change the result for 0x20 or 0x7E.
            input.insert(input.end(), {b.value, static_cast<unsigned char>(0xFF - b.value)});
            expected += b.expected;
        }
        // The ninth value has 0x0A as its second byte, which must not end the line in a group scan
        // either.
        input.insert(input.end(), {'a', 0x0A});
        expected += 'a';
    }
    input.insert(input.end(), {0x0A, 0x00});
    // 40 rounds of 9 give 360 characters. At the limit or above, the line would be cut and the
    // single expected line would no longer hold.
    ASSERT_LT(expected.size(), kHeaderLineMaxChars);
    // The same line through the whole pass, whose block path maps it too.
    const Bytes file = join({input, units("Binary:\n")});
    const Bytes converted = join({bytes(expected + "\nBinary:\n")});
    for (std::size_t block_size : kBlockSizes) {
        SCOPED_TRACE("block " + std::to_string(block_size));
        EXPECT_EQ(read_calls(input, block_size, 1)[0].line, expected);
        EXPECT_EQ(convert_in_memory(file, block_size), converted);
    }
}

TEST(ReadHeaderLine, StopsAtEndWithoutFurtherReads) {
    MemorySource source;
    source.bytes = units("ab\n");
    Bytes block(16);
    InputStream in = make_input_stream(read_memory, &source, block.data(), block.size());
    HeaderLine line;
    EXPECT_EQ(read_header_line(in, line), LineRead::Line);
    EXPECT_FALSE(in.at_end) << "taking the last byte must not set the end";
    EXPECT_EQ(read_header_line(in, line), LineRead::InputEnded);
    EXPECT_EQ(read_header_line(in, line), LineRead::InputEnded);
    // The first read gives all 6 bytes and the second gives 0, which sets the end. The third call
    // must answer from that flag.
    EXPECT_EQ(source.reads, 2u) << "once the end is met, the source is not read again";
}

TEST(ReadHeaderLine, ReadFailureEndsTheLineAndIsKept) {
    MemorySource source;
    source.bytes = units("abc\ndef\n");
    source.fail_at_read = 2;
    // 10 bytes hold "abc", its LF unit and the "d", so the first line needs no second read and the
    // next one does.
    Bytes block(10);  // the first block ends inside "def"
    InputStream in = make_input_stream(read_memory, &source, block.data(), block.size());
    HeaderLine line;
    EXPECT_EQ(read_header_line(in, line), LineRead::Line);
    EXPECT_EQ(std::string(line.chars, line.length), "abc");
    EXPECT_EQ(read_header_line(in, line), LineRead::ReadFailed);
    EXPECT_TRUE(in.failed);
    EXPECT_FALSE(in.at_end);
    EXPECT_EQ(read_header_line(in, line), LineRead::ReadFailed);
    EXPECT_EQ(source.reads, 2u) << "a failed stream is not read again";
}

// The block path takes whole lines only and leaves the line it cannot take
// to the reader. Each case starts at a line start with one block in memory.
struct PlainLinesCase {
    std::string name;
    Bytes input;
    // Only one block is loaded, so a size below the input's cuts it: 10 bytes of "ab\ncdef\n" end
    // after "cd", and that line must stay.
    std::size_t block_size;
    // The LF needs room too: "ab\ncd\n" fits in 6 bytes, but with 5 only the first line is taken.
    std::size_t output_room;
    std::string taken;    // what reaches the output buffer
    std::size_t cuts = 0;  // LFs in `taken` that end a 2047-character piece
};

std::vector<PlainLinesCase> plain_lines_cases() {
    // Larger than any input or output here, so neither the block's end nor the output room stops
    // the pass in cases that use it.
    const std::size_t all = 1 << 20;
    std::vector<PlainLinesCase> cases = {
        {"stops before the marker", units("ab\n\ncd\nBinary:\nxy\n"), all, all, "ab\n\ncd\n"},
        {"stops before any line ending in a colon", units("a\nTitle:\nb\n"), all, all, "a\n"},
        {"the marker first", units("Binary:\nab\n"), all, all, ""},
        {"colon then LF unit 0A 01", join({units("a\n:"), Bytes{0x0A, 0x01}, units("b\n")}), all,
         all, "a\n"},
        {"colons inside lines are plain", units("a:b\n:x\n::y\n"), all, all, "a:b\n:x\n::y\n"},
        {"mapping, LF units with other second bytes",
         Bytes{0x09, 0x00, 0xB5, 0x0A, 0x0A, 0x0A, 0x00, 0x00, 0x7F, 0x01, 0x0A, 0xFF, 0x0D, 0x00},
         all, all, "  \n \x7f\n"},
        {"2046 characters are taken", units(repeat('x', 2046) + "\nz\n"), all, all,
         repeat('x', 2046) + "\nz\n"},
        {"2047 characters then LF: a piece and an empty line", units("q\n" + k2047 + "\nz\n"), all,
         all, "q\n" + k2047 + "\n\nz\n", 1},
        {"a long line: its full pieces are cut, the rest is left",
         units("q\n" + k2047 + k2047 + repeat('y', 900)), all, all,
         "q\n" + k2047 + "\n" + k2047 + "\n", 2},
        {"a cut piece then the marker", units(k2047 + "Binary:\nz\n"), all, all, k2047 + "\n", 1},
        {"a piece that does not fit the output room is left", units("q\n" + k2047 + "\n"), all,
         2049, "q\n"},
        {"a line cut by the block end is left", units("ab\ncdef\n"), 10, all, "ab\n"},
        {"a split LF unit is left", units("ab\nc\n"), 9, all, "ab\n"},
        {"a line beyond the output room is left", units("ab\ncd\n"), all, 5, "ab\n"},
        {"a line that just fits the output room", units("ab\ncd\n"), all, 6, "ab\ncd\n"},
    };
    // Group edges of every scan width: a colon as the last unit of one group
    // and its LF unit as the first of the next, and lines of 2046 and 2047
    // characters ending on either side of an edge.
    // Short lines follow, so that the units after the edge fill whole groups.
    std::string after;
    for (int i = 0; i < 40; ++i) {
        after += "z\n";
    }
    for (std::size_t edge : {15u, 16u, 31u, 32u, 33u, 47u, 63u, 64u}) {
        // 2 units for "p\n", edge - 3 letters and an LF make `edge` units, so the text that
        // follows starts exactly there.
        const std::string lead = "p\n" + repeat('a', edge - 3) + "\n";  // `edge` units
        cases.push_back({"colon at unit " + std::to_string(edge),
                         units(lead + repeat('c', 5) + ":\n" + after), all, all, lead});
        // With edge 16 the colon is unit 15 and its LF unit 16, counted from 0, so the two fall in
        // different 16-unit groups.
        cases.push_back({"colon LF straddling unit " + std::to_string(edge),
                         units("p\n" + repeat('c', edge - 3) + ":\n" + after), all, all, "p\n"});
        for (std::size_t length : {kHeaderLineMaxChars - 1, kHeaderLineMaxChars,
                                   kHeaderLineMaxChars + 1}) {
            const std::string text = repeat('L', length);
            const bool cut = length >= kHeaderLineMaxChars;
            // At 2047 characters the remainder is empty, so the piece's LF and the line's own LF
            // stand together. At 2048 a line of one "L" follows the piece.
            const std::string out =
                cut ? text.substr(0, kHeaderLineMaxChars) + "\n" + text.substr(kHeaderLineMaxChars)
                    : text;
            cases.push_back({std::to_string(length) + " characters after unit " +
                                 std::to_string(edge),
                             units(lead + text + "\n" + after), all, all,
                             lead + out + "\n" + after, cut ? 1u : 0u});
        }
    }
    return cases;
}

TEST(TranscribePlainLines, TakesWholeLinesAndLeavesTheRest) {
    for (const PlainLinesCase& c : plain_lines_cases()) {
        SCOPED_TRACE(c.name);
        MemorySource source;
        source.bytes = c.input;
        Bytes block(c.block_size);
        InputStream in = make_input_stream(read_memory, &source, block.data(), block.size());
        // The block path works on bytes already in memory, so the first block has to be loaded
        // before it is called.
        ASSERT_TRUE(refill_input(in));
        MemorySink sink;
        Bytes output_block(c.output_room);
        OutputStream out =
            make_output_stream(write_memory, &sink, output_block.data(), output_block.size());
        transcribe_plain_lines(in, out);
        EXPECT_EQ(std::string(output_block.begin(),
                              output_block.begin() + static_cast<std::ptrdiff_t>(out.length)),
                  c.taken);
        // Each taken character stands for 2 input bytes, except an LF added by a cut. For "q\n",
        // 2047 characters, LF and "z\n", 2053 characters with 1 cut give 2 * 2052 = 4104 bytes.
        EXPECT_EQ(in.position, 2 * (c.taken.size() - c.cuts))
            << "input and output must move together";
        EXPECT_TRUE(sink.bytes.empty()) << "the block path does not write by itself";
    }
}

}  // namespace
