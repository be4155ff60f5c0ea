// The configuration loader on any text, with any overrides, and the settings that name nodes
// held against a small graph. The input is the file, then optionally a line "#--set" and one
// override (KEY=VALUE) a line after it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "example_model.h"
#include "fuzz_promise.h"
#include "velkor/common/config.h"
#include "velkor/kit/drivebase.h"
#include "velkor/v122/graphpolish.h"

namespace {

constexpr std::string_view kOverrides = "\n#--set\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkor::fuzz::quiet_stdout();
    velkor::examples::write_example_model(velkor::fuzz::scratch_dir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(kOverrides);
    const std::string_view file = input.substr(0, split);
    std::vector<std::string> overrides;
    if (split != std::string_view::npos)
        for (std::string_view rest = input.substr(split + kOverrides.size()); !rest.empty();) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            overrides.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    const std::string path =
        velkor::fuzz::write_scratch("config.yaml", reinterpret_cast<const uint8_t*>(file.data()), file.size());
    velkor::fuzz::run_guarded([&] {
        velkor::ConfigScope scope(velkor::Config::load_file(path, overrides));
        const velkor::Config& cfg = velkor::config();
        // Whatever MODEL_FILE says, the example's graph: the loader's own reading of the file
        // is the graph harness's business.
        velkor::v122::graphpolish::ModelReading reading;
        reading.input_ops = cfg.get_shape_map("INPUT_OPS");
        reading.output_ops = velkor::kit::drivebase::configured_outputs(cfg);
        reading.digest = false;
        reading.named_settings = velkor::kit::drivebase::named_settings(cfg, velkor::kit::drivebase::NamingRoad::LayerCompile);
        for (auto& setting : velkor::kit::drivebase::named_settings(cfg, velkor::kit::drivebase::NamingRoad::V100Compile))
            if (setting.key == "MEAN_SHRINK_OPS") reading.named_settings.push_back(std::move(setting));
        velkor::v122::graphpolish::load_model((velkor::fuzz::scratch_dir() / "example_model.pb").string(), reading);
    });
    return 0;
}
