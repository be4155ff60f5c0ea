// The MCU routines of the v100 executor: the hand-over steps whose effect the compiled image
// relies on, and the ops the MCU computes, each by the TensorFlow meaning of its record's type.
#include <algorithm>
#include <bit>
#include <cmath>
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

// A tensor array's buffer: its element count, then the elements; the element shape is the
// array's private words.
Operand element_of(const Machine& m, const Record& array, int64_t index) {
    const Shape element(array.attrs.begin(), array.attrs.end());
    const int64_t count = tf::num_elements(element);
    const int64_t capacity = array.shape.at(0) - 2;
    if (index < 0 || index >= capacity) fault(fmt::format("element {} of a tensor array of {}", index, capacity));
    return {array.cpu_type, array.cpu_offs + (1 + index * count) * m.float_size(), count};
}

tf::Tensor value_of(const Machine& m, const Record& record);

int64_t index_value(const Machine& m, const Record& record) {
    return static_cast<int64_t>(value_of(m, record).to_doubles().at(0));
}

// The value a record stands for: its block, or, for a tensor-array read, which hands its
// consumers the element where it lies, that element.
tf::Tensor value_of(const Machine& m, const Record& record) {
    if (record.type_id == *v100::typeindex::OpsDict::get_op_type_id("TensorArrayReadV3")) {
        const Record& array = array_of(m, m.input_of(record, 0));
        return as_tensor(m.load(element_of(m, array, index_value(m, m.input_of(record, 1)))),
                         Shape(array.attrs.begin(), array.attrs.end()));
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
    // [axis, data]; the parts lie one after another.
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

// ---- Hand-over steps --------------------------------------------------------------------------

const Record& only_consumer(const Machine& m, const Record& record) {
    const std::vector<const Record*> consumers = m.consumers_of(record);
    if (consumers.size() != 1)
        fault(fmt::format("record {} ({}) has {} consumers, not one", record.index, type_name(record.type_id), consumers.size()));
    return *consumers[0];
}

// The first input of `record` whose type is one of `types`.
const Record& input_of_type(const Machine& m, const Record& record, std::initializer_list<std::string_view> types) {
    for (size_t i = 0; i < record.input_offsets.size(); ++i) {
        const Record& input = m.input_of(record, i);
        if (std::find(types.begin(), types.end(), type_name(input.type_id)) != types.end()) return input;
    }
    fault(fmt::format("record {} ({}) has no input of type {}", record.index, type_name(record.type_id), fmt::join(types, " or ")));
}

// The step in front of an arithmetic by convolution: it writes, per expand value, the ten filter
// elements the commands behind it read ([multiplier, addend, 0 x 8], data x multiplier + addend)
// into the arithmetic op's scratch block, whose place and size the op's private words give
// ([expand is input 1, 0, 0, expand count, scratch offset]), then points its own command to the
// command behind it.
std::optional<int64_t> arith_conv_front(Machine& m, const DecodedCmd& cmd, const Record& record) {
    const std::string type = type_name(record.type_id);
    const std::vector<double> expand = value_of(m, m.input_of(record, 0)).to_doubles();
    const Record& arith = only_consumer(m, record);
    if (arith.attrs.size() < 5 || arith.attrs[3] != expand.size())
        fault(fmt::format("record {} expands {} values, its consumer's private words are [{}]", record.index, expand.size(),
                          fmt::join(arith.attrs, ", ")));
    const bool expand_second = arith.attrs[0] == 1;
    std::vector<float> filter(expand.size() * 10, 0.0f);
    for (size_t k = 0; k < expand.size(); ++k) {
        const auto v = static_cast<float>(expand[k]);
        float& multiplier = filter[k * 10];
        float& addend = filter[k * 10 + 1];
        if (type == "Add_Conv") multiplier = 1, addend = v;
        else if (type == "Sub_Conv") multiplier = expand_second ? 1 : -1, addend = expand_second ? -v : v;
        else if (type == "Mul_Conv") multiplier = v;
        else if (type == "Div_Conv" && expand_second) multiplier = 1 / v;
        else fault(fmt::format("{} with the expand operand first", type));
    }
    m.store(nb::CPU_COMMON_ADDR, arith.attrs[4], filter);
    m.set_next(cmd.offset, m.command_behind(cmd.offset));
    return std::nullopt;
}

// The step in front of a division by one element: it puts 1 / divisor in the hardware float of
// the division's one-multiplier command, then points its own command to the command behind it.
std::optional<int64_t> division_front(Machine& m, const DecodedCmd& cmd, const Record& record) {
    const std::vector<double> divisor = value_of(m, m.input_of(record, 0)).to_doubles();
    if (divisor.size() != 1) fault(fmt::format("a divisor of {} elements", divisor.size()));
    const Record& division = only_consumer(m, record);
    const DecodedCmd& multiply = m.command_at(division.npu_offs);
    if (multiply.name != "onemultipilier") fault(fmt::format("the division's command is a {}", multiply.name));
    const auto factor = static_cast<float>(1 / divisor[0]);
    m.patch_word(division.npu_offs + nb::SCALAR_WORD * 4,
                 m.float_size() == 2 ? to_half(factor) : std::bit_cast<uint32_t>(factor));
    m.set_next(cmd.offset, m.command_behind(cmd.offset));
    return std::nullopt;
}

// The steps behind: they point the command of the step in front back to itself.
std::optional<int64_t> arith_conv_back(Machine& m, const DecodedCmd&, const Record& record) {
    const Record& front = input_of_type(m, m.input_of(record, 0), {"Add_Conv", "Sub_Conv", "Mul_Conv", "Div_Conv", "Div_1"});
    m.set_next(front.npu_offs, front.npu_offs);
    return std::nullopt;
}

// The softmax hand-over: the row sums of its input into the scalar words of the row divides of
// its consumer (one command per row, each of the size its private word gives), then its own
// command to the command behind it.
std::optional<int64_t> softmax_hand_over(Machine& m, const DecodedCmd& cmd, const Record& record) {
    const std::vector<double> sums = value_of(m, m.input_of(record, 0)).to_doubles();
    const Record& divide = only_consumer(m, record);
    if (divide.attrs.size() != 1) fault(fmt::format("the row divides publish {} words", divide.attrs.size()));
    for (size_t i = 0; i < sums.size(); ++i) {
        const int64_t at = divide.npu_offs + static_cast<int64_t>(i * divide.attrs[0]);
        if (m.command_at(at).name != "divscalar") fault(fmt::format("row {}'s divide at {} is a {}", i, at, m.command_at(at).name));
        m.patch_word(at + nb::SCALAR_WORD * 4, std::bit_cast<uint32_t>(static_cast<float>(sums[i])));
    }
    m.set_next(cmd.offset, m.command_behind(cmd.offset));
    return std::nullopt;
}

// The softmax closing step: the hand-over's command back to itself.
std::optional<int64_t> softmax_close(Machine& m, const DecodedCmd&, const Record& record) {
    const Record& hand_over = m.input_of(m.input_of(record, 0), 0);
    if (type_name(hand_over.type_id) != "Softmax_2") fault(fmt::format("record {} closes no softmax hand-over", record.index));
    m.set_next(hand_over.npu_offs, hand_over.npu_offs);
    return std::nullopt;
}

// A loop wait holds the chain until the loop may go on, then leaves for its exit offset.
std::optional<int64_t> loop_wait(Machine&, const DecodedCmd&, const Record& record) {
    if (record.attrs.size() != 1) fault(fmt::format("a loop wait with {} private words", record.attrs.size()));
    return static_cast<int32_t>(record.attrs[0]);
}

// A Switch decided at run time: the chain goes on at the jump target of the port its predicate
// (input 1) selects, port 1 for true.
std::optional<int64_t> switch_jump(Machine& m, const DecodedCmd&, const Record& record) {
    if (record.attrs.size() != 2) fault(fmt::format("a Switch with {} jump targets", record.attrs.size()));
    const bool predicate = value_of(m, m.input_of(record, 1)).to_doubles().at(0) != 0;
    return static_cast<int32_t>(record.attrs[predicate ? 1 : 0]);
}

// A branch op of a Switch is a view of the Switch's data: its command is the jump target only.
std::optional<int64_t> nothing(Machine&, const DecodedCmd&, const Record&) { return std::nullopt; }

// ---- Layout steps ------------------------------------------------------------------------------

// `values` of [n, a, b] (row-major) as [n, b, a].
std::vector<float> swap_inner(const std::vector<float>& values, int64_t n, int64_t a, int64_t b) {
    if (static_cast<int64_t>(values.size()) != n * a * b) fault(fmt::format("{} values are no [{}, {}, {}]", values.size(), n, a, b));
    std::vector<float> out(values.size());
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < a; ++j)
            for (int64_t k = 0; k < b; ++k)
                out[static_cast<size_t>((i * b + k) * a + j)] = values[static_cast<size_t>((i * a + j) * b + k)];
    return out;
}

// The pre-pass of a convolution or pool that reads its input from padded NCHW planes: private
// words [input is NHWC, pad top, bottom, left, right, scratch offset]; it writes the planes,
// border included, into the scratch.
std::optional<int64_t> padded_planes(Machine& m, const DecodedCmd&, const Record& record) {
    if (record.attrs.size() != 6) fault(fmt::format("a layout pass with {} private words", record.attrs.size()));
    const Record& data = m.input_of(record, 0);
    if (data.shape.size() != 4) fault(fmt::format("a layout pass of a rank-{} input", data.shape.size()));
    const bool nhwc = record.attrs[0] == 1;
    const int64_t pt = record.attrs[1], pb = record.attrs[2], pl = record.attrs[3], pr = record.attrs[4];
    const int64_t n = data.shape[0], c = nhwc ? data.shape[3] : data.shape[1];
    const int64_t h = nhwc ? data.shape[1] : data.shape[2], w = nhwc ? data.shape[2] : data.shape[3];
    std::vector<float> values = m.load(Machine::block_of(data));
    if (nhwc) values = swap_inner(values, n, h * w, c);
    const int64_t ph = h + pt + pb, pw = w + pl + pr;
    std::vector<float> planes(static_cast<size_t>(n * c * ph * pw), 0.0f);
    for (int64_t p = 0; p < n * c; ++p)
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x)
                planes[static_cast<size_t>((p * ph + y + pt) * pw + x + pl)] = values[static_cast<size_t>((p * h + y) * w + x)];
    m.store(nb::CPU_COMMON_ADDR, record.attrs[5], planes);
    return std::nullopt;
}

