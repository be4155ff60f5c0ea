// The merged dilated convolution: matching the SpaceToBatchND / convolution / BatchToSpaceND
// group of one scope by its names, and taking its place with the dilation and padding it
// expresses. The commands are the convolution's own, on its matrix-multiply road.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/v100/blendkit.h"

namespace velkor::v100::blendkit {

using namespace ops;

namespace dilated {

bool reads_first(const OpsBase* op, const OpsBase* producer) {
    return !op->input_ops().empty() && op->input_ops()[0] == producer;
}

// Whether the group is wired as one convolution, nothing outside reads an op that leaves the
// graph (the merge would leave such a reader without its input) and no op whose result leaves
// it is a model output: the merged op carries the result of the BatchToSpaceND, or in the
// one-dimensional form that of the convolution.
// `expand`, `expand_1` and `squeeze` are the one-dimensional form's ops, none in the other.
bool group_is_closed(const std::vector<OpsBase*>& material, OpsBase* expand, OpsBase* expand_1, OpsBase* squeeze) {
    OpsBase* space_to_batch = material[4];
    OpsBase* batch_to_space = material[5];
    OpsBase* conv = material[6];
    const OpsBase* carried = squeeze ? conv : batch_to_space;
    for (const OpsBase* op : material)
        if (op != carried && is_model_output(op->io_type())) return false;
    for (size_t i = 0; i < 4; ++i)
        if (!links::read_only_by(*material[i], {space_to_batch, batch_to_space})) return false;
    if (space_to_batch->input_ops().empty() || conv->input_ops().size() != 2) return false;
    // Ops of a branch that never runs settle without a shape; they compile to nothing one by one.
    if (!space_to_batch->input_ops()[0]->shape() || !batch_to_space->shape() || !conv->input_ops()[1]->shape())
        return false;
    if (!squeeze) {
        return reads_first(conv, space_to_batch) && reads_first(batch_to_space, conv) &&
               links::read_only_by(*space_to_batch, {conv}) && links::read_only_by(*conv, {batch_to_space});
    }
    return reads_first(expand, space_to_batch) && conv->input_ops()[0] == expand && conv->input_ops()[1] == expand_1 &&
           reads_first(squeeze, conv) && reads_first(batch_to_space, squeeze) && links::read_only_by(*space_to_batch, {expand}) &&
           links::read_only_by(*conv, {squeeze}) && links::read_only_by(*squeeze, {batch_to_space}) && !conv->output_ops().empty();
}

// `to` takes over the ops that alias `from`, keeping those that aliased it already.
void carry_aliases(OpsBase* to, OpsBase* from) {
    if (to == from) return;
    std::vector<OpsBase*> aliases = to->ops_ref_self();
    to->replace_ref_target_op(from);
    for (OpsBase* alias : to->ops_ref_self())
        if (!links::contains(aliases, alias)) aliases.push_back(alias);
    to->set_ops_ref_self(std::move(aliases));
}

const Shape& shape_of(const OpsBase& op, const OpsBase& merged) {
    if (!op.shape()) bug("{}: {} has no shape at the merge", merged.name(), op.name());
    return *op.shape();
}

int64_t dim_at(const Shape& shape, size_t at, const OpsBase& op, const OpsBase& merged) {
    if (at >= shape.size())
        error("{} DilatedConv2D reads dimension {} of {} {}, which has {}", merged.name(), at, op.name(),
              shape_text(shape), shape.size());
    return shape[at];
}

// The entries of a parameter op as they read in a message.
std::string entries_text(const std::vector<double>& entries) {
    std::string text;
    for (double d : entries) text += (text.empty() ? "" : ", ") + fmt::format("{}", d);
    return text;
}

// One spatial axis of the group: the dilation, the input and output extents, the stride, the
// kernel extent and the extent the kernel spans at the dilation.
struct Axis {
    const char* what;
    size_t at;  // the data dimension
    int64_t dilation, in, out, stride, kernel, effective;
};

int64_t valid_extent(const Axis& a) { return a.in >= a.effective ? ceil_div(a.in - a.effective + 1, a.stride) : 0; }

// SAME when the output is the input divided by the stride; else the VALID extent must be the
// output. A dilation runs at stride 1 only.
std::string axis_padding(const OpsBase& merged, const Axis& a) {
    if (a.dilation > 1 && a.stride != 1)
        error("{} DilatedConv2D stride {} with dilation {} along the {}: a dilated convolution runs at stride 1",
              merged.name(), a.stride, a.dilation, a.what);
    if (a.in == a.out * a.stride) return "SAME";
    if (a.out != valid_extent(a))
        error("{} DilatedConv2D output {} {} of the input {} {} is neither SAME ({}) nor VALID ({})", merged.name(),
              a.what, a.out, a.what, a.in, ceil_div(a.in, a.stride), valid_extent(a));
    return "VALID";
}

}  // namespace dilated

// ---- Matching -------------------------------------------------------------------------------

std::string OpsDilatedConv2D::match_begin_op(const OpsBase& op) {
    // The greedy scope: everything in front of the last "/SpaceToBatchND/block_shape" that no
    // line end precedes.
    constexpr std::string_view tail = "/SpaceToBatchND/block_shape";
    const std::string& name = op.name();
    size_t at = name.rfind(tail);
    if (at == std::string::npos) return "";  // most names: no line end to look for
    const size_t line_end = std::min(name.find_first_of("\n\r"), name.size());
    for (; at != std::string::npos; at = at == 0 ? std::string::npos : name.rfind(tail, at - 1))
        if (at <= line_end) return name.substr(0, at) + "/";
    return "";
}

OpsBase* OpsDilatedConv2D::get_op_by_name(const std::vector<OpsBase*>& ops_list, const std::string& name) {
    const auto it = std::find_if(ops_list.begin(), ops_list.end(), [&](const OpsBase* op) { return op->name() == name; });
    return it == ops_list.end() ? nullptr : *it;
}

OpsDilatedConv2D::Material OpsDilatedConv2D::get_material_ops(const std::string& merge_name,
                                                              const std::vector<OpsBase*>& ops_list) {
    const auto lookup = [&](std::string_view suffix) { return get_op_by_name(ops_list, merge_name + std::string(suffix)); };
    Material found;
    for (std::string_view suffix : DILATED_CONV2D_MERGED_NAMES) {
        OpsBase* op = lookup(suffix);
        if (!op) return {};
        found.material_ops.push_back(op);
    }
    // The axis constants may be gone: constant folding makes ExpandDims_1 of a constant weight
    // a constant of that name.
    // The conv1d ops by their place in CONV1D_MERGED_NAMES, for the closure check.
    std::array<OpsBase*, std::size(CONV1D_MERGED_NAMES)> conv1d_by_name{};
    for (size_t i = 0; i < conv1d_by_name.size(); ++i) {
        OpsBase* op = lookup(CONV1D_MERGED_NAMES[i]);
        if (op) {
            found.conv1d_merged_ops.push_back(op);
            conv1d_by_name[i] = op;
        } else if (!CONV1D_MERGED_NAMES[i].ends_with("/dim")) {
            found.conv1d_merged_ops.clear();
            break;
        }
    }
    OpsBase* space_to_batch = lookup(SPACE_TO_BATCH_ND_OP_MERGED_NAME);
    OpsBase* batch_to_space = lookup(BATCH_TO_SPACE_ND_OP_MERGED_NAME);
    OpsBase* conv = lookup(found.conv1d_merged_ops.empty() ? CONV2D_OP_MERGED_NAME : CONV2D_OP_CONV1D_MERGED_NAME);
    if (!space_to_batch || !batch_to_space || !conv) return {};
    found.material_ops.insert(found.material_ops.end(), {space_to_batch, batch_to_space, conv});
    const bool conv1d = !found.conv1d_merged_ops.empty();
    if (!dilated::group_is_closed(found.material_ops, conv1d ? conv1d_by_name[1] : nullptr,
                                  conv1d ? conv1d_by_name[3] : nullptr, conv1d ? conv1d_by_name[4] : nullptr))
        return {};
    return found;
}

// ---- The op ---------------------------------------------------------------------------------

const OpTraits OpsDilatedConv2D::TRAITS{"DilatedConv2D", 2, Device::Npu, ""};

OpsDilatedConv2D::OpsDilatedConv2D(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConv2DBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

// The members by their roles, the conv's attributes the steps read, and the spatial axes once
// read: the height in the one-dimensional form has none.
struct OpsDilatedConv2D::Group {
    OpsBase* block_shape;
    OpsBase* paddings;
    OpsBase* crops;
    OpsBase* space_to_batch;
    OpsBase* batch_to_space;
    OpsBase* conv;
    OpsBase* data;
    bool conv1d;
    bool nchw = false;
    std::vector<int64_t> strides = {};
    std::optional<dilated::Axis> width = std::nullopt, height = std::nullopt;
};

void OpsDilatedConv2D::init(const std::vector<OpsBase*>& material_ops, bool conv1d) {
    Group group = read_group(material_ops, conv1d);
    read_conv_attrs(group);
    read_dilation(group);
    read_padding(group);
    check_window(group, *group.width);
    if (group.height) check_window(group, *group.height);
    take_links(group);
    settle(group);
}

OpsDilatedConv2D::Group OpsDilatedConv2D::read_group(const std::vector<OpsBase*>& material_ops, bool conv1d) const {
    if (material_ops.size() != 7) bug("{}: a merged dilated convolution takes seven ops, not {}", name_, material_ops.size());
    OpsBase* space_to_batch = material_ops[4];
    OpsBase* conv = material_ops[6];
    if (space_to_batch->input_ops().empty() || conv->input_ops().size() != 2 || (conv1d && conv->output_ops().empty()))
        bug("{}: the dilated convolution group of {} is not wired as one", name_, conv->name());
    return Group{material_ops[0], material_ops[1], material_ops[3], space_to_batch, material_ops[5], conv,
                 space_to_batch->input_ops()[0], conv1d};
}

void OpsDilatedConv2D::read_conv_attrs(Group& group) {
    attrs_ = group.conv->attrs();
    _parse_attrs();
    const std::string format = data_format();
    check_data_format(*this, format);
    group.strides = strides();
    check_four(*this, "strides", group.strides);
    group.nchw = format == "NCHW";
}

void OpsDilatedConv2D::read_dilation(const Group& group) {
    // One entry per spatial axis of the data, with the channels first a 1 in front. A
    // one-dimensional convolution's data is [N, W, C] (block [d]) or [N, C, W] (block [1, d]);
    // its convolution sees it with a height of 1 inserted.
    const OpsBase& op = *group.block_shape;
    const std::optional<tf::Tensor>& block_value = op.value();
    const std::vector<double> block = block_value ? block_value->to_doubles() : std::vector<double>{};
    const size_t block_len = (group.conv1d ? 1 : 2) + (group.nchw ? 1 : 0);
    if (!block_value || block.size() != block_len)
        error("{} block_shape must be prepared and length should be {}", name_, block_len);
    if (std::any_of(block.begin(), block.end(), [](double d) { return !std::isfinite(d) || d < 1; }))
        error("{} block_shape [{}] of {} holds a dilation below 1", name_, dilated::entries_text(block), op.name());
    std::vector<int64_t> dilations;
    for (double d : block) {
        const std::optional<int64_t> dilation = integral_value(d);
        if (!dilation)
            error("{} block_shape [{}] of {} holds a dilation past a 64-bit size", name_, dilated::entries_text(block), op.name());
        dilations.push_back(*dilation);
    }
    dilation_h_ = group.conv1d ? 1 : dilations[group.nchw ? 1 : 0];
    dilation_w_ = dilations.back();
}

void OpsDilatedConv2D::read_padding(Group& group) {
    // From the extents before and after the group.
    const Shape& in = dilated::shape_of(*group.data, *this);
    const Shape& out = dilated::shape_of(*group.batch_to_space, *this);
    const OpsBase& weight = *group.conv->input_ops()[1];
    const Shape& filter = dilated::shape_of(weight, *this);
    if (group.conv1d && (in.size() != 3 || out.size() != 3))
        error("{} DilatedConv2D one-dimensional data {} and result {} must have three dimensions", name_, shape_text(in),
              shape_text(out));
    const size_t h = group.nchw ? 2 : 1, w = group.nchw ? 3 : 2;
    const auto axis = [&](const char* what, size_t at, size_t stride_at, int64_t dilation, size_t kernel_at) {
        const int64_t in_extent = dilated::dim_at(in, at, *group.data, *this);
        const int64_t out_extent = dilated::dim_at(out, at, *group.batch_to_space, *this);
        const int64_t kernel = dilated::dim_at(filter, kernel_at, weight, *this);
        // The span grows with the block shape the graph gives, which may be far past the data.
        const std::optional<int64_t> spread = checked_mul(kernel - 1, dilation - 1);
        const std::optional<int64_t> effective = spread ? checked_add(kernel, *spread) : std::nullopt;
        if (!effective)
            error("{} DilatedConv2D dilation {} of {} spreads the {} kernel of {} past a 64-bit size", name_, dilation,
                  group.block_shape->name(), what, kernel);
        return dilated::Axis{what, at, dilation, in_extent, out_extent, group.strides[stride_at], kernel, *effective};
    };
    const dilated::Axis& width = group.width.emplace(axis("width", group.conv1d ? w - 1 : w, w, dilation_w_, 1));
    const std::string width_padding = dilated::axis_padding(*this, width);
    if (group.conv1d) {
        padding_ = width_padding;
        return;
    }
    const dilated::Axis& height = group.height.emplace(axis("height", h, h, dilation_h_, 0));
    const std::string height_padding = dilated::axis_padding(*this, height);
    padding_ = height_padding == "SAME" && width_padding == "SAME" ? "SAME" : "VALID";
    // The convolution pads both axes alike: an axis that is SAME only must be VALID too.
    if (*padding_ == "VALID" && (dilated::valid_extent(height) != height.out || dilated::valid_extent(width) != width.out))
        error("{} DilatedConv2D output {} x {} of the input {} x {} is SAME along one axis only", name_, height.out,
              width.out, height.in, width.in);
}

void OpsDilatedConv2D::check_window(const Group& group, const dilated::Axis& a) const {
    // Output 0 of the group reads the input from (paddings before - crops before x stride) on;
    // the merged op from its own pad before. A group that places its window otherwise would
    // compute another result.
    const auto before = [&](const OpsBase& op) {
        const std::optional<tf::Tensor>& value = op.value();
        const size_t row = a.at - 1;
        const std::vector<double> entries = value ? value->to_doubles() : std::vector<double>{};
        if (entries.size() < 2 * row + 2)
            error("{} DilatedConv2D {} must be prepared and hold two entries for dimension {}", name_, op.name(), a.at);
        const std::optional<int64_t> amount = integral_value(entries[2 * row]);
        if (!amount)
            error("{} DilatedConv2D {} [{}] holds an amount past a 64-bit size", name_, op.name(), dilated::entries_text(entries));
        return *amount;
    };
    const int64_t pad = before(*group.paddings), crop = before(*group.crops);
    const int64_t own = conv_window(a.in, a.effective, a.stride, *padding_).pad_before;
    if (pad - crop * a.stride != own)
        error("{} DilatedConv2D pads the {} by {} before and crops {} before, where {} padding pads it by {}", name_,
              a.what, pad, crop, *padding_, own);
}

void OpsDilatedConv2D::take_links(const Group& group) {
    OpsBase* conv = group.conv;
    OpsBase* data = group.data;
    OpsBase* batch_to_space = group.batch_to_space;
    OpsBase *weight_output_op = conv, *group_op_in0 = this, *group_op_in1 = this, *group_op_out = this;
    if (group.conv1d) {
        weight_output_op = conv->input_ops()[1];
        input_ops_ = conv->input_ops();
        output_ops_ = conv->output_ops();
        group_op_in0 = conv->input_ops()[0];
        group_op_in1 = conv->input_ops()[1];
        group_op_out = conv->output_ops()[0];
        if (group_op_in0->input_ops().empty() || group_op_in0->output_ops().empty() ||
            group_op_in1->output_ops().empty() || group_op_out->input_ops().empty())
            bug("{}: the ExpandDims and Squeeze around {} are not linked to it", name_, conv->name());
        group_op_in0->input_ops()[0] = data;
        group_op_out->set_output_ops(batch_to_space->output_ops());
        group_op_in0->output_ops()[0] = this;
        group_op_in1->output_ops()[0] = this;
        group_op_out->input_ops()[0] = this;
    } else {
        input_ops_ = {data, conv->input_ops()[1]};
        output_ops_ = batch_to_space->output_ops();
    }
    links::replace_first(data->output_ops(), group.space_to_batch, group_op_in0);
    if (weight_output_op->input_ops().size() > 1)
        links::replace_first(weight_output_op->input_ops()[1]->output_ops(), weight_output_op, group_op_in1);
    for (OpsBase* consumer : batch_to_space->output_ops())
        links::replace_first(consumer->input_ops(), batch_to_space, group_op_out);

    // The views of the absorbed ops' results follow the ops that now hold them.
    dilated::carry_aliases(data, group.space_to_batch);
    dilated::carry_aliases(this, conv);
    dilated::carry_aliases(group_op_out, batch_to_space);
}

void OpsDilatedConv2D::settle(const Group& group) {
    exe_info_ = group.conv->exe_info();
    gen_op_id(group.conv, Position::After);
    if (group.conv1d) {
        // The ExpandDims and Squeeze stay around the merged op, in the convolution's links.
        group.conv->input_ops()[0]->gen_shape();
        group.conv->input_ops()[1]->gen_shape();
        gen_shape();
        group.conv->output_ops()[0]->gen_shape();
        return;
    }
    gen_shape();
    const OpsBase& batch_to_space = *group.batch_to_space;
    if (shape_ && batch_to_space.shape() && *shape_ != *batch_to_space.shape())
        error("{} DilatedConv2D output {} differs from {} {}", name_, shape_text(*shape_), batch_to_space.name(),
              shape_text(*batch_to_space.shape()));
}

template <>
MergedClass merged_class<OpsDilatedConv2D>() {
    return MergedClass{
        OpsDilatedConv2D::TRAITS.type,
        &OpsDilatedConv2D::match_begin_op,
        [](const std::string& merge_name, const std::vector<OpsBase*>& ops_list) {
            return OpsDilatedConv2D::get_material_ops(merge_name, ops_list).material_ops;
        },
        [](const std::string& merge_name, const std::vector<OpsBase*>& material_ops, CompileContext& ctx) -> OpsBase* {
            // get_material_ops took the convolution of the one-dimensional form by its own name.
            const bool conv1d = material_ops.at(6)->name() == merge_name + std::string(OpsDilatedConv2D::CONV2D_OP_CONV1D_MERGED_NAME);
            OpsBase* carrier = conv1d ? material_ops.at(6) : material_ops.at(5);
            auto* op = ctx.make<OpsDilatedConv2D>(carrier->name(), AttrMap{});
            op->init(material_ops, conv1d);
            return op;
        },
    };
}

}  // namespace velkor::v100::blendkit
