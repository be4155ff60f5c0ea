#include "velkor/v150/layerset/mac_weights.h"
#include "velkor/v150/layerset/operand_formats.h"

#include <iostream>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/numkit.h"

namespace velkor::v150::layerset {

namespace {

Format integer_format(const OpsBase& op, const OpsBase& operand, const char* role) {
    if (operand.format == Format::Fp16 && !operand.scale_recorded) refuse_missing_scale(op, operand, role);
    if (!v180::numkit::is_integer(operand.format))
        error("{} ({}) takes int8 or int16 elements; its {} {} is {}", op.name(), op.type(),
              role, operand.name(), operand.format);
    return operand.format;
}

// PRUNE_OPS_RATIO entry of weight `weight_name` (percent), 0 when it has none.
double weight_prune_ratio(const OpSettings& settings, const std::string& weight_name) {
    const auto found = settings.prune_ops_ratio->find(weight_name);
    return found != settings.prune_ops_ratio->end() ? found->second : 0.0;
}

// WEIGHT_MIN_MAX entry of weight `weight_name`, empty when it has none.
std::vector<double> weight_min_max(const OpSettings& settings, const std::string& weight_name) {
    const auto found = settings.weight_min_max->find(weight_name);
    return found != settings.weight_min_max->end() ? found->second : std::vector<double>{};
}

}  // namespace

CmdAttrs mac_quant_attrs(const OpsBase& op, const OpsBase& data_op, const OpsBase& weight_op, const OpsBase* bias_op) {
    const Format data_format = integer_format(op, data_op, "data");
    const Format weight_format = integer_format(op, weight_op, "weights");
    const Format out_format = integer_format(op, op, "output");
    if (bias_op && bias_op->format != weight_format)
        error("{} ({}): its bias {} is {} but its weights {} are {}; the bias lies inside "
              "the weight image and takes the weights' format",
              op.name(), op.type(), bias_op->name(), bias_op->format, weight_op.name(),
              weight_format);
    CmdAttrs attrs;
    attrs.set("data_format", data_format);
    attrs.set("weight_format", weight_format);
    attrs.set("out_format", out_format);
    if (bias_op) attrs.set("bias_format", bias_op->format);
    attrs.set("data_scale", operand_scale(op, data_op, "data"));
    attrs.set("weight_scale", operand_scale(op, weight_op, "weights"));
    attrs.set("out_scale", operand_scale(op, op, "output"));
    if (bias_op) attrs.set("bias_scale", operand_scale(op, *bias_op, "bias"));
    return attrs;
}

bool mac_lays_out(const OpsBase& op, const OpsBase* input) {
    const std::vector<OpsBase*>& inputs = op.input_ops();
    if (op.is_content_prepared() || inputs.size() < 2 || !inputs[1]->is_content_prepared()) return false;
    return input == inputs[1] || (inputs.size() == 3 && input == inputs[2]);
}

const OpsBase* shared_image_owner(const OpsBase& op, const OpsBase& weight, const OpsBase* bias,
                                  const ImageOwnerBias& owner_bias, SharedImageWords words) {
    if (!weight.weights_processed()) {
        // The bias lies inside the image of the weight it was laid out with.
        if (bias && bias->weights_processed())
            error("{} ({}): bias {} is already laid out inside another {}'s image; a bias shared by {} must come "
                  "with the same {}",
                  op.name(), op.type(), bias->name(), words.constant, words.family, words.constant);
        return nullptr;
    }
    for (const OpsBase* consumer : weight.output_ops()) {
        if (consumer == &op) continue;
        const std::optional<const OpsBase*> laid_out_with = owner_bias(*consumer);
        if (!laid_out_with) continue;
        if (*laid_out_with != bias)
            error("{} ({}): its {} {} is laid out already by {} ({}) with {}; {} share a {} only with the same bias",
                  op.name(), op.type(), words.constant, weight.name(), consumer->name(), consumer->type(),
                  *laid_out_with ? "bias " + (*laid_out_with)->name() : std::string("no bias"), words.family,
                  words.constant);
        return consumer;
    }
    error("{} ({}): constant {} is already laid out as another op's weights; a {} shared with an op of another kind "
          "is not supported",
          op.name(), op.type(), weight.name(), words.constant);
}

std::string first_difference(const CmdAttrs& a, const CmdAttrs& b, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const bool in_a = a.contains(key);
        if (in_a != b.contains(key) || (in_a && a.at(key) != b.at(key))) return key;
    }
    return {};
}

std::vector<double> prepare_weight_values(const OpSettings& settings, OpsBase& weights) {
    const std::string& weight_name = weights.name();
    const double ratio = weight_prune_ratio(settings, weight_name);
    // Which values fall below the gate does not depend on their order: a weight pruned where it
    // is kept is the weight pruned as the product reads it.
    try {
        weights.edit_values([&](auto values) { v180::bitloom::prune(values, ratio); });
    } catch (const Error& refusal) {
        // The command module knows the ratio alone; the user looks for the setting.
        std::string_view why = refusal.what();
        if (why.starts_with("[ERROR] ")) why.remove_prefix(8);
        const Told weight = told_name(settings.config, "PRUNE_OPS_RATIO", weight_name);
        error("PRUNE_OPS_RATIO of {}: {}{}", weight.name, why, weight.place);
    }
    std::vector<double> min_max = weight_min_max(settings, weight_name);
    if (settings.save_hist)
        weights.visit_values([&](auto values) {
            const std::vector<double> plotted(values.begin(), values.end());
            v180::numkit::save_histgram(plotted, weight_name, min_max, settings.save_hist_dir);
        });
    return min_max;
}

