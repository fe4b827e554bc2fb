// The libFuzzer entry of one fuzz target; the build names the target body
// (tests/support/fuzz_targets.h) in QUENTOR_FUZZ_TARGET. A failed check is a
// finding like a sanitizer report: it is printed and the process aborts, so
// that libFuzzer keeps the input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "support/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string failure = QUENTOR_FUZZ_TARGET(data, size);
    if (!failure.empty()) {
        fprintf(stderr, "==quentor-fuzz== check failed: %s\n", failure.c_str());
        abort();
    }
    return 0;
}