// The helper behind a convolution or pool of NHWC data: its input's NCHW result, of the NHWC
// shape the helper records, into NHWC order.
std::optional<int64_t> nchw_to_nhwc(Machine& m, const DecodedCmd&, const Record& record) {
    if (record.shape.size() != 4) fault(fmt::format("a layout helper of rank {}", record.shape.size()));
    const Record& data = m.input_of(record, 0);
    const int64_t n = record.shape[0], h = record.shape[1], w = record.shape[2], c = record.shape[3];
    m.store(Machine::block_of(record), swap_inner(m.load(data.cpu_type, data.cpu_offs, n * c * h * w), n, c, h * w));
    return std::nullopt;
}

// The steps around the matrix multiplies of an NCHW 1x1 convolution. Private words [input
// channels, input rows a batch, NHWC input offset, output rows a batch, output channels,
// NHWC output offset, batch]: the input into NHWC order in the scratch, and the products back
// into NCHW order in the output.
std::optional<int64_t> one_by_one_to_nhwc(Machine& m, const DecodedCmd&, const Record& record) {
    if (record.attrs.size() != 7) fault(fmt::format("a 1x1 layout step with {} private words", record.attrs.size()));
    const int64_t channels = record.attrs[0], rows = record.attrs[1], batch = record.attrs[6];
    const Record& data = m.input_of(record, 0);
    m.store(nb::CPU_COMMON_ADDR, record.attrs[2],
            swap_inner(m.load(data.cpu_type, data.cpu_offs, batch * channels * rows), batch, channels, rows));
    return std::nullopt;
}

