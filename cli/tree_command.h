// wavedemote -r SRC DST: every .raw file below SRC converted to the same
// place below DST, by the tree run of campaign/tree_run.h.
#pragma once

#include "cli/command_line.h"

namespace wavedemote {

// Runs the tree command and returns its exit status: 0 when no file failed,
// 1 otherwise. A signal that stopped the run ends the process by that
// signal, after the summary.
[[nodiscard]] int run_tree_command(const CommandLine& line) noexcept;

}  // namespace wavedemote
