// The POSIX entry point: the arguments are the system's own bytes.
#include "cli/driver.h"

int main(int argc, char** argv) {
    return wavedemote::run_wavedemote(argc, argv);
}
