#include "support/flow_tensor_arrays.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor::testing {

using tf::DataType;
using tf::NodeDef;
using tf::StaticShape;
using tf::Tensor;
using Array = TensorArrays::Array;

namespace {

// A handle is a string scalar holding the array's position among the run's arrays.
Tensor handle_of(size_t position) { return Tensor::from_strings({}, {std::to_string(position)}); }

Tensor flow() { return Tensor::scalar(tf::DT_FLOAT, 0.0); }

// Row `i` of `value` along its first axis.
Tensor row(const Tensor& value, int64_t i) {
    const Shape element(value.shape().begin() + 1, value.shape().end());
    const auto bytes = value.bytes().size() / static_cast<size_t>(value.shape()[0]);
    return Tensor::from_bytes(value.dtype(), element, value.bytes().substr(static_cast<size_t>(i) * bytes, bytes));
}

// The parts one after another along the first axis, as a tensor of `shape`.
Tensor join(DataType dtype, Shape shape, const std::vector<Tensor>& parts) {
    std::string bytes;
    for (const Tensor& part : parts) bytes += part.bytes();
    return Tensor::from_bytes(dtype, std::move(shape), std::move(bytes));
}

// One run of a tensor array op: its node, its inputs and the run's arrays.
class ArrayOp {
public:
    ArrayOp(const NodeDef& node, const std::vector<const Tensor*>& inputs, std::vector<Array>& arrays)
        : node(node), inputs_(inputs), arrays_(arrays) {}

