// The choice of the data section's kernel copy, from plain facts about the
// two files: no file system is needed.
#include "platform/data_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

using namespace wavedemote;

namespace {

constexpr std::uint64_t kUnknownMagic = 0x12345678;
constexpr std::uint64_t kBlock = 4096;
constexpr auto kCopyFileRange = DataCopyMethod::CopyFileRange;
constexpr auto kSplice = DataCopyMethod::SpliceThroughPipe;

struct ChoiceCase {
    const char* name;
    DataCopySituation situation;
    DataCopyMethod method;
    std::uint64_t limit;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

// One file system for both files: {in, out, same, in offset, out offset, block}.
DataCopySituation on(std::uint64_t file_system, std::uint64_t input_offset,
                     std::uint64_t output_offset, std::uint64_t block = kBlock) {
    return {file_system, file_system, true, input_offset, output_offset, block};
}

// The header's usual offsets: the output's data starts half the header's
// length earlier than the input's.
constexpr std::uint64_t kIn = 316;
constexpr std::uint64_t kOut = 158;

const ChoiceCase kCases[] = {
    // Local file systems that cannot share blocks: always the splice.
    {"Ext4", on(kExtMagic, kIn, kOut), kSplice, 0},
    {"Ext4Aligned", on(kExtMagic, 2 * kBlock, kBlock), kSplice, 0},
    {"Tmpfs", on(kTmpfsMagic, kIn, kOut), kSplice, 0},
    {"TmpfsAligned", on(kTmpfsMagic, 2 * kBlock, kBlock), kSplice, 0},
    {"Unknown", on(kUnknownMagic, kIn, kOut), kSplice, 0},
    {"UnknownAligned", on(kUnknownMagic, 2 * kBlock, kBlock), kSplice, 0},
    // XFS and btrfs share blocks, but only between offsets at one place in a
    // block; the first call then copies up to the block boundary.
    {"Xfs", on(kXfsMagic, kIn, kOut), kSplice, 0},
    {"XfsAligned", on(kXfsMagic, 2 * kBlock, kBlock), kCopyFileRange, 0},
    {"XfsSamePlaceInABlock", on(kXfsMagic, kBlock + 100, 3 * kBlock + 100), kCopyFileRange,
     kBlock - 100},
    {"XfsOneByteBeforeABoundary", on(kXfsMagic, 2 * kBlock - 1, kBlock - 1), kCopyFileRange, 1},
    {"XfsPageAlignedInLargerBlocks", on(kXfsMagic, 2 * kBlock, kBlock, 16 * kBlock), kSplice, 0},
    {"XfsBlockSizeUnknown", on(kXfsMagic, 2 * kBlock, kBlock, 0), kSplice, 0},
    {"Btrfs", on(kBtrfsMagic, kIn, kOut), kSplice, 0},
    {"BtrfsAligned", on(kBtrfsMagic, 0, 0), kCopyFileRange, 0},
    {"BtrfsSamePlaceInABlock", on(kBtrfsMagic, 316, kBlock + 316), kCopyFileRange,
     kBlock - 316},
    // Two mounts of one kind do not share blocks with each other.
    {"XfsAlignedOnTwoFileSystems", {kXfsMagic, kXfsMagic, false, 0, 0, kBlock}, kSplice, 0},
    {"XfsOutputExt4Input", {kExtMagic, kXfsMagic, false, 0, 0, kBlock}, kSplice, 0},
    // The server copies at any offsets, also between two mounts of its kind.
    {"Nfs", on(kNfsMagic, kIn, kOut), kCopyFileRange, 0},
    {"NfsOnTwoMounts", {kNfsMagic, kNfsMagic, false, kIn, kOut, kBlock}, kCopyFileRange, 0},
    {"Cifs", on(kCifsMagic, kIn, kOut), kCopyFileRange, 0},
    {"Smb2", on(kSmb2Magic, kIn, kOut), kCopyFileRange, 0},
    {"Ceph", on(kCephMagic, kIn, kOut, 0), kCopyFileRange, 0},
    // A network output fed from a local input has no server to copy.
    {"NfsOutputExt4Input", {kExtMagic, kNfsMagic, false, kIn, kOut, kBlock}, kSplice, 0},
    {"Ext4OutputNfsInput", {kNfsMagic, kExtMagic, false, kIn, kOut, kBlock}, kSplice, 0},
};

class DataCopyChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DataCopyChoice, FollowsFileSystemAndOffsets) {
    const ChoiceCase& c = GetParam();
    const DataCopy copy = choose_data_copy(c.situation);
    EXPECT_EQ(copy.method, c.method);
    EXPECT_EQ(copy.limit, c.limit);
}

std::string case_name(const ::testing::TestParamInfo<ChoiceCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, DataCopyChoice, ::testing::ValuesIn(kCases), case_name);

}  // namespace
