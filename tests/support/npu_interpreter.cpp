#include "support/npu_interpreter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom.h"

namespace velkor::testing {

namespace {

namespace memplan = v150::memplan;
using v180::bitloom::CmdAssist;
using v180::bitloom::CmdKind;
using v180::bitloom::CmdLayout;
using v180::numkit::Format;

[[noreturn]] void fault(const std::string& message) { throw InterpreterFault(message); }

constexpr uint32_t kNibble = 0x0FFFFFFF;

std::string addr_text(uint64_t addr) { return fmt::format("0x{:08x}", addr); }

}  // namespace

uint16_t to_half(double value) {
    // Beyond single precision a value is an infinity of its sign, as the conversion unit gives it.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
        value = std::copysign(std::numeric_limits<double>::infinity(), value);
    const double values[] = {value};
    return v180::numkit::float32_to_float16(std::span<const double>(values), "uint16")[0];
}

double from_half(uint16_t bits) {
    const uint16_t values[] = {bits};
    return v180::numkit::float16_to_float32(std::span<const uint16_t>(values))[0];
}

// ---- Memory ----

NpuMemory::NpuMemory(const Container& c) {
    const auto len = [&](const char* key) { return c.info.at(key).get<size_t>(); };
    add_region(static_cast<uint32_t>(memplan::BASE_DATA_ADDR), len("data_content_len"));
    add_region(static_cast<uint32_t>(memplan::BASE_DATA_IN_ADDR), len("data_in_len"));
    add_region(static_cast<uint32_t>(memplan::BASE_DATA_OUT_ADDR), len("data_out_len"));
    add_region(static_cast<uint32_t>(memplan::BASE_WEIGHT_ADDR), c.weight, false);
    add_region(static_cast<uint32_t>(memplan::BASE_TMP_ADDR), c.tmp, false);
    add_region(static_cast<uint32_t>(memplan::BASE_MCU_ADDR), c.mcu, false);
    std::vector<uint8_t> cmd(c.cmd.size() * 4);
    std::memcpy(cmd.data(), c.cmd.data(), cmd.size());
    add_region(static_cast<uint32_t>(memplan::BASE_CMD_ADDR), std::move(cmd), false);
}

void NpuMemory::add_region(uint32_t base, size_t size) {
    Region& r = regions_[base >> 28];
    r = Region{true, true, std::vector<uint8_t>(size, 0xA5), std::vector<bool>(size, false)};
}

void NpuMemory::add_region(uint32_t base, std::vector<uint8_t> bytes, bool writable) {
    Region& r = regions_[base >> 28];
    const size_t size = bytes.size();
    r = Region{true, writable, std::move(bytes), std::vector<bool>(size, true)};
}

const NpuMemory::Region& NpuMemory::region(uint32_t addr, size_t count) const {
    const Region& r = regions_[addr >> 28];
    if (!r.present) fault(fmt::format("address {} lies in no memory region", addr_text(addr)));
    if ((addr & kNibble) + count > r.bytes.size())
        fault(fmt::format("{} bytes at {} run past the end of their region ({} bytes)", count, addr_text(addr),
                          r.bytes.size()));
    return r;
}

void NpuMemory::read(uint32_t addr, void* out, size_t count) const {
    const Region& r = region(addr, count);
    const size_t at = addr & kNibble;
    for (size_t i = 0; i < count; ++i)
        if (!r.defined[at + i])
            fault(fmt::format("byte {} is read before anything has written it", addr_text(addr + i)));
    std::memcpy(out, r.bytes.data() + at, count);
}

void NpuMemory::write(uint32_t addr, const void* in, size_t count) {
    const Region& found = region(addr, count);
    if (!found.writable) fault(fmt::format("{} bytes written at {}, in a read-only region", count, addr_text(addr)));
    Region& r = regions_[addr >> 28];
    const size_t at = addr & kNibble;
    std::memcpy(r.bytes.data() + at, in, count);
    std::fill(r.defined.begin() + static_cast<std::ptrdiff_t>(at),
              r.defined.begin() + static_cast<std::ptrdiff_t>(at + count), true);
}

bool NpuMemory::defined(uint32_t addr, size_t count) const {
    const Region& r = region(addr, count);
    const size_t at = addr & kNibble;
    return std::all_of(r.defined.begin() + static_cast<std::ptrdiff_t>(at),
                       r.defined.begin() + static_cast<std::ptrdiff_t>(at + count), [](bool b) { return b; });
}

namespace {

// ---- Elements ----

int64_t element_size(Format f) { return v180::numkit::format_row(f).bytes; }

// The stored element at `addr`: an integer code, or the value of a float element.
double load(const NpuMemory& m, uint32_t addr, Format f) {
    switch (f) {
        case Format::Int8: {
            int8_t v;
            m.read(addr, &v, 1);
            return v;
        }
        case Format::Int16: {
            int16_t v;
            m.read(addr, &v, 2);
            return v;
        }
        case Format::Fp16: {
            uint16_t v;
            m.read(addr, &v, 2);
            return from_half(v);
        }
        case Format::Fp32: {
            float v;
            m.read(addr, &v, 4);
            return v;
        }
    }
    fault("an element of no format");
}

// The integer code nearest `value` (ties to even), saturated; NaN takes the largest code.
int64_t saturate(double value, Format f) {
    const auto& row = v180::numkit::format_row(f);
    if (std::isnan(value)) return row.max;
    const double rounded = std::nearbyint(value);
    return static_cast<int64_t>(std::clamp(rounded, static_cast<double>(row.min), static_cast<double>(row.max)));
}

// Stores `value`: a code for the integer formats (rounded and saturated here), the value itself
// for the float formats.
void store(NpuMemory& m, uint32_t addr, Format f, double value) {
    switch (f) {
        case Format::Int8: {
            const auto v = static_cast<int8_t>(saturate(value, f));
            m.write(addr, &v, 1);
            return;
        }
        case Format::Int16: {
            const auto v = static_cast<int16_t>(saturate(value, f));
            m.write(addr, &v, 2);
            return;
        }
        case Format::Fp16: {
            const uint16_t v = to_half(value);
            m.write(addr, &v, 2);
            return;
        }
        case Format::Fp32: {
            const auto v = static_cast<float>(value);
            m.write(addr, &v, 4);
            return;
        }
    }
}

// One tensor a command reads or writes: where it starts, its element format and the scale that
// turns an integer code into its value.
struct Side {
    uint32_t addr = 0;
    Format format = Format::Fp16;
    double scale = 1.0;

