// The steps of the v150 road: model reading and rewrites, formats, the conversion ops at the
// model's boundary and the fusion list.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/kit/drivebase.h"
#include "velkor/v122/unseal.h"
#include "velkor/v150/foldtable.h"
#include "velkor/v150/pack.h"
#include "velkor/v150/pilothouse.h"
#include "velkor/v180/graftkit.h"
#include "velkor/v180/ops.h"

namespace velkor::v150::pilothouse {

using v180::numkit::Format;


std::vector<const v180::foldrules::FoldBase*> fold_rules_for(bool fuse_biasadd) {
    const auto& gated = foldtable::quant_fold_class_list();
    std::vector<const v180::foldrules::FoldBase*> rules;
    for (const auto* rule : foldtable::fold_class_list())
        if (fuse_biasadd || std::find(gated.begin(), gated.end(), rule) == gated.end()) rules.push_back(rule);
    return rules;
}

v122::graphpolish::ModelReading model_reading_v150(v122::graphpolish::ModelReading reading) {
    if (config().get_bool("MODEL_ENCRYPTED")) {
        const std::string model_file = config().get_path("MODEL_FILE");
        reading.decode = [model_file](std::string bytes) {
            std::string plain = v122::unseal::decrypt_encrypted_data(bytes, model_file);
            // An empty graph would compile to nothing and fail far from the cause.
            if (plain.empty())
                error("model file {} holds no ciphertext: nothing follows the wrapped key and the counter block{}",
                      shown_path(model_file), given_at(&config(), {"MODEL_FILE", "MODEL_ENCRYPTED"}));
            return plain;
        };
    }
    return reading;
}

tf::GraphDef rewrite_graph_v150(tf::GraphDef graph) {
    const Config& cfg = config();
    graph = v122::graphpolish::split_ds_conv2d_same_to_valid(std::move(graph), cfg.get_shape_map("INPUT_OPS"));
    graph = kit::drivebase::fold_configured_batch_norms(std::move(graph));
    if (cfg.get_bool("COMPRESS_ENABLE")) graph = v122::graphpolish::split_matmul(graph);
    return graph;
}

OpsManager::OpsManager() : DriverBase(fold_rules_for(config().get_bool("FUSE_BIASADD"))) {}

v122::graphpolish::ModelReading OpsManager::model_reading() const {
    return model_reading_v150(DriverBase::model_reading());
}

void OpsManager::set_formats() {
    for (OpsBase* op : ops_) {
        op->format = Format::Fp16;
        op->scale = 1.0;
    }
    apply_scales();
}

void OpsManager::insert_input_conversions() {
    convert_fed_inputs([&](OpsBase& input, Format fed) -> OpsBase* {
        if (input.format == fed) return nullptr;
        OpsBase* convert = v180::ops::make_format_convert(fed, input.format, input.name() + "_copy", ops_ctx_, ops_ctx_.arena);
        if (!convert)
            error("input {} arrives as {} and is read as {}: no conversion op converts them", input.name(), fed, input.format);
        return convert;
    });
}

void OpsManager::append_output_conversions() {
    const auto& output_names = config().get_strings("OUTPUT_OPS");
    // The same rule as the packers' declaration of the output fields: by position in OUTPUT_OPS.
    const std::vector<bool> fp16_by_position = pack::fp16_outputs(output_names);
    const auto positions = kit::layerroad::first_positions(output_names);
    for (OpsBase* output : kit::layerroad::output_carriers(ops_, output_names)) {
        const bool fp16_out = fp16_by_position[positions.at(output->name())];
        // An input delivered as an output is read as the input op holds it, as fed.
        OpsBase* separate_op = nullptr;
        if (output->format == Format::Fp16) {
            if (fp16_out)
                separate_op = ops_ctx_.arena.make<layerset::OpsCopy>(output->name(), layerset::AttrMap{}, ops_ctx_);
            else
                separate_op = ops_ctx_.arena.make<layerset::OpsFp16ToFp32>(output->name(), layerset::AttrMap{}, ops_ctx_);
        } else {
            separate_op = v180::ops::make_format_convert(output->format, fp16_out ? Format::Fp16 : Format::Fp32,
                                                         output->name(), ops_ctx_, ops_ctx_.arena);
            if (!separate_op)
                error("output {} has format {}: no conversion op delivers it as {}", output->name(), output->format,
                      fp16_out ? "fp16" : "fp32");
        }
        separate_op->set_io_type(memplan::IoType::SeparateOut);
        v180::graftkit::OpsOper::append_op(output, separate_op, true);
        ops_.push_back(separate_op);
        separate_op->gen_shape();
    }
}

void register_driver() {
    kit::layerroad::register_driver("v150", [] { return std::make_unique<OpsManager>(); });
}

}  // namespace velkor::v150::pilothouse
