// The compile driver of generation v180: the shared compile road with this generation's element
// formats and scales, integer data converted at the model's boundary, and the calibration road.
#pragma once

#include <string>
#include <vector>

#include "velkor/kit/layerroad.h"

namespace velkor::v180::runwright {

using kit::layerroad::contains;
using kit::layerroad::IoType;
using kit::layerroad::OpArena;
using kit::layerroad::OpList;
using kit::layerroad::OpsBase;

class OpsManager : public kit::layerroad::DriverBase {
public:
    OpsManager();

    std::unique_ptr<v150::pack::Parcel> pack_into_parcel() override;
    std::vector<numkit::ScaleRecord> quant_ops(const ArrayMap& input_data = {}) override;
    void close() override {}

    // The separate outputs that read an input directly: the first reader of each input.
    OpList get_exclude_in_ops(const OpList& in_ops, const OpList& ops) const;

protected:
    // Every op takes the element format of this compile, then its scale from SCALE_FILE.
    void set_formats() override;
    // A conversion op behind every input, "<input>_copy", from the data as fed (float16, or
    // float32 for FP32_IN_OPS) to the input's integer format.
    void insert_input_conversions() override { convert_inputs("_copy"); }
    // A conversion op behind every output, under the output's name, to float32 (or float16
    // for FP16_OUT_OPS).
    void append_output_conversions() override;

private:
    // A conversion op behind every input, named after the input followed by `suffix`.
    void convert_inputs(const std::string& suffix);
};

// Makes the v180 driver the session's driver for "v180".
void register_driver();

}  // namespace velkor::v180::runwright
