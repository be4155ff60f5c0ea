// BiasAdd folded into the MatMul, Conv2D or DepthwiseConv2dNative that produces its data.
#include <iostream>

#include <fmt/format.h>

#include "velkor/common/shown.h"
#include "velkor/v180/foldrules.h"
#include "velkor/v180/foldrules/splice.h"
#include "velkor/v180/graftkit.h"

namespace velkor::v180::foldrules {

FoldBiasAdd::FoldBiasAdd(const char* producer_type, const char* fused_op_type, bool weights_prepared,
                         bool records_inner_ops)
    : pattern_(Pattern::node("BiasAdd", {Pattern::node(producer_type, {Pattern::any(), Pattern::any()}), Pattern::any()})),
      fused_op_type_(fused_op_type),
      weights_prepared_(weights_prepared),
      records_inner_ops_(records_inner_ops) {}

OpsBase* FoldBiasAdd::replace_func(const FoldContext& context, OpsBase* match_op) const {
    OpsBase* biasadd_op = match_op;
    OpsBase* producer = biasadd_op->input_ops()[0];
    OpsBase* biasadd_weight_op = biasadd_op->input_ops()[1];
    OpsBase* input_op = producer->input_ops()[0];
    OpsBase* weight_op = producer->input_ops()[1];
    // A product of two run-time tensors has no layer weights to carry the bias.
    if (weights_prepared_ && !weight_op->is_content_prepared()) return nullptr;
    // The producer's own result would be lost to its other readers.
    if (producer->output_ops().size() != 1) {
        const auto others = other_readers(*producer, {biasadd_op});
        std::cout << fmt::format("[INFO] {} is not folded into {}: {} also feeds {}", model_name(biasadd_op->name()),
                                 model_name(producer->name()), model_name(producer->name()),
                                 name_list(others.empty() ? std::vector{biasadd_op} : others))
                  << std::endl;
        return nullptr;
    }
    // The fused op lays its bias out inside the filter's image and empties the constant, which
    // its other readers would then find empty.
    if (biasadd_weight_op->output_ops().size() != 1) {
        std::cout << fmt::format("[INFO] {} is not folded into {}: its bias {} also feeds {}", model_name(biasadd_op->name()),
                                 model_name(producer->name()), model_name(biasadd_weight_op->name()),
                                 name_list(other_readers(*biasadd_weight_op, {biasadd_op})))
                  << std::endl;
        return nullptr;
    }
    const size_t index = position_in(context, producer);
    position_in(context, biasadd_op);

    const std::vector<OpsBase*> operands = {input_op, weight_op, biasadd_weight_op};
    OpsBase* fused_op = make_fused_op(context, fused_op_type_, *biasadd_op, producer->attrs());
    fused_op->set_input_ops(operands);
    fused_op->set_output_ops(biasadd_op->output_ops());
    if (records_inner_ops_) fused_op->inner_ops = {producer};
    fused_op->gen_shape();

    const std::vector<OpsBase*> consumers = biasadd_op->output_ops();
    graftkit::OpsOper::replace_ops({biasadd_op, producer}, operands, consumers, fused_op);
    splice_into_list(context, {biasadd_op, producer}, fused_op, index, input_op);
    return fused_op;
}

}  // namespace velkor::v180::foldrules