    uint32_t at(int64_t offset) const {
        const int64_t a = static_cast<int64_t>(addr) + offset * element_size(format);
        if (a < 0 || a > UINT32_MAX || (static_cast<uint32_t>(a) >> 28) != (addr >> 28))
            fault(fmt::format("element {} from {} leaves its region", offset, addr_text(addr)));
        return static_cast<uint32_t>(a);
    }
    double value(const NpuMemory& m, int64_t offset) const {
        const double v = load(m, at(offset), format);
        return v180::numkit::is_integer(format) ? v * scale : v;
    }
    void put(NpuMemory& m, int64_t offset, double value) const {
        store(m, at(offset), format, v180::numkit::is_integer(format) ? value * scale : value);
    }
};

// ---- Commands ----

// One command in its full form with its layout.
struct Cmd {
    const CmdLayout* layout = nullptr;
    std::vector<uint32_t> words;

    uint32_t operator[](const char* field) const { return CmdAssist::get_cmd_domain(*layout, field, words); }
    double real(const char* field) const { return std::bit_cast<float>((*this)[field]); }
    double half(const char* field) const { return from_half(static_cast<uint16_t>((*this)[field])); }
};

Format op_format(uint32_t code) {
    switch (code) {
        case 0: return Format::Fp16;
        case 1: return Format::Int8;
        case 2: return Format::Int16;
        default: fault(fmt::format("op-unit format code {} has no format", code));
    }
}

Format mac_format(uint32_t code) { return code == 0 ? Format::Int16 : Format::Int8; }

Side op_side(const Cmd& c, const char* addr, const char* format, const char* scale) {
    return {c[addr], op_format(c[format]), scale ? c.real(scale) : 1.0};
}

// The tile of an op-unit command: rows, positions per row, channels per position, and each
// side's pitches in elements.
struct Tile {
    int64_t height, width, channel, in_c, in_wc, out_c, out_wc;
    int64_t in(int64_t h, int64_t w, int64_t c) const { return h * in_wc + w * in_c + c; }
    int64_t out(int64_t h, int64_t w, int64_t c) const { return h * out_wc + w * out_c + c; }
};

Tile tile_of(const Cmd& c) {
    return {c["height"], c["width"], c["channel"], c["in_c_stride"], c["in_wc_stride"], c["out_c_stride"],
            c["out_wc_stride"]};
}

template <typename F>
void each(const Tile& t, F f) {
    for (int64_t h = 0; h < t.height; ++h)
        for (int64_t w = 0; w < t.width; ++w)
            for (int64_t c = 0; c < t.channel; ++c) f(h, w, c);
}

const CmdLayout& layout(CmdKind kind) { return v180::bitloom::cmd_layout(kind); }

Cmd decode(CmdKind kind, std::span<const uint32_t> words) { return {&layout(kind), {words.begin(), words.end()}}; }

double arith(uint32_t mode, double a, double b, const char* what) {
    switch (mode) {
        case 0: return a + b;
        case 1: return a - b;
        case 2: return a * b;
        case 3: return a / b;
        default: fault(fmt::format("{} mode {} has no operation", what, mode));
    }
}

std::string run_activation(NpuMemory& m, const Cmd& c) {
    const Tile t = tile_of(c);
    const uint32_t mode = c["active_mode"];
    const Side in0 = op_side(c, "data0_addr", "in0_format", "in0_scale");
    const Side out = op_side(c, "out_addr", "out_format", "out_scale");
    const double cap = c["relu_max_value"];
    const auto capped = [&](double y) { return cap > 0 ? std::min(y, cap) : y; };
    if (mode == 0) {
        const Side in1 = op_side(c, "data1_addr", "in1_format", "in1_scale");
        each(t, [&](int64_t h, int64_t w, int64_t k) {
            const double x = in0.value(m, t.in(h, w, k));
            const double slope = in1.value(m, t.in(h, w, k));
            out.put(m, t.out(h, w, k), capped(x > 0 ? x : x * slope));
        });
        return "op/prelu";
    }
    const double para = c.half("para"), para2 = c.half("para2"), para3 = c.half("para3");
    each(t, [&](int64_t h, int64_t w, int64_t k) {
        const double x = in0.value(m, t.in(h, w, k));
        double y;
        switch (mode) {
            case 1: y = capped(std::max(x, 0.0)); break;
            case 2: y = 1 / (1 + std::exp(-x)); break;
            case 3: y = std::tanh(x); break;
            case 4: y = x > 0 ? para * x : para2 * std::exp(x) + para3; break;
            default: fault(fmt::format("activation mode {} has no function", mode));
        }
        out.put(m, t.out(h, w, k), y);
    });
    return "op/activation";
}

std::string run_pool(NpuMemory& m, const Cmd& c) {
    const Tile t = tile_of(c);
    const int64_t ph = c["pool_height"], pw = c["pool_width"];
    if (ph < 1 || pw < 1) fault(fmt::format("pool window {} x {}", ph, pw));
    const bool average = c["pool_mode"] == 1;
    const double divisor = c.half("para");
    const Side in = op_side(c, "data_addr", "in_format", "in_scale");
    const Side out = op_side(c, "out_addr", "out_format", "out_scale");
    for (int64_t oh = 0; oh < t.height / ph; ++oh)
        for (int64_t ow = 0; ow < t.width / pw; ++ow)
            for (int64_t k = 0; k < t.channel; ++k) {
                double acc = average ? 0.0 : -std::numeric_limits<double>::infinity();
                for (int64_t i = 0; i < ph; ++i)
                    for (int64_t j = 0; j < pw; ++j) {
                        const double x = in.value(m, t.in(oh * ph + i, ow * pw + j, k));
                        acc = average ? acc + x : std::max(acc, x);
                    }
                out.put(m, t.out(oh, ow, k), average ? acc / divisor : acc);
            }
    return average ? "op/avgpool" : "op/maxpool";
}

std::string run_copy(NpuMemory& m, const Cmd& c) {
    const Tile t = tile_of(c);
    const Side in = op_side(c, "data_addr", "in_format", "in_scale");
    const Side out = op_side(c, "out_addr", "out_format", "out_scale");
    each(t, [&](int64_t h, int64_t w, int64_t k) { out.put(m, t.out(h, w, k), in.value(m, t.in(h, w, k))); });
    return "op/copy";
}

std::string run_fill(NpuMemory& m, const Cmd& c) {
    const Tile t = tile_of(c);
    if (c["in_format"] != 0) fault("a fill whose constant is not half precision");
    const double value = c.half("para");
    const Side out = op_side(c, "out_addr", "out_format", nullptr);
    // The fill carries no scale: only 0 has the same code in every format.
    if (value != 0 && v180::numkit::is_integer(out.format)) fault("a fill of a non-zero constant into integer data");
    each(t, [&](int64_t h, int64_t w, int64_t k) { out.put(m, t.out(h, w, k), value); });
    return "op/fill";
}

std::string run_reduce(NpuMemory& m, const Cmd& c) {
    const Tile t = tile_of(c);
    const uint32_t mode = c["reduce_mode"], axis = c["reduce_axis"];
    const double divisor = c.half("para");
    const Side in = op_side(c, "data_addr", "in_format", "in_scale");
    const Side out = op_side(c, "out_addr", "out_format", "out_scale");
    if (mode > 2) fault(fmt::format("reduce mode {} has no function", mode));
    if (axis > 1) fault(fmt::format("reduce axis {} has no direction", axis));
    const auto combine = [&](double acc, double x) {
        return mode == 0 ? acc + x : mode == 1 ? std::max(acc, x) : std::min(acc, x);
    };
    const double start = mode == 0 ? 0.0 : mode == 1 ? -std::numeric_limits<double>::infinity()
                                                     : std::numeric_limits<double>::infinity();
    const auto finish = [&](double acc) { return mode == 0 ? acc / divisor : acc; };
    if (axis == 0) {
        for (int64_t h = 0; h < t.height; ++h)
            for (int64_t w = 0; w < t.width; ++w) {
                double acc = start;
                for (int64_t k = 0; k < t.channel; ++k) acc = combine(acc, in.value(m, t.in(h, w, k)));
                out.put(m, t.out(h, w, 0), finish(acc));
            }
    } else {
        for (int64_t h = 0; h < t.height; ++h)
            for (int64_t k = 0; k < t.channel; ++k) {
                double acc = start;
                for (int64_t w = 0; w < t.width; ++w) acc = combine(acc, in.value(m, t.in(h, w, k)));
                out.put(m, t.out(h, 0, k), finish(acc));
            }
    }
    return "op/reduce";
}

std::string run_tensor_vector(NpuMemory& m, const Cmd& c, bool batch_norm) {
    const Tile t = tile_of(c);
    const Side in0 = op_side(c, "data0_addr", "in0_format", "in0_scale");
    const Side in1 = op_side(c, "data1_addr", "in1_format", "in1_scale");
    const Side out = op_side(c, "out_addr", "out_format", "out_scale");
    if (batch_norm) {
        const Side in2 = op_side(c, "data2_addr", "in2_format", "in2_scale");
        each(t, [&](int64_t h, int64_t w, int64_t k) {
            out.put(m, t.out(h, w, k), in0.value(m, t.in(h, w, k)) * in1.value(m, k) + in2.value(m, k));
        });
        return "op/batch-norm";
    }
    const uint32_t mode = c["tensor_vector_proc_mode"];
    each(t, [&](int64_t h, int64_t w, int64_t k) {
        out.put(m, t.out(h, w, k), arith(mode, in0.value(m, t.in(h, w, k)), in1.value(m, k), "tensor-vector"));
    });
    return "op/tensor-vector";
}

std::string run_tensor_tensor(NpuMemory& m, const Cmd& c) {
    const Tile t = tile_of(c);
    const uint32_t mode = c["tensor_tensor_proc_mode"];
    const Side out = op_side(c, "out_addr", "out_format", "out_scale");
    const Side in1 = op_side(c, "data1_addr", "in1_format", "in1_scale");
    if (c["data0_addr"] == static_cast<uint32_t>(memplan::BASE_FE_ADDR)) {
        // Input 0 is the half-precision constant of `para`.
        if (c["in0_format"] != 0) fault("a constant input 0 that is not half precision");
        const double scalar = c.half("para");
        each(t, [&](int64_t h, int64_t w, int64_t k) {
            out.put(m, t.out(h, w, k), arith(mode, scalar, in1.value(m, t.in(h, w, k)), "tensor-tensor"));
        });
        return "op/reversed-scalar";
    }
    const Side in0 = op_side(c, "data0_addr", "in0_format", "in0_scale");
    each(t, [&](int64_t h, int64_t w, int64_t k) {
        out.put(m, t.out(h, w, k),
                arith(mode, in0.value(m, t.in(h, w, k)), in1.value(m, t.in(h, w, k)), "tensor-tensor"));
    });
    return "op/element-wise";
}

std::string run_tensor_scalar(NpuMemory& m, const Cmd& c) {
    const Tile t = tile_of(c);
    const uint32_t mode = c["tensor_proc_mode"];
    const double s = c.half("para");
    const Side in = op_side(c, "data_addr", "in_format", "in_scale");
    const Side out = op_side(c, "out_addr", "out_format", "out_scale");
    each(t, [&](int64_t h, int64_t w, int64_t k) {
        const double x = in.value(m, t.in(h, w, k));
        double y;
        switch (mode) {
            case 0: case 1: case 2: case 3: y = arith(mode, x, s, "tensor-scalar"); break;
            case 4: y = std::pow(x, s); break;
            case 5: y = std::exp(x); break;
            case 6: y = std::log(x); break;
            case 7: y = std::isnan(x) ? x : std::max(x, s); break;
            case 8: y = std::isnan(x) ? x : std::min(x, s); break;
            default: fault(fmt::format("tensor-scalar mode {} has no operation", mode));
        }
        out.put(m, t.out(h, w, k), y);
    });
    return "op/tensor-scalar";
}

std::string run_convert(NpuMemory& m, const Cmd& c) {
    const Tile t = tile_of(c);
    struct Mode { Format in, out; };
    const uint32_t code = c["format_proc_mode"];
    static const Mode kModes[] = {{Format::Fp16, Format::Fp32}, {Format::Fp32, Format::Int8},
                                  {Format::Fp32, Format::Int16}, {Format::Int8, Format::Fp32},
                                  {Format::Int16, Format::Fp32}};
    if (code < 1 || code > 5) fault(fmt::format("format_proc_mode {} has no conversion", code));
    const Mode mode = kModes[code - 1];
    // Float16 to float32 has no scale fields; nothing to scale either.
    const bool scaled = code != 1;
    const Side in{c["data_addr"], mode.in, scaled ? c.real("in_scale") : 1.0};
    const Side out{c["out_addr"], mode.out, scaled ? c.real("out_scale") : 1.0};
    each(t, [&](int64_t h, int64_t w, int64_t k) { out.put(m, t.out(h, w, k), in.value(m, t.in(h, w, k))); });
    return "op/convert";
}

std::string run_op_unit(NpuMemory& m, std::span<const uint32_t> words) {
    const uint32_t proc_type = words[6] & 0xF;
    const uint32_t data_addr = words[2];
    const bool constant_source = data_addr == static_cast<uint32_t>(memplan::BASE_FE_ADDR);
    switch (proc_type) {
        case 0: return run_activation(m, decode(CmdKind::Active, words));
        case 1: return run_pool(m, decode(CmdKind::Pool, words));
        case 2: return constant_source ? run_fill(m, decode(CmdKind::FILL, words)) : run_copy(m, decode(CmdKind::Copy, words));
        case 3: return run_reduce(m, decode(CmdKind::Reduce, words));
        case 4: return run_tensor_vector(m, decode(CmdKind::TensorVector, words), false);
        case 5:
            return run_tensor_tensor(m, decode(constant_source ? CmdKind::TensorRScalar : CmdKind::ElementWise, words));
        case 6: return run_tensor_scalar(m, decode(CmdKind::TensorScalar, words));
        case 7: return run_convert(m, decode(CmdKind::Fp32ToInt16, words));
        case 8: return run_tensor_vector(m, decode(CmdKind::BN, words), true);
        default: fault(fmt::format("op-unit processing type {} has no function", proc_type));
    }
}

// ---- MAC commands ----

// The unit of a tiling from its count and its last tile: any unit of one tile that covers it.
int64_t tile_unit(int64_t total, int64_t loop_num, int64_t last, const char* what) {
    if (loop_num < 1 || last < 1 || last > total) fault(fmt::format("{}: {} tiles, the last of {}", what, loop_num, last));
    if (loop_num == 1) {
        if (last != total) fault(fmt::format("{}: one tile of {} for {}", what, last, total));
        return total;
    }
    const int64_t unit = (total - last) / (loop_num - 1);
    if ((total - last) % (loop_num - 1) != 0 || last > unit)
        fault(fmt::format("{}: {} tiles with the last of {} do not cut {}", what, loop_num, last, total));
    return unit;
}

struct Tiling {
    int64_t rows, cols, row_unit, col_unit, row_tiles, col_tiles;
    int64_t rows_of(int64_t k) const { return std::min(row_unit, rows - k * row_unit); }
    int64_t cols_of(int64_t j) const { return std::min(col_unit, cols - j * col_unit); }
};

Tiling mac_tiling(const Cmd& c, int64_t rows, int64_t cols) {
    const int64_t row_tiles = c["w_row_loop_num"], col_tiles = c["w_col_loop_num"];
    return {rows,
            cols,
            tile_unit(rows, row_tiles, c["w_last_row"], "weight rows"),
            tile_unit(cols, col_tiles, c["w_last_col"], "weight columns"),
            row_tiles,
            col_tiles};
}

// The requantiser of a MAC command.
struct Requant {
    int q;
    int64_t k, a, bias_k, b;
    bool weight_x256, bias_x256;
    Format out;

