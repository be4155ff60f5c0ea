// SpaceToBatchND -> Conv2D or DepthwiseConv2dNative -> BatchToSpaceND as one dilated
// convolution.
#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/v180/foldrules.h"
#include "velkor/v180/foldrules/splice.h"
#include "velkor/v180/graftkit.h"

namespace velkor::v180::foldrules {

using v150::layerset::OpsConv2DBase;
using v150::layerset::bytes_literal;
using v150::layerset::Value;

namespace {

// The ops of one matched chain, by role.
struct Chain {
    explicit Chain(OpsBase* match_op)
        : batch_to_space_op(match_op),
          conv(match_op->input_ops()[0]),
          space_to_batch_op(conv->input_ops()[0]),
          sb_block_shape_op(space_to_batch_op->input_ops()[1]),
          paddings_op(space_to_batch_op->input_ops()[2]),
          bs_block_shape_op(batch_to_space_op->input_ops()[1]),
          crops_op(batch_to_space_op->input_ops()[2]),
          input_op(space_to_batch_op->input_ops()[0]),
          weight_op(conv->input_ops()[1]) {}

    std::string text() const {
        return fmt::format("{} -> {} -> {}", model_name(space_to_batch_op->name()), model_name(conv->name()),
                           model_name(batch_to_space_op->name()));
    }

