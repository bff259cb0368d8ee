#include "posix/data_copy.h"

namespace wavedemote {
namespace {

// The server carries out copy_file_range itself, at any offsets: the data
// never crosses the network.
bool server_copies(std::uint64_t file_system) noexcept {
    return file_system == kNfsMagic || file_system == kCifsMagic ||
           file_system == kSmb2Magic || file_system == kCephMagic;
}

// copy_file_range shares the blocks instead of copying them, where the two
// ranges are block-aligned. Elsewhere (ext4, tmpfs) it copies through a small
// pipe in the kernel and is slower than the splice, even between aligned
// offsets.
bool shares_blocks(std::uint64_t file_system) noexcept {
    return file_system == kXfsMagic || file_system == kBtrfsMagic;
}

}  // namespace

DataCopy choose_data_copy(const DataCopySituation& situation) noexcept {
    DataCopy copy;
    if (server_copies(situation.output_file_system) &&
        situation.input_file_system == situation.output_file_system) {
        copy.method = DataCopyMethod::CopyFileRange;
        return copy;
    }
    const std::uint64_t block = situation.block_size;
    if (situation.same_file_system && shares_blocks(situation.output_file_system) &&
        block > 0 && situation.input_offset % block == situation.output_offset % block) {
        copy.method = DataCopyMethod::CopyFileRange;
        const std::uint64_t into_block = situation.input_offset % block;
        copy.limit = into_block == 0 ? 0 : block - into_block;
    }
    return copy;
}

}  // namespace wavedemote