std::optional<int64_t> one_by_one_to_nchw(Machine& m, const DecodedCmd&, const Record& record) {
    if (record.attrs.size() != 7) fault(fmt::format("a 1x1 layout step with {} private words", record.attrs.size()));
    const int64_t rows = record.attrs[3], channels = record.attrs[4], batch = record.attrs[6];
    m.store(Machine::block_of(record),
            swap_inner(m.load(nb::CPU_COMMON_ADDR, record.attrs[5], batch * rows * channels), batch, rows, channels));
    return std::nullopt;
}

// Transpose: by its perm input; the staged form of a concatenation of columns (private words
// [1, 0, inputs, rows, scratch offset]) transposes the inputs it copied one after another into
// the scratch.
std::optional<int64_t> transpose(Machine& m, const DecodedCmd&, const Record& record) {
    if (record.attrs.size() == 5) {
        const int64_t inputs = record.attrs[2], rows = record.attrs[3];
        m.store(Machine::block_of(record), swap_inner(m.load(nb::CPU_COMMON_ADDR, record.attrs[4], inputs * rows), 1, inputs, rows));
        return std::nullopt;
    }
    return tf_routine(m, record, {"Transpose", 2, 0, [](tf::NodeDef& node, const Record&) {
                                      (*node.mutable_attr())["Tperm"] = tf::attr_type(tf::DT_INT32);
                                  }});
}

