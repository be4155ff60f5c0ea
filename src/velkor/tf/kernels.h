// The op registry of the graph stand-in: a kernel and a shape function per op type, and the
// contexts they receive. Shape inference, the evaluator and the transforms run ops through it;
// the kernels themselves stay inside tf/kernels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velkor/common/error.h"
#include "velkor/tf/graph.pb.h"
#include "velkor/tf/static_shape.h"
#include "velkor/tf/tensor.h"

namespace velkor::tf::kernels {

// A kernel's data inputs, read where they are kept: a vector of tensors, or pointers to
// tensors that live elsewhere (the evaluator's values), so that no input is copied to be read.
class InputList {
public:
    InputList(const std::vector<Tensor>& tensors) : tensors_(tensors.data()), size_(tensors.size()) {}
    InputList(const std::vector<const Tensor*>& pointers) : pointers_(pointers.data()), size_(pointers.size()) {}

    size_t size() const { return size_; }
    const Tensor& operator[](size_t i) const { return tensors_ ? tensors_[i] : *pointers_[i]; }

    class iterator {
    public:
        iterator(const InputList* list, size_t i) : list_(list), i_(i) {}
        const Tensor& operator*() const { return (*list_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator& other) const { return i_ != other.i_; }

    private:
        const InputList* list_;
        size_t i_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }

private:
    const Tensor* tensors_ = nullptr;
    const Tensor* const* pointers_ = nullptr;
    size_t size_ = 0;
};

// A node TensorFlow refuses for the values it is given, whoever runs it (an integer division by
// zero): folding constants reports it instead of leaving the node to a run that must fail.
class ValueFault : public Error {
public:
    using Error::Error;
};

// What a kernel sees: the node and its data inputs, already computed.
struct KernelContext {
    const NodeDef& node;
    InputList inputs;

    const Tensor& input(size_t i) const;
    // "[ERROR] node <name> (<op>): <message>"
    [[noreturn]] void fail(const std::string& message) const;
    // The same text, as a ValueFault.
    [[noreturn]] void fail_values(const std::string& message) const;
    void expect_inputs(size_t count) const;
    void expect_min_inputs(size_t count) const;
    void expect_rank(size_t i, int64_t rank, const char* what) const;
};

// What a shape function sees: the node and the static facts of its data inputs, with the value
// of an input where it is known.
struct ShapeContext {
    const NodeDef& node;
    const std::vector<TensorInfo>& inputs;
    const std::vector<const Tensor*>& values;  // nullptr where the value is unknown
    // A shape function may state an output's value when the static facts fix it (the shape
    // of a fully defined tensor); the others come from running the kernel on known values.
    mutable std::vector<std::optional<Tensor>> output_values;

    const TensorInfo& input(size_t i) const;
    const Tensor* value(size_t i) const { return i < values.size() ? values[i] : nullptr; }
    // The integer contents of input i, when its value is known.
    std::optional<std::vector<int64_t>> known_ints(size_t i) const;
    [[noreturn]] void fail(const std::string& message) const;
    void expect_inputs(size_t count) const;
    void expect_min_inputs(size_t count) const;
};

using KernelFn = std::vector<Tensor> (*)(const KernelContext&);
using ShapeFn = std::vector<TensorInfo> (*)(const ShapeContext&);
// The op over several samples at once: `inputs[s]` are sample s's, its outputs go to
// `outputs[s]`, with the values the kernel gives sample by sample (to the bit, but which of two
// NaNs meeting in an add or multiply comes out). False, having written nothing,
// where the kernel must run sample by sample instead (and name any error as it does).
using BatchKernelFn = bool (*)(const NodeDef& node, std::span<const InputList> inputs, std::span<std::vector<Tensor>* const> outputs);

struct OpEntry {
    const char* type;
    KernelFn kernel;
    ShapeFn shape;
    // False where the shape function never looks at input values, so a weight only such ops
    // read need not be decoded to learn shapes.
    bool shape_reads_values = true;
    BatchKernelFn batch_kernel = nullptr;
};

const OpEntry* find_op(const std::string& type);

// Throws `e` again so that it names `node`: as it is when it already does, else with
// "node <name> (<op>): " before its text, of its own kind. Called only while `e` is handled.
[[noreturn]] void rethrow_naming(const NodeDef& node, const Error& e);

// TensorFlow's typing of the node's data inputs, as it checks it when a graph is imported:
// fails naming the node and the input when a type or a rank does not fit. Without `indices`
// the inputs that hold indices (begin, paddings, axes, ...) are passed over.
void check_signature(const ShapeContext& ctx, bool indices = true);

// Output dtype of a node from its attributes: `key` when present, else `fallback`.
DataType attr_dtype(const NodeDef& node, const char* key, DataType fallback);

}  // namespace velkor::tf::kernels
