// A whole v100 compile in the process: any model file with one v100 configuration (input x of
// [1, 8], output out), through the v100 driver and the C-source packer. An input of odd length
// compiles for the 64-bit unit, where the replacement rules and the families that need that unit
// run; one of even length for the default unit.
#include <cstddef>
#include <cstdint>

#include "fuzz_promise.h"
#include "velkor/common/config.h"
#include "velkor/v100/runwright.h"
#include "velkor/v150/pack.h"

namespace {

void install_config(bool npu64) {
    velkor::Config cfg;
    cfg.set("CONFIG_DIR", velkor::fuzz::scratch_dir().string());
    cfg.set("MODEL_FILE", "model.pb");
    cfg.set("GENERATION", "v100");
    cfg.set("INPUT_OPS", "{x: [1, 8]}");
    cfg.set("OUTPUT_OPS", "[out]");
    cfg.set("OUTPUT_FILE", "model.c");
    cfg.set("QUIET", "true");
    if (npu64) cfg.set("NPU_UNIT", "NPU64");
    velkor::Config::install(cfg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkor::fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkor::fuzz::write_scratch("model.pb", data, size);
    install_config(size % 2 == 1);
    velkor::fuzz::run_guarded([&] {
        velkor::v100::runwright::OpsManager driver;
        driver.process_ops(velkor::ArrayMap{});
        const auto parcel = driver.pack_into_parcel();
        velkor::v150::pack::PackFactory::get_packager("c_code")->package(*parcel);
    });
    return 0;
}