v180::bitloom::LentValues turned_matrices(v180::bitloom::LentValues values, const Shape& shape, TurnedCopy& copy) {
    const int64_t rows = shape[shape.size() - 2], cols = shape.back();
    return std::visit(
        [&](auto in) {
            using T = std::remove_const_t<typename decltype(in)::element_type>;
            std::vector<T>& out = copy.emplace<std::vector<T>>(in.size());
            for (int64_t base = 0; base < static_cast<int64_t>(in.size()); base += rows * cols)
                for (int64_t r = 0; r < rows; ++r)
                    for (int64_t c = 0; c < cols; ++c) out[base + c * rows + r] = in[base + r * cols + c];
            return v180::bitloom::LentValues{std::span<const T>(out)};
        },
        values.numbers);
}

int64_t align_to_mac_unit(const OpsBase& op, int64_t n) {
    const int64_t unit = op.context().settings().mac_unit;
    int64_t end;
    if (__builtin_add_overflow(n, unit - 1, &end))
        error("{} ({}): MAC_UNIT {} is too large: {} weights aligned to it do not fit in a 64-bit count{}", op.name(),
              op.type(), unit, n, given_at(op.context().settings().config, "MAC_UNIT"));
    return end / unit * unit;
}

namespace {

// Whether the image's writer reads every value of `weights` before anything else reads them,
// and refuses through the check what the check refuses.
bool image_screens_values(const OpSettings& settings, const OpsBase& weights) {
    // Pruning ranks the values and a histogram plots them before the image is made. The writer
    // looks for values that are not finite, which is the check's bound for integer codes only
    // (binary16 weights have a lower one).
    if (settings.save_hist || !v180::numkit::is_integer(weights.format) || !weights.shape()) return false;
    const std::optional<int64_t> needed = checked_product(*weights.shape());
    const std::optional<size_t> count = weights.value_count();
    if (!needed || !count || static_cast<int64_t>(*count) != *needed) return false;
    try {
        return weight_prune_ratio(settings, weights.name()) == 0.0;
    } catch (const Error&) {
        return false;  // the setting is refused where the values are pruned, after the check
    }
}

}  // namespace

void lay_out_checked(const OpSettings& settings, const OpsBase& weights, const std::function<void()>& check,
                     const std::function<void(const ImageCheck&)>& lay_out) {
    if (!image_screens_values(settings, weights)) {
        check();
        lay_out({});
        return;
    }
    bool imaged = false;
    const ImageCheck after_image = [&](size_t finite) {
        imaged = true;
        if (finite != weights.value_count()) check();
    };
    try {
        lay_out(after_image);
    } catch (...) {
        check();
        throw;
    }
    if (!imaged) check();
}

void store_mac_weight_image(OpsBase& weights, OpsBase* bias, CmdKind kind, CmdAttrs& cmd_attrs,
                            std::span<const double> min_max, const std::function<void()>& check_compress_fit,
                            const ImageCheck& after_image, const EncoderContext& ctx) {
    weights.set_weights_processed(true);
    if (bias) bias->set_weights_processed(true);
    v180::bitloom::WeightImage image = v180::bitloom::update_weights(kind, cmd_attrs, ctx);
    if (after_image) after_image(image.finite);
    cmd_attrs.erase("weight_value");
    std::optional<v180::bitloom::CompressedWeights> packed;
    if (cmd_attrs.get_bool("compress_enable")) {
        if (check_compress_fit) check_compress_fit();
        packed = v180::bitloom::compress(image.value, min_max, weights.name());
    }
    weights.set_image(image.head, image.count, std::move(image.hard_value));
    if (bias) bias->set_value({});
    if (!packed) return;
    weights.set_weights_compress_info(CompressInfo(static_cast<int64_t>(packed->mask.size()) * v180::numkit::F16_SIZE,
                                                   static_cast<int64_t>(packed->compressed.size()) * v180::numkit::F16_SIZE,
                                                   packed->scale, packed->bias));
    std::vector<uint16_t> words = std::move(packed->mask);
    words.insert(words.end(), packed->compressed.begin(), packed->compressed.end());
    const auto block_size = static_cast<int64_t>(words.size()) * v180::numkit::F16_SIZE;
    weights.set_hard_value(StoredCodes(std::move(words)));
    // The block is 16-bit words whatever the weight's element format.
    weights.set_size(block_size);
    // One write, so that the progress dots cannot split the line.
    if (weights.context().settings().print_weights)
        std::cout << fmt::format("{}: {}\n", model_name(weights.name()), shape_text(*weights.shape())) << std::flush;
}

}  // namespace velkor::v150::layerset
