#include "header_line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_streams.h"

namespace {

// Input block sizes: every split of a unit, a line end or a 2047-character
// boundary across two blocks shows up in at least one of them.
const std::size_t kBlockSizes[] = {1, 2, 3, 7, 4096, 128 * 1024};

struct Call {
    std::string line;
    bool ended;
};

struct ReaderCase {
    const char* name;
    Bytes input;
    std::vector<Call> calls;  // successive results; more calls may follow
};

std::vector<Call> read_calls(const Bytes& input, std::size_t block_size, std::size_t count) {
    MemorySource source;
    source.bytes = input;
    Bytes block(block_size);
    InputStream in = make_input_stream(read_memory, &source, block.data(), block.size());
    std::vector<Call> calls;
    HeaderLine line;
    for (std::size_t i = 0; i < count; ++i) {
        const bool ended = read_header_line(in, line);
        EXPECT_EQ(line.chars[line.length], '\0');
        calls.push_back({std::string(line.chars, line.length), ended});
    }
    return calls;
}

const std::string k2047 = repeat('x', kHeaderLineMaxChars);

std::vector<ReaderCase> reader_cases() {
    return {
        {"two characters", units("ab\n"), {{"ab", false}, {"", true}}},
        {"carriage return becomes trailing space", units("a\r\n"), {{"a ", false}}},
        {"tab, zero and B5 units become spaces", join({units("\t"), Bytes{0x00, 0x00, 0xB5, 0x00},
                                                      units("\n")}),
         {{"   ", false}}},
        {"second byte never counts", Bytes{0x41, 0x01, 0x0A, 0x01, 0x42, 0x0A, 0x0A, 0x00},
         {{"A", false}, {"B", false}, {"", true}}},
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
        {"LF in a second byte is not a line end", Bytes{0x41, 0x0A, 0x0A, 0x0A, 0x42, 0x00},
         {{"A", false}, {"B", true}}},
    };
}

TEST(ReadHeaderLine, CasesAtEveryBlockSize) {
    for (const ReaderCase& c : reader_cases()) {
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

TEST(ReadHeaderLine, MapsEveryFirstByteValue) {
    for (int value = 0; value < 256; ++value) {
        if (value == 0x0A) {
            continue;
        }
        const auto byte = static_cast<unsigned char>(value);
        const char expected = (value >= 0x20 && value <= 0x7F) ? static_cast<char>(value) : ' ';
        EXPECT_EQ(map_unit_byte(byte), expected) << value;
        const Bytes input = {byte, 0xFF, 0x0A, 0x00};
        const std::vector<Call> got = read_calls(input, 4096, 1);
        EXPECT_EQ(got[0].line, std::string(1, expected)) << value;
        EXPECT_FALSE(got[0].ended) << value;
    }
    // All values again within one long line, where units are taken in groups.
    Bytes input;
    std::string expected;
    for (int round = 0; round < 2; ++round) {
        for (int value = 0; value < 256; ++value) {
            if (value != 0x0A) {
                input.push_back(static_cast<unsigned char>(value));
                input.push_back(static_cast<unsigned char>(255 - value));
                expected += map_unit_byte(static_cast<unsigned char>(value));
            }
        }
    }
    input.insert(input.end(), {0x0A, 0x00});
    EXPECT_EQ(read_calls(input, 4096, 1)[0].line, expected);
}

TEST(ReadHeaderLine, StopsAtEndWithoutFurtherReads) {
    MemorySource source;
    source.bytes = units("ab\n");
    Bytes block(16);
    InputStream in = make_input_stream(read_memory, &source, block.data(), block.size());
    HeaderLine line;
    EXPECT_FALSE(read_header_line(in, line));
    EXPECT_FALSE(in.at_end) << "taking the last byte must not set the end";
    EXPECT_TRUE(read_header_line(in, line));
    EXPECT_TRUE(read_header_line(in, line));
    EXPECT_EQ(source.reads, 2u) << "once the end is met, the source is not read again";
}

TEST(ReadHeaderLine, ReadFailureEndsTheLineAndIsKept) {
    MemorySource source;
    source.bytes = units("abc\ndef\n");
    source.fail_at_read = 2;
    Bytes block(10);  // the first block ends inside "def"
    InputStream in = make_input_stream(read_memory, &source, block.data(), block.size());
    HeaderLine line;
    EXPECT_FALSE(read_header_line(in, line));
    EXPECT_EQ(std::string(line.chars, line.length), "abc");
    EXPECT_TRUE(read_header_line(in, line));
    EXPECT_TRUE(in.failed);
    EXPECT_FALSE(in.at_end);
    EXPECT_TRUE(read_header_line(in, line));
    EXPECT_EQ(source.reads, 2u) << "a failed stream is not read again";
}

}  // namespace
