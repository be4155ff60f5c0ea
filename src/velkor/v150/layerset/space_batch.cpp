// SpaceToBatchND and BatchToSpaceND: the reshuffles around a dilated convolution. They are
// shaped so the graph can be checked and the dilation rules can fold them; neither runs.
#include <cmath>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset.h"
#include "velkor/v150/layerset/family_rows.h"

namespace velkor::v150::layerset {

namespace {

// The block sizes and the pairs (paddings or crops) of a reshuffle, checked against each other
// and against the data shape. `pairs` names the third input in the messages.
struct Reshuffle {
    std::vector<int64_t> block;
    std::vector<int64_t> pairs;  // before/after of spatial dimension i at 2i, 2i + 1
};

Reshuffle read_reshuffle(const OpsBase& op, const char* pairs) {
    const OpsBase& data_op = *op.input_ops()[0];
    const OpsBase& block_op = *op.input_ops()[1];
    const OpsBase& pairs_op = *op.input_ops()[2];
    if (!block_op.is_content_prepared() || !pairs_op.is_content_prepared())
        error("{} {} block_shape op and {} op must be prepared!", op.name(), op.type(), pairs);
    const Shape& block_shape = *block_op.shape();
    const Shape& pairs_shape = *pairs_op.shape();
    if (block_shape.size() != 1 || pairs_shape.empty() || block_shape[0] != pairs_shape[0] || pairs_shape.size() != 2 ||
        pairs_shape[1] != 2)
        error("{} {} block_shape op or {} op shape error!", op.name(), op.type(), pairs);

    const Value& block_value = block_op.value().value_or(Value{});
    const Value& pairs_value = pairs_op.value().value_or(Value{});
    const size_t m = static_cast<size_t>(block_shape[0]);
    // Values that do not fill their shapes, blocks below 1, negative pads and a data shape
    // without the spatial dimensions cannot be shaped.
    if (block_value.size() != m || pairs_value.size() != 2 * m)
        error("{} {}: block_shape holds {} values and {} {} values for {} spatial dimensions",
              op.name(), op.type(), block_value.size(), pairs, pairs_value.size(), m);
    if (data_op.shape()->size() < m + 1)
        error("{} {}: data of rank {} has no {} spatial dimensions", op.name(), op.type(),
              data_op.shape()->size(), m);
    Reshuffle r;
    for (double b : block_value) {
        if (!(b >= 1) || !std::isfinite(b))
            error("{} {}: block size {} must be at least 1", op.name(), op.type(), b);
        r.block.push_back(static_cast<int64_t>(b));
    }
    for (double p : pairs_value) {
        if (!(p >= 0) || !std::isfinite(p))
            error("{} {}: {} value {} must not be negative", op.name(), op.type(), pairs, p);
        r.pairs.push_back(static_cast<int64_t>(p));
    }
    return r;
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
    const Reshuffle r = read_reshuffle(*this, "paddings");
    Shape shape = *input_ops_[0]->shape();
    int64_t batch_factor = 1;
    for (size_t i = 0; i < r.block.size(); ++i) {
        shape[i + 1] = (shape[i + 1] + r.pairs[2 * i] + r.pairs[2 * i + 1]) / r.block[i];
        batch_factor *= r.block[i];
    }
    shape[0] *= batch_factor;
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
    const Reshuffle r = read_reshuffle(*this, "crops");
    Shape shape = *input_ops_[0]->shape();
    int64_t batch_factor = 1;
    for (size_t i = 0; i < r.block.size(); ++i) {
        const int64_t dim = shape[i + 1] * r.block[i] - r.pairs[2 * i] - r.pairs[2 * i + 1];
        // Crops that take more than the whole expanded dimension leave nothing to shape.
        if (dim < 0)
            error("{} BatchToSpaceND crops {} and {} exceed dimension {} of {} elements",
                  name_, r.pairs[2 * i], r.pairs[2 * i + 1], i + 1, shape[i + 1] * r.block[i]);
        shape[i + 1] = dim;
        batch_factor *= r.block[i];
    }
    shape[0] /= batch_factor;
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
    return {
        row<OpsSpaceToBatchND>("SpaceToBatchND", true),
        row<OpsBatchToSpaceND>("BatchToSpaceND", true),
    };
}

}  // namespace velkor::v150::layerset