    double code(long double acc, long double bias) const {
        const long double value = std::ldexp(acc * (a + 1), static_cast<int>(k + 1 - 2 * q)) +
                                  std::ldexp(bias * b, static_cast<int>(bias_k + 1 - q));
        return static_cast<double>(value);
    }
};

Requant requant_of(const Cmd& c) {
    const Format data = mac_format(c["data_format"]), weight = mac_format(c["weight_format"]);
    const Format out = mac_format(c["out_format"]);
    const int q = data == Format::Int16 || out == Format::Int16 ? 16 : 8;
    return {q,
            c["k"],
            c["scale_a_q"],
            c["bias_k"],
            c["scale_b_q"],
            q == 16 && weight == Format::Int8,
            data == Format::Int16 && out == Format::Int16 && weight == Format::Int8,
            out};
}

// The weights and the bias of a MAC command as codes, read from its weight image: per filter
// tap, the tiles row band by row band, each flattened row by row, the bias slice of a column band
// right behind its first tile. `w[(tap * rows + r) * cols + o]`.
struct MacWeights {
    std::vector<int64_t> w, bias;
};

MacWeights read_mac_weights(const NpuMemory& m, uint32_t addr, Format format, int64_t taps, const Tiling& t,
                            bool add_bias, const Requant& rq) {
    MacWeights out{std::vector<int64_t>(static_cast<size_t>(taps * t.rows * t.cols)),
                   std::vector<int64_t>(static_cast<size_t>(t.cols), 0)};
    const Side image{addr, format, 1.0};
    int64_t pos = 0;
    for (int64_t tap = 0; tap < taps; ++tap)
        for (int64_t kr = 0; kr < t.row_tiles; ++kr)
            for (int64_t kc = 0; kc < t.col_tiles; ++kc) {
                for (int64_t r = 0; r < t.rows_of(kr); ++r)
                    for (int64_t o = 0; o < t.cols_of(kc); ++o) {
                        const auto code = static_cast<int64_t>(load(m, image.at(pos++), format));
                        out.w[static_cast<size_t>((tap * t.rows + kr * t.row_unit + r) * t.cols + kc * t.col_unit + o)] =
                            rq.weight_x256 ? code * 256 : code;
                    }
                if (add_bias && tap == 0 && kr == 0)
                    for (int64_t o = 0; o < t.cols_of(kc); ++o) {
                        const auto code = static_cast<int64_t>(load(m, image.at(pos++), format));
                        out.bias[static_cast<size_t>(kc * t.col_unit + o)] = rq.bias_x256 ? code * 256 : code;
                    }
            }
    return out;
}

std::string run_fc(NpuMemory& m, std::span<const uint32_t> words) {
    const Cmd c = decode(CmdKind::MatMul, words);
    const int64_t rows = c["w_total_row"], cols = c["w_total_col"], batch = c["batch"];
    const Tiling tiling = mac_tiling(c, rows, cols);
    const Requant rq = requant_of(c);
    const Side data{c["data_addr"], mac_format(c["data_format"]), 1.0};
    const Side out{c["out_addr"], rq.out, 1.0};
    const MacWeights wb =
        read_mac_weights(m, c["weight_addr"], mac_format(c["weight_format"]), 1, tiling, c["add_bias"] == 1, rq);
    std::vector<int64_t> row(static_cast<size_t>(rows));
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t r = 0; r < rows; ++r) row[static_cast<size_t>(r)] = static_cast<int64_t>(load(m, data.at(b * rows + r), data.format));
        for (int64_t o = 0; o < cols; ++o) {
            long double acc = 0;
            for (int64_t r = 0; r < rows; ++r)
                acc += static_cast<long double>(row[static_cast<size_t>(r)]) * wb.w[static_cast<size_t>(r * cols + o)];
            store(m, out.at(b * cols + o), out.format, rq.code(acc, wb.bias[static_cast<size_t>(o)]));
        }
    }
    return "fc";
}

