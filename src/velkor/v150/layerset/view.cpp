// The view ops (Reshape, ExpandDims, Squeeze) and Shape.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/v150/layerset/data_move.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/layout.h"

namespace velkor::v150::layerset {

OpsViewBase::OpsViewBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}

bool OpsViewBase::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} {} input_ops error!", name_, type_);
    refer_to(input_ops_[0], RefMode::ValueRef, 0);
    Shape shape = view_shape();
    size_ = tensor_bytes(*this, shape);
    shape_ = std::move(shape);
    return true;
}

void OpsViewBase::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    Value value = *input_ops_[0]->value();
    set_value(std::move(value));
    update_prepared_info();
}

namespace {

// The second input (a target shape, an axis) must be known when the view is shaped.
void require_prepared_second(const OpsBase& op) {
    if (!op.input_ops()[1]->is_content_prepared())
        error("{} {} input_ops type error!", op.name(), op.type());
}

}  // namespace

// The second input (the target shape or the axis) must be known at compile time.
constexpr std::string_view NOTE_SECOND_AT_COMPILE_TIME = "第2个参数数值必须编译时确定";

const OpTraits OpsReshape::TRAITS{"Reshape", 2, Device::Ignore, NOTE_SECOND_AT_COMPILE_TIME};
OpsReshape::OpsReshape(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsViewBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

Shape OpsReshape::reshape_shape(const Shape& in_shape, const std::vector<int64_t>& target, const std::string& op_name) {
    return opkit::reshape_shape(in_shape, target, op_name);
}

Shape OpsReshape::view_shape() {
    require_prepared_second(*this);
    return reshape_shape(*input_ops_[0]->shape(), int_value(*this, *input_ops_[1]), name_);
}

const OpTraits OpsExpandDims::TRAITS{"ExpandDims", 2, Device::Ignore, NOTE_SECOND_AT_COMPILE_TIME};
OpsExpandDims::OpsExpandDims(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsViewBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

Shape OpsExpandDims::view_shape() {
    require_prepared_second(*this);
    const std::vector<int64_t> axis_value = int_value(*this, *input_ops_[1]);
    Shape shape = *input_ops_[0]->shape();
    const auto rank = static_cast<int64_t>(shape.size());
    // A position outside the rank plus one has no place in the new shape.
    if (axis_value.empty() || axis_value[0] < -(rank + 1) || axis_value[0] > rank)
        error("{} ExpandDims axis {} is out of range for data of shape {}", name_,
                                axis_value.empty() ? std::string("[]") : std::to_string(axis_value[0]),
                                shape_text(shape));
    const int64_t axis = axis_value[0];
    const int64_t position = axis >= 0 ? axis : rank + 1 + axis;
    shape.insert(shape.begin() + position, 1);
    return shape;
}

const OpTraits OpsSqueeze::TRAITS{"Squeeze", 1, Device::Ignore, ""};
OpsSqueeze::OpsSqueeze(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsViewBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    squeeze_dims_ = attr_ints(*this, "squeeze_dims", std::vector<int64_t>{});
}

Shape OpsSqueeze::view_shape() {
    const Shape& in_shape = *input_ops_[0]->shape();
    const auto n = static_cast<int64_t>(in_shape.size());
    std::vector<bool> selected(static_cast<size_t>(n), squeeze_dims_.empty());
    for (int64_t d : squeeze_dims_) {
        if (d < -n || d >= n)
            error("{} Squeeze axis {} is out of range for data of shape {}", name_, d,
                                    shape_text(in_shape));
        selected[static_cast<size_t>(d < 0 ? d + n : d)] = true;
    }
    Shape shape;
    for (int64_t i = 0; i < n; ++i)
        if (!(selected[static_cast<size_t>(i)] && in_shape[static_cast<size_t>(i)] == 1))
            shape.push_back(in_shape[static_cast<size_t>(i)]);
    return shape;
}

const OpTraits OpsShape::TRAITS{"Shape", 1, Device::Ignore, ""};
OpsShape::OpsShape(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsShape::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} Shape input_ops error!", name_);
    set_value({});
    shape_ = Shape{};
    size_ = tensor_bytes(*this, *shape_);
    return true;
}

void OpsShape::prepare_content() {
    if (!input_op_shape_prepared()) return;
    const Shape& in_shape = *input_ops_[0]->shape();
    set_value(Value(in_shape.begin(), in_shape.end()));
    shape_ = Shape{static_cast<int64_t>(in_shape.size())};
    size_ = tensor_bytes(*this, *shape_);
    update_prepared_info();
}

// The op-type table's rows of this family.
FamilyRows view_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsReshape>("Reshape", true),
        row<OpsSqueeze>("Squeeze", true),
        row<OpsExpandDims>("ExpandDims", true),
        row<OpsShape>("Shape", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