    template <class... Args>
    [[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) const {
        error("node {} ({}): {}", node.name(), node.op(), fmt::format(format, std::forward<Args>(args)...));
    }

    void expect_inputs(size_t count) const {
        if (inputs_.size() != count) fail("expects {} inputs, has {}", count, inputs_.size());
    }
    const Tensor& input(size_t i) const { return *inputs_[i]; }

    int64_t scalar(size_t i, const char* what) const {
        const Tensor& t = input(i);
        if ((t.dtype() != tf::DT_INT32 && t.dtype() != tf::DT_INT64) || t.rank() != 0)
            fail("{} must be an integer scalar, not {}", what, describe(t));
        return t.to_int64s().front();
    }
    std::vector<int64_t> indices(size_t i) const {
        const Tensor& t = input(i);
        if ((t.dtype() != tf::DT_INT32 && t.dtype() != tf::DT_INT64) || t.rank() != 1)
            fail("the indices must be an integer vector, not {}", describe(t));
        return t.to_int64s();
    }

    Array& create(Array array) const {
        arrays_.push_back(std::move(array));
        return arrays_.back();
    }
    size_t count() const { return arrays_.size(); }

    // The array of the handle in input 0; a reading op's "dtype" must be the array's.
    Array& array() const {
        const Tensor& handle = input(0);
        size_t position = arrays_.size();
        if (handle.dtype() == tf::DT_STRING && handle.rank() == 0) {
            const std::string& text = handle.strings().front();
            std::from_chars(text.data(), text.data() + text.size(), position);
        }
        if (position >= arrays_.size()) fail("input 0 is no tensor array handle: {}", describe(handle));
        return arrays_[position];
    }
    Array& read_array() const {
        Array& a = array();
        if (const DataType read = tf::get_attr_type(node, "dtype"); read != a.dtype)
            fail("reads {} from the array of {}, which holds {}", tf::dtype_name(read), a.node, tf::dtype_name(a.dtype));
        return a;
    }

    void store(Array& a, int64_t index, Tensor value) const {
        if (value.dtype() != a.dtype) fail("the array of {} holds {}, written {}", a.node, tf::dtype_name(a.dtype), describe(value));
        const auto size = static_cast<int64_t>(a.elements.size());
        if (index < 0 || (index >= size && !a.dynamic_size))
            fail("cannot write index {} of the array of {}, of size {}", index, a.node, size);
        if (index >= size) a.elements.resize(static_cast<size_t>(index) + 1);
        if (!a.element_shape.compatible_with(value.shape()))
            fail("the array of {} holds elements of shape {}, written {}", a.node, a.element_shape.text(), describe(value));
        if (a.identical_element_shapes) a.element_shape = StaticShape::of(value.shape());
        TensorArrays::Element& element = a.elements[static_cast<size_t>(index)];
        if (element.written) fail("index {} of the array of {} was written before", index, a.node);
        element.value = std::move(value);
        element.written = true;
    }

    Tensor load(Array& a, int64_t index) const {
        const auto size = static_cast<int64_t>(a.elements.size());
        if (index < 0 || index >= size) fail("cannot read index {} of the array of {}, of size {}", index, a.node, size);
        TensorArrays::Element& element = a.elements[static_cast<size_t>(index)];
        if (element.cleared)
            fail("index {} of the array of {} was read before, and the array clears what it reads", index, a.node);
        if (!element.written) {
            // What was never written reads as zeros, where the array knows their shape.
            if (!a.element_shape.fully_defined())
                fail("index {} of the array of {} was never written, and its element shape {} is not known", index, a.node,
                     a.element_shape.text());
            return Tensor(a.dtype, a.element_shape.dims);
        }
        if (!a.clear_after_read) return element.value;
        element.cleared = true;
        return std::move(element.value);
    }

    // The shape of an element of an array that gives none to look at: the array's, else the
    // attribute `key` of the reading op.
    Shape known_element_shape(const Array& a, const char* key) const {
        if (a.element_shape.fully_defined()) return a.element_shape.dims;
        bool unknown_rank = true;
        Shape dims;
        if (tf::find_attr(node, key)) dims = tf::get_attr_shape(node, key, &unknown_rank);
        const StaticShape shape = unknown_rank ? StaticShape::unknown() : StaticShape::of(dims);
        if (!shape.fully_defined()) fail("the array of {} has no element, and the element shape {} is not known", a.node, shape.text());
        return shape.dims;
    }

    const NodeDef& node;

private:
    const std::vector<const Tensor*>& inputs_;
    std::vector<Array>& arrays_;
};

std::vector<Tensor> create(const ArrayOp& op) {
    op.expect_inputs(1);
    const int64_t size = op.scalar(0, "the size");
    if (size < 0) op.fail("the size {} is negative", size);
    Array array{op.node.name(), tf::get_attr_type(op.node, "dtype"), StaticShape::unknown(),
                tf::get_attr_bool(op.node, "dynamic_size", false), tf::get_attr_bool(op.node, "clear_after_read", true),
                tf::get_attr_bool(op.node, "identical_element_shapes", false),
                std::vector<TensorArrays::Element>(static_cast<size_t>(size))};
    if (tf::dtype_size(array.dtype) == 0) op.fail("a tensor array of {} is not supported", tf::dtype_name(array.dtype));
    if (tf::find_attr(op.node, "element_shape")) {
        bool unknown_rank = false;
        Shape dims = tf::get_attr_shape(op.node, "element_shape", &unknown_rank);
        if (!unknown_rank) array.element_shape = StaticShape::of(std::move(dims));
    }
    op.create(std::move(array));
    return {handle_of(op.count() - 1), flow()};
}

std::vector<Tensor> write(const ArrayOp& op) {
    op.expect_inputs(4);
    op.store(op.array(), op.scalar(1, "the index"), op.input(2));
    return {op.input(3)};
}

std::vector<Tensor> scatter(const ArrayOp& op) {
    op.expect_inputs(4);
    Array& a = op.array();
    const std::vector<int64_t> indices = op.indices(1);
    const Tensor& value = op.input(2);
    if (value.rank() == 0 || value.shape()[0] != static_cast<int64_t>(indices.size()))
        op.fail("scatters {} indices but the value is {}", indices.size(), describe(value));
    for (size_t k = 0; k < indices.size(); ++k) op.store(a, indices[k], row(value, static_cast<int64_t>(k)));
    return {op.input(3)};
}

std::vector<Tensor> read(const ArrayOp& op) {
    op.expect_inputs(3);
    return {op.load(op.read_array(), op.scalar(1, "the index"))};
}

std::vector<Tensor> gather(const ArrayOp& op) {
    op.expect_inputs(3);
    Array& a = op.read_array();
    const std::vector<int64_t> indices = op.indices(1);
    std::vector<Tensor> elements;
    for (const int64_t index : indices) elements.push_back(op.load(a, index));
    Shape shape{static_cast<int64_t>(indices.size())};
    const Shape element = elements.empty() ? op.known_element_shape(a, "element_shape") : elements.front().shape();
    for (size_t k = 1; k < elements.size(); ++k) {
        if (elements[k].shape() != element)
            op.fail("index {} has shape {} but index {} has {}", indices[0], shape_text(element), indices[k],
                    shape_text(elements[k].shape()));
    }
    shape.insert(shape.end(), element.begin(), element.end());
    return {join(a.dtype, shape, elements)};
}

std::vector<Tensor> concat(const ArrayOp& op) {
    op.expect_inputs(2);
    Array& a = op.read_array();
    std::vector<Tensor> elements;
    std::vector<int64_t> lengths;
    for (size_t index = 0; index < a.elements.size(); ++index) {
        Tensor element = op.load(a, static_cast<int64_t>(index));
        if (element.rank() == 0) op.fail("index {} is a scalar, which cannot be concatenated", index);
        const bool fits = elements.empty() || std::equal(element.shape().begin() + 1, element.shape().end(),
                                                         elements.front().shape().begin() + 1, elements.front().shape().end());
        if (!fits) op.fail("index {} has shape {}, which does not follow index 0 of {}", index, shape_text(element.shape()),
                           shape_text(elements.front().shape()));
        lengths.push_back(element.shape()[0]);
        elements.push_back(std::move(element));
    }
    Shape shape{0};
    if (elements.empty()) {
        const Shape rest = op.known_element_shape(a, "element_shape_except0");
        shape.insert(shape.end(), rest.begin(), rest.end());
    } else {
        shape = elements.front().shape();
        for (size_t k = 1; k < lengths.size(); ++k) shape[0] += lengths[k];
    }
    return {join(a.dtype, shape, elements), Tensor::from_int64s(tf::DT_INT64, {static_cast<int64_t>(lengths.size())}, lengths)};
}

std::vector<Tensor> size(const ArrayOp& op) {
    op.expect_inputs(2);
    return {Tensor::scalar(tf::DT_INT32, op.array().elements.size())};
}

struct ArrayOpRow {
    const char* type;
    std::vector<Tensor> (*run)(const ArrayOp&);
};

const ArrayOpRow kArrayOps[] = {
    {"TensorArrayV3", create},       {"TensorArrayWriteV3", write},   {"TensorArrayScatterV3", scatter},
    {"TensorArrayReadV3", read},     {"TensorArrayGatherV3", gather}, {"TensorArrayConcatV3", concat},
    {"TensorArraySizeV3", size},
};

const ArrayOpRow* find_array_op(const std::string& type) {
    for (const ArrayOpRow& row : kArrayOps)
        if (type == row.type) return &row;
    return nullptr;
}

}  // namespace

bool TensorArrays::runs(const std::string& op_type) { return find_array_op(op_type) != nullptr; }

std::vector<Tensor> TensorArrays::run(const NodeDef& node, const std::vector<const Tensor*>& inputs) {
    const ArrayOpRow* row = find_array_op(node.op());
    if (!row) bug("node {}: {} is no tensor array op", node.name(), node.op());
    return row->run(ArrayOp(node, inputs, arrays_));
}

}  // namespace velkor::testing