// Output positions of an axis of `in` padded positions under a filter of `f` taps `d` apart.
int64_t out_length(int64_t in, int64_t f, int64_t d, int64_t s) { return (in - d * (f - 1) - 1) / s + 1; }

std::string run_conv2d(NpuMemory& m, std::span<const uint32_t> words) {
    const Cmd c = decode(CmdKind::Conv2D, words);
    const int64_t batch = c["batch"], height = c["data_height"], width = c["data_width"];
    const int64_t in_ch = c["in_channel"], out_ch = c["out_channel"];
    const int64_t fh = c["filter_height"], fw = c["filter_width"], dh = c["dilation_height"], dw = c["dilation_width"];
    const int64_t sh = c["stride_height"], sw = c["stride_width"];
    const int64_t pt = c["padding_top"], pb = c["padding_bottom"], pl = c["padding_left"], pr = c["padding_right"];
    const int64_t oh_n = c["out_height"], ow_n = c["out_width"];
    if (fh < 1 || fw < 1 || dh < 1 || dw < 1 || sh < 1 || sw < 1) fault("a conv2d with a zero filter, dilation or stride");
    if (oh_n != out_length(height + pt + pb, fh, dh, sh) || ow_n != out_length(width + pl + pr, fw, dw, sw))
        fault(fmt::format("conv2d output {} x {} does not follow from its input {} x {}", oh_n, ow_n, height, width));
    const Tiling tiling = mac_tiling(c, in_ch, out_ch);
    const Requant rq = requant_of(c);
    const Side data{c["data_addr"], mac_format(c["data_format"]), 1.0};
    const Side out{c["out_addr"], rq.out, 1.0};
    const MacWeights wb =
        read_mac_weights(m, c["weight_addr"], mac_format(c["weight_format"]), fh * fw, tiling, c["add_bias"] == 1, rq);
    std::vector<int64_t> x(static_cast<size_t>(batch * height * width * in_ch));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int64_t>(load(m, data.at(static_cast<int64_t>(i)), data.format));
    for (int64_t n = 0; n < batch; ++n)
        for (int64_t oh = 0; oh < oh_n; ++oh)
            for (int64_t ow = 0; ow < ow_n; ++ow)
                for (int64_t o = 0; o < out_ch; ++o) {
                    long double acc = 0;
                    for (int64_t i = 0; i < fh; ++i) {
                        const int64_t y = oh * sh - pt + i * dh;
                        if (y < 0 || y >= height) continue;
                        for (int64_t j = 0; j < fw; ++j) {
                            const int64_t xx = ow * sw - pl + j * dw;
                            if (xx < 0 || xx >= width) continue;
                            const int64_t base = ((n * height + y) * width + xx) * in_ch;
                            const int64_t tap = i * fw + j;
                            for (int64_t ci = 0; ci < in_ch; ++ci)
                                acc += static_cast<long double>(x[static_cast<size_t>(base + ci)]) *
                                       wb.w[static_cast<size_t>((tap * in_ch + ci) * out_ch + o)];
                        }
                    }
                    store(m, out.at(((n * oh_n + oh) * ow_n + ow) * out_ch + o), out.format,
                          rq.code(acc, wb.bias[static_cast<size_t>(o)]));
                }
    return "conv2d";
}

