// A whole compile in the process: any model file with the bundled example's configuration and
// scale records, through the driver and the C-source packer.
#include <cstddef>
#include <cstdint>

#include "example_model.h"
#include "fuzz_promise.h"
#include "velkor/common/config.h"
#include "velkor/v150/pack.h"
#include "velkor/v180/runwright.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkor::fuzz::quiet_stdout();
    velkor::examples::write_example_model(velkor::fuzz::scratch_dir());
    velkor::Config::install(velkor::examples::example_config(velkor::fuzz::scratch_dir()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkor::fuzz::write_scratch("example_model.pb", data, size);
    velkor::fuzz::run_guarded([&] {
        velkor::v180::runwright::OpsManager driver;
        driver.process_ops();
        const auto parcel = driver.pack_into_parcel();
        velkor::v150::pack::PackFactory::get_packager("c_code")->package(*parcel);
    });
    return 0;
}
