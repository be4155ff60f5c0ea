// A whole compile in the process: any model file with the bundled example's configuration and
// scale records, through the driver and the C-source packer.
#include <cstddef>
#include <cstdint>

#include "example_model.h"
#include "fuzz_promise.h"
#include "velkor/common/config.h"
#include "velkor/common/driver.h"
#include "velkor/v122/compiler.h"
#include "velkor/v150/pack.h"

namespace {

velkor::Config example_config() {
    const auto& dir = velkor::fuzz::scratch_dir();
    velkor::examples::write_example_model(dir);
    velkor::Config cfg;
    cfg.set("CONFIG_DIR", dir.string());
    cfg.set("MODEL_FILE", "model.pb");
    cfg.set("SCALE_FILE", "scales.json");
    cfg.set("INPUT_OPS", "{input: [1, 10, 10, 4]}");
    cfg.set("OUTPUT_OPS", "[pointwise]");
    cfg.set("OUTPUT_FILE", "model.c");
    cfg.set("QUIET", "true");
    return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkor::fuzz::quiet_stdout();
    velkor::v122::compiler::register_builtin_drivers();
    velkor::Config::install(example_config());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkor::fuzz::write_scratch("model.pb", data, size);
    velkor::fuzz::run_guarded([&] {
        const auto driver = velkor::make_driver("v180");
        driver->process_ops({});
        const auto parcel = driver->pack_into_parcel();
        velkor::v150::pack::PackFactory::get_packager("c_code")->package(*parcel);
    });
    return 0;
}
