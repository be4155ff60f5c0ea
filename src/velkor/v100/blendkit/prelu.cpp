// The merged PReLU op: matching a PReLU scope by the names of its ops, taking the place of its
// members, and one polynomial command per data plane with the table of that plane's alpha.
#include <algorithm>
#include <cmath>
#include <limits>

#include "velkor/common/error.h"
#include "velkor/v100/blendkit.h"
#include "velkor/v100/blendkit/names.h"

namespace velkor::v100::blendkit {

using namespace ops;

namespace prelu {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` holds `word` at `at`, letter case ignored.
bool holds_nocase(std::string_view text, size_t at, std::string_view word) {
    if (at > text.size() || text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != lower(word[i])) return false;
    return true;
}

// A word boundary between text[at - 1] and text[at], the ends counting as non-word.
bool word_boundary(std::string_view text, size_t at) {
    const bool before = at > 0 && is_word_char(text[at - 1]);
    const bool after = at < text.size() && is_word_char(text[at]);
    return before != after;
}

// Whether "prelu" stands anywhere in `name`, letter case ignored.
bool holds_prelu(std::string_view name) {
    for (size_t at = 0; at < name.size(); ++at)
        if (lower(name[at]) == 'p' && holds_nocase(name, at, "prelu")) return true;
    return false;
}

// The end of the scope path when "prelu" stands at `at`: digits, then "/<member>" ending at a
// word boundary; npos when it does not.
size_t scope_end(std::string_view name, size_t at, std::string_view member) {
    if (!holds_nocase(name, at, "prelu")) return std::string_view::npos;
    size_t end = at + 5;
    while (end < name.size() && names::is_digit(name[end])) ++end;
    if (end >= name.size() || name[end] != '/' || !holds_nocase(name, end + 1, member)) return std::string_view::npos;
    return word_boundary(name, end + 1 + member.size()) ? end : std::string_view::npos;
}

bool same_perm(const OpsBase& transpose, const std::array<int64_t, 4>& perm) {
    if (transpose.input_ops().size() != 2) return false;
    const std::optional<tf::Tensor>& value = transpose.input_ops()[1]->value();
    if (!value) return false;
    const std::vector<double> got = value->to_doubles();
    return std::equal(got.begin(), got.end(), perm.begin(), perm.end(),
                      [](double a, int64_t b) { return a == static_cast<double>(b); });
}

// Whether the members form the activation this op computes: the alpha holds one slope per
// channel of the NCHW data, broadcast along the last axis of the transposed data; the two
// Transposes are the NCHW pair; the data comes from outside; only the add is read outside or
// is a model output. The merge would leave an outside reader of another member without input.
bool takes_sub_graph(const std::vector<OpsBase*>& members, const OpsBase& alpha, const OpsBase& begin,
                     const OpsBase& transpose, const OpsBase& end) {
    const Shape& data = *begin.shape();
    const Shape& slopes = *alpha.shape();
    if (!alpha.value() || slopes.empty() || get_shape_num(slopes) != data[1] || slopes.back() != data[1]) return false;
    if (transpose.type() != "Transpose" || !same_perm(transpose, OpsPrelu::TO_NHWC_PERM)) return false;
    int64_t back = 0, transposes = 0;
    for (const OpsBase* member : members) {
        if (member->type() != "Transpose") continue;
        ++transposes;
        if (member != &transpose && same_perm(*member, OpsPrelu::TO_NCHW_PERM)) ++back;
    }
    if (transposes != 2 || back != 1) return false;
    if (begin.input_ops().size() != 1 || links::contains(members, begin.input_ops()[0])) return false;
    for (const OpsBase* op : members) {
        if (op == &end) continue;
        if (is_model_output(op->io_type())) return false;
        if (!links::read_only_by(*op, members)) return false;
    }
    return true;
}

void swap_to(std::vector<OpsBase*>& ops, OpsBase* op, size_t at) {
    const auto it = std::find(ops.begin(), ops.end(), op);
    std::iter_swap(it, ops.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace prelu

FitRecord PreluFit::record() const { return {"Prelu", span, {p_value[0], p_value[1], p_value[2]}, MACLARIN_PARA_LEN}; }

// ---- Matching -------------------------------------------------------------------------------

std::string OpsPrelu::_match_op(const PreluPattern& pattern, const std::string& name) {
    // Most names hold no "prelu" anywhere, which one pass settles.
    if (!prelu::holds_prelu(name)) return "";
    // The alternatives in their written order: "prelu" at the start, then the longest prefix
    // ending in "/" (no line end in it) that "prelu" follows.
    if (const size_t end = prelu::scope_end(name, 0, pattern.member); end != std::string::npos) return name.substr(0, end);
    const size_t line_end = name.find_first_of("\n\r");
    const size_t last = std::min(line_end, name.size());
    for (size_t at = last; at > 0; --at) {
        if (name[at - 1] != '/') continue;
        if (const size_t end = prelu::scope_end(name, at, pattern.member); end != std::string::npos) return name.substr(0, end);
    }
    return "";
}

bool OpsPrelu::_is_member(const std::string& merge_name, const std::string& name) {
    // An empty scope would match an empty text, which names no scope.
    return !merge_name.empty() && prelu::holds_nocase(name, 0, merge_name) && prelu::word_boundary(name, merge_name.size());
}

std::string OpsPrelu::match_begin_op(const OpsBase& op) { return _match_op(BEGIN_PATTERN_STR, op.name()); }

std::vector<OpsBase*> OpsPrelu::get_material_ops(const std::string& merge_name, const std::vector<OpsBase*>& ops_list) {
    std::vector<OpsBase*> members;
    for (OpsBase* op : ops_list)
        if (_is_member(merge_name, op->name())) members.push_back(op);

    std::vector<std::string_view> types;
    for (const OpsBase* op : members) types.push_back(op->type());
    const bool all_four = std::all_of(PRELU_OPS_TYPE.begin(), PRELU_OPS_TYPE.end(), [&](std::string_view t) {
        return std::find(types.begin(), types.end(), t) != types.end();
    });
    const bool another = std::any_of(types.begin(), types.end(), [](std::string_view t) {
        return std::find(PRELU_OPS_TYPE.begin(), PRELU_OPS_TYPE.end(), t) == PRELU_OPS_TYPE.end();
    });
    if (!all_four || !another) return {};

    OpsBase *alpha = nullptr, *begin = nullptr, *end = nullptr, *transpose = nullptr, *relu_1 = nullptr;
    for (OpsBase* op : members) {
        const std::string& name = op->name();
        if (!alpha && !_match_op(ALPHA_PATTERN_STR, name).empty())
            alpha = op;
        else if (!_match_op(BEGIN_PATTERN_STR, name).empty())
            begin = op;
        else if (!_match_op(END_PATTERN_STR, name).empty())
            end = op;
        else if (!_match_op(TRANSPOSE_PATTERN_STR, name).empty())
            transpose = op;
        else if (!_match_op(RELU_PATTERN_STR, name).empty())
            relu_1 = op;
    }
    if (!alpha || !begin || !end || !transpose || !relu_1) return {};
    // Ops of a branch that never runs settle without a shape; they compile to nothing one by one.
    if (!alpha->shape() || !begin->shape()) return {};
    const size_t alpha_rank = alpha->shape()->size();
    if (alpha->type() != "Const" || (alpha_rank != 3 && alpha_rank != 1)) return {};
    if (begin->shape()->size() != 4) return {};
    if (!prelu::takes_sub_graph(members, *alpha, *begin, *transpose, *end)) return {};

    prelu::swap_to(members, alpha, 0);
    prelu::swap_to(members, begin, 1);
    prelu::swap_to(members, relu_1, 2);
    prelu::swap_to(members, end, members.size() - 1);
    return members;
}

// ---- The op ---------------------------------------------------------------------------------

const OpTraits OpsPrelu::TRAITS{"Prelu", 1, Device::Npu, ""};

OpsPrelu::OpsPrelu(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

void OpsPrelu::init(const std::vector<OpsBase*>& material_ops) {
    if (material_ops.size() < 4) bug("{}: a merged PReLU takes at least four members, not {}", name_, material_ops.size());
    OpsBase* relu_1 = material_ops[2];
    OpsBase* end_op = material_ops.back();
    if (material_ops[1]->input_ops().size() != 1)
        bug("{}: the PReLU's Neg {} has {} inputs", name_, material_ops[1]->name(), material_ops[1]->input_ops().size());
    alpha_op_ = material_ops[0];
    begin_op_ = material_ops[1];

    gen_op_id(end_op, Position::After);
    input_ops_ = begin_op_->input_ops();
    output_ops_ = end_op->output_ops();
    exe_info_ = begin_op_->exe_info();
    gen_shape();

    std::vector<OpsBase*>& data_consumers = input_ops_[0]->output_ops();
    std::erase(data_consumers, begin_op_);
    std::erase(data_consumers, relu_1);
    data_consumers.push_back(this);
    for (OpsBase* consumer : output_ops_) links::replace_first(consumer->input_ops(), end_op, this);
    // The views of the add's result (an Identity read as a model output) view this op's.
    replace_ref_target_op(end_op);
}

bool OpsPrelu::gen_shape() {
    if (input_ops_.empty()) bug("{}: the merged PReLU has no data input", name_);
    if (!input_ops_[0]->shape()) return false;
    shape_ = *input_ops_[0]->shape();
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

PreluFit OpsPrelu::_gen_maclaurin_para(double mul_value) const {
    // Past the outer break points no input exists: binary16 rounds 65500 to its largest value.
    const double limit = ctx().settings.FLOAT_SIZE == 4 ? static_cast<double>(std::numeric_limits<float>::max()) : 65500.0;
    PreluFit fit;
    fit.span = {-limit, 0.0, 0.0, limit};
    fit.p_value[0][1] = mul_value;
    fit.p_value[1][1] = 1.0;
    fit.p_value[2][1] = 1.0;
    return fit;
}

void OpsPrelu::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    if (!begin_op_ || !alpha_op_) bug("{}: the merged PReLU was never given its members", name_);
    const AddrTriple addr = _get_addr();
    const Shape& data = *begin_op_->shape();
    const Shape& slopes = *alpha_op_->shape();
    if (data.size() != 4) bug("{}: PReLU data {} is not four-dimensional", name_, shape_text(data));
    const int64_t batch = data[0], channel = data[1], height = data[2], width = data[3];
    if (channel != get_shape_num(slopes))
        error("{} Prelu shape is not equal. data: {}, alpha: {}", name_, shape_text(data), shape_text(slopes));
    if (!alpha_op_->value()) bug("{}: the PReLU alpha {} has no value", name_, alpha_op_->name());
    const std::vector<double> mul_value = alpha_op_->value()->to_doubles();
    for (size_t c = 0; c < mul_value.size(); ++c)
        if (!std::isfinite(mul_value[c]))
            error("{} Prelu alpha {} of {} is {}, not a finite number", name_, c, alpha_op_->name(), mul_value[c]);

    const AddrPara& input = input_ops_.at(0)->addr_para();
    const int64_t cal_num = height * width;
    const int64_t type_id = required_type_id("_calc_common_addr");
    int64_t npu_size = 0, index = 0;
    for (int64_t n = 0; n < batch; ++n) {
        for (double m : mul_value) {
            const int64_t offset = index * cal_num * ctx().settings.FLOAT_SIZE;
            const PreluFit fit = _gen_maclaurin_para(m);
            const MaclaurinPara mac_para = maclaurin_para(image(), fit.record(), type_id, m, name_);
            npu_size += image().zudnn_maclaurin({input.cpu_type, input.cpu_offs + offset, cal_num}, mac_para,
                                                {addr_para_.cpu_type, addr.cpu_offs + offset, cal_num}, 0,
                                                {addr.npu_offs + npu_size, need_append, &tail_cmd_offset_});
            need_append = true;
            ++index;
        }
    }
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
    _set_addr(size_, 0, npu_size, addr.common_offs);
}

template <>
MergedClass merged_class<OpsPrelu>() {
    return MergedClass{
        OpsPrelu::TRAITS.type,
        &OpsPrelu::match_begin_op,
        &OpsPrelu::get_material_ops,
        [](const std::string&, const std::vector<OpsBase*>& material_ops, CompileContext& ctx) -> OpsBase* {
            OpsPrelu* op = ctx.make<OpsPrelu>(material_ops.back()->name(), AttrMap{});
            op->init(material_ops);
            return op;
        },
    };
}

}  // namespace velkor::v100::blendkit