// One axis of a depthwise command's tiling.
struct DsAxis {
    int64_t padded, filter, stride, loop_num, in_unit, in_last, in_stride, out_unit, out_last, out_stride, out_length;
    int64_t in_start(int64_t i) const { return i * in_stride; }
    int64_t in_len(int64_t i) const { return i + 1 < loop_num ? in_unit : in_last; }
    int64_t out_start(int64_t i) const { return i * out_stride; }
    int64_t out_len(int64_t i) const { return i + 1 < loop_num ? out_unit : out_last; }
};

DsAxis ds_axis(const Cmd& c, const char* side) {
    const std::string s = side;
    const auto f = [&](const std::string& name) { return static_cast<int64_t>(c[name.c_str()]); };
    return {f("in_" + s),           f("filter_" + s),       f("stride_" + s),        f(s + "_loop_num"),
            f("in_unit_" + s),      f("in_last_" + s),      f("in_stride_unit_" + s), f("out_unit_" + s),
            f("out_last_" + s),     f("out_stride_unit_" + s), f("out_" + s)};
}

// Checks that the tiles of `a` stay inside the padded input and their own input spans.
void check_ds_axis(const DsAxis& a, const char* side) {
    if (a.loop_num < 1 || a.filter < 1 || a.stride < 1) fault(fmt::format("ds_conv2d {}: no tile", side));
    for (int64_t i = 0; i < a.loop_num; ++i) {
        if (a.in_start(i) + a.in_len(i) > a.padded)
            fault(fmt::format("ds_conv2d {} tile {} reads past the padded input of {}", side, i, a.padded));
        if (a.out_len(i) > 0 && (a.out_len(i) - 1) * a.stride + a.filter > a.in_len(i))
            fault(fmt::format("ds_conv2d {} tile {}: {} outputs need more than its {} inputs", side, i, a.out_len(i),
                              a.in_len(i)));
        if (a.out_start(i) + a.out_len(i) > a.out_length)
            fault(fmt::format("ds_conv2d {} tile {} writes past the output of {}", side, i, a.out_length));
        if (a.out_start(i) * a.stride != a.in_start(i))
            fault(fmt::format("ds_conv2d {} tile {}: its outputs do not start where its inputs do", side, i));
    }
}

