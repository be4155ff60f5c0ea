// The steps of the v180 road: configured names, element formats and scales, and the
// conversion ops at the model's boundary.
#include <algorithm>
#include <filesystem>
#include <unordered_map>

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

using kit::layerroad::configured_inputs;

OpsManager::OpsManager() : DriverBase(foldrules::fold_class_list()) {}

void OpsManager::convert_inputs(const std::string& suffix) {
    convert_fed_inputs([&](OpsBase& input, Format fed) {
        OpsBase* convert = ops::make_format_convert(fed, input.format, input.name() + suffix, ops_ctx_, ops_ctx_.arena);
        if (!convert) error("input {} has format {}: only int8 and int16 inputs can be converted", input.name(), input.format);
        return convert;
    });
}

void OpsManager::append_output_conversions() {
    const Config& cfg = config();
    const auto input_names = configured_inputs(cfg.get_shape_map("INPUT_OPS"));
    const auto& output_names = cfg.get_strings("OUTPUT_OPS");
    // Decided by position in OUTPUT_OPS, the order the packers see the outputs in.
    const std::vector<bool> fp16_by_position = v150::pack::fp16_outputs(output_names);
    const auto positions = kit::layerroad::first_positions(output_names);
    // The conversion op of each input, the first in the list: made before the outputs' are.
    std::unordered_map<const OpsBase*, OpsBase*> copies;
    for (OpsBase* op : ops_)
        if (op->input_ops().size() == 1 && op->name() == op->input_ops()[0]->name() + "_copy")
            copies.emplace(op->input_ops()[0], op);
    for (OpsBase* output : kit::layerroad::output_carriers(ops_, output_names)) {
        const size_t position = positions.at(output->name());
        const Format delivered = fp16_by_position[position] ? Format::Fp16 : Format::Fp32;
        // An input delivered as an output is read in its integer form: the input op itself
        // holds the float data as they were fed.
        OpsBase* source = output;
        if (input_names.contains(output->name())) {
            const auto copy = copies.find(output);
            if (copy == copies.end()) bug("input {} has no conversion op", output->name());
            source = copy->second;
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