// The pre-op of a power: the base broadcast to the shape of the power.
std::optional<int64_t> power_front(Machine& m, const DecodedCmd&, const Record& record) {
    const tf::Tensor base = value_of(m, m.input_of(record, 0));
    const std::vector<double> values = base.to_doubles();
    m.store(Machine::block_of(record),
            v100exec::broadcast_values(std::vector<float>(values.begin(), values.end()), base.shape(), shape_of(record)));
    return std::nullopt;
}

// ---- Tensor arrays ---------------------------------------------------------------------------

// Write [handle, index, value, flow]: the value into element `index`.
std::optional<int64_t> array_write(Machine& m, const DecodedCmd&, const Record& record) {
    const Record& array = array_of(m, m.input_of(record, 0));
    const std::vector<double> value = value_of(m, m.input_of(record, 2)).to_doubles();
    m.store(element_of(m, array, index_value(m, m.input_of(record, 1))), std::vector<float>(value.begin(), value.end()));
    return std::nullopt;
}

// Scatter helper k [handle, indices, value, flow], private word k: row k of the value into the
// element the k-th index names.
std::optional<int64_t> array_scatter(Machine& m, const DecodedCmd&, const Record& record) {
    const Record& array = array_of(m, m.input_of(record, 0));
    const std::vector<double> indices = value_of(m, m.input_of(record, 1)).to_doubles();
    const Record& value = m.input_of(record, 2);
    const int64_t k = record.attrs.at(0);
    const Operand element = element_of(m, array, static_cast<int64_t>(indices.at(static_cast<size_t>(k))));
    m.store(element, m.load(value.cpu_type, value.cpu_offs + k * element.count * m.float_size(), element.count));
    return std::nullopt;
}

// Gather [handle, indices, flow]: the elements the indices name, one after another.
std::optional<int64_t> array_gather(Machine& m, const DecodedCmd&, const Record& record) {
    const Record& array = array_of(m, m.input_of(record, 0));
    std::vector<float> rows;
    for (double index : value_of(m, m.input_of(record, 1)).to_doubles()) {
        const std::vector<float> element = m.load(element_of(m, array, static_cast<int64_t>(index)));
        rows.insert(rows.end(), element.begin(), element.end());
    }
    m.store(Machine::block_of(record), rows);
    return std::nullopt;
}

// A read hands its consumers the element where it lies; a value copy puts it in its own block.
std::optional<int64_t> value_copy(Machine& m, const DecodedCmd&, const Record& record) {
    put(m, record, value_of(m, m.input_of(record, 0)));
    return std::nullopt;
}

// ---- Corrections and the log-softmax road ------------------------------------------------

// The correction behind a Log of the older table runs in place on the Log's buffer, which its
// record names: it leaves there the logarithm of the Log's input.
std::optional<int64_t> log_correction(Machine& m, const DecodedCmd&, const Record& record) {
    const Record& log = m.input_of(record, 0);
    if (type_name(log.type_id) != "Log" || log.cpu_type != record.cpu_type || log.cpu_offs != record.cpu_offs)
        fault(fmt::format("record {} corrects no Log in place", record.index));
    put(m, record, compute({"Log"}, record, {value_of(m, m.input_of(log, 0))}));
    return std::nullopt;
}

// Rows of the last axis of a record's shape: their count and length.
std::pair<int64_t, int64_t> rows_of(const Record& record) {
    if (record.shape.empty()) fault(fmt::format("record {} of shape [] has no rows", record.index));
    const int64_t length = record.shape.back();
    return {tf::num_elements(shape_of(record)) / std::max<int64_t>(length, 1), length};
}

