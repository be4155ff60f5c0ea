// The steps of the v180 road: configured names, element formats and scales, and the
// conversion ops at the model's boundary.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/v150/pack.h"
#include "velkor/v180/graftkit.h"
#include "velkor/v180/ops.h"
#include "velkor/v180/runwright.h"

namespace velkor::v180::runwright {

using numkit::Format;

using kit::layerroad::is_configured_input;

OpsManager::OpsManager() : DriverBase(foldrules::fold_class_list()) {}

void OpsManager::convert_inputs(const std::string& suffix) {
    const Config& cfg = config();
    const ShapeMap& input_ops = cfg.get_shape_map("INPUT_OPS");
    OpList inputs;
    for (OpsBase* op : ops_)
        if (is_configured_input(input_ops, op->name())) inputs.push_back(op);
    const v150::pack::Fp32Inputs fp32_in;
    for (OpsBase* input : inputs) {
        const Format fed = fp32_in.contains(input->name()) ? Format::Fp32 : Format::Fp16;
        OpsBase* convert = ops::make_format_convert(fed, input->format, input->name() + suffix, ops_ctx_, ops_ctx_.arena);
        if (!convert)
            error("input {} has format {}: only int8 and int16 inputs can be converted", input->name(), input->format);
        graftkit::OpsOper::append_op(input, convert, false);
        ops_.insert(std::find(ops_.begin(), ops_.end(), input) + 1, convert);
        // The input op holds the data as they are fed; its conversion holds them in the input's format.
        input->format = fed;
    }
}

void OpsManager::append_output_conversions() {
    const Config& cfg = config();
    const ShapeMap& input_ops = cfg.get_shape_map("INPUT_OPS");
    const auto& output_names = cfg.get_strings("OUTPUT_OPS");
    // Decided by position in OUTPUT_OPS, the order the packers see the outputs in.
    const std::vector<bool> fp16_by_position = v150::pack::fp16_outputs(output_names);
    for (OpsBase* output : kit::layerroad::output_carriers(ops_, output_names)) {
        const auto position = std::find(output_names.begin(), output_names.end(), output->name()) - output_names.begin();
        const Format delivered = fp16_by_position[static_cast<size_t>(position)] ? Format::Fp16 : Format::Fp32;
        // An input delivered as an output is read in its integer form: the input op itself
        // holds the float data as they were fed.
        OpsBase* source = output;
        if (is_configured_input(input_ops, output->name())) {
            const auto copy = std::find_if(ops_.begin(), ops_.end(), [&](const OpsBase* op) {
                return op->name() == output->name() + "_copy" && op->input_ops().size() == 1 &&
                       op->input_ops()[0] == output;
            });
            if (copy == ops_.end()) bug("input {} has no conversion op", output->name());
            source = *copy;
        }
        OpsBase* convert = ops::make_format_convert(source->format, delivered, output->name(), ops_ctx_, ops_ctx_.arena);
        if (!convert)
            error("output {} has format {}: only int8 and int16 outputs can be converted", output->name(),
                  source->format);
        convert->set_io_type(IoType::SeparateOut);
        graftkit::OpsOper::append_op(source, convert, true);
        ops_.push_back(convert);
        convert->gen_shape();
    }
}

void OpsManager::set_formats() {
    ops::update_format(ops_);
    apply_scales();
}

void register_driver() {
    kit::layerroad::register_driver("v180", [] { return std::make_unique<OpsManager>(); });
}

}  // namespace velkor::v180::runwright
