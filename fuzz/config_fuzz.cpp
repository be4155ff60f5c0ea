// The configuration loader on any file.
#include <cstddef>
#include <cstdint>

#include "fuzz_promise.h"
#include "velkor/common/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = velkor::fuzz::write_scratch("config.yaml", data, size);
    velkor::fuzz::run_guarded([&] { velkor::Config::load_file(path); });
    return 0;
}
