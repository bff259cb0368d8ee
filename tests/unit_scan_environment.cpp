// Runs the unit tests with one way of scanning units, named by
// WAVEDEMOTE_UNIT_SCAN (scalar, sse2 or avx2); CTest runs the suites that
// reach a scan once with each. Without the variable the tool's own choice
// for this processor is tested.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "convert/header_line_reader.h"

using namespace wavedemote;

namespace {

// Whether the processor has what the scan needs, whatever this build holds.
bool processor_has(UnitScan scan) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    switch (scan) {
    case UnitScan::Scalar:
        return true;
    case UnitScan::Sse2:
        return __builtin_cpu_supports("sse2") != 0;
    case UnitScan::Avx2:
        return __builtin_cpu_supports("avx2") != 0;
    }
    return false;
#else
    return scan == UnitScan::Scalar;
#endif
}

bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

class UnitScanEnvironment : public testing::Environment {
public:
    void SetUp() override {
        const char* name = std::getenv("WAVEDEMOTE_UNIT_SCAN");
        if (name == nullptr || *name == '\0') {
            return;
        }
        UnitScan scan = UnitScan::Scalar;
        if (std::strcmp(name, "sse2") == 0) {
            scan = UnitScan::Sse2;
        } else if (std::strcmp(name, "avx2") == 0) {
            scan = UnitScan::Avx2;
        } else {
            ASSERT_STREQ(name, "scalar") << "unknown WAVEDEMOTE_UNIT_SCAN";
        }
        // Choosing a scan fails where the build or the processor lacks it.
        if (!use_unit_scan(scan)) {
            // A processor without it is no fault of the build; under CI=true
            // a build that leaves out a scan the processor has is one.
            if (under_ci() && processor_has(scan)) {
                GTEST_FAIL() << "cannot run under CI=true: the processor has " << name
                             << ", but this build does not offer it";
            }
            GTEST_SKIP() << name << " is not available on this build or processor";
        }
        ASSERT_EQ(unit_scan_in_use(), scan);
    }
};

const testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new UnitScanEnvironment);

}  // namespace
