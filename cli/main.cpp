/*
 * Hands the arguments on unchanged and returns the run's exit status.
 */
#include "driver.h"

int main(int argc, char** argv) {
    return run_wavedemote(argc, argv);
}