float hardware_float(const Machine& m, uint32_t bits) {
    return m.float_size() == 2 ? static_cast<float>(from_half(static_cast<uint16_t>(bits))) : std::bit_cast<float>(bits);
}

// The pre-pass of the log-softmax pair, private words [axis, limit, bytes of the row maxima's
// commands, their count a row, exit offset]: with the row maxima its commands wrote, it gives
// each row subtraction of the main op the bias row maximum - limit, so that the row's largest
// value meets the exponential at the limit, within its table, and leaves the loop for the exit.
std::optional<int64_t> log_softmax_front(Machine& m, const DecodedCmd&, const Record& record) {
    if (record.attrs.size() != 5) fault(fmt::format("a log-softmax pre-pass with {} private words", record.attrs.size()));
    const std::vector<float> maxima = m.load(Machine::block_of(record));
    const float limit = hardware_float(m, record.attrs[1]);
    const Record& main = only_consumer(m, record);
    if (type_name(main.type_id) != "SoftmaxAndLog") fault(fmt::format("record {} hands its maxima to no log-softmax", record.index));
    int64_t at = main.npu_offs;
    for (size_t r = 0; r < maxima.size(); ++r, at = m.command_behind(at)) {
        if (m.command_at(at).name != "subscalar") fault(fmt::format("row {}'s subtraction at {} is a {}", r, at, m.command_at(at).name));
        m.patch_word(at + nb::SCALAR_WORD * 4, std::bit_cast<uint32_t>(maxima[r] - limit));
    }
    return static_cast<int32_t>(record.attrs[4]);
}

// The log-softmax main op, private words [axis, subtraction area, row means, scratch]: each
// element v of the subtraction area less the logarithm of its row's length times its row's mean
// of exponentials.
std::optional<int64_t> log_softmax_close(Machine& m, const DecodedCmd&, const Record& record) {
    if (record.attrs.size() != 4) fault(fmt::format("a log-softmax with {} private words", record.attrs.size()));
    const auto [rows, length] = rows_of(record);
    const std::vector<float> v = m.load(nb::CPU_COMMON_ADDR, record.attrs[1], rows * length);
    const std::vector<float> means = m.load(nb::CPU_COMMON_ADDR, record.attrs[2], rows);
    std::vector<float> out(v.size());
    for (int64_t r = 0; r < rows; ++r) {
        const float log_sum = std::log(static_cast<float>(length) * means[static_cast<size_t>(r)]);
        for (int64_t i = r * length; i < (r + 1) * length; ++i) out[static_cast<size_t>(i)] = v[static_cast<size_t>(i)] - log_sum;
    }
    m.store(Machine::block_of(record), out);
    return std::nullopt;
}

// The log-softmax on the MCU, private word [N]: x - N - ln(sum(exp(x - N))) along each row.
std::optional<int64_t> log_softmax_mcu(Machine& m, const DecodedCmd&, const Record& record) {
    if (record.attrs.size() != 1) fault(fmt::format("a log-softmax with {} private words", record.attrs.size()));
    const auto [rows, length] = rows_of(record);
    const Record& x = m.input_of(record, 0);
    const std::vector<float> in = m.load(Machine::block_of(x));
    if (static_cast<int64_t>(in.size()) != rows * length)
        fault(fmt::format("a log-softmax of {} elements over {} x {}", in.size(), rows, length));
    const auto bias = static_cast<float>(static_cast<int32_t>(record.attrs[0]));
    std::vector<float> out(in.size());
    for (int64_t r = 0; r < rows; ++r) {
        float sum = 0;
        for (int64_t i = r * length; i < (r + 1) * length; ++i) sum += std::exp(in[static_cast<size_t>(i)] - bias);
        for (int64_t i = r * length; i < (r + 1) * length; ++i)
            out[static_cast<size_t>(i)] = in[static_cast<size_t>(i)] - bias - std::log(sum);
    }
    m.store(Machine::block_of(record), out);
    return std::nullopt;
}