std::string run_ds_conv2d(NpuMemory& m, std::span<const uint32_t> words) {
    const Cmd c = decode(CmdKind::DepthwiseConv2d, words);
    const DsAxis ha = ds_axis(c, "height"), wa = ds_axis(c, "width");
    check_ds_axis(ha, "height");
    check_ds_axis(wa, "width");
    const int64_t batch = c["batch"], channel = c["channel"], multi = c["multi_channel"];
    const int64_t pt = c["padding_top"], pl = c["padding_left"];
    const int64_t height = ha.padded - pt - c["padding_bottom"], width = wa.padded - pl - c["padding_right"];
    const int64_t taps = ha.filter * wa.filter, row_len = taps + (c["add_bias"] == 1 ? 1 : 0);
    const Requant rq = requant_of(c);
    const Format wf = mac_format(c["weight_format"]);
    const Side data{c["data_addr"], mac_format(c["data_format"]), 1.0};
    const Side out{c["out_addr"], rq.out, 1.0};
    const Side image{c["weight_addr"], wf, 1.0};
    const int64_t out_ch = channel * multi, oh_n = ha.out_length, ow_n = wa.out_length;
    std::vector<bool> written(static_cast<size_t>(batch * out_ch * oh_n * ow_n), false);
    for (int64_t r = 0; r < out_ch; ++r) {
        std::vector<int64_t> w(static_cast<size_t>(taps));
        for (int64_t t = 0; t < taps; ++t) {
            const auto code = static_cast<int64_t>(load(m, image.at(r * row_len + t), wf));
            w[static_cast<size_t>(t)] = rq.weight_x256 ? code * 256 : code;
        }
        int64_t bias = 0;
        if (c["add_bias"] == 1) {
            bias = static_cast<int64_t>(load(m, image.at(r * row_len + taps), wf));
            if (rq.bias_x256) bias *= 256;
        }
        const int64_t ci = r / multi;
        for (int64_t n = 0; n < batch; ++n)
            for (int64_t ti = 0; ti < ha.loop_num; ++ti)
                for (int64_t tj = 0; tj < wa.loop_num; ++tj)
                    for (int64_t oy = 0; oy < ha.out_len(ti); ++oy)
                        for (int64_t ox = 0; ox < wa.out_len(tj); ++ox) {
                            long double acc = 0;
                            for (int64_t kh = 0; kh < ha.filter; ++kh)
                                for (int64_t kw = 0; kw < wa.filter; ++kw) {
                                    const int64_t y = ha.in_start(ti) + oy * ha.stride + kh - pt;
                                    const int64_t x = wa.in_start(tj) + ox * wa.stride + kw - pl;
                                    if (y < 0 || y >= height || x < 0 || x >= width) continue;
                                    const double v = load(m, data.at(((n * channel + ci) * height + y) * width + x), data.format);
                                    acc += static_cast<long double>(v) * w[static_cast<size_t>(kh * wa.filter + kw)];
                                }
                            const int64_t oh = ha.out_start(ti) + oy, ow = wa.out_start(tj) + ox;
                            const int64_t at = ((n * out_ch + r) * oh_n + oh) * ow_n + ow;
                            written[static_cast<size_t>(at)] = true;
                            store(m, out.at(at), out.format, rq.code(acc, bias));
                        }
    }
    const auto hole = std::find(written.begin(), written.end(), false);
    if (hole != written.end())
        fault(fmt::format("ds_conv2d leaves output element {} of {} unwritten", hole - written.begin(), written.size()));
    return "ds_conv2d";
}

