// Which kernel copy moves the data section between two regular files, chosen
// from plain facts about the files so that the choice runs, and is tested,
// without a file system.
#pragma once

#include <cstdint>

namespace wavedemote {

// File system types as statfs(2) reports them in f_type.
constexpr std::uint64_t kExtMagic = 0xEF53;  // ext2, ext3 and ext4
constexpr std::uint64_t kTmpfsMagic = 0x01021994;
constexpr std::uint64_t kXfsMagic = 0x58465342;
constexpr std::uint64_t kBtrfsMagic = 0x9123683E;
constexpr std::uint64_t kNfsMagic = 0x6969;
constexpr std::uint64_t kCifsMagic = 0xFF534D42;
constexpr std::uint64_t kSmb2Magic = 0xFE534D42;
constexpr std::uint64_t kCephMagic = 0x00C36400;

// Where the two files stand when the data section starts (or resumes).
struct DataCopySituation {
    std::uint64_t input_file_system = 0;  // f_type of each file's file system
    std::uint64_t output_file_system = 0;
    bool same_file_system = false;  // both on one mounted file system (one st_dev)
    std::uint64_t input_offset = 0;
    std::uint64_t output_offset = 0;
    std::uint64_t block_size = 0;  // the output file system's block size; 0 if unknown
};

enum class DataCopyMethod {
    // copy_file_range: the server copies, or the two files share blocks.
    CopyFileRange,
    // splice from the input into a large pipe and from the pipe to the output.
    SpliceThroughPipe,
};

struct DataCopy {
    DataCopyMethod method = DataCopyMethod::SpliceThroughPipe;
    // At most this many bytes in this call (0: no bound of its own). Copying
    // up to the next block boundary first puts both offsets on one, where
    // blocks can be shared.
    std::uint64_t limit = 0;
};

// copy_file_range only where it does better than a copy: on a network file
// system whose server copies, and where both offsets lie at the same place
// within a block of a file system that shares blocks. Everywhere else, known
// or not, the splice: it keeps up with plain reads and writes of 2 MiB
// without their buffer in the process (bench/run-bench.sh).
[[nodiscard]] DataCopy choose_data_copy(const DataCopySituation& situation) noexcept;

}  // namespace wavedemote
