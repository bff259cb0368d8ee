#include "reference_converter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "memory_streams.h"

namespace {

Bytes read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The shipped sample's expected file, which its generator builds from the
// layout rules without either converter, against the reference and against
// the pass at every block size; its conversion, converted again as a rerun
// of a campaign would, is refused.
TEST(ReferenceConverter, MatchesTheShippedSample) {
    const std::string examples = WAVEDEMOTE_EXAMPLES_DIR;
    const Bytes sample = read_whole(examples + "/transient.raw");
    const Bytes expected = read_whole(examples + "/transient.expected.raw");
    const ReferenceResult result = reference_convert(sample);
    EXPECT_TRUE(result.at_marker);
    EXPECT_EQ(result.output, expected);
    for (std::size_t block_size : kBlockSizes) {
        SCOPED_TRACE("block " + std::to_string(block_size));
        const MemoryPass pass = pass_in_memory(sample, block_size);
        EXPECT_EQ(pass.layout, wavedemote::InputLayout::Units);
        EXPECT_EQ(pass.output, expected);
        const MemoryPass again = pass_in_memory(expected, block_size);
        EXPECT_EQ(again.layout, wavedemote::InputLayout::OneByteText);
        EXPECT_TRUE(again.output.empty());
    }
}

// Inputs built from the pieces that matter: line ends, the marker and its
// near misses, lines ending in a colon, carriage returns, high bytes, lines
// near 2047 characters, long runs of short lines (the block path's ground),
// odd trailing bytes, and one-byte text or units of the other byte order,
// which are refused when they come first.
Bytes generated_input(std::mt19937& random) {
    static const char* const kPieces[] = {"Binary:\n", "Binary:", "binary:\n", "Binary: \n",
                                          "Binary:\r\n", "\n", "x", "ab\n", "\t", "\r",
                                          "Variables:\n", ":\n", "a:b\n"};
    constexpr int kNamedPieces = sizeof kPieces / sizeof kPieces[0];
    Bytes input;
    const int pieces = std::uniform_int_distribution<int>(0, 14)(random);
    for (int i = 0; i < pieces; ++i) {
        const int kind = std::uniform_int_distribution<int>(0, kNamedPieces + 6)(random);
        const unsigned char second = (random() % 4 == 0) ? 0x0A : 0x00;
        Bytes piece;
        if (kind < kNamedPieces) {
            piece = units(kPieces[kind], second);
        } else if (kind == kNamedPieces) {
            piece = units(repeat('L', 2040 + random() % 16), second);
        } else if (kind == kNamedPieces + 1) {
            // Lines of 0 to 40 characters, some a few hundred units in all.
            std::string run;
            const std::size_t lines = 1 + random() % 60;
            for (std::size_t line = 0; line < lines; ++line) {
                run += repeat(static_cast<char>('a' + line % 26), random() % 41) + "\n";
            }
            piece = units(run, second);
        } else if (kind == kNamedPieces + 2) {
            piece = units(repeat('\n', random() % 100), second);
        } else if (kind == kNamedPieces + 3) {
            piece = bytes("Title: x\n" + std::string(random() % 6, 'y'));
        } else if (kind == kNamedPieces + 4) {
            // Units with the character second; sometimes a tab among them.
            piece = big_endian_units(random() % 2 == 0 ? "Tit\tle" : "Title");
        } else {
            piece.push_back(static_cast<unsigned char>(random()));
        }
        input.insert(input.end(), piece.begin(), piece.end());
    }
    return input;
}

TEST(ReferenceConverter, BlockwisePassAgreesOnGeneratedInputs) {
    std::mt19937 random(20261222);
    int refused = 0;
    for (int round = 0; round < 1500; ++round) {
        const Bytes input = generated_input(random);
        const ReferenceResult expected = reference_convert(input);
        refused += expected.refusal != ReferenceRefusal::None ? 1 : 0;
        for (std::size_t block_size : kBlockSizes) {
            for (std::size_t output_capacity : {1u, 17u, 100u, 4096u}) {
                const MemoryPass pass = pass_in_memory(input, block_size, output_capacity);
                ASSERT_EQ(pass.output, expected.output)
                    << "round " << round << ", block " << block_size << ", output "
                    << output_capacity;
                ASSERT_EQ(refusal_for(pass.layout), expected.refusal) << "round " << round;
            }
        }
    }
    EXPECT_GT(refused, 50) << "too few refused inputs to compare the two on";
}

}  // namespace