std::string run_transpose(NpuMemory& m, std::span<const uint32_t> words) {
    const Cmd c = decode(CmdKind::Transpose, words);
    const int64_t batch = c["batch"], rows = c["total_row"], cols = c["total_col"];
    tile_unit(rows, c["row_loop_num"], c["last_row"], "transpose rows");
    tile_unit(cols, c["col_loop_num"], c["last_col"], "transpose columns");
    const auto size = static_cast<size_t>(element_size(mac_format(c["data_format"])));
    const uint32_t from = c["data_addr"], to = c["out_addr"];
    uint8_t element[2];
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t k = 0; k < cols; ++k) {
                m.read(from + static_cast<uint32_t>(((b * rows + r) * cols + k) * static_cast<int64_t>(size)), element, size);
                m.write(to + static_cast<uint32_t>(((b * cols + k) * rows + r) * static_cast<int64_t>(size)), element, size);
            }
    return "transpose";
}

std::string run_mcu(NpuMemory& m, std::span<const uint32_t> words) {
    const Cmd c = decode(CmdKind::MCU, words);
    uint32_t record[4];
    m.read(c["struct_addr"], record, sizeof record);
    const uint32_t sub_id = c["sub_id"];
    if (sub_id < 16 || sub_id > 19) fault(fmt::format("MCU firmware type {} is not one the interpreter runs", sub_id));
    const bool maximum = sub_id == 16 || sub_id == 18, scalar = sub_id <= 17;
    // TensorFlow's maximum and minimum: a NaN on either side is the result.
    const auto pick = [&](double a, double b) {
        if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
        return maximum ? std::max(a, b) : std::min(a, b);
    };
    const Side out{record[2], Format::Fp16, 1.0};
    for (int64_t i = 0; i < record[3]; ++i) {
        if (scalar) {
            const Side in{record[1], Format::Fp16, 1.0};
            out.put(m, i, pick(std::bit_cast<float>(record[0]), in.value(m, i)));
        } else {
            const Side in0{record[0], Format::Fp16, 1.0}, in1{record[1], Format::Fp16, 1.0};
            out.put(m, i, pick(in0.value(m, i), in1.value(m, i)));
        }
    }
    return scalar ? "mcu/scalar" : "mcu/element-wise";
}