// The zero insertion in front of a transposed convolution, private words [top, left, stride
// down, stride across, plane height, plane width, scratch offset]: the data (input 2) spread
// apart by the strides into zero planes, sample (h, w) at (top + h x stride down, left + w x
// stride across).
std::optional<int64_t> zero_insertion(Machine& m, const DecodedCmd&, const Record& record) {
    if (record.attrs.size() != 7) fault(fmt::format("a zero insertion with {} private words", record.attrs.size()));
    const Record& data = m.input_of(record, 2);
    if (data.shape.size() != 4) fault(fmt::format("a zero insertion of a rank-{} input", data.shape.size()));
    const auto word = [&](size_t i) { return static_cast<int64_t>(static_cast<int32_t>(record.attrs[i])); };
    const int64_t top = word(0), left = word(1), sh = word(2), sw = word(3), ph = word(4), pw = word(5);
    const int64_t planes = int64_t{data.shape[0]} * data.shape[1], h = data.shape[2], w = data.shape[3];
    if (top < 0 || left < 0 || sh < 1 || sw < 1 || top + (h - 1) * sh >= ph || left + (w - 1) * sw >= pw)
        fault(fmt::format("a {} x {} plane of data at ({}, {}) by strides {} x {} in {} x {} planes", h, w, top, left, sh, sw,
                          ph, pw));
    const std::vector<float> values = m.load(Machine::block_of(data));
    std::vector<float> out(static_cast<size_t>(planes * ph * pw), 0.0f);
    for (int64_t p = 0; p < planes; ++p)
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x)
                out[static_cast<size_t>((p * ph + top + y * sh) * pw + left + x * sw)] = values[static_cast<size_t>((p * h + y) * w + x)];
    m.store(nb::CPU_COMMON_ADDR, word(6), out);
    return std::nullopt;
}

using Routine = std::optional<int64_t> (*)(Machine&, const DecodedCmd&, const Record&);
struct RoutineRow {
    std::string_view type;
    Routine routine;
};
const RoutineRow kRoutines[] = {
    {"Add_Conv", arith_conv_front}, {"Sub_Conv", arith_conv_front}, {"Mul_Conv", arith_conv_front},
    {"Div_Conv", arith_conv_front}, {"Arith_2", arith_conv_back},
    {"Div_1", division_front},      {"Div_2", arith_conv_back},
    {"Softmax_2", softmax_hand_over}, {"Softmax_4", softmax_close},
    {"LoopWait", loop_wait},        {"Switch", switch_jump},      {"Switch_1", nothing},
    {"Conv2D", padded_planes},      {"MaxPool", padded_planes},   {"AvgPool", padded_planes},
    {"Conv2D_1", nchw_to_nhwc},     {"MaxPool_1", nchw_to_nhwc},  {"AvgPool_1", nchw_to_nhwc},
    {"Conv2D_1x1_TO_NHWC", one_by_one_to_nhwc}, {"Conv2D_1x1_TO_NCHW", one_by_one_to_nchw},
    {"Transpose", transpose},       {"Pow_1", power_front},
    {"TensorArrayWriteV3", array_write}, {"TensorArrayReadV3", nothing}, {"TensorArrayScatterV3_1", array_scatter},
    {"TensorArrayGatherV3", array_gather}, {"ValueCopy", value_copy},
    {"Log_1", log_correction},      {"SoftmaxAndLogBefore", log_softmax_front},
    {"SoftmaxAndLog", log_softmax_close}, {"SoftmaxAndLogMcu", log_softmax_mcu},
    {"Conv2DBackpropInput", zero_insertion},
};

}  // namespace

std::optional<int64_t> V100Executor::Machine::run_mcu(const nb::DecodedCmd& cmd) {
    const std::string type = type_name(cmd.field("type_id"));
    const Record& record = owner_of(cmd.offset);
    ++kinds_["mcu/" + type];
    for (const RoutineRow& row : kRoutines)
        if (row.type == type) return row.routine(*this, cmd, record);
    for (const TfMeaning& meaning : kTwoInputMeanings)
        if (meaning.type == type) return two_input_routine(*this, record, meaning);
    for (const TfMeaning& meaning : kTfMeanings)
        if (meaning.type == type) return tf_routine(*this, record, meaning);
    if (type == "Slice" || type == "StridedSlice") return slice_routine(*this, record);
    fault(fmt::format("MCU type {} has no routine here", type));
}

}  // namespace velkor::testing
