// What a session asks of a compile driver, and the registry that picks one per generation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/v150/pack.h"
#include "velkor/v180/numkit.h"

namespace velkor {

class CompileDriver {
public:
    virtual ~CompileDriver() = default;
    // The compile road, from the configured model to commands and reports.
    virtual void process_ops(const ArrayMap& input_data) = 0;
    // The compiled image for a packer.
    virtual std::unique_ptr<v150::pack::Parcel> pack_into_parcel() = 0;
    // The calibration road: one scale record per calibrated tensor.
    virtual std::vector<v180::numkit::ScaleRecord> quant_ops(const ArrayMap& input_data) = 0;
    virtual void close() {}
};

using DriverFactory = std::function<std::unique_ptr<CompileDriver>()>;

// Drivers register themselves by generation name ("v180", "v150").
void register_driver(const std::string& generation, DriverFactory factory);
// A new driver for `generation`; Error naming it when no driver serves it.
std::unique_ptr<CompileDriver> make_driver(const std::string& generation);
std::vector<std::string> driver_generations();

}  // namespace velkor
