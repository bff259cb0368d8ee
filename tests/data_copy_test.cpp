// The choice of the data section's kernel copy, from plain facts about the
// two files: no file system is needed. Each test follows a whole copy call by
// call, as the tool makes it, and checks what the calls do: where blocks can
// be shared, the first call brings both files to a block boundary and the
// rest is shared; elsewhere the splice; a server copies at any offsets.
#include "posix/data_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace wavedemote;

namespace {

constexpr std::uint64_t kUnknownMagic = 0x12345678;
constexpr std::uint64_t kPage = 4096;

// One call of the copy: how, and how many bytes it moves.
struct Call {
    DataCopyMethod method;
    std::uint64_t bytes;
};

// The calls that copy `size` bytes from where `situation` has the files,
// each moving all it may (at most four: a copy needs two at most).
std::vector<Call> calls_to_copy(DataCopySituation situation, std::uint64_t size) {
    std::vector<Call> calls;
    while (size > 0 && calls.size() < 4) {
        const DataCopy copy = choose_data_copy(situation);
        const std::uint64_t bytes = copy.limit == 0 || copy.limit > size ? size : copy.limit;
        calls.push_back({copy.method, bytes});
        situation.input_offset += bytes;
        situation.output_offset += bytes;
        size -= bytes;
    }
    return calls;
}

// Both files on one file system of this type, at these offsets.
DataCopySituation on(std::uint64_t file_system, std::uint64_t input_offset,
                     std::uint64_t output_offset, std::uint64_t block) {
    return {file_system, file_system, true, input_offset, output_offset, block};
}

std::string describe(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& call : calls) {
        text += call.method == DataCopyMethod::CopyFileRange ? " copy_file_range " : " splice ";
        text += std::to_string(call.bytes);
    }
    return text;
}

// Places within a block: its start, the usual header offsets (the output's
// data starts half the header's length before the input's), a page into a
// larger block, and the block's last byte.
std::vector<std::uint64_t> places_in(std::uint64_t block) {
    std::vector<std::uint64_t> places{0, 1, 158, 316, block / 2, block - 1};
    if (kPage < block) {
        places.push_back(kPage);
    }
    return places;
}

constexpr std::uint64_t kBlockSizes[] = {kPage, 16 * kPage};

TEST(DataCopyChoice, SharingFileSystemBringsBothFilesToABoundaryThenSharesTheRest) {
    for (const std::uint64_t file_system : {kXfsMagic, kBtrfsMagic}) {
        for (const std::uint64_t block : kBlockSizes) {
            for (const std::uint64_t place : places_in(block)) {
                SCOPED_TRACE("type " + std::to_string(file_system) + ", block " +
                             std::to_string(block) + ", place " + std::to_string(place));
                const std::uint64_t size = 10 * block;
                const DataCopySituation start =
                    on(file_system, 5 * block + place, 2 * block + place, block);
                const std::vector<Call> calls = calls_to_copy(start, size);
                ASSERT_EQ(calls.size(), place == 0 ? 1u : 2u) << describe(calls);
                for (const Call& call : calls) {
                    EXPECT_EQ(call.method, DataCopyMethod::CopyFileRange) << describe(calls);
                }
                if (place != 0) {
                    EXPECT_EQ((start.input_offset + calls[0].bytes) % block, 0u) << describe(calls);
                    EXPECT_EQ((start.output_offset + calls[0].bytes) % block, 0u);
                }
            }
        }
    }
}

// Offsets at two places within a block share nothing, nor do files on two
// file systems, nor blocks of unknown size: copy_file_range would copy
// through a small pipe, slower than the splice.
TEST(DataCopyChoice, SharingFileSystemSplicesWhereNothingCanBeShared) {
    for (const std::uint64_t file_system : {kXfsMagic, kBtrfsMagic}) {
        for (const std::uint64_t block : kBlockSizes) {
            for (const std::uint64_t input_place : places_in(block)) {
                for (const std::uint64_t output_place : places_in(block)) {
                    SCOPED_TRACE("block " + std::to_string(block) + ", places " +
                                 std::to_string(input_place) + " and " +
                                 std::to_string(output_place));
                    DataCopySituation situation =
                        on(file_system, 5 * block + input_place, 2 * block + output_place, block);
                    if (input_place == output_place) {
                        situation.same_file_system = false;
                        EXPECT_EQ(describe(calls_to_copy(situation, block)),
                                  " splice " + std::to_string(block));
                        situation.same_file_system = true;
                        situation.block_size = 0;
                    }
                    EXPECT_EQ(describe(calls_to_copy(situation, block)),
                              " splice " + std::to_string(block));
                }
            }
        }
    }
}

TEST(DataCopyChoice, LocalFileSystemWithoutSharedBlocksSplicesAtAnyOffsets) {
    for (const std::uint64_t file_system : {kExtMagic, kTmpfsMagic, kUnknownMagic}) {
        for (const std::uint64_t input_place : places_in(kPage)) {
            for (const std::uint64_t output_place : places_in(kPage)) {
                SCOPED_TRACE("type " + std::to_string(file_system) + ", places " +
                             std::to_string(input_place) + " and " + std::to_string(output_place));
                EXPECT_EQ(describe(calls_to_copy(
                              on(file_system, 5 * kPage + input_place, kPage + output_place, kPage),
                              3 * kPage)),
                          " splice " + std::to_string(3 * kPage));
            }
        }
    }
}

// The server copies, so the data never crosses the network: at any offsets,
// with the block size unknown, and between two mounts of its kind. A local
// file on either side has no server to copy.
TEST(DataCopyChoice, ServerCopiesAtAnyOffsetsBetweenTwoFilesOfItsKind) {
    for (const std::uint64_t file_system : {kNfsMagic, kCifsMagic, kSmb2Magic, kCephMagic}) {
        for (const std::uint64_t place : places_in(kPage)) {
            SCOPED_TRACE("type " + std::to_string(file_system) + ", place " +
                         std::to_string(place));
            const std::string all = " copy_file_range " + std::to_string(3 * kPage);
            EXPECT_EQ(describe(calls_to_copy(on(file_system, 316 + place, 158, kPage), 3 * kPage)),
                      all);
            EXPECT_EQ(describe(calls_to_copy(on(file_system, 316 + place, 158, 0), 3 * kPage)),
                      all);
            DataCopySituation two_mounts = on(file_system, 316 + place, 158, kPage);
            two_mounts.same_file_system = false;
            EXPECT_EQ(describe(calls_to_copy(two_mounts, 3 * kPage)), all);

            DataCopySituation local_input = two_mounts;
            local_input.input_file_system = kExtMagic;
            EXPECT_EQ(describe(calls_to_copy(local_input, 3 * kPage)),
                      " splice " + std::to_string(3 * kPage));
            DataCopySituation local_output = two_mounts;
            local_output.output_file_system = kExtMagic;
            EXPECT_EQ(describe(calls_to_copy(local_output, 3 * kPage)),
                      " splice " + std::to_string(3 * kPage));
        }
    }
}

}  // namespace
