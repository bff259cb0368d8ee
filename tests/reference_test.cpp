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

// The reference itself is checked against the sample's expected file, which
// its generator builds without either converter.
TEST(ReferenceConverter, MatchesTheShippedSample) {
    const std::string examples = WAVEDEMOTE_EXAMPLES_DIR;
    const ReferenceResult result = reference_convert(read_whole(examples + "/transient.raw"));
    EXPECT_TRUE(result.at_marker);
    EXPECT_EQ(result.output, read_whole(examples + "/transient.expected.raw"));
}

// Inputs built from the pieces that matter: line ends, the marker and its
// near misses, carriage returns, high bytes, lines near 2047 characters and
// odd trailing bytes.
Bytes generated_input(std::mt19937& random) {
    static const char* const kPieces[] = {"Binary:\n", "Binary:", "binary:\n", "Binary: \n",
                                          "Binary:\r\n", "\n", "x", "ab\n", "\t", "\r"};
    Bytes input;
    const int pieces = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < pieces; ++i) {
        const int kind = std::uniform_int_distribution<int>(0, 13)(random);
        if (kind < 10) {
            const unsigned char second = (random() % 4 == 0) ? 0x0A : 0x00;
            const Bytes piece = units(kPieces[kind], second);
            input.insert(input.end(), piece.begin(), piece.end());
        } else if (kind == 10) {
            const std::size_t length = 2040 + random() % 16;
            const Bytes piece = units(repeat('L', length));
            input.insert(input.end(), piece.begin(), piece.end());
        } else {
            input.push_back(static_cast<unsigned char>(random()));
        }
    }
    return input;
}

TEST(ReferenceConverter, BlockwisePassAgreesOnGeneratedInputs) {
    std::mt19937 random(20261222);
    for (int round = 0; round < 1500; ++round) {
        const Bytes input = generated_input(random);
        const Bytes expected = reference_convert(input).output;
        for (std::size_t block_size : {std::size_t{1}, std::size_t{3}, std::size_t{7},
                                       std::size_t{4096}, std::size_t{128 * 1024}}) {
            ASSERT_EQ(convert_in_memory(input, block_size), expected)
                << "round " << round << ", block " << block_size;
        }
    }
}

}  // namespace
