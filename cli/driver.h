#pragma once

namespace wavedemote {

// Runs the tool on its argument list and returns the exit status.
[[nodiscard]] int run_wavedemote(int argc, char** argv) noexcept;

}  // namespace wavedemote
