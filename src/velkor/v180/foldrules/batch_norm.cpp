// The batch-norm constant fold: gamma, beta, mean and variance become one multiplier and one
// addend per channel, gamma / sqrt(variance + epsilon) and beta - mean * that.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/tf/tensor.h"
#include "velkor/v180/foldrules.h"

namespace velkor::v180::foldrules {

using v150::layerset::AttrMap;
using v150::layerset::OpsConst;
using v150::layerset::OpsFusedBatchNorm;
using v150::layerset::Value;

namespace {

// A compile-time parameter's values; "[ERROR] " naming the batch norm otherwise.
const Value& param_value(const OpsBase& bn_op, const OpsBase& param, const char* role) {
    if (!param.is_content_prepared() || !param.value())
        throw Error(fmt::format("[ERROR] {} (FusedBatchNorm): its {} {} is not known at compile time", bn_op.name(),
                                role, param.name()));
    return *param.value();
}

// `param` itself when this batch norm is its only reader; otherwise a new constant of this
// batch norm's own, in `param`'s place, so that no other op sees the rewritten values.
OpsBase* own_param(std::vector<OpsBase*>& graph_ops, OpsFusedBatchNorm& bn_op, OpsBase* param, const char* suffix,
                   RefManager& aliasbook) {
    const auto& inputs = bn_op.input_ops();
    const bool shared = std::any_of(param->output_ops().begin(), param->output_ops().end(),
                                    [&](const OpsBase* op) { return op != &bn_op; }) ||
                        std::count(inputs.begin(), inputs.end(), param) > 1;
    if (!shared) return param;
    AttrMap attrs;
    *attrs["value"].mutable_tensor() = tf::make_tensor_proto(tf::Tensor::from_doubles(tf::DT_FLOAT, *param->shape(), *param->value()));
    OpsBase* copy = bn_op.own_param(std::make_unique<OpsConst>(bn_op.name() + suffix, std::move(attrs), aliasbook));
    copy->init();
    copy->format = param->format;
    copy->set_output_ops({&bn_op});
    auto& readers = param->output_ops();
    readers.erase(std::find(readers.begin(), readers.end(), &bn_op));
    graph_ops.insert(std::find(graph_ops.begin(), graph_ops.end(), param), copy);
    return copy;
}

// Takes `param` out of the list when the batch norm was its last reader.
void drop_param(std::vector<OpsBase*>& graph_ops, const OpsBase& bn_op, OpsBase* param) {
    auto& readers = param->output_ops();
    std::erase(readers, &bn_op);
    if (readers.empty()) std::erase(graph_ops, param);
}

}  // namespace

const Pattern& FoldFusedBatchNorm::pattern() const {
    static const Pattern p = Pattern::node("FusedBatchNorm", {Pattern::any(), Pattern::any(), Pattern::any(),
                                                              Pattern::any(), Pattern::any()});
    return p;
}

OpsBase* FoldFusedBatchNorm::replace_func(std::vector<OpsBase*>& graph_ops, OpsBase* match_op,
                                          RefManager& aliasbook) const {
    auto* bn_op = dynamic_cast<OpsFusedBatchNorm*>(match_op);
    if (!bn_op) bug("{} has type FusedBatchNorm but is no batch-norm op", match_op->name());
    const std::vector<OpsBase*> inputs = bn_op->input_ops();
    OpsBase* data_op = inputs[0];
    // Everything is read and checked before anything changes.
    const Value& gamma = param_value(*bn_op, *inputs[1], "scale");
    const Value& beta = param_value(*bn_op, *inputs[2], "offset");
    const Value& mean = param_value(*bn_op, *inputs[3], "mean");
    const Value& variance = param_value(*bn_op, *inputs[4], "variance");
    const size_t channels = gamma.size();
    for (const Value* v : {&beta, &mean, &variance})
        if (v->size() != channels)
            throw Error(fmt::format("[ERROR] {} (FusedBatchNorm): scale, offset, mean and variance hold {}, {}, {} and "
                                    "{} values; they must hold one per channel",
                                    bn_op->name(), gamma.size(), beta.size(), mean.size(), variance.size()));
    const auto eps = bn_op->attrs().find("epsilon");
    const double epsilon = eps == bn_op->attrs().end() ? 0.0 : static_cast<double>(eps->second.f());

    Value new_gamma(channels), new_beta(channels);
    for (size_t i = 0; i < channels; ++i) {
        new_gamma[i] = gamma[i] / std::sqrt(variance[i] + epsilon);
        new_beta[i] = -((mean[i] * gamma[i]) / std::sqrt(variance[i] + epsilon)) + beta[i];
    }
    OpsBase* gamma_op = own_param(graph_ops, *bn_op, inputs[1], "/scale", aliasbook);
    OpsBase* beta_op = own_param(graph_ops, *bn_op, inputs[2], "/offset", aliasbook);
    bn_op->set_input_ops({data_op, gamma_op, beta_op});
    gamma_op->set_value(std::move(new_gamma));
    beta_op->set_value(std::move(new_beta));
    drop_param(graph_ops, *bn_op, inputs[3]);
    drop_param(graph_ops, *bn_op, inputs[4]);
    return bn_op;
}

}  // namespace velkor::v180::foldrules
