// The merged moments op: a tf.nn.moments sub-graph, recognised by the names of its ops, becomes
// one op that squares the data, reduces the squares to their mean and subtracts the square of
// the mean input; the mean input passes through as the mean. Two output ops carry the results.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/tf/tensor.h"
#include "velkor/v100/blendkit.h"
#include "velkor/v100/blendkit/names.h"

namespace velkor::v100::blendkit {

using ops::AddrTriple;
using ops::CmdContent;
using ops::CmdMatrix;
using ops::CmdVector;
using ops::CPU_COMMON_ADDR;
using ops::Device;
using ops::get_shape_num;
using ops::Position;

namespace moments {

constexpr std::string_view kMomentsComponent = "moments";
constexpr std::string_view kBeginSuffix = "/sufficient_statistics/Sub";

// Positions in MOMENTS_MERGED_NAMES of the ops set-up reads.
constexpr size_t kSubIndex = 0;
constexpr size_t kSquaredDifferenceIndex = 1;
constexpr size_t kCountIndex = 2;
constexpr size_t kIndiceIndex = 3;
constexpr size_t kDivisorIndex = 9;

// Where the moments component that starts at `at` ends ("moments" or "moments_" and digits,
// then the begin suffix); none when no such component starts there.
std::optional<size_t> component_end(std::string_view name, size_t at) {
    if (name.substr(at, kMomentsComponent.size()) != kMomentsComponent) return std::nullopt;
    size_t end = at + kMomentsComponent.size();
    if (end < name.size() && name[end] == '_') {
        size_t digits = end + 1;
        while (digits < name.size() && names::is_digit(name[digits])) ++digits;
        if (digits == end + 1) return std::nullopt;
        end = digits;
    }
    if (name.substr(end, kBeginSuffix.size()) != kBeginSuffix) return std::nullopt;
    return end;
}

// The ops that stand for the same data: an identity or a stop-gradient passes its input on.
const OpsBase* through_identities(const OpsBase* op) {
    std::unordered_set<const OpsBase*> seen;
    while ((op->type() == "Identity" || op->type() == "StopGradient") && op->input_ops().size() == 1 &&
           seen.insert(op).second)
        op = op->input_ops()[0];
    return op;
}

// The axes a reduction op's axis input names, normalised; none when they are not known.
std::optional<std::vector<int64_t>> known_axes(const OpsBase& axes_op, const OpsBase& data) {
    if (!axes_op.content_prepared() || !axes_op.value() || !data.shape()) return std::nullopt;
    return ops::opkit::reduce_axes(axes_op.name(), axes_op.value()->to_doubles(), *data.shape());
}

// Whether the fifteen ops form one moments sub-graph the merged op computes: a Sub of the data
// and its mean over the reduced axes begins it, every member reads only members, the data and
// that mean, only the two results are read outside it, and they are read after the sub-graph.
bool forms_subgraph(const std::vector<OpsBase*>& material) {
    OpsBase* sub_op = material[kSubIndex];
    OpsBase* mean_op = material[material.size() - 2];
    OpsBase* var_op = material.back();
    if (sub_op->type() != "Sub" || sub_op->input_ops().size() != 2 || sub_op->content_prepared()) return false;
    const OpsBase* data = sub_op->input_ops()[0];
    const OpsBase* mean_input = sub_op->input_ops()[1];
    if (material[kSquaredDifferenceIndex]->input_ops() != sub_op->input_ops()) return false;
    if (!mean_op->shape() || !var_op->shape()) return false;

    // A result read as a model output, itself or through a view, keeps the sub-graph apart: the
    // merged op leaves its results in the common area.
    for (OpsBase* result : {mean_op, var_op})
        for (const OpsBase* view : result->last_ref_ops())
            if (ops::is_model_output(view->io_type())) return false;
    const std::unordered_set<const OpsBase*> members(material.begin(), material.end());
    for (const OpsBase* member : material) {
        if (ops::is_model_output(member->io_type())) return false;
        for (const OpsBase* input : member->input_ops())
            if (!members.contains(input) && input != data && input != mean_input) return false;
        if (member == mean_op || member == var_op) continue;
        for (const OpsBase* reader : member->output_ops())
            if (!members.contains(reader)) return false;
    }
    // One connected piece.
    std::unordered_set<const OpsBase*> reached{sub_op};
    std::vector<const OpsBase*> open{sub_op};
    while (!open.empty()) {
        const OpsBase* op = open.back();
        open.pop_back();
        for (const auto* list : {&op->input_ops(), &op->output_ops()})
            for (const OpsBase* next : *list)
                if (members.contains(next) && reached.insert(next).second) open.push_back(next);
    }
    if (reached.size() != members.size()) return false;

    // The mean input must be the data's mean over the same axes: the merged op hands it on as the
    // mean and squares it for the variance.
    const OpsBase* mean = through_identities(mean_input);
    if (mean->type() != "Mean" || mean->input_ops().size() != 2 || mean->input_ops()[0] != data) return false;
    const auto axes = known_axes(*material[kIndiceIndex], *data);
    if (!axes || axes != known_axes(*mean->input_ops()[1], *data)) return false;

    // The results' readers run after the merged op, which takes the variance node's place.
    const ops::OpSequence& order = var_op->ctx().OPS_SEQUENCE;
    const auto var_at = order.position(var_op);
    if (!var_at) return false;
    for (const OpsBase* result : {mean_op, var_op})
        for (const OpsBase* reader : result->output_ops())
            if (const auto at = order.position(reader); !at || *at < *var_at) return false;
    return true;
}

}  // namespace moments

const OpTraits OpsMoments::TRAITS{"Moments", 3, Device::Npu, ""};

const std::vector<std::string_view> OpsMoments::MOMENTS_MERGED_NAMES = {
    "sufficient_statistics/Sub",
    "sufficient_statistics/SquaredDifference",
    "sufficient_statistics/Const",
    "sufficient_statistics/mean_ss/reduction_indices",
    "sufficient_statistics/mean_ss",
    "sufficient_statistics/var_ss/reduction_indices",
    "sufficient_statistics/var_ss",
    "Shape",
    "Reshape",
    "normalize/divisor",
    "normalize/shifted_mean",
    "normalize/Mul",
    "normalize/Square",
    "normalize/mean",
    "normalize/variance",
};

std::string OpsMoments::match_begin_op(const OpsBase& op) {
    // The last moments component directly followed by the begin suffix wins, as a greedy prefix
    // in front of it would take every earlier one.
    const std::string& name = op.name();
    for (size_t at = name.rfind(moments::kMomentsComponent); at != std::string::npos;
         at = at == 0 ? std::string::npos : name.rfind(moments::kMomentsComponent, at - 1))
        if (const auto end = moments::component_end(name, at)) return name.substr(0, *end) + "/";
    return "";
}

std::vector<OpsBase*> OpsMoments::get_material_ops(const std::string& merge_name, const std::vector<OpsBase*>& ops_list) {
    // The first op of each wanted name, in one walk of the list: a model of many moments
    // sub-graphs pays one walk per sub-graph, not one per name.
    std::vector<OpsBase*> material(MOMENTS_MERGED_NAMES.size(), nullptr);
    for (OpsBase* op : ops_list) {
        const std::string_view name = op->name();
        if (!name.starts_with(merge_name)) continue;
        const auto it = std::find(MOMENTS_MERGED_NAMES.begin(), MOMENTS_MERGED_NAMES.end(), name.substr(merge_name.size()));
        if (it == MOMENTS_MERGED_NAMES.end()) continue;
        OpsBase*& slot = material[static_cast<size_t>(it - MOMENTS_MERGED_NAMES.begin())];
        if (!slot) slot = op;
    }
    // The model loader folds the count into its reciprocal: the divisor, now a constant, stands
    // in for it.
    OpsBase*& count = material[moments::kCountIndex];
    OpsBase* divisor = material[moments::kDivisorIndex];
    if (!count && divisor && divisor->content_prepared()) count = divisor;
    if (std::find(material.begin(), material.end(), nullptr) != material.end()) return {};
    if (!moments::forms_subgraph(material)) return {};
    return material;
}

OpsMoments::OpsMoments(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    need_expand_ = true;
}

void OpsMoments::init(const std::vector<OpsBase*>& material_ops) {
    if (material_ops.size() != MOMENTS_MERGED_NAMES.size())
        bug("{}: a moments sub-graph has {} ops, not {}", name_, material_ops.size(), MOMENTS_MERGED_NAMES.size());
    OpsBase* sub_op = material_ops[moments::kSubIndex];
    OpsBase* mean_op = material_ops[material_ops.size() - 2];
    OpsBase* var_op = material_ops.back();
    OpsBase* indice_op = material_ops[moments::kIndiceIndex];

    gen_op_id(var_op, Position::After);
    gen_shape();
    auto* mean_out = ctx().make<OpsMomentsMean>(name_ + "_mean");
    auto* var_out = ctx().make<OpsMomentsVariance>(name_ + "_variance");
    expand_mean_op_ = mean_out;
    expand_var_op_ = var_out;
    mean_out->gen_op_id(this, Position::After);
    var_out->gen_op_id(mean_out, Position::After);

    mean_out->input_ops().push_back(this);
    mean_out->set_output_ops(mean_op->output_ops());
    var_out->input_ops().push_back(this);
    var_out->set_output_ops(var_op->output_ops());
    if (!mean_op->ops_ref_self().empty()) mean_out->replace_ref_target_op(mean_op);
    if (!var_op->ops_ref_self().empty()) var_out->replace_ref_target_op(var_op);
    ops::links::repoint_readers(*mean_op, mean_out);
    ops::links::repoint_readers(*var_op, var_out);
    if (!mean_op->shape() || !var_op->shape()) bug("{}: the moments results have no shape yet", name_);
    mean_out->gen_shape(*mean_op->shape());
    var_out->gen_shape(*var_op->shape());

    input_ops_ = sub_op->input_ops();
    input_ops_.push_back(indice_op);
    output_ops_ = {mean_out, var_out};
    exe_info_ = sub_op->exe_info();
}

bool OpsMoments::gen_shape() {
    shape_ = Shape{};
    size_ = 0;
    return true;
}

std::vector<OpsBase*> OpsMoments::zu_expand_ops() {
    need_expand_ = false;
    if (!expand_mean_op_ || !expand_var_op_) bug("{}: moments output ops asked for before init", name_);
    return {expand_mean_op_, expand_var_op_};
}

std::pair<Shape, std::vector<int64_t>> OpsMoments::simplify(const Shape& raw_shape, const std::vector<int64_t>& raw_indices) {
    ops::MergedShape merged = ops::simplify_shape(raw_shape, raw_indices);
    return {std::move(merged.data_shape), std::move(merged.indices)};
}

OpsMoments::CalcShape OpsMoments::get_calc_shape(const Shape& shape, const std::vector<int64_t>& indices) {
    if (indices.empty()) bug("moments get_calc_shape of a reduction over no axis");
    const auto n = static_cast<int64_t>(shape.size());
    // The product of entries `from` to `to` inclusive; an empty range is 1.
    const auto prod = [&shape](int64_t from, int64_t to) {
        int64_t product = 1;
        for (int64_t k = std::max<int64_t>(from, 0); k <= to; ++k) product *= shape[static_cast<size_t>(k)];
        return product;
    };
    const auto planned = [&](CalcShape plan, std::initializer_list<int64_t> reduced) {
        plan.new_shape = shape;
        for (const int64_t position : reduced) (*plan.new_shape)[static_cast<size_t>(position)] = 1;
        plan.new_indices.assign(indices.begin(), indices.end() - static_cast<std::ptrdiff_t>(reduced.size()));
        plan.is_last_out = plan.new_indices.empty() ? 1 : 0;
        return plan;
    };
    const int64_t last = indices.back();
    // The last two reduced runs at once when only the width factor is small enough.
    if (indices.size() >= 2 && last == n - 1) {
        const int64_t second = indices[indices.size() - 2];
        CalcShape plan;
        plan.in_width = prod(n - 2, n - 1);
        plan.in_height = prod(0, second);
        plan.out_width = shape[static_cast<size_t>(n - 2)];
        plan.out_height = prod(0, second - 1);
        if (plan.out_width != 0 && plan.in_width / plan.out_width <= ops::LIMITED_DOWN_SAMPLE_UNIT_SIZE)
            return planned(plan, {last, second});
    }
    // The last reduced run alone.
    CalcShape plan;
    plan.in_width = prod(last + 1, n - 1);
    plan.in_height = prod(0, last);
    plan.out_width = plan.in_width;
    plan.out_height = prod(0, last - 1);
    if (plan.out_height != 0 && (plan.in_height / plan.out_height <= ops::LIMITED_DOWN_SAMPLE_UNIT_SIZE || plan.in_width == 1))
        return planned(plan, {last});
    return CalcShape{};
}

void OpsMoments::_calc_common_addr(bool need_append) {
    // Everything that can refuse the op does so before a command is written or a block booked.
    if (input_ops_.size() < 3 || output_ops_.size() < 2 || !expand_mean_op_)
        bug("{}: moments emitted with {} inputs and {} outputs", name_, input_ops_.size(), output_ops_.size());
    const OpsBase& data = *input_ops_[0];
    OpsBase& mean_input = *input_ops_[1];
    const OpsBase& indice_op = *input_ops_[2];
    OpsBase& mean_out = *output_ops_[0];
    OpsBase& var_out = *output_ops_[1];
    if (!data.shape() || !expand_mean_op_->shape()) bug("{}: moments emitted before its shapes are known", name_);
    const Shape& raw_data_shape = *data.shape();
    if (tf::num_elements(raw_data_shape) == 0)
        error("{} Moments input {} has a dimension of size 0", name_, shape_text(raw_data_shape));
    if (!indice_op.content_prepared() || !indice_op.value())
        error("{} Moments reduction indices {} must be prepared", name_, indice_op.name());
    const std::vector<int64_t> raw_indices =
        ops::opkit::reduce_axes(name_, indice_op.value()->to_doubles(), raw_data_shape);
    if (raw_indices.empty()) error("{} Moments over no axis: the reduction indices {} are empty", name_, indice_op.name());

    const int64_t float_size = ctx().settings.FLOAT_SIZE;
    const int64_t data_num = get_shape_num(raw_data_shape);
    const int64_t mean_num = get_shape_num(*expand_mean_op_->shape());
    std::vector<CalcShape> steps;
    auto [data_shape, indices] = simplify(raw_data_shape, raw_indices);
    for (int64_t is_last_out = 0; is_last_out == 0;) {
        CalcShape step = get_calc_shape(data_shape, indices);
        if (!step.new_shape)
            error("{} Reduce shape not supported. {} to {}", name_, shape_text(raw_data_shape), shape_text(shape_.value_or(Shape{})));
        data_shape = *step.new_shape;
        indices = step.new_indices;
        is_last_out = step.is_last_out;
        steps.push_back(std::move(step));
    }
    const int64_t reduced_num = steps.back().out_height * steps.back().out_width;
    const int64_t mean_input_num = mean_input.shape() ? get_shape_num(*mean_input.shape()) : -1;
    if (reduced_num != mean_num || mean_input_num != mean_num)
        error("{} Moments mean has {} elements, the reduction of {} gives {} and the mean input {} has {}", name_, mean_num,
              shape_text(raw_data_shape), reduced_num, mean_input.name(), mean_input_num);

    // All scratch is sized first and placed with one request, so the commands address the
    // block that is booked: the squares, each step's result, the squared mean.
    int64_t scratch_size = data_num * float_size + mean_num * float_size;
    for (const CalcShape& step : steps) scratch_size += step.out_height * step.out_width * float_size;
    const AddrTriple addr = _get_addr(scratch_size);
    const int64_t common_offs = addr.common_offs;
    const int64_t npu_offs = addr.npu_offs;
    const int64_t sub_cpu_offs = addr.cpu_offs;
    int64_t common_size = 0, npu_size = 0;
    const auto content = [&](int64_t append) { return CmdContent{npu_offs + npu_size, append, &tail_cmd_offset_}; };

    const auto& data_addr = data.addr_para();
    const int64_t square_cpu_offs = common_offs;
    npu_size += image().zudnn_mul(CmdVector{data_addr.cpu_type, data_addr.cpu_offs, data_num, nullptr},
                                  CmdVector{data_addr.cpu_type, data_addr.cpu_offs, data_num, nullptr},
                                  CmdVector{CPU_COMMON_ADDR, square_cpu_offs, data_num, nullptr}, content(need_append));
    common_size += data_num * float_size;

    int64_t in_offs = square_cpu_offs;
    for (const CalcShape& step : steps) {
        const int64_t out_offs = common_offs + common_size;
        common_size += step.out_height * step.out_width * float_size;
        npu_size += image().zudnn_mean(CmdMatrix{CPU_COMMON_ADDR, in_offs, step.in_height, step.in_width, nullptr},
                                       CmdMatrix{CPU_COMMON_ADDR, out_offs, step.out_height, step.out_width, nullptr},
                                       content(1));
        in_offs = out_offs;
    }
    const int64_t mean_cpu_offs = in_offs;

    const auto& mean_addr = mean_input.addr_para();
    const int64_t mean_square_cpu_offs = common_offs + common_size;
    npu_size += image().zudnn_mul(CmdVector{mean_addr.cpu_type, mean_addr.cpu_offs, mean_num, nullptr},
                                  CmdVector{mean_addr.cpu_type, mean_addr.cpu_offs, mean_num, nullptr},
                                  CmdVector{CPU_COMMON_ADDR, mean_square_cpu_offs, mean_num, nullptr}, content(1));
    common_size += mean_num * float_size;

    npu_size += image().zudnn_sub(CmdVector{CPU_COMMON_ADDR, mean_cpu_offs, mean_num, nullptr},
                                  CmdVector{CPU_COMMON_ADDR, mean_square_cpu_offs, mean_num, nullptr},
                                  CmdVector{addr_para_.cpu_type, sub_cpu_offs, mean_num, nullptr}, content(1));
    const int64_t cpu_size = mean_num * float_size;

    addr_para_.record(sub_cpu_offs, common_offs, npu_offs, cpu_size, common_size, npu_size);
    _set_addr(cpu_size, common_size, npu_size, common_offs);
    // The variance lies in this op's buffer; the mean is the mean input's buffer, which lives
    // as long as the mean's readers because the mean output op aliases it.
    var_out.addr_para().set_cpu_type(addr_para_.cpu_type);
    var_out.addr_para().record(sub_cpu_offs, common_offs, -1, cpu_size, common_size, 0);
    mean_out.addr_para().set_cpu_type(mean_addr.cpu_type);
    mean_out.addr_para().record(mean_addr.cpu_offs, mean_addr.common_offs, -1, mean_addr.cpu_size, mean_addr.common_size, 0);
    if (mean_out.ref_op() != &mean_input) mean_out.reference_register(&mean_input);
}

bool OpsMomentsResult::gen_shape(const Shape& shape) {
    if (input_ops_.size() != static_cast<size_t>(input_num_)) bug("{} input_ops error!", type_);
    shape_ = shape;
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

const OpTraits OpsMomentsMean::TRAITS{"MomentsMean", 1, Device::Npu, ""};
OpsMomentsMean::OpsMomentsMean(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMomentsResult(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsMomentsVariance::TRAITS{"MomentsVariance", 1, Device::Npu, ""};
OpsMomentsVariance::OpsMomentsVariance(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMomentsResult(TRAITS, std::move(name), std::move(attrs), ctx) {}

}  // namespace velkor::v100::blendkit
