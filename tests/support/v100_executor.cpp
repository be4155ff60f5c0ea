// The v100 executor: its areas, the chain walk and the NPU commands. The MCU routines are in
// v100_mcu_steps.cpp.
#include "support/v100_executor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "support/v100_machine.h"
#include "velkor/v180/numkit.h"

namespace velkor::testing {

namespace v100exec {

void fault(const std::string& message) { throw InterpreterFault(message); }

}  // namespace v100exec

using v100exec::fault;
using v100exec::Operand;
namespace nb = v100exec::nb;

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFF;

const char* area_name(int64_t kind) {
    switch (kind) {
        case nb::CPU_IN_ADDR: return "CPU_IN";
        case nb::CPU_OUT_ADDR: return "CPU_OUT";
        case nb::CPU_COMMON_ADDR: return "CPU_COMMON";
        case nb::NPU_ADDR: return "NPU";
        default: return "no area";
    }
}

// The extent of each axis of a row-major shape: the elements one step along it skips.
std::vector<int64_t> strides_of(const std::vector<int64_t>& dims) {
    std::vector<int64_t> strides(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
    return strides;
}

int64_t count_of(const std::vector<int64_t>& dims) {
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    return n;
}

// The index into `src` (dims aligned with `dst`'s from the last, 1 broadcast) of element `i` of `dst`.
int64_t broadcast_index(const std::vector<int64_t>& src, const std::vector<int64_t>& dst, int64_t i) {
    const std::vector<int64_t> src_strides = strides_of(src), dst_strides = strides_of(dst);
    int64_t at = 0;
    for (size_t k = 0; k < dst.size(); ++k) {
        const int64_t coordinate = i / dst_strides[k] % dst[k];
        const ptrdiff_t s = static_cast<ptrdiff_t>(k) - static_cast<ptrdiff_t>(dst.size() - src.size());
        if (s < 0) continue;
        if (src[static_cast<size_t>(s)] != 1) at += coordinate * src_strides[static_cast<size_t>(s)];
    }
    return at;
}

// The used dimensions of a four-dimension operand: its leading non-zero entries.
std::vector<int64_t> used_dims(const nb::DecodedCmd& cmd, std::string_view name) {
    std::vector<int64_t> dims;
    for (int i = 0; i < 4; ++i) {
        const int64_t d = cmd.field(fmt::format("{}_d{}", name, i));
        if (d == 0) break;
        dims.push_back(d);
    }
    return dims;
}

std::vector<int64_t> four(const nb::DecodedCmd& cmd, std::string_view name) {
    std::vector<int64_t> dims;
    for (int i = 0; i < 4; ++i) dims.push_back(cmd.field(fmt::format("{}_d{}", name, i)));
    return dims;
}

float bits_float(uint32_t bits) { return std::bit_cast<float>(bits); }

}  // namespace

namespace v100exec {

std::vector<float> broadcast_values(const std::vector<float>& values, const std::vector<int64_t>& src,
                                    const std::vector<int64_t>& dst) {
    const size_t n = src.size(), m = dst.size();
    bool fits = n <= m;
    for (size_t i = 0; fits && i < n; ++i) fits = src[n - 1 - i] == dst[m - 1 - i] || src[n - 1 - i] == 1;
    if (!fits) fault(fmt::format("[{}] does not broadcast to [{}]", fmt::join(src, ", "), fmt::join(dst, ", ")));
    std::vector<float> out(static_cast<size_t>(count_of(dst)));
    for (size_t i = 0; i < out.size(); ++i) out[i] = values[static_cast<size_t>(broadcast_index(src, dst, static_cast<int64_t>(i)))];
    return out;
}

std::vector<float> slice_values(const std::vector<float>& values, const std::vector<int64_t>& in,
                                const std::vector<int64_t>& out, const std::vector<int64_t>& begin,
                                const std::vector<int64_t>& step) {
    if (in.size() != out.size() || begin.size() > in.size() || step.size() != begin.size() ||
        static_cast<int64_t>(values.size()) != count_of(in))
        fault(fmt::format("a slice of [{}] into [{}] over {} axes", fmt::join(in, ", "), fmt::join(out, ", "), begin.size()));
    const std::vector<int64_t> in_strides = strides_of(in), out_strides = strides_of(out);
    std::vector<float> result(static_cast<size_t>(count_of(out)));
    for (size_t i = 0; i < result.size(); ++i) {
        int64_t at = 0;
        for (size_t k = 0; k < out.size(); ++k) {
            const int64_t o = static_cast<int64_t>(i) / out_strides[k] % out[k];
            const int64_t index = k < begin.size() ? begin[k] + o * step[k] : o;
            if (index < 0 || index >= in[k])
                fault(fmt::format("output element {} reads index {} of axis {}, of {}", i, index, k, in[k]));
            at += index * in_strides[k];
        }
        result[i] = values[static_cast<size_t>(at)];
    }
    return result;
}

}  // namespace v100exec

using v100exec::broadcast_values;

// ---- Areas -----------------------------------------------------------------------------------

V100Executor::Machine::Machine(const V100Image& image, V100Options options)
    : float_size_(image.float_size), options_(options), cmd_(image.cmd) {
    if (float_size_ != 2 && float_size_ != 4) fault(fmt::format("hardware floats of {} bytes", float_size_));
    const int64_t lens[] = {image.in_len, image.out_len, std::max<int64_t>(image.common_len, static_cast<int64_t>(image.data.size()))};
    for (int64_t kind = nb::CPU_IN_ADDR; kind <= nb::CPU_COMMON_ADDR; ++kind) {
        Area& area = areas_[kind - 1];
        area.name = area_name(kind);
        area.bytes.assign(static_cast<size_t>(lens[kind - 1]), 0);
        area.defined.assign(area.bytes.size(), false);
    }
    Area& common = areas_[nb::CPU_COMMON_ADDR - 1];
    std::copy(image.data.begin(), image.data.end(), common.bytes.begin());
    std::fill(common.defined.begin(), common.defined.begin() + static_cast<std::ptrdiff_t>(image.data.size()), true);

    try {
        cmds_ = nb::decode_commands(cmd_);
        records_ = nb::decode_op_info(image.op_info);
    } catch (const std::exception& e) {
        fault(fmt::format("the image does not decode: {}", e.what()));
    }
    for (size_t i = 0; i < cmds_.size(); ++i) {
        const nb::DecodedCmd& c = cmds_[i];
        cmd_index_[c.offset] = i;
        if (!c.block.empty()) {
            const int64_t begin = c.offset + c.field("length") * 4;
            blocks_.emplace_back(begin, begin + static_cast<int64_t>(c.block.size()) * 4);
        }
    }
    for (size_t i = 0; i < records_.size(); ++i) {
        record_index_[records_[i].offset] = i;
        if (records_[i].npu_offs >= 0) first_commands_[records_[i].npu_offs] = i;
    }
}

const V100Executor::Machine::Area& V100Executor::Machine::cpu_area(int64_t kind, int64_t offs, int64_t bytes,
                                                                   const std::string& what) const {
    if (kind < nb::CPU_IN_ADDR || kind > nb::CPU_COMMON_ADDR) fault(fmt::format("address kind {} names no area", kind));
    const Area& area = areas_[kind - 1];
    if (offs < 0 || bytes < 0 || offs + bytes > static_cast<int64_t>(area.bytes.size()))
        fault(fmt::format("{} at byte {} of the {} area run past its {} bytes", what, offs, area.name, area.bytes.size()));
    return area;
}

V100Executor::Machine::Area& V100Executor::Machine::cpu_area(int64_t kind, int64_t offs, int64_t bytes, const std::string& what) {
    return const_cast<Area&>(std::as_const(*this).cpu_area(kind, offs, bytes, what));
}

std::vector<float> V100Executor::Machine::load(int64_t kind, int64_t offs, int64_t count) const {
    const int64_t bytes = count * float_size_;
    const uint8_t* base = nullptr;
    if (kind == nb::NPU_ADDR) {
        if (offs < 0 || count < 0 || offs + bytes > static_cast<int64_t>(cmd_.size()) * 4)
            fault(fmt::format("{} floats at byte {} of the NPU area run past its {} bytes", count, offs, cmd_.size() * 4));
        base = reinterpret_cast<const uint8_t*>(cmd_.data()) + offs;
    } else {
        const Area& area = cpu_area(kind, offs, bytes, fmt::format("{} floats", count));
        for (int64_t b = offs; b < offs + bytes; ++b)
            if (!area.defined[static_cast<size_t>(b)])
                fault(fmt::format("byte {} of the {} area is read before anything has written it", b, area.name));
        base = area.bytes.data() + offs;
    }
    std::vector<float> values(static_cast<size_t>(count));
    if (float_size_ == 4) {
        std::memcpy(values.data(), base, static_cast<size_t>(bytes));
        return values;
    }
    // One conversion for the whole operand: the conversion reads the configuration each call.
    std::vector<uint16_t> bits(static_cast<size_t>(count));
    std::memcpy(bits.data(), base, static_cast<size_t>(bytes));
    return v180::numkit::float16_to_float32(std::span<const uint16_t>(bits));
}

void V100Executor::Machine::store(int64_t kind, int64_t offs, std::span<const float> values) {
    const auto count = static_cast<int64_t>(values.size());
    const int64_t bytes = count * float_size_;
    uint8_t* base = nullptr;
    if (kind == nb::NPU_ADDR) {
        const bool in_block = std::any_of(blocks_.begin(), blocks_.end(), [&](const auto& block) {
            return block.first <= offs && offs + bytes <= block.second;
        });
        if (!in_block) fault(fmt::format("{} bytes written at byte {} of the NPU area, outside every embedded block", bytes, offs));
        base = reinterpret_cast<uint8_t*>(cmd_.data()) + offs;
    } else {
        Area& area = cpu_area(kind, offs, bytes, fmt::format("{} floats written", count));
        std::fill(area.defined.begin() + offs, area.defined.begin() + offs + bytes, true);
        base = area.bytes.data() + offs;
    }
    if (float_size_ == 4) {
        std::memcpy(base, values.data(), static_cast<size_t>(bytes));
        return;
    }
    const std::vector<uint16_t> bits = v180::numkit::float32_to_float16(values, "uint16");
    std::memcpy(base, bits.data(), static_cast<size_t>(bytes));
}

void V100Executor::Machine::store(const Operand& operand, std::span<const float> values) {
    if (static_cast<int64_t>(values.size()) != operand.count)
        fault(fmt::format("{} values for an operand of {}", values.size(), operand.count));
    store(operand.kind, operand.offs, values);
}

void V100Executor::Machine::keep_load_zero(int64_t kind, int64_t offs, int64_t bytes) {
    Area& area = cpu_area(kind, offs, bytes, fmt::format("a plane of {} bytes", bytes));
    std::fill(area.defined.begin() + offs, area.defined.begin() + offs + bytes, true);
}

// ---- Commands and records --------------------------------------------------------------------

const nb::DecodedCmd& V100Executor::Machine::command_at(int64_t offset) const {
    const auto it = cmd_index_.find(offset);
    if (it == cmd_index_.end()) fault(fmt::format("the chain goes on at {}, which starts no command", offset));
    return cmds_[it->second];
}

int64_t V100Executor::Machine::command_behind(int64_t offset) const {
    const auto it = cmd_index_.find(offset);
    if (it == cmd_index_.end() || it->second + 1 >= cmds_.size()) fault(fmt::format("no command behind the one at {}", offset));
    return cmds_[it->second + 1].offset;
}

void V100Executor::Machine::patch_word(int64_t at, uint32_t value) {
    auto it = cmd_index_.upper_bound(at);
    if (at % 4 != 0 || it == cmd_index_.begin()) fault(fmt::format("word at byte {} lies in no command", at));
    nb::DecodedCmd& cmd = cmds_[std::prev(it)->second];
    const int64_t words = cmd.field("length");
    if (at >= cmd.offset + words * 4) fault(fmt::format("word at byte {} lies in no command's words", at));
    cmd_[static_cast<size_t>(at / 4)] = value;
    const auto span = std::span<const uint32_t>(cmd_).subspan(static_cast<size_t>(cmd.offset / 4),
                                                             static_cast<size_t>(words) + cmd.block.size());
    nb::DecodedCmd fresh = nb::decode_commands(span).at(0);
    fresh.offset = cmd.offset;
    cmd = std::move(fresh);
}

void V100Executor::Machine::set_next(int64_t offset, int64_t next) {
    command_at(offset);
    patch_word(offset + 4, static_cast<uint32_t>(static_cast<int32_t>(next)));
}

Operand V100Executor::Machine::address_operand(const nb::DecodedCmd& cmd, std::string_view name, int64_t count) {
    return {cmd.field(fmt::format("{}_kind", name)), cmd.field(fmt::format("{}_offs", name)), count};
}

Operand V100Executor::Machine::vector_operand(const nb::DecodedCmd& cmd, std::string_view name) {
    return address_operand(cmd, name, cmd.field(fmt::format("{}_count", name)));
}

Operand V100Executor::Machine::matrix_operand(const nb::DecodedCmd& cmd, std::string_view name) {
    return address_operand(cmd, name,
                           int64_t{cmd.field(fmt::format("{}_rows", name))} * cmd.field(fmt::format("{}_cols", name)));
}

const V100Executor::Machine::Record& V100Executor::Machine::record_at(int64_t offset) const {
    const auto it = record_index_.find(offset);
    if (it == record_index_.end()) fault(fmt::format("no op-info record starts at {}", offset));
    return records_[it->second];
}

const V100Executor::Machine::Record& V100Executor::Machine::owner_of(int64_t offset) const {
    const auto it = first_commands_.upper_bound(offset);
    if (it == first_commands_.begin()) fault(fmt::format("the command at {} belongs to no op's record", offset));
    return records_[std::prev(it)->second];
}

std::vector<const V100Executor::Machine::Record*> V100Executor::Machine::consumers_of(const Record& record) const {
    std::vector<const Record*> consumers;
    for (const Record& r : records_)
        if (std::find(r.input_offsets.begin(), r.input_offsets.end(), static_cast<uint32_t>(record.offset)) !=
            r.input_offsets.end())
            consumers.push_back(&r);
    return consumers;
}

const V100Executor::Machine::Record& V100Executor::Machine::input_of(const Record& record, size_t i) const {
    if (i >= record.input_offsets.size())
        fault(fmt::format("record {} has {} inputs, not {}", record.index, record.input_offsets.size(), i + 1));
    if (record.input_offsets[i] == kEnd) fault(fmt::format("input {} of record {} is a hole", i, record.index));
    return record_at(record.input_offsets[i]);
}

Operand V100Executor::Machine::block_of(const Record& record) {
    if (record.cpu_offs < 0) fault(fmt::format("record {} names no block", record.index));
    int64_t count = 1;
    for (int32_t d : record.shape) count *= d;
    return {record.cpu_type, record.cpu_offs, count};
}

// ---- The chain -------------------------------------------------------------------------------

void V100Executor::Machine::run() {
    if (cmds_.empty()) return;
    int64_t offset = 0;
    for (int64_t executed = 0; offset != -1; ++executed) {
        if (executed >= options_.max_commands)
            fault(fmt::format("the chain runs on past {} commands: a loop that never ends", options_.max_commands));
        const nb::DecodedCmd& cmd = command_at(offset);
        try {
            offset = execute(cmd);
        } catch (const InterpreterFault& e) {
            throw InterpreterFault(fmt::format("{} at {}: {}", cmd.name, cmd.offset, e.what()));
        }
    }
}

int64_t V100Executor::Machine::execute(const nb::DecodedCmd& cmd) {
    using Step = void (Machine::*)(const nb::DecodedCmd&);
    static const std::map<std::string_view, Step> kSteps = {
        {"vector_copy", &Machine::vector_copy},
        {"matrix_copy", &Machine::matrix_copy},
        {"slice", &Machine::slice},
        {"broadcast", &Machine::broadcast},
        {"add", &Machine::elementwise},
        {"sub", &Machine::elementwise},
        {"mul", &Machine::elementwise},
        {"square", &Machine::square},
        {"onemultipilier", &Machine::scalar_step},
        {"divscalar", &Machine::scalar_step},
        {"subscalar", &Machine::scalar_step},
        {"arith_by_conv", &Machine::arith_by_conv},
        {"maclaurin", &Machine::maclaurin},
        {"sumall", &Machine::sumall},
        {"sum", &Machine::block_reduce},
        {"mean", &Machine::block_reduce},
        {"max", &Machine::block_reduce},
        {"min", &Machine::block_reduce},
        {"down_sample_max", &Machine::down_sample_max},
        {"matmul", &Machine::matmul},
        {"matmul_add", &Machine::matmul},
        {"conv2d", &Machine::convolution},
        {"depthwise_conv2d", &Machine::convolution},
        {"conv2d_add", &Machine::convolution},
        {"depthwise_conv2d_add", &Machine::convolution},
        {"pool", &Machine::pool},
    };
    std::optional<int64_t> next;
    if (cmd.name == "mcu") {
        next = run_mcu(cmd);
    } else if (cmd.name != "load_firmware") {
        const auto it = kSteps.find(cmd.name);
        if (it == kSteps.end()) fault(fmt::format("no step executes a {} command", cmd.name));
        (this->*(it->second))(cmd);
        ++kinds_[std::string(cmd.name)];
    } else {
        ++kinds_["load_firmware"];
    }
    if (next) return *next;
    // Read after the step: an MCU routine may have re-pointed its own command.
    const uint32_t live = command_at(cmd.offset).field("next_cmd_offs");
    return live == kEnd ? -1 : static_cast<int64_t>(live);
}

// ---- NPU commands ----------------------------------------------------------------------------

void V100Executor::Machine::vector_copy(const nb::DecodedCmd& cmd) {
    store(vector_operand(cmd, "dst"), load(vector_operand(cmd, "src")));
}

void V100Executor::Machine::matrix_copy(const nb::DecodedCmd& cmd) {
    const int64_t rows = cmd.field("src_rows"), cols = cmd.field("src_cols");
    const int64_t dst_rows = cmd.field("dst_rows"), dst_cols = cmd.field("dst_cols");
    const int64_t top = cmd.field("top"), left = cmd.field("left");
    if (top + rows > dst_rows || left + cols > dst_cols)
        fault(fmt::format("a {} x {} plane at ({}, {}) of a {} x {} plane", rows, cols, top, left, dst_rows, dst_cols));
    const Operand src = matrix_operand(cmd, "src"), dst = matrix_operand(cmd, "dst");
    keep_load_zero(dst.kind, dst.offs, dst.count * float_size_);
    const std::vector<float> values = load(src);
    for (int64_t r = 0; r < rows; ++r)
        store(dst.kind, dst.offs + ((top + r) * dst_cols + left) * float_size_,
              std::span(values).subspan(static_cast<size_t>(r * cols), static_cast<size_t>(cols)));
}

void V100Executor::Machine::slice(const nb::DecodedCmd& cmd) {
    const int64_t in_rank = cmd.field("input_rank"), out_rank = cmd.field("output_rank"), axes = cmd.field("axes");
    if (static_cast<int64_t>(cmd.extra.size()) != in_rank + out_rank + 3 * axes)
        fault(fmt::format("a slice of rank {} into rank {} over {} axes with {} variable words", in_rank, out_rank, axes,
                          cmd.extra.size()));
    auto words = [&](int64_t from, int64_t n) {
        std::vector<int64_t> list;
        for (int64_t i = 0; i < n; ++i) list.push_back(static_cast<int32_t>(cmd.extra[static_cast<size_t>(from + i)]));
        return list;
    };
    const std::vector<int64_t> in_dims = words(0, in_rank), out_dims = words(in_rank, out_rank);
    const std::vector<int64_t> begin = words(in_rank + out_rank, axes), step = words(in_rank + out_rank + 2 * axes, axes);
    const std::vector<float> in = load(address_operand(cmd, "input", count_of(in_dims)));
    store(address_operand(cmd, "output", count_of(out_dims)), v100exec::slice_values(in, in_dims, out_dims, begin, step));
}

void V100Executor::Machine::broadcast(const nb::DecodedCmd& cmd) {
    const int64_t n = cmd.field("src_rank"), m = cmd.field("dst_rank");
    if (static_cast<int64_t>(cmd.extra.size()) != n + m) fault("broadcast dimensions do not fill its variable words");
    const std::vector<int64_t> src(cmd.extra.begin(), cmd.extra.begin() + n), dst(cmd.extra.begin() + n, cmd.extra.end());
    const std::vector<float> values = load(address_operand(cmd, "src", count_of(src)));
    store(address_operand(cmd, "dst", count_of(dst)), broadcast_values(values, src, dst));
}

void V100Executor::Machine::elementwise(const nb::DecodedCmd& cmd) {
    const std::vector<float> a = load(vector_operand(cmd, "a")), b = load(vector_operand(cmd, "b"));
    const Operand out_operand = vector_operand(cmd, "out");
    if (b.size() != a.size() || out_operand.count != static_cast<int64_t>(a.size()))
        fault(fmt::format("{} of {} and {} elements into {}", cmd.name, a.size(), b.size(), out_operand.count));
    std::vector<float> out(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        out[i] = cmd.name == "add" ? a[i] + b[i] : cmd.name == "sub" ? a[i] - b[i] : a[i] * b[i];
    store(out_operand, out);
}

void V100Executor::Machine::square(const nb::DecodedCmd& cmd) {
    std::vector<float> values = load(vector_operand(cmd, "src"));
    for (float& v : values) v *= v;
    store(vector_operand(cmd, "dst"), values);
}

void V100Executor::Machine::scalar_step(const nb::DecodedCmd& cmd) {
    const uint32_t word = cmd.field("scalar");
    std::vector<float> values = load(vector_operand(cmd, "src"));
    if (cmd.name == "onemultipilier") {
        // A hardware float.
        const float factor = float_size_ == 2 ? static_cast<float>(from_half(static_cast<uint16_t>(word))) : bits_float(word);
        for (float& v : values) v *= factor;
    } else {
        const float scalar = bits_float(word);
        for (float& v : values) v = cmd.name == "divscalar" ? v / scalar : v - scalar;
    }
    store(vector_operand(cmd, "dst"), values);
}

void V100Executor::Machine::arith_by_conv(const nb::DecodedCmd& cmd) {
    const int64_t col = cmd.field("col"), row = cmd.field("row"), arith = cmd.field("arith");
    const std::vector<float> data = load(vector_operand(cmd, "data"));
    const std::vector<float> filter = load(vector_operand(cmd, "scratch"));
    if (static_cast<int64_t>(data.size()) != col * row * arith || static_cast<int64_t>(filter.size()) != arith * 10)
        fault(fmt::format("col {}, row {}, arith {} over {} data and {} filter elements", col, row, arith, data.size(),
                          filter.size()));
    std::vector<float> out(data.size());
    for (size_t e = 0; e < data.size(); ++e) {
        const auto a = static_cast<size_t>(static_cast<int64_t>(e) / col % arith);
        out[e] = data[e] * filter[a * 10] + filter[a * 10 + 1];
    }
    store(vector_operand(cmd, "out"), out);
}

void V100Executor::Machine::maclaurin(const nb::DecodedCmd& cmd) {
    const Operand table = address_operand(cmd, "table", 0);
    constexpr int64_t kWords = 4 + nb::MACLARIN_SPAN_LEN + 3 * nb::MACLARIN_PARA_LEN;
    if (table.kind != nb::NPU_ADDR || table.offs % 4 != 0 || table.offs + kWords * 4 > static_cast<int64_t>(cmd_.size()) * 4)
        fault(fmt::format("a polynomial table of kind {} at {}", table.kind, table.offs));
    const uint32_t* words = cmd_.data() + table.offs / 4;
    const int64_t para_len = words[2];
    if (para_len < 1 || para_len > nb::MACLARIN_PARA_LEN) fault(fmt::format("a polynomial table of {} coefficients", para_len));
    float span[nb::MACLARIN_SPAN_LEN];
    for (int64_t i = 0; i < nb::MACLARIN_SPAN_LEN; ++i)
        span[i] = float_size_ == 2 ? static_cast<float>(from_half(static_cast<uint16_t>(words[4 + i]))) : bits_float(words[4 + i]);
    std::vector<float> values = load(vector_operand(cmd, "src"));
    for (float& x : values) {
        const float clamped = std::clamp(x, span[0], span[3]);
        const int segment = clamped < span[1] ? 0 : clamped < span[2] ? 1 : 2;
        const uint32_t* p = words + 4 + nb::MACLARIN_SPAN_LEN + segment * nb::MACLARIN_PARA_LEN;
        float y = 0;
        for (int64_t k = para_len; k-- > 0;) y = y * clamped + bits_float(p[k]);
        x = std::isnan(x) ? x : y;
    }
    store(vector_operand(cmd, "dst"), values);
}

void V100Executor::Machine::sumall(const nb::DecodedCmd& cmd) {
    float sum = 0;
    for (float v : load(vector_operand(cmd, "src"))) sum += v;
    const float out[] = {sum * bits_float(cmd.field("scale"))};
    store(vector_operand(cmd, "dst"), out);
}

void V100Executor::Machine::block_reduce(const nb::DecodedCmd& cmd) {
    const int64_t rows = cmd.field("src_rows"), cols = cmd.field("src_cols");
    const int64_t dst_rows = cmd.field("dst_rows"), dst_cols = cmd.field("dst_cols");
    if (rows % dst_rows != 0 || cols % dst_cols != 0) fault(fmt::format("{} x {} into {} x {}", rows, cols, dst_rows, dst_cols));
    const int64_t br = rows / dst_rows, bc = cols / dst_cols;
    const std::vector<float> src = load(matrix_operand(cmd, "src"));
    std::vector<float> out(static_cast<size_t>(dst_rows * dst_cols));
    for (int64_t i = 0; i < dst_rows; ++i)
        for (int64_t j = 0; j < dst_cols; ++j) {
            float acc = cmd.name == "max" ? -std::numeric_limits<float>::infinity()
                        : cmd.name == "min" ? std::numeric_limits<float>::infinity() : 0.0f;
            for (int64_t r = i * br; r < (i + 1) * br; ++r)
                for (int64_t c = j * bc; c < (j + 1) * bc; ++c) {
                    const float v = src[static_cast<size_t>(r * cols + c)];
                    acc = cmd.name == "max" ? std::max(acc, v) : cmd.name == "min" ? std::min(acc, v) : acc + v;
                }
            out[static_cast<size_t>(i * dst_cols + j)] = cmd.name == "mean" ? acc / static_cast<float>(br * bc) : acc;
        }
    store(matrix_operand(cmd, "dst"), out);
}

void V100Executor::Machine::down_sample_max(const nb::DecodedCmd& cmd) {
    const std::vector<float> src = load(vector_operand(cmd, "src"));
    const Operand dst = vector_operand(cmd, "dst");
    const auto unit = static_cast<size_t>(nb::LIMITED_DOWN_SAMPLE_UNIT_SIZE);
    if (static_cast<size_t>(dst.count) != (src.size() + unit - 1) / unit)
        fault(fmt::format("{} elements down-sampled into {}", src.size(), dst.count));
    std::vector<float> out;
    for (size_t i = 0; i < src.size(); i += unit)
        out.push_back(*std::max_element(src.begin() + static_cast<std::ptrdiff_t>(i),
                                        src.begin() + static_cast<std::ptrdiff_t>(std::min(src.size(), i + unit))));
    store(dst, out);
}

void V100Executor::Machine::matmul(const nb::DecodedCmd& cmd) {
    const int64_t rows = cmd.field("data_rows"), cols = cmd.field("data_cols");
    const int64_t w_rows = cmd.field("weight_rows"), w_cols = cmd.field("weight_cols");
    const int64_t out_rows = cmd.field("out_rows");
    if (w_rows != cols || cmd.field("out_cols") != w_cols)
        fault(fmt::format("{} x {} times {} x {} into {} columns", rows, cols, w_rows, w_cols, cmd.field("out_cols")));
    // One flag per data row: bit 0 reads the row as zeros (it has no place in the buffer), bit 1
    // skips it (no output row).
    std::vector<uint8_t> flags(static_cast<size_t>(rows), nb::BATCH_FLAGS_NORMAL);
    if (cmd.field("flags_kind") == nb::NPU_ADDR) {
        const int64_t at = cmd.field("flags_offs");
        if (at + rows > static_cast<int64_t>(cmd_.size()) * 4) fault("row flags past the end of the command image");
        std::memcpy(flags.data(), reinterpret_cast<const uint8_t*>(cmd_.data()) + at, flags.size());
    } else if (cmd.field("flags_kind") != 0) {
        fault(fmt::format("row flags of address kind {}", cmd.field("flags_kind")));
    }
    const auto stored = std::count_if(flags.begin(), flags.end(), [](uint8_t f) { return !(f & nb::BATCH_FLAGS_NORMAL_ZERO); });
    const auto sampled = std::count_if(flags.begin(), flags.end(), [](uint8_t f) { return !(f & nb::BATCH_FLAGS_SKIP); });
    if (sampled != out_rows) fault(fmt::format("{} rows sampled into {} output rows", sampled, out_rows));
    const std::vector<float> data = load(address_operand(cmd, "data", stored * cols));
    const std::vector<float> weight = load(matrix_operand(cmd, "weight"));
    std::vector<float> out = cmd.name == "matmul_add" ? load(matrix_operand(cmd, "addend"))
                                                      : std::vector<float>(static_cast<size_t>(out_rows * w_cols), 0.0f);
    int64_t stored_row = 0, out_row = 0;
    for (uint8_t flag : flags) {
        const bool zero = flag & nb::BATCH_FLAGS_NORMAL_ZERO;
        if (!(flag & nb::BATCH_FLAGS_SKIP)) {
            for (int64_t j = 0; j < w_cols; ++j) {
                float acc = 0;
                if (!zero)
                    for (int64_t k = 0; k < cols; ++k)
                        acc += data[static_cast<size_t>(stored_row * cols + k)] * weight[static_cast<size_t>(k * w_cols + j)];
                out[static_cast<size_t>(out_row * w_cols + j)] += acc;
            }
            ++out_row;
        }
        if (!zero) ++stored_row;
    }
    store(matrix_operand(cmd, "out"), out);
}

void V100Executor::Machine::convolution(const nb::DecodedCmd& cmd) {
    const bool depthwise = cmd.name.starts_with("depthwise");
    const std::vector<int64_t> in = four(cmd, "input"), f = four(cmd, "filter"), s = four(cmd, "stride"), o = four(cmd, "output");
    const int64_t batch = in[0], channels = in[1], height = in[2], width = in[3];
    const int64_t kh = f[2], kw = f[3], sh = s[2], sw = s[3];
    // Filter [out, in, kh, kw]; depthwise [multiplier, channels, kh, kw], output channel c x
    // multiplier + m.
    const int64_t out_channels = depthwise ? f[1] * f[0] : f[0];
    if (f[1] != channels || o[0] != batch || o[1] != out_channels || s[0] != 1 || s[1] != 1 || height < kh || width < kw ||
        o[2] != (height - kh) / sh + 1 || o[3] != (width - kw) / sw + 1)
        fault(fmt::format("input [{}], filter [{}], strides [{}] give no output [{}]", fmt::join(in, ", "),
                          fmt::join(f, ", "), fmt::join(s, ", "), fmt::join(o, ", ")));
    const std::vector<float> x = load(address_operand(cmd, "input", count_of(in)));
    const std::vector<float> w = load(address_operand(cmd, "filter", count_of(f)));
    std::vector<float> out(static_cast<size_t>(count_of(o)), 0.0f);
    if (cmd.name.ends_with("_add")) {
        const std::vector<int64_t> add = used_dims(cmd, "addend");
        out = broadcast_values(load(address_operand(cmd, "addend", count_of(add))), add, o);
    }
    const int64_t mult = depthwise ? f[0] : 1;
    for (int64_t n = 0; n < batch; ++n)
        for (int64_t oc = 0; oc < out_channels; ++oc)
            for (int64_t y = 0; y < o[2]; ++y)
                for (int64_t xx = 0; xx < o[3]; ++xx) {
                    float acc = 0;
                    const int64_t first = depthwise ? oc / mult : 0, last = depthwise ? first + 1 : channels;
                    for (int64_t c = first; c < last; ++c) {
                        const int64_t filter_at = depthwise ? (oc % mult) * channels + c : oc * channels + c;
                        for (int64_t i = 0; i < kh; ++i)
                            for (int64_t j = 0; j < kw; ++j)
                                acc += x[static_cast<size_t>(((n * channels + c) * height + y * sh + i) * width + xx * sw + j)] *
                                       w[static_cast<size_t>((filter_at * kh + i) * kw + j)];
                    }
                    out[static_cast<size_t>(((n * out_channels + oc) * o[2] + y) * o[3] + xx)] += acc;
                }
    store(address_operand(cmd, "output", count_of(o)), out);
}

void V100Executor::Machine::pool(const nb::DecodedCmd& cmd) {
    const std::vector<int64_t> in = four(cmd, "input"), k = four(cmd, "ksize"), s = four(cmd, "stride"), o = four(cmd, "output");
    const int64_t planes = in[0] * in[1], height = in[2], width = in[3];
    const int64_t pt = cmd.field("pad_top"), pb = cmd.field("pad_bottom"), pl = cmd.field("pad_left"), pr = cmd.field("pad_right");
    const int64_t plane_h = cmd.field("plane_height"), plane_w = cmd.field("plane_width");
    const int64_t top = cmd.field("top"), left = cmd.field("left");
    const bool average = cmd.field("pool_type") == nb::POOL_AVG;
    if (o[0] != in[0] || o[1] != in[1] || k[0] != 1 || k[1] != 1 || (o[2] - 1) * s[2] + k[2] > height ||
        (o[3] - 1) * s[3] + k[3] > width || top + o[2] > plane_h || left + o[3] > plane_w)
        fault(fmt::format("input [{}], window [{}], strides [{}] give no output [{}] in a {} x {} plane", fmt::join(in, ", "),
                          fmt::join(k, ", "), fmt::join(s, ", "), fmt::join(o, ", "), plane_h, plane_w));
    const std::vector<float> x = load(address_operand(cmd, "input", count_of(in)));
    const Operand out = address_operand(cmd, "output", planes * plane_h * plane_w);
    keep_load_zero(out.kind, out.offs, out.count * float_size_);
    for (int64_t p = 0; p < planes; ++p)
        for (int64_t y = 0; y < o[2]; ++y) {
            std::vector<float> row(static_cast<size_t>(o[3]));
            for (int64_t xx = 0; xx < o[3]; ++xx) {
                float acc = average ? 0.0f : -std::numeric_limits<float>::infinity();
                int64_t real = 0;
                for (int64_t i = y * s[2]; i < y * s[2] + k[2]; ++i)
                    for (int64_t j = xx * s[3]; j < xx * s[3] + k[3]; ++j) {
                        // The pads of the input are not samples.
                        if (i < pt || i >= height - pb || j < pl || j >= width - pr) continue;
                        const float v = x[static_cast<size_t>((p * height + i) * width + j)];
                        acc = average ? acc + v : std::max(acc, v);
                        ++real;
                    }
                if (real == 0) fault(fmt::format("a window of nothing but pads at ({}, {})", y, xx));
                row[static_cast<size_t>(xx)] = average ? acc / static_cast<float>(real) : acc;
            }
            store(out.kind, out.offs + ((p * plane_h + top + y) * plane_w + left) * float_size_, row);
        }
}

// ---- The executor ----------------------------------------------------------------------------

V100Executor::V100Executor(const V100Image& image, V100Options options)
    : machine_(std::make_unique<Machine>(image, options)) {}

V100Executor::~V100Executor() = default;

void V100Executor::store(int64_t kind, int64_t offs, std::span<const double> values) {
    std::vector<float> floats(values.begin(), values.end());
    machine_->store(kind, offs, floats);
}

std::vector<double> V100Executor::load(int64_t kind, int64_t offs, int64_t count) const {
    const std::vector<float> values = machine_->load(kind, offs, count);
    return {values.begin(), values.end()};
}

void V100Executor::run() { machine_->run(); }

const V100Kinds& V100Executor::kinds() const { return machine_->kinds_; }

const std::vector<uint32_t>& V100Executor::command_image() const { return machine_->cmd_; }

V100Run run_v100(const V100Image& image, const std::vector<std::vector<double>>& inputs, V100Options options) {
    V100Executor executor(image, options);
    if (inputs.size() != image.inputs.size())
        fault(fmt::format("{} inputs fed to an image of {}", inputs.size(), image.inputs.size()));
    for (size_t i = 0; i < inputs.size(); ++i) {
        const V100Tensor& input = image.inputs[i];
        if (static_cast<int64_t>(inputs[i].size()) != count_of(input.shape))
            fault(fmt::format("input {} takes {} values, not {}", input.name, count_of(input.shape), inputs[i].size()));
        executor.store(nb::CPU_IN_ADDR, input.offset, inputs[i]);
    }
    executor.run();
    V100Run run;
    for (const V100Tensor& output : image.outputs)
        run.outputs.push_back(executor.load(nb::CPU_OUT_ADDR, output.offset, count_of(output.shape)));
    run.kinds = executor.kinds();
    return run;
}

}  // namespace velkor::testing