    OpsBase* batch_to_space_op;
    OpsBase* conv;
    OpsBase* space_to_batch_op;
    OpsBase* sb_block_shape_op;
    OpsBase* paddings_op;
    OpsBase* bs_block_shape_op;
    OpsBase* crops_op;
    OpsBase* input_op;
    OpsBase* weight_op;
};

const OpsConv2DBase& as_conv(const OpsBase* op) {
    const auto* conv = dynamic_cast<const OpsConv2DBase*>(op);
    if (!conv) bug("{} has type {} but is no convolution op", op->name(), op->type());
    return *conv;
}

const Value& value_of(const OpsBase* op, size_t count, const Chain& chain) {
    const auto& value = op->value();
    if (!value || value->size() != count)
        error("{}: {} must hold {} compile-time values to fold the dilated convolution {}", chain.batch_to_space_op->name(),
              op->name(), count, chain.text());
    return *value;
}

// The chain computes, along each spatial axis, out[i] = sum_k x[i*s - p + d*k] for the
// convolution's stride s, the block size d as dilation and a top (left) pad p of
// paddings + inner pad * d - crops * s. The fused op computes the same exactly when its pads
// and shape agree, and when the inner convolution is undilated and, for blocks above 1, of
// stride 1 (a strided pass over the tiles is no strided convolution of the whole).
void check_same_computation(const Chain& chain, const OpsConv2DBase& fused_op) {
    const OpsConv2DBase& conv = as_conv(chain.conv);
    const Value& block = value_of(chain.sb_block_shape_op, 2, chain);
    const Value& paddings = value_of(chain.paddings_op, 4, chain);
    const Value& crops = value_of(chain.crops_op, 4, chain);
    const auto refuse = [&](const std::string& why) {
        error("{}: the chain {} is no dilated {} of padding {}: {}", chain.batch_to_space_op->name(), chain.text(),
              chain.conv->type(), bytes_literal(fused_op.padding().value_or("")), why);
    };
    if (value_of(chain.bs_block_shape_op, 2, chain) != block)
        refuse(fmt::format("block shapes [{}] and [{}] differ", fmt::join(block, ", "),
                           fmt::join(*chain.bs_block_shape_op->value(), ", ")));
    const std::vector<int64_t>& strides = *conv.strides();
    const int64_t inner_pads[2] = {conv.pad_top(), conv.pad_left()};
    const int64_t fused_pads[2] = {fused_op.pad_top(), fused_op.pad_left()};
    const char* axes[2] = {"height", "width"};
    for (size_t a = 0; a < 2; ++a) {
        const auto d = static_cast<int64_t>(block[a]);
        const int64_t s = strides[a + 1];
        if (conv.dilations()[a + 1] != 1)
            refuse(fmt::format("{} is dilated itself along the {}", chain.conv->name(), axes[a]));
        if (d != 1 && s != 1)
            refuse(fmt::format("{} has stride {} over tiles of block {} along the {}", chain.conv->name(), s, d, axes[a]));
        const int64_t chain_pad = static_cast<int64_t>(paddings[2 * a]) + inner_pads[a] * d -
                                  static_cast<int64_t>(crops[2 * a]) * s;
        if (chain_pad != fused_pads[a])
            refuse(fmt::format("the chain pads the {} by {} before the data, the convolution by {}", axes[a],
                               chain_pad, fused_pads[a]));
    }
    if (fused_op.shape() != chain.batch_to_space_op->shape())
        refuse(fmt::format("it yields {} where the chain yields {}", shape_text(fused_op.shape().value_or(Shape{})),
                           shape_text(chain.batch_to_space_op->shape().value_or(Shape{}))));
    // The depthwise command, which also runs a one-channel convolution without pads, has no
    // dilation field.
    if (fused_op.cmd_op == bitloom::CmdKind::DepthwiseConv2d && (fused_op.dilations()[1] != 1 || fused_op.dilations()[2] != 1))
        error("{}: the dilated {} of the chain {} (dilations [{}]) runs as a depthwise command, which has no dilation",
              chain.batch_to_space_op->name(), chain.conv->type(), chain.text(), fmt::join(fused_op.dilations(), ", "));
}

}  // namespace

FoldDilation::FoldDilation(const char* conv_type)
    : pattern_(Pattern::node(
          "BatchToSpaceND",
          {Pattern::node(conv_type, {Pattern::node("SpaceToBatchND", {Pattern::any(), Pattern::any(), Pattern::any()}),
                                     Pattern::any()}),
           Pattern::any(), Pattern::any()})),
      conv_type_(conv_type) {}

OpsBase* FoldDilation::_gen_fused_op_func(OpsBase* match_op, OpContext& ctx, OpArena& arena) const {
    // Ignores the op list: the op is only built here.
    std::vector<OpsBase*> unused;
    const Chain chain(match_op);
    auto* fused_op = dynamic_cast<OpsConv2DBase*>(
        make_fused_op({unused, ctx, arena}, conv_type_, *chain.batch_to_space_op, chain.conv->attrs()));
    if (!fused_op) bug("{} is registered with no convolution op class", conv_type_);
    fused_op->set_input_ops({chain.input_op, chain.weight_op});
    fused_op->set_output_ops(chain.batch_to_space_op->output_ops());
    const Value& block = value_of(chain.sb_block_shape_op, 2, chain);
    const auto block_h = static_cast<int64_t>(block[0]), block_w = static_cast<int64_t>(block[1]);
    fused_op->dilations().at(1) = block_h;
    fused_op->dilations().at(2) = block_w;
    const Shape& in = *chain.input_op->shape();
    const Shape& out = *chain.batch_to_space_op->shape();
    const std::vector<int64_t>& strides = fused_op->strides().value_or(std::vector<int64_t>{1, 1, 1, 1});
    const bool same = in.at(1) == out.at(1) * strides.at(1) && in.at(2) == out.at(2) * strides.at(2);
    fused_op->set_padding(same ? "SAME" : "VALID");
    return fused_op;
}

OpsBase* FoldDilation::replace_func(const FoldContext& context, OpsBase* match_op) const {
    const Chain chain(match_op);
    // The reshuffled tensors must reach nothing but the next op of the chain.
    for (OpsBase* op : {chain.space_to_batch_op, chain.conv}) {
        OpsBase* next = op == chain.conv ? chain.batch_to_space_op : chain.conv;
        if (op->output_ops().size() != 1) {
            const auto others = other_readers(*op, {next});
            std::cout << fmt::format("[INFO] {} is not folded into one dilated convolution: {} also feeds {}",
                                     chain.text(), model_name(op->name()), name_list(others.empty() ? std::vector{next} : others))
                      << std::endl;
            return nullptr;
        }
    }
    const size_t index = position_in(context, chain.sb_block_shape_op);
    const std::vector<OpsBase*> chain_ops = {chain.batch_to_space_op, chain.conv, chain.space_to_batch_op};
    for (OpsBase* op : chain_ops) position_in(context, op);

    auto* fused_op = static_cast<OpsConv2DBase*>(_gen_fused_op_func(match_op, context.ctx, context.arena));
    fused_op->gen_shape();
    check_same_computation(chain, *fused_op);

    // Parameters that other ops also read stay, without their links to the chain.
    std::vector<OpsBase*> replace_ops = chain_ops;
    std::vector<OpsBase*> kept_params;
    for (OpsBase* param : {chain.sb_block_shape_op, chain.paddings_op, chain.bs_block_shape_op, chain.crops_op}) {
        if (std::find(replace_ops.begin(), replace_ops.end(), param) != replace_ops.end() ||
            std::find(kept_params.begin(), kept_params.end(), param) != kept_params.end())
            continue;
        if (other_readers(*param, {chain.space_to_batch_op, chain.batch_to_space_op}).empty())
            replace_ops.push_back(param);
        else
            kept_params.push_back(param);
    }
    graftkit::OpsOper::replace_ops(replace_ops, {chain.input_op, chain.weight_op}, chain.batch_to_space_op->output_ops(),
                                   fused_op);
    for (OpsBase* param : kept_params) {
        auto& links = param->output_ops();
        std::erase_if(links, [&](const OpsBase* op) { return op == chain.space_to_batch_op || op == chain.batch_to_space_op; });
    }
    // The block-shape op may stand before the chain's data input; the new op must not.
    splice_into_list(context, replace_ops, fused_op, index, chain.input_op);
    return fused_op;
}

}  // namespace velkor::v180::foldrules
