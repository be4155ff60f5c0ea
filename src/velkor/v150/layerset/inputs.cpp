#include <iostream>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/tf/tensor.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/inputs.h"

namespace velkor::v150::layerset {

const OpTraits OpsPlaceholder::TRAITS{"Placeholder", 0, Device::Cpu, ""};
OpsPlaceholder::OpsPlaceholder(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsPlaceholder::gen_shape(const std::optional<Shape>& shape) {
    shape_ = shape;
    size_ = shape_size();
    return true;
}

bool OpsPlaceholder::gen_shape() {
    bug("{}: an input is shaped with its configured shape", name_);
}

OpsBase* copy_constant(const OpsBase& original, std::string name, OpArena& arena, OpContext& ctx) {
    if (!original.value()) bug("{} is copied without a value", original.name());
    AttrMap attrs;
    attrs["dtype"].set_type(tf::DT_FLOAT);
    *attrs["value"].mutable_tensor() = tf::make_tensor_proto(
        tf::Tensor::from_doubles(tf::DT_FLOAT, original.shape().value_or(Shape{}), *original.value()));
    OpsBase* copy = arena.make<OpsConst>(std::move(name), std::move(attrs), ctx);
    copy->format = original.format;
    copy->scale = original.scale;
    copy->gen_shape();
    copy->prepare_content();
    return copy;
}

const OpTraits OpsConst::TRAITS{"Const", 0, Device::Ignore, ""};
OpsConst::OpsConst(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    parse_attrs();
}

namespace {

// Entries of the list form of the types a constant may hold.
int64_t list_form_count(const tf::TensorProto& tensor) {
    switch (tensor.dtype()) {
        case tf::DT_FLOAT: return tensor.float_val_size();
        case tf::DT_INT32: return tensor.int_val_size();
        case tf::DT_INT64: return tensor.int64_val_size();
        case tf::DT_BOOL: return tensor.bool_val_size();
        default: return 0;
    }
}

}  // namespace

// Any decode failure stops the compile: a constant without its value would be folded and
// written into the weight image as garbage.
void OpsConst::parse_attrs() {
    auto attr = attrs_.find("value");
    if (attr == attrs_.end() || !attr->second.has_tensor())
        error("{} Const has no tensor in its attribute \"value\"", name_);
    const tf::TensorProto& tensor = attr->second.tensor();
    // Its consumers go by the node's type; values of another type would be read as garbage.
    const auto dtype = attrs_.find("dtype");
    if (dtype != attrs_.end() && dtype->second.has_type() && dtype->second.type() != tensor.dtype())
        error("{} Const has dtype {} but its value holds {}", name_,
              tf::dtype_name(dtype->second.type()), tf::dtype_name(tensor.dtype()));
    Shape shape;
    for (const auto& dim : tensor.tensor_shape().dim()) shape.push_back(dim.size());
    shape_ = shape;

    switch (tensor.dtype()) {
        case tf::DT_STRING:
            std::cout << fmt::format("[WARN] {} Const dtype is string", model_name(name_)) << std::endl;
            set_value({1.0});
            return;
        case tf::DT_FLOAT:
        case tf::DT_INT32:
        case tf::DT_INT64:
        case tf::DT_BOOL: break;
        default: error("{} Const dtype is not supportted", name_);
    }
    // A list form holds one value for the whole tensor or one per element.
    const int64_t count = list_form_count(tensor);
    const int64_t elements = element_count(shape, name_);
    if (tensor.tensor_content().empty() && count != 1 && count != elements)
        error("{} Const holds {} values, its shape {} needs {}", name_, count,
              shape_text(shape), elements);
    if (tensor.tensor_content().empty() && count == 1 && elements > 1) {
        // One value repeated: decoded once, spread over the shape only when a consumer reads it.
        try {
            tf::check_tensor_shape(tensor.dtype(), shape);
        } catch (const Error& e) {
            error("{} Const: {}", name_, std::string(e.what()).substr(8));
        }
        tf::TensorProto one = tensor;
        one.clear_tensor_shape();
        const double value = tf::MakeNdarray(one, name_).to_doubles().at(0);
        defer_value([value, elements] { return Value(static_cast<size_t>(elements), value); });
        return;
    }
    if (tensor.dtype() == tf::DT_FLOAT) {
        // Single-precision numbers stay single precision: a weight is kept at the width the
        // graph holds it, taken straight from its bytes where they are raw.
        const std::string& content = tensor.tensor_content();
        const bool raw = !content.empty() && content.size() == static_cast<size_t>(elements) * sizeof(float);
        if (raw && context().constants_take_bytes && attrs_.is_shared()) {
            // The node is the driver's own and loses its value right after this anyway.
            set_float32_bytes(std::move(*const_cast<tf::TensorProto&>(tensor).mutable_tensor_content()));
            return;
        }
        if (raw && context().constants_view_bytes && attrs_.is_shared()) {
            // The node outlives the op's reads of it, and its next reader takes the graph whole.
            set_float32_view(content);
            return;
        }
        if (raw) {
            // Copied as they are, into no buffer cleared first only to be written over.
            set_float32_bytes(content);
            return;
        }
        const tf::Tensor decoded = tf::MakeNdarray(tensor, name_);
        const std::span<const float> view = decoded.view<float>();
        set_float32_value(std::vector<float>(view.begin(), view.end()));
        return;
    }
    set_value(tf::MakeNdarray(tensor, name_).to_doubles());
}

bool OpsConst::gen_shape() {
    if (!shape_) shape_ = Shape{};
    size_ = shape_size();
    return true;
}

// The op-type table's rows of this family.
FamilyRows inputs_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsPlaceholder>("Placeholder", true),
        row<OpsConst>("Const", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
