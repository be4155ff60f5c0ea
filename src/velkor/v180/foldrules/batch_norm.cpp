// A FusedBatchNorm's four parameters folded into a scale and an offset, so it runs as a
// three-input multiply-add.
#include <algorithm>
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v180/foldrules.h"
#include "velkor/v180/foldrules/splice.h"

namespace velkor::v180::foldrules {

using v150::layerset::Value;

namespace {

// One parameter's values, checked: known at compile time, one per channel of the data. A copy:
// the parameters are read once, and the op need not keep them widened after the fold.
Value parameter(const OpsBase& bn_op, const OpsBase& op, const char* role, int64_t channels) {
    std::optional<Value> value = op.value_copy();
    if (!op.is_content_prepared() || !value)
        error("{}: its {} {} is not known at compile time", bn_op.name(), role, op.name());
    const int64_t count = v180::numkit::get_shape_num(op.shape().value_or(Shape{}));
    if (static_cast<int64_t>(value->size()) != count || count != channels)
        error("{}: its {} {} of shape {} holds {} values for data of {} channels", bn_op.name(), role, op.name(),
              shape_text(op.shape().value_or(Shape{})), value->size(), channels);
    return std::move(*value);
}

// Whether the batch norm is the one reader of `op`, through one input.
bool reads_alone(const OpsBase& op) { return op.output_ops().size() == 1; }

// A constant op of `values` in the shape of `original`, for a batch norm whose parameter other
// ops also read. Named after the batch norm; a taken name gets "_1", "_2" ...
OpsBase* copy_of(const FoldContext& context, const OpsBase& original, OpsBase* bn_op, const char* what) {
    std::string name = bn_op->name() + "/" + what;
    const auto taken = [&](const std::string& n) {
        return std::any_of(context.graph_ops.begin(), context.graph_ops.end(),
                           [&](const OpsBase* op) { return op && op->name() == n; });
    };
    for (int k = 1; taken(name); ++k) name = fmt::format("{}/{}_{}", bn_op->name(), what, k);
    OpsBase* copy = v150::layerset::copy_constant(original, name, context.arena, context.ctx);
    // Its values become the batch norm's multiplier or addend, with a record of their own.
    copy->scale.reset();
    const auto others = other_readers(original, {bn_op});
    std::cout << fmt::format("[INFO] {} folds its {} into a copy named {}: {} also feeds {}", model_name(bn_op->name()), what,
                             model_name(name), model_name(original.name()),
                             others.empty() ? "another input of " + model_name_text(bn_op->name()) : name_list(others))
              << std::endl;
    return copy;
}

}  // namespace

OpsBase* FoldFusedBatchNorm::replace_func(const FoldContext& context, OpsBase* match_op) const {
    OpsBase* bn_op = match_op;
    OpsBase* data_op = bn_op->input_ops()[0];
    OpsBase* gamma_op = bn_op->input_ops()[1];
    OpsBase* beta_op = bn_op->input_ops()[2];
    OpsBase* mean_op = bn_op->input_ops()[3];
    OpsBase* var_op = bn_op->input_ops()[4];

    // Everything is read and computed before any op changes.
    // One scale and one offset per channel of the data (NHWC); the gamma's count stands in
    // for a data shape not known yet.
    const auto& data_shape = data_op->shape();
    const int64_t channels = data_shape && !data_shape->empty()
                                 ? data_shape->back()
                                 : v180::numkit::get_shape_num(gamma_op->shape().value_or(Shape{}));
    const Value gamma_value = parameter(*bn_op, *gamma_op, "gamma", channels);
    const Value beta_value = parameter(*bn_op, *beta_op, "beta", channels);
    const Value var_value = parameter(*bn_op, *var_op, "variance", channels);
    const Value mean_value = parameter(*bn_op, *mean_op, "mean", channels);
    const double epsilon_value = v122::graphpolish::variance_epsilon("FusedBatchNorm", bn_op->attrs());
    Value new_gamma_value, new_beta_value;
    for (size_t c = 0; c < gamma_value.size(); ++c) {
        const double root = std::sqrt(var_value[c] + epsilon_value);
        // A zero or negative variance would put infinities or NaNs in the weights.
        if (!(root > 0))
            error("{}: variance {} plus epsilon {} is not positive in channel {}", bn_op->name(), var_value[c],
                  epsilon_value, c);
        new_gamma_value.push_back(gamma_value[c] / root);
        new_beta_value.push_back(-((mean_value[c] * gamma_value[c]) / std::sqrt(var_value[c] + epsilon_value)) +
                                 beta_value[c]);
    }
    for (OpsBase* op : {data_op, gamma_op, beta_op, mean_op, var_op}) position_in(context, op);

    // A parameter other ops also read is left as it is: the batch norm reads a copy, or, for
    // the mean and variance, stops reading it.
    const auto drop_link = [&](OpsBase* param) {
        auto& links = param->output_ops();
        const auto it = std::find(links.begin(), links.end(), bn_op);
        if (it != links.end()) links.erase(it);
    };
    OpsBase* new_gamma_op = gamma_op;
    OpsBase* new_beta_op = beta_op;
    if (!reads_alone(*gamma_op)) new_gamma_op = copy_of(context, *gamma_op, bn_op, "scale");
    if (!reads_alone(*beta_op)) new_beta_op = copy_of(context, *beta_op, bn_op, "offset");
    for (auto [original, made] : {std::pair{gamma_op, new_gamma_op}, std::pair{beta_op, new_beta_op}}) {
        if (made == original) continue;
        drop_link(original);
        made->set_output_ops({bn_op});
        insert_into_list(context, position_in(context, original) + 1, made);
    }
    bn_op->set_input_ops({data_op, new_gamma_op, new_beta_op});
    new_gamma_op->set_value(std::move(new_gamma_value));
    new_beta_op->set_value(std::move(new_beta_value));
    for (OpsBase* param : {mean_op, var_op}) {
        if (reads_alone(*param)) {
            remove_from_list(context, param);
        } else {
            drop_link(param);
        }
    }
    return bn_op;
}

}  // namespace velkor::v180::foldrules