std::string run_command(NpuMemory& m, std::span<const uint32_t> full) {
    switch (full[0] & 0xFF) {
        case 1: return run_op_unit(m, full);
        case 2: return run_mcu(m, full);
        case 3: return "time";
        case 64: return run_fc(m, full);
        case 65: return run_conv2d(m, full);
        case 66: return run_ds_conv2d(m, full);
        case 67: return run_transpose(m, full);
        default: fault(fmt::format("command type {} is not one the interpreter runs", full[0] & 0xFF));
    }
}

}  // namespace

void store_elements(NpuMemory& memory, uint32_t addr, Format format, std::span<const double> values) {
    const Side side{addr, format, 1.0};
    for (size_t i = 0; i < values.size(); ++i) store(memory, side.at(static_cast<int64_t>(i)), format, values[i]);
}

std::vector<double> load_elements(const NpuMemory& memory, uint32_t addr, Format format, int64_t count) {
    const Side side{addr, format, 1.0};
    std::vector<double> values;
    values.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values.push_back(load(memory, side.at(i), format));
    return values;
}

KindCounts execute(NpuMemory& memory, std::span<const uint32_t> cmd) {
    KindCounts kinds;
    size_t pos = 0, reached = 0, count = 0;
    const auto base = static_cast<uint32_t>(memplan::BASE_CMD_ADDR);
    while (true) {
        if (pos >= cmd.size()) fault(fmt::format("the chain runs past the command image at word {}", pos));
        if (++count > cmd.size()) fault("the chain loops");
        const uint32_t header = cmd[pos];
        int64_t length = 0;
        try {
            length = CmdAssist::get_cmd_length_by_id(header & 0xFF);
        } catch (const std::exception&) {
            fault(fmt::format("word {} holds command type {}, which no command has", pos, header & 0xFF));
        }
        const bool compact = header & v180::bitloom::NEXT_ADDR_MODE_MASK;
        const size_t stored = static_cast<size_t>(compact ? length - 1 : length);
        if (pos + stored > cmd.size()) fault(fmt::format("the command at word {} runs past the image", pos));
        std::vector<uint32_t> full(cmd.begin() + static_cast<std::ptrdiff_t>(pos),
                                   cmd.begin() + static_cast<std::ptrdiff_t>(pos + stored));
        if (compact) {
            full[0] &= ~v180::bitloom::NEXT_ADDR_MODE_MASK;
            full.insert(full.begin() + 1, 0u);
        }
        try {
            ++kinds[run_command(memory, full)];
        } catch (const InterpreterFault& e) {
            throw InterpreterFault(fmt::format("command {} (word {}, type {}): {}", count - 1, pos, header & 0xFF, e.what()));
        }
        reached += stored;
        if (compact) {
            pos += stored;
            continue;
        }
        const uint32_t next = full[1];
        if (next == v180::bitloom::CMD_CHAIN_END) break;
        if ((next >> 28) != (base >> 28) || (next & 3) != 0)
            fault(fmt::format("the command at word {} chains to {}, outside the command region", pos, addr_text(next)));
        pos = (next & kNibble) / 4;
    }
    if (reached != cmd.size())
        fault(fmt::format("the chain reaches {} of the command image's {} words", reached, cmd.size()));
    return kinds;
}

namespace {

// Where a boundary tensor of the record lies in the region at `base`, and how many elements it has.
std::pair<uint32_t, int64_t> boundary_tensor(const nlohmann::json& record, int64_t base) {
    int64_t count = 1;
    for (const auto& d : record.at("shape")) count *= d.get<int64_t>();
    return {static_cast<uint32_t>(base + record.at("data_addr").get<int64_t>()), count};
}

}  // namespace

Run run_container(const Container& c, const std::vector<std::vector<double>>& inputs, const BoundaryFormats& formats) {
    NpuMemory memory(c);
    const auto& in_records = c.info.at("input_ops");
    if (inputs.size() != in_records.size())
        fault(fmt::format("{} inputs fed to a model of {}", inputs.size(), in_records.size()));
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& record = in_records[i];
        const auto [addr, count] = boundary_tensor(record, memplan::BASE_DATA_IN_ADDR);
        if (static_cast<int64_t>(inputs[i].size()) != count)
            fault(fmt::format("input {} takes {} values, not {}", record.at("op_name").dump(), count, inputs[i].size()));
        const bool fp32 = formats.fp32_inputs.count(record.at("op_name"));
        store_elements(memory, addr, fp32 ? Format::Fp32 : Format::Fp16, inputs[i]);
    }
    Run run;
    run.kinds = execute(memory, c.cmd);
    for (const auto& record : c.info.at("output_ops")) {
        const auto [addr, count] = boundary_tensor(record, memplan::BASE_DATA_OUT_ADDR);
        const bool fp16 = formats.fp16_outputs.count(record.at("op_name"));
        run.outputs.push_back(load_elements(memory, addr, fp16 ? Format::Fp16 : Format::Fp32, count));
    }
    return run;
}

}  // namespace velkor::testing
