// SpaceToBatchND and BatchToSpaceND: the reshuffles around a dilated convolution. They are
// shaped so the graph can be checked and the dilation rules can fold them; neither runs.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset/conv2d.h"
#include "velkor/v150/layerset/family_rows.h"

namespace velkor::v150::layerset {

namespace {

// The output shape of a reshuffle, the third input named `pairs`; inexact sizes are floored.
Shape reshuffle_output(const OpsBase& op, bool space_to_batch, const char* pairs) {
    const OpsBase& block_op = *op.input_ops()[1];
    const OpsBase& pairs_op = *op.input_ops()[2];
    const kit::opkit::ReshuffleOperands operands{
        *op.input_ops()[0]->shape(), block_op.is_content_prepared() && pairs_op.is_content_prepared(),
        *block_op.shape(),           *pairs_op.shape(),
        block_op.value().value_or(Value{}), pairs_op.value().value_or(Value{})};
    return kit::opkit::reshuffle_shape(op, space_to_batch, operands, pairs, false);
}

int64_t float_size_bytes(const OpsBase& op, const Shape& shape) {
    return get_shape_bytes(shape, op.context().settings().float_size, "FLOAT_SIZE");
}

}  // namespace

// Only the form that becomes a convolution with dilation greater than 1 is supported.
constexpr std::string_view NOTE_RESHUFFLE = "只支持转成卷积dilation>1的情况";

const OpTraits OpsSpaceToBatchND::TRAITS{"SpaceToBatchND", 3, Device::Ignore, NOTE_RESHUFFLE};
OpsSpaceToBatchND::OpsSpaceToBatchND(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    is_resident_ = false;
}

bool OpsSpaceToBatchND::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} SpaceToBatchND input_ops error!", name_);
    Shape shape = reshuffle_output(*this, true, "paddings");
    size_ = float_size_bytes(*this, shape);
    shape_ = std::move(shape);
    return true;
}

const OpTraits OpsBatchToSpaceND::TRAITS{"BatchToSpaceND", 3, Device::Ignore, NOTE_RESHUFFLE};
OpsBatchToSpaceND::OpsBatchToSpaceND(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    is_resident_ = false;
}

bool OpsBatchToSpaceND::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} BatchToSpaceND input_ops error!", name_);
    Shape shape = reshuffle_output(*this, false, "crops");
    size_ = float_size_bytes(*this, shape);
    shape_ = std::move(shape);
    return true;
}

namespace {

// A reshuffle of compile-time data would have to be folded, which the op does not do.
void refuse_constant_data(const OpsBase& op) {
    if (op.input_content_prepared(op.input_ops()))
        error("{} {}: its data is a compile-time constant, which this op does not fold",
              op.name(), op.type());
}

[[noreturn]] void not_supported(const OpsBase& op) {
    error<NotImplementedError>("{} {} not supported: it runs only inside a SpaceToBatchND -> convolution -> "
                               "BatchToSpaceND chain that folds into one dilated convolution",
                               op.name(), op.type());
}

}  // namespace

void OpsSpaceToBatchND::prepare_content() { refuse_constant_data(*this); }
void OpsSpaceToBatchND::write_op_cmd(const EncoderContext&) { not_supported(*this); }
int64_t OpsSpaceToBatchND::get_weights_num() const { not_supported(*this); }
int64_t OpsSpaceToBatchND::get_flops() const { not_supported(*this); }

void OpsBatchToSpaceND::prepare_content() { refuse_constant_data(*this); }
void OpsBatchToSpaceND::write_op_cmd(const EncoderContext&) { not_supported(*this); }
int64_t OpsBatchToSpaceND::get_weights_num() const { not_supported(*this); }
int64_t OpsBatchToSpaceND::get_flops() const { not_supported(*this); }

// The op-type table's rows of this family.
FamilyRows space_batch_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsSpaceToBatchND>("SpaceToBatchND", true),
        row<OpsBatchToSpaceND>("BatchToSpaceND", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
