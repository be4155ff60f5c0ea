// The scale-file reader on any file.
#include <cstddef>
#include <cstdint>

#include "fuzz_promise.h"
#include "velkor/v180/ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = velkor::fuzz::write_scratch("scales.json", data, size);
    velkor::fuzz::run_guarded([&] { velkor::v180::ops::read_scale_file(path); });
    return 0;
}
