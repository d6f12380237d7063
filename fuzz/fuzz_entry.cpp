// libFuzzer entry of one target; FUZZ_TARGET names its function in fuzz_targets.h.

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzz_targets::FUZZ_TARGET(data, size);
}
