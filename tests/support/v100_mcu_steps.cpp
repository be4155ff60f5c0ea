// The MCU routines of the v100 executor: the hand-over steps whose effect the compiled image
// relies on, and the ops the MCU computes, each by the TensorFlow meaning of its record's type.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/v100_machine.h"
#include "velkor/tf/evaluator.h"
#include "velkor/v100/typeindex.h"

namespace velkor::testing {

using v100exec::fault;
using v100exec::Operand;
namespace nb = v100exec::nb;

namespace {

using Machine = V100Executor::Machine;
using Record = Machine::Record;
using DecodedCmd = Machine::DecodedCmd;

std::string type_name(int64_t type_id) {
    for (const auto& row : v100::typeindex::OpsDict::OPS_MAP())
        if (row.id == type_id) return std::string(row.name);
    return fmt::format("{}", type_id);
}

Shape shape_of(const Record& record) { return {record.shape.begin(), record.shape.end()}; }

// ---- Values of records --------------------------------------------------------------------

tf::Tensor as_tensor(const std::vector<float>& values, const Shape& shape) {
    return tf::Tensor::from_doubles(tf::DT_FLOAT, shape, {values.begin(), values.end()});
}

const Record& array_of(const Machine& m, const Record& handle);

// The value a record stands for: its block, or, for a tensor-array read, which hands its
// consumers the element where it lies, that element.
tf::Tensor value_of(const Machine& m, const Record& record) {
    if (record.type_id == *v100::typeindex::OpsDict::get_op_type_id("TensorArrayReadV3")) {
        const Record& array = array_of(m, m.input_of(record, 0));
        const int64_t index = static_cast<int64_t>(value_of(m, m.input_of(record, 1)).to_doubles().at(0));
        const Shape element(array.attrs.begin(), array.attrs.end());
        const int64_t count = tf::num_elements(element);
        return as_tensor(m.load(array.cpu_type, array.cpu_offs + (1 + index * count) * m.float_size(), count), element);
    }
    return as_tensor(m.load(Machine::block_of(record)), shape_of(record));
}

void put(Machine& m, const Record& record, const tf::Tensor& value) {
    const std::vector<double> doubles = value.to_doubles();
    const Operand block = Machine::block_of(record);
    if (static_cast<int64_t>(doubles.size()) != block.count)
        fault(fmt::format("{} values for the {} elements of record {}", doubles.size(), block.count, record.index));
    m.store(block, std::vector<float>(doubles.begin(), doubles.end()));
}

// The array a handle stands for: the TensorArrayV3 record at the end of the first inputs.
const Record& array_of(const Machine& m, const Record& handle) {
    const int64_t array_type = *v100::typeindex::OpsDict::get_op_type_id("TensorArrayV3");
    const Record* at = &handle;
    for (int hops = 0; at->type_id != array_type; ++hops) {
        if (hops > 64 || at->input_offsets.empty()) fault(fmt::format("record {} leads to no tensor array", handle.index));
        at = &m.input_of(*at, 0);
    }
    return *at;
}

// ---- Ops by their TensorFlow meaning ---------------------------------------------------------

tf::Tensor as_type(const tf::Tensor& value, tf::DataType dtype) {
    return dtype == tf::DT_FLOAT ? value : tf::Tensor::from_doubles(dtype, value.shape(), value.to_doubles());
}

// What the MCU computes for a record whose type names a TensorFlow op: the op on the values of
// the record's inputs. `integer_inputs` / `bool_inputs`: bits of the inputs the op takes as
// indices or truth values; `attrs` adds what the node's attributes hold beyond "T".
struct TfMeaning {
    std::string_view type;
    uint32_t integer_inputs = 0;
    uint32_t bool_inputs = 0;
    std::function<void(tf::NodeDef&, const Record&)> attrs = nullptr;
    std::string_view kernel = "";  // when it differs from the type
};

tf::NodeDef node_of(const TfMeaning& meaning, const Record& record) {
    tf::NodeDef node;
    node.set_name(fmt::format("record{}", record.index));
    node.set_op(std::string(meaning.kernel.empty() ? meaning.type : meaning.kernel));
    (*node.mutable_attr())["T"] = tf::attr_type(tf::DT_FLOAT);
    if (meaning.attrs) meaning.attrs(node, record);
    return node;
}

std::vector<tf::Tensor> typed_inputs(const TfMeaning& meaning, std::vector<tf::Tensor> inputs) {
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (meaning.integer_inputs >> i & 1) inputs[i] = as_type(inputs[i], tf::DT_INT32);
        if (meaning.bool_inputs >> i & 1) inputs[i] = as_type(inputs[i], tf::DT_BOOL);
    }
    return inputs;
}

// The outputs of a several-output op lie one after another in its block.
tf::Tensor stacked(const std::vector<tf::Tensor>& outputs, const Shape& shape) {
    std::vector<double> all;
    for (const tf::Tensor& t : outputs) {
        const std::vector<double> values = t.to_doubles();
        all.insert(all.end(), values.begin(), values.end());
    }
    return tf::Tensor::from_doubles(tf::DT_FLOAT, shape, all);
}

tf::Tensor compute(const TfMeaning& meaning, const Record& record, const std::vector<tf::Tensor>& inputs) {
    const std::vector<tf::Tensor> outputs = tf::run_node(node_of(meaning, record), typed_inputs(meaning, inputs));
    return outputs.size() == 1 ? outputs[0] : stacked(outputs, shape_of(record));
}

std::optional<int64_t> tf_routine(Machine& m, const Record& record, const TfMeaning& meaning) {
    std::vector<tf::Tensor> inputs;
    for (size_t i = 0; i < record.input_offsets.size(); ++i) inputs.push_back(value_of(m, m.input_of(record, i)));
    put(m, record, compute(meaning, record, inputs));
    return std::nullopt;
}

void set_int(tf::NodeDef& node, const char* key, int64_t value) { (*node.mutable_attr())[key] = tf::attr_int(value); }

const TfMeaning kTfMeanings[] = {
    {"Sigmoid"}, {"Tanh"}, {"Exp"}, {"Relu"}, {"Relu6"}, {"Abs"}, {"Selu"}, {"Softmax"}, {"Reciprocal"},
    {"Rsqrt"}, {"Sqrt"}, {"Log"}, {"Neg"}, {"Square"}, {"LogicalNot", 0, 1},
    {"ReverseV2", 2},
    {"Select", 0, 1},
    {"Gather", 2},
    {"GatherV2", 6},
    {"Pack", 0, 0, [](tf::NodeDef& node, const Record& r) {
         set_int(node, "axis", r.attrs.at(0));
         set_int(node, "N", static_cast<int64_t>(r.input_offsets.size()));
     }},
    {"Unpack", 0, 0, [](tf::NodeDef& node, const Record& r) {
         set_int(node, "axis", r.attrs.at(0));
         set_int(node, "num", r.attrs.at(1));
     }},
    // The split axis: where the parts' shape, behind the count of parts, differs from the data's.
    {"Split", 1, 0, [](tf::NodeDef& node, const Record& r) { set_int(node, "num_split", r.attrs.at(0)); }},
};

// A slice on the MCU: its private words are the data's dimensions, the output's (its shrunk axes
// kept as 1) and the begin, end and step of every axis.
std::optional<int64_t> slice_routine(Machine& m, const Record& record) {
    const size_t rank = record.attrs.size() / 5;
    if (rank == 0 || record.attrs.size() != 5 * rank) fault(fmt::format("record {} has {} private words", record.index, record.attrs.size()));
    auto list = [&](size_t at) {
        std::vector<int64_t> values;
        for (size_t i = 0; i < rank; ++i) values.push_back(static_cast<int32_t>(record.attrs[at * rank + i]));
        return values;
    };
    const Record& data = m.input_of(record, 0);
    const std::vector<float> out =
        v100exec::slice_values(m.load(Machine::block_of(data)), list(0), list(1), list(2), list(4));
    m.store(Machine::block_of(record), out);
    return std::nullopt;
}

// ---- The two-input family: [broadcast flags, operand 0's address, operand 1's address] ------

// The comparisons and logic give truth values; Xor, which TensorFlow lacks, is the inequality of two.
const TfMeaning kTwoInputMeanings[] = {
    {"Less"}, {"Equal"}, {"GreaterEqual"}, {"LessEqual"},
    {"LogicalAnd", 0, 3}, {"LogicalOr", 0, 3}, {"LogicalXor", 0, 3, nullptr, "NotEqual"},
    {"Maximum"}, {"Minimum"}, {"SquaredDifference"}, {"FloorDiv"}, {"FloorMod"},
    {"Div"}, {"RealDiv"}, {"Pow"},
};

std::optional<int64_t> two_input_routine(Machine& m, const Record& record, const TfMeaning& meaning) {
    if (record.attrs.size() != 3 || record.input_offsets.size() != 2)
        fault(fmt::format("record {} has {} private words and {} inputs, not 3 and 2", record.index, record.attrs.size(),
                          record.input_offsets.size()));
    const Shape out = shape_of(record);
    std::vector<tf::Tensor> operands;
    for (size_t k = 0; k < 2; ++k) {
        const Record& input = m.input_of(record, k);
        const tf::Tensor value = value_of(m, input);
        const uint32_t bit = k == 0 ? 0x10000 : 0x1;
        const int64_t addr = record.attrs[k + 1];
        if (!(record.attrs[0] & bit)) {
            if (addr != input.cpu_offs)
                fault(fmt::format("record {} reads operand {} at {}, where its input lies at {}", record.index, k, addr,
                                  input.cpu_offs));
            operands.push_back(value);
            continue;
        }
        // The routine broadcasts the operand into its scratch block of the output's size first.
        const std::vector<double> values = value.to_doubles();
        m.store(nb::CPU_COMMON_ADDR, addr,
                v100exec::broadcast_values(std::vector<float>(values.begin(), values.end()), value.shape(), out));
        const int64_t n = tf::num_elements(out);
        operands.push_back(as_tensor(m.load(nb::CPU_COMMON_ADDR, addr, n), out));
    }
    put(m, record, compute(meaning, record, operands));
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> V100Executor::Machine::run_mcu(const nb::DecodedCmd& cmd) {
    const std::string type = type_name(cmd.field("type_id"));
    const Record& record = owner_of(cmd.offset);
    ++kinds_["mcu/" + type];
    for (const TfMeaning& meaning : kTwoInputMeanings)
        if (meaning.type == type) return two_input_routine(*this, record, meaning);
    for (const TfMeaning& meaning : kTfMeanings)
        if (meaning.type == type) return tf_routine(*this, record, meaning);
    if (type == "Slice" || type == "StridedSlice") return slice_routine(*this, record);
    fault(fmt::format("MCU type {} has no routine here", type));
}

}  // namespace velkor::testing
