// The v100 executor on each command kind: commands written by the real builders of NativeImage on
// tiny buffers, the results checked against values worked out by hand (the row-flag grids of
// the matrix path among them), the MCU hand-over steps and control flow on hand-written
// records, and the faults it must refuse.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_executor.h"
#include "velkor/v100/nativebridge.h"
#include "velkor/v100/typeindex.h"

namespace velkor::testing {
namespace {

namespace nb = velkor::v100::nativebridge;
using Doubles = std::vector<double>;
using nb::CPU_COMMON_ADDR;
using nb::CPU_IN_ADDR;
using nb::CPU_OUT_ADDR;
using nb::NPU_ADDR;

constexpr int64_t kAreaBytes = 512;

int64_t type_id(std::string_view type) { return *v100::typeindex::OpsDict::get_op_type_id(type); }

// An image written command by command: each command continues at the next one written.
struct Hand {
    nb::NativeImage image{nb::Format::Fp16};
    int32_t tail = -1;
    std::vector<nb::HardValues> held;  // host values the commands embed

    nb::CmdContent next() { return {at(), 1, &tail}; }
    // Where the next command goes.
    int64_t at() const { return static_cast<int64_t>(image.command_image().size()) * 4; }
    void link(int64_t from, int64_t to) {
        const auto tail_cell = static_cast<int32_t>(from), next_cell = static_cast<int32_t>(to);
        image.zudnn_cmd_update_next_cmd_offset(&tail_cell, &next_cell);
    }
    int64_t mcu(std::string_view type) {
        const int64_t offset = at();
        image.zudnn_mcu(type_id(type), next(), 0);
        return offset;
    }
    const nb::HardValues* values(const Doubles& v) {
        held.reserve(64);
        held.push_back(nb::float32_to_floattype(v, nb::Format::Fp16));
        return &held.back();
    }
    // The record of op `index`: its first command, block, inputs (record indexes) and private words.
    void record(int64_t index, std::string_view type, int64_t npu_offs, int64_t kind, int64_t cpu_offs, std::vector<int32_t> shape,
                std::vector<int32_t> inputs = {}, std::vector<uint32_t> attrs = {}) {
        nb::CmdCommonOp op;
        op.index = index;
        op.type_id = type_id(type);
        op.input_ops_len = static_cast<int64_t>(inputs.size());
        op.input_ops_id_para = std::move(inputs);
        op.cpu_offs = cpu_offs;
        op.cpu_type = kind;
        op.npu_offs = npu_offs;
        op.shape_len = static_cast<int64_t>(shape.size());
        op.shape_para = std::move(shape);
        op.attr_size = 4 * static_cast<int64_t>(attrs.size());
        op.attr_para = std::move(attrs);
        image.zudnn_writeop(op);
    }
    V100Image finish() const {
        V100Image out{image.command_image(), image.op_info_image(), static_cast<int64_t>(image.data_image().size()), 2,
                      image.data_image()};
        out.in_len = out.out_len = out.common_len = kAreaBytes;
        return out;
    }
};

// Values at an offset of an area.
struct Placed {
    int64_t kind;
    int64_t offs;
    Doubles values;
};

// Runs the image of `hand` with `given` in place and reads `expected`'s place back.
Doubles run_hand(const Hand& hand, const std::vector<Placed>& given, const Placed& expected) {
    V100Executor executor(hand.finish());
    for (const Placed& p : given) executor.store(p.kind, p.offs, p.values);
    executor.run();
    return executor.load(expected.kind, expected.offs, static_cast<int64_t>(expected.values.size()));
}

struct CommandCase {
    const char* what;
    std::function<void(Hand&)> write;
    std::vector<Placed> given;
    Placed expected;
};

nb::CmdVector common(int64_t offs, int64_t count) { return {CPU_COMMON_ADDR, offs, count}; }
nb::CmdVector out(int64_t offs, int64_t count) { return {CPU_OUT_ADDR, offs, count}; }
nb::CmdMatrix common_matrix(int64_t offs, int64_t rows, int64_t cols) { return {CPU_COMMON_ADDR, offs, rows, cols}; }
nb::CmdMatrix out_matrix(int64_t offs, int64_t rows, int64_t cols) { return {CPU_OUT_ADDR, offs, rows, cols}; }
nb::CmdTensor tensor(int64_t kind, int64_t offs, std::vector<int32_t> dims) {
    const auto rank = static_cast<int64_t>(dims.size());
    return {kind, offs, std::move(dims), rank};
}
nb::CmdTensor plain(std::vector<int32_t> list) { return tensor(0, 0, std::move(list)); }
nb::CmdArray4D array4d(int64_t kind, int64_t offs, std::array<int32_t, 4> dims, const nb::HardValues* values = nullptr) {
    return {kind, offs, dims, values};
}

// Row flags: S, S0, N, N0 as the matrix path writes them.
constexpr uint8_t S = nb::BATCH_FLAGS_SKIP, S0 = nb::BATCH_FLAGS_SKIP_ZERO, N = nb::BATCH_FLAGS_NORMAL,
                  N0 = nb::BATCH_FLAGS_NORMAL_ZERO;

const std::vector<CommandCase>& command_cases() {
    static const std::vector<CommandCase> cases = {
        {"vector copy", [](Hand& h) { h.image.zudnn_vector_copy(common(0, 3), out(0, 3), h.next()); },
         {{CPU_COMMON_ADDR, 0, {1, -2, 3.5}}}, {CPU_OUT_ADDR, 0, {1, -2, 3.5}}},
        {"const data, then a copy",
         [](Hand& h) {
             h.image.zudnn_const({CPU_COMMON_ADDR, 8, 2, h.values({1.5, -0.25})});
             h.image.zudnn_vector_copy(common(8, 2), out(0, 2), h.next());
         },
         {}, {CPU_OUT_ADDR, 0, {1.5, -0.25}}},
        // The window at row 1, column 1 of a 3 x 4 plane; the border is the zero of the load.
        {"matrix copy into a window",
         [](Hand& h) { h.image.zudnn_matrix_copy(common_matrix(0, 2, 2), common_matrix(16, 3, 4), 1, 1, h.next());
                       h.image.zudnn_vector_copy(common(16, 12), out(0, 12), h.next()); },
         {{CPU_COMMON_ADDR, 0, {1, 2, 3, 4}}}, {CPU_OUT_ADDR, 0, {0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0}}},
        // Rows 1 and 3 of [4, 3], columns 1 and 2.
        {"slice with a step",
         [](Hand& h) {
             h.image.zudnn_slice(tensor(CPU_COMMON_ADDR, 0, {4, 3}), tensor(CPU_OUT_ADDR, 0, {2, 2}), plain({1, 1}), plain({4, 3}),
                                 plain({2, 1}), h.next());
         },
         {{CPU_COMMON_ADDR, 0, {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32}}}, {CPU_OUT_ADDR, 0, {11, 12, 31, 32}}},
        {"broadcast of a row",
         [](Hand& h) { h.image.zudnn_broadcast(tensor(CPU_COMMON_ADDR, 0, {3}), tensor(CPU_OUT_ADDR, 0, {2, 3}), h.next()); },
         {{CPU_COMMON_ADDR, 0, {1, 2, 3}}}, {CPU_OUT_ADDR, 0, {1, 2, 3, 1, 2, 3}}},
        {"broadcast of a column",
         [](Hand& h) { h.image.zudnn_broadcast(tensor(CPU_COMMON_ADDR, 0, {2, 1}), tensor(CPU_OUT_ADDR, 0, {2, 3}), h.next()); },
         {{CPU_COMMON_ADDR, 0, {1, 2}}}, {CPU_OUT_ADDR, 0, {1, 1, 1, 2, 2, 2}}},
        {"add, sub, mul",
         [](Hand& h) {
             h.image.zudnn_add(common(0, 2), common(8, 2), out(0, 2), h.next());
             h.image.zudnn_sub(common(0, 2), common(8, 2), out(4, 2), h.next());
             h.image.zudnn_mul(common(0, 2), common(8, 2), out(8, 2), h.next());
         },
         {{CPU_COMMON_ADDR, 0, {3, -1}}, {CPU_COMMON_ADDR, 8, {0.5, 4}}}, {CPU_OUT_ADDR, 0, {3.5, 3, 2.5, -5, 1.5, -4}}},
        // Each step rounds to binary16: 2049 is not one.
        {"square, rounded",
         [](Hand& h) { h.image.zudnn_square(common(0, 3), out(0, 3), h.next()); }, {{CPU_COMMON_ADDR, 0, {-3, 0.5, 45.25}}},
         {CPU_OUT_ADDR, 0, {9, 0.25, 2048}}},
        {"one multiplier of a binary16 factor",
         [](Hand& h) { h.image.zudnn_onemultipilier(common(0, 2), to_half(-0.5), out(0, 2), h.next()); },
         {{CPU_COMMON_ADDR, 0, {4, 3}}}, {CPU_OUT_ADDR, 0, {-2, -1.5}}},
        {"divscalar, subscalar",
         [](Hand& h) {
             h.image.zudnn_divscalar(common(0, 2), 4.0, out(0, 2), h.next());
             h.image.zudnn_subscalar(common(0, 2), 1.5, out(4, 2), h.next());
         },
         {{CPU_COMMON_ADDR, 0, {6, -2}}}, {CPU_OUT_ADDR, 0, {1.5, -0.5, 4.5, -3.5}}},
        // col 2, row 1, arith 2: [multiplier, addend] of each expand value in its ten elements.
        {"arithmetic by convolution",
         [](Hand& h) { h.image.zudnn_arith_by_conv(common(0, 4), common(16, 20), {2, 1, 2}, out(0, 4), h.next()); },
         {{CPU_COMMON_ADDR, 0, {1, 2, 3, 4}}, {CPU_COMMON_ADDR, 16, {2, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, -1, 10, 0, 0, 0, 0, 0, 0, 0, 0}}},
         {CPU_OUT_ADDR, 0, {2.5, 4.5, 7, 6}}},
        // Span [-10, 0, 6, 10]: 0, then 1 + x^2, then 6; outside the span the ends hold.
        {"polynomial of three segments",
         [](Hand& h) {
             nb::MaclaurinPara para{type_id("Relu6"), 1.0};
             const nb::HardValues span = nb::float32_to_floattype(Doubles{-10, 0, 6, 10}, nb::Format::Fp16);
             for (int i = 0; i < 4; ++i) para.span[static_cast<size_t>(i)] = span.at(i);
             para.p_value[nb::MACLARIN_PARA_LEN] = 1;
             para.p_value[nb::MACLARIN_PARA_LEN + 2] = 1;
             para.p_value[2 * nb::MACLARIN_PARA_LEN] = 6;
             para.para_len = 3;
             h.image.zudnn_maclaurin(common(0, 7), para, out(0, 7), 0, h.next());
         },
         {{CPU_COMMON_ADDR, 0, {-20, -1, 0, 2, 5.5, 6, 20}}}, {CPU_OUT_ADDR, 0, {0, 0, 1, 5, 31.25, 6, 6}}},
        {"sum of all, scaled",
         [](Hand& h) { h.image.zudnn_sumall(common(0, 4), out(0, 1), 0.5, h.next()); }, {{CPU_COMMON_ADDR, 0, {1, 2, 3, 4}}},
         {CPU_OUT_ADDR, 0, {5}}},
        // 2 x 4 in blocks of 2 x 2.
        {"block sum, mean, max, min",
         [](Hand& h) {
             h.image.zudnn_sum(common_matrix(0, 2, 4), out_matrix(0, 1, 2), h.next());
             h.image.zudnn_mean(common_matrix(0, 2, 4), out_matrix(4, 1, 2), h.next());
             h.image.zudnn_max(common_matrix(0, 2, 4), out_matrix(8, 1, 2), h.next());
             h.image.zudnn_min(common_matrix(0, 2, 4), out_matrix(12, 1, 2), h.next());
         },
         {{CPU_COMMON_ADDR, 0, {1, 2, -3, 4, 5, 6, 7, 8}}}, {CPU_OUT_ADDR, 0, {14, 16, 3.5, 4, 6, 8, 1, -3}}},
        // 130 elements: two down-sample steps through the scratch behind the first.
        {"maximum by down-sampling",
         [](Hand& h) { h.image.zudnn_one_max(common(0, 130), out(0, 1), h.next()); },
         {{CPU_COMMON_ADDR, 0, [] {
               Doubles v(130, -1);
               v[100] = 7.5;
               return v;
           }()}},
         {CPU_OUT_ADDR, 0, {7.5}}},
        {"matrix multiply",
         [](Hand& h) {
             h.image.zudnn_matmul(common_matrix(0, 2, 3), {NPU_ADDR, -1, 3, 2, h.values({1, 0, 0, 1, 1, 1})}, out_matrix(0, 2, 2),
                                  h.next(), nullptr, false);
         },
         {{CPU_COMMON_ADDR, 0, {1, 2, 3, 4, 5, 6}}}, {CPU_OUT_ADDR, 0, {4, 5, 10, 11}}},
        {"matrix multiply with an addend",
         [](Hand& h) {
             h.image.zudnn_matmul_add(common_matrix(0, 1, 2), {NPU_ADDR, -1, 2, 1, h.values({2, 3})}, out_matrix(0, 1, 1),
                                      common_matrix(8, 1, 1), h.next(), nullptr, false);
         },
         {{CPU_COMMON_ADDR, 0, {1, 2}}, {CPU_COMMON_ADDR, 8, {-1}}}, {CPU_OUT_ADDR, 0, {7}}},
        // A 1x1 tap at stride 2 over a 3 x 3 input: N S N / S S S / N S N.
        {"matrix multiply over sampled rows",
         [](Hand& h) {
             static const std::vector<uint8_t> flags = {N, S, N, S, S, S, N, S, N};
             h.image.zudnn_matmul(common_matrix(0, 9, 1), {NPU_ADDR, -1, 1, 1, h.values({2})}, out_matrix(0, 4, 1), h.next(), &flags,
                                  false);
         },
         {{CPU_COMMON_ADDR, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}}}, {CPU_OUT_ADDR, 0, {2, 6, 14, 18}}},
        // Tap (1, 1) of a 2 x 2 filter at dilation 2 over a 3 x 3 input framed to 5 x 5: the
        // buffer holds the 9 interior rows only, the border rows read zeros.
        {"matrix multiply over framed and sampled rows",
         [](Hand& h) {
             static const std::vector<uint8_t> flags = {S0, S0, S0, S0, S0, S0, S, S,  S,  S0, S0, S,  N,
                                                        N,  N0, S0, S, N,  N,  N0, S0, S0, N0, N0, N0};
             h.image.zudnn_matmul(common_matrix(0, 25, 1), {NPU_ADDR, -1, 1, 1, h.values({1})}, out_matrix(0, 9, 1), h.next(),
                                  &flags, false);
         },
         {{CPU_COMMON_ADDR, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}}}, {CPU_OUT_ADDR, 0, {5, 6, 0, 8, 9, 0, 0, 0, 0}}},
        // The dilated 2 x 2 taps over a 2 x 2 input framed to 3 x 3: tap (0, 0) samples row 0 of
        // the input, tap (0, 1) a border row, which reads zeros; the buffer holds the 4 rows.
        {"matrix multiply and add over framed rows",
         [](Hand& h) {
             static const std::vector<uint8_t> first = {N, S, S0, S, S, S0, S0, S0, S0};
             static const std::vector<uint8_t> second = {S, S, N0, S, S, S0, S0, S0, S0};
             const nb::CmdMatrix data = common_matrix(0, 9, 2), result = out_matrix(0, 1, 1);
             h.image.zudnn_matmul(data, {NPU_ADDR, -1, 2, 1, h.values({1, 1})}, result, h.next(), &first, false);
             h.image.zudnn_matmul_add(data, {NPU_ADDR, -1, 2, 1, h.values({5, 5})}, result, result, h.next(), &second, false);
         },
         {{CPU_COMMON_ADDR, 0, {1, 2, 3, 4, 5, 6, 7, 8}}}, {CPU_OUT_ADDR, 0, {3}}},
        // [1, 1, 3, 3] by a 2 x 2 filter: sums of each 2 x 2 window.
        {"convolution",
         [](Hand& h) {
             h.image.zudnn_conv2d(array4d(CPU_COMMON_ADDR, 0, {1, 1, 3, 3}), array4d(NPU_ADDR, -1, {1, 1, 2, 2}, h.values({1, 1, 1, 1})),
                                  {1, 1, 1, 1}, array4d(CPU_OUT_ADDR, 0, {1, 1, 2, 2}), h.next());
         },
         {{CPU_COMMON_ADDR, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}}}, {CPU_OUT_ADDR, 0, {12, 16, 24, 28}}},
        // Two channels, multiplier 2: output channel c x 2 + m takes filter [m][c].
        {"depthwise convolution plus a channel addend",
         [](Hand& h) {
             h.image.zudnn_depthwise_conv2d_add(array4d(CPU_COMMON_ADDR, 0, {1, 2, 1, 2}),
                                                array4d(NPU_ADDR, -1, {2, 2, 1, 2}, h.values({1, 0, 0, 1, 1, 1, 2, 2})),
                                                {1, 1, 1, 1}, array4d(NPU_ADDR, -1, {4, 1, 1, 0}, h.values({0, 10, 20, 30})),
                                                array4d(CPU_OUT_ADDR, 0, {1, 4, 1, 1}), h.next());
         },
         {{CPU_COMMON_ADDR, 0, {1, 2, 3, 4}}}, {CPU_OUT_ADDR, 0, {1, 13, 24, 44}}},
        // A 3 x 3 plane padded by 1 on every side; the average counts real samples only, the
        // maximum ignores the pads; the result's window lies at (1, 1) of a 4 x 4 plane.
        {"average pool over pads into a window",
         [](Hand& h) {
             h.image.zudnn_pool(array4d(CPU_COMMON_ADDR, 0, {1, 1, 4, 4}), {1, 1, 2, 2}, {1, 1, 2, 2}, array4d(CPU_COMMON_ADDR, 64, {1, 1, 2, 2}),
                                nb::POOL_AVG, {4, 4, 1, 1}, h.next(), {1, 0, 1, 0});
             h.image.zudnn_vector_copy(common(64, 16), out(0, 16), h.next());
         },
         {{CPU_COMMON_ADDR, 0, {0, 0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9}}},
         {CPU_OUT_ADDR, 0, {0, 0, 0, 0, 0, 1, 2.5, 0, 0, 5.5, 7, 0, 0, 0, 0, 0}}},
        {"max pool ignores the pads",
         [](Hand& h) {
             h.image.zudnn_pool(array4d(CPU_COMMON_ADDR, 0, {1, 1, 3, 3}), {1, 1, 2, 2}, {1, 1, 2, 2}, array4d(CPU_OUT_ADDR, 0, {1, 1, 1, 1}),
                                nb::POOL_MAX, {1, 1, 0, 0}, h.next(), {1, 0, 1, 0});
         },
         {{CPU_COMMON_ADDR, 0, {0, 0, 0, 0, -3, -2, 0, -1, -4}}}, {CPU_OUT_ADDR, 0, {-3}}},
        {"firmware loads change nothing",
         [](Hand& h) {
             h.image.zudnn_load_firmware(h.next(), 0);
             h.image.zudnn_vector_copy(common(0, 1), out(0, 1), h.next());
         },
         {{CPU_COMMON_ADDR, 0, {2}}}, {CPU_OUT_ADDR, 0, {2}}},
    };
    return cases;
}

TEST(V100Executor, EachCommandKindComputesItsHandValues) {
    for (const CommandCase& c : command_cases()) {
        SCOPED_TRACE(c.what);
        Hand hand;
        c.write(hand);
        Doubles got;
        EXPECT_EQ(error_of([&] { got = run_hand(hand, c.given, c.expected); }), "(no error)");
        EXPECT_EQ(got, c.expected.values);
    }
}

// The next field of the command at `offset` of a command image.
int64_t next_of(const std::vector<uint32_t>& cmd, int64_t offset) { return static_cast<int32_t>(cmd.at(static_cast<size_t>(offset / 4 + 1))); }

// A softmax of two rows: the row sums, the hand-over (linked to itself as compiled) that writes
// them into the row divides, and the closing step that links it back to itself.
TEST(V100Executor, SoftmaxHandOverAndClosingStep) {
    Hand h;
    const int64_t sums = h.at();
    h.image.zudnn_sumall(common(0, 2), common(16, 1), 1.0, h.next());
    h.image.zudnn_sumall(common(4, 2), common(18, 1), 1.0, h.next());
    const int64_t hand_over = h.mcu("Softmax_2");
    const int64_t divides = h.at();
    h.image.zudnn_divscalar(common(0, 2), 1.0, out(0, 2), h.next());
    const int64_t one_size = h.at() - divides;
    h.image.zudnn_divscalar(common(4, 2), 1.0, out(4, 2), h.next());
    const int64_t closing = h.mcu("Softmax_4");
    h.link(hand_over, hand_over);
    h.record(0, "Softmax", -1, CPU_COMMON_ADDR, 0, {2, 2});
    h.record(1, "Softmax_1", sums, CPU_COMMON_ADDR, 16, {2}, {0});
    h.record(2, "Softmax_2", hand_over, CPU_COMMON_ADDR, 16, {2}, {1});
    h.record(3, "Softmax_3", divides, CPU_OUT_ADDR, 0, {2, 2}, {2}, {static_cast<uint32_t>(one_size)});
    h.record(4, "Softmax_4", closing, CPU_OUT_ADDR, 0, {2, 2}, {3});

    V100Executor executor(h.finish());
    executor.store(CPU_COMMON_ADDR, 0, Doubles{1, 3, 2, 6});
    executor.run();
    EXPECT_EQ(executor.load(CPU_OUT_ADDR, 0, 4), (Doubles{0.25, 0.75, 0.25, 0.75}));
    EXPECT_EQ(next_of(executor.command_image(), hand_over), hand_over);
    EXPECT_EQ(executor.kinds().at("divscalar"), 2);
}

// The steps around an arithmetic by convolution and a division by one element: the step in
// front fills the filter or the factor and goes on behind itself; the step behind links it back.
TEST(V100Executor, StepsAroundArithmeticByConvolutionAndDivision) {
    struct Case {
        const char* front;
        const char* op;
        const char* back;
        Doubles expand, data, expected;
    };
    const Case cases[] = {
        {"Add_Conv", "Add", "Arith_2", {10, -10}, {1, 2, 3, 4}, {11, 12, -7, -6}},
        {"Sub_Conv", "Sub", "Arith_2", {10, -10}, {1, 2, 3, 4}, {-9, -8, 13, 14}},
        {"Mul_Conv", "Mul", "Arith_2", {2, -0.5}, {1, 2, 3, 4}, {2, 4, -1.5, -2}},
        {"Div_Conv", "RealDiv", "Div_2", {2, -0.5}, {1, 2, 3, 4}, {0.5, 1, -6, -8}},
        {"Div_1", "RealDiv", "Div_2", {4}, {2, -6, 1, 8}, {0.5, -1.5, 0.25, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.front);
        Hand h;
        const auto n = static_cast<int64_t>(c.expand.size());
        const int64_t front = h.mcu(c.front), body = h.at();
        if (n == 1)
            h.image.zudnn_onemultipilier(common(8, 4), to_half(0), out(0, 4), h.next());
        else
            h.image.zudnn_arith_by_conv(common(8, 4), common(32, 20), {2, 1, 2}, out(0, 4), h.next());
        const int64_t back = h.mcu(c.back);
        h.link(front, front);
        h.record(0, "Const", -1, CPU_COMMON_ADDR, 0, {static_cast<int32_t>(n)});
        h.record(1, "Placeholder", -1, CPU_COMMON_ADDR, 8, {1, 2, 2});
        h.record(2, c.front, front, CPU_COMMON_ADDR, -1, {static_cast<int32_t>(n)}, {0});
        // The arithmetic op's private words: the expand operand is input 1, its count, the scratch.
        const std::vector<uint32_t> words = n == 1 ? std::vector<uint32_t>{} : std::vector<uint32_t>{1, 0, 0, 2, 32};
        h.record(3, c.op, body, CPU_OUT_ADDR, 0, {1, 2, 2}, {1, 2}, words);
        h.record(4, c.back, back, CPU_OUT_ADDR, 0, {1, 2, 2}, {3});
        V100Executor executor(h.finish());
        executor.store(CPU_COMMON_ADDR, 0, c.expand);
        executor.store(CPU_COMMON_ADDR, 8, c.data);
        executor.run();
        EXPECT_EQ(executor.load(CPU_OUT_ADDR, 0, 4), c.expected);
        EXPECT_EQ(next_of(executor.command_image(), front), front);
    }
}

// A loop as the compiler lays one out: x < limit, the loop wait (linked to itself) leaving for
// the Switch, the Switch (linked to itself) jumping into the body, which adds 1 to x and goes
// back to the test, or to the exit, which copies x out.
TEST(V100Executor, LoopWaitAndSwitchRunALoop) {
    Hand h;
    const int64_t less = h.mcu("Less");
    const int64_t wait = h.mcu("LoopWait");
    const int64_t sw = h.mcu("Switch");
    const int64_t body = h.mcu("Switch_1"), add = h.at();
    h.image.zudnn_add(common(0, 1), common(4, 1), common(12, 1), h.next());
    const int64_t copy_back = h.at();
    h.image.zudnn_vector_copy(common(12, 1), common(0, 1), h.next());
    const int64_t exit = h.mcu("Switch_1"), copy_out = h.at();
    h.image.zudnn_vector_copy(common(0, 1), out(0, 1), h.next());
    h.link(wait, wait);
    h.link(sw, sw);
    h.link(copy_back, less);
    h.record(0, "Placeholder", -1, CPU_COMMON_ADDR, 0, {1});
    h.record(1, "Const", -1, CPU_COMMON_ADDR, 2, {1});
    h.record(2, "Const", -1, CPU_COMMON_ADDR, 4, {1});
    h.record(3, "Less", less, CPU_COMMON_ADDR, 8, {1}, {0, 1}, {0, 0, 2});
    h.record(4, "LoopWait", wait, CPU_COMMON_ADDR, -1, {}, {}, {static_cast<uint32_t>(sw)});
    h.record(5, "Switch", sw, CPU_COMMON_ADDR, 0, {1}, {0, 3, 4}, {static_cast<uint32_t>(exit), static_cast<uint32_t>(body)});
    h.record(6, "Switch_1", body, CPU_COMMON_ADDR, 0, {1}, {5});
    h.record(7, "Add", add, CPU_COMMON_ADDR, 12, {1}, {6, 2});
    h.record(8, "Merge_1", copy_back, CPU_COMMON_ADDR, 0, {1}, {7});
    h.record(9, "Switch_1", exit, CPU_COMMON_ADDR, 0, {1}, {5});
    h.record(10, "Identity", copy_out, CPU_OUT_ADDR, 0, {1}, {9});

    V100Executor executor(h.finish());
    executor.store(CPU_COMMON_ADDR, 0, Doubles{0, 3, 1});
    executor.run();
    EXPECT_EQ(executor.load(CPU_OUT_ADDR, 0, 1), Doubles{3});
    EXPECT_EQ(executor.kinds().at("mcu/Less"), 4);
    EXPECT_EQ(executor.kinds().at("mcu/LoopWait"), 4);
    EXPECT_EQ(executor.kinds().at("add"), 3);
}

// A tensor array of three elements of [2]: scattered from a value [3, 2] by indices [2, 0, 1],
// element 1 written over, gathered in order and element 2 read through a value copy.
TEST(V100Executor, TensorArrayRoutinesMoveElements) {
    Hand h;
    std::vector<int64_t> scatters;
    for (int k = 0; k < 3; ++k) scatters.push_back(h.mcu("TensorArrayScatterV3_1"));
    const int64_t write = h.mcu("TensorArrayWriteV3");
    const int64_t gather = h.mcu("TensorArrayGatherV3");
    const int64_t read = h.mcu("TensorArrayReadV3");
    const int64_t copy = h.mcu("ValueCopy");
    // The array's buffer: its element count, then the elements.
    h.image.zudnn_const({CPU_COMMON_ADDR, 0, 1, h.values({3})});
    h.record(0, "TensorArrayV3", -1, CPU_COMMON_ADDR, 0, {5}, {}, {2});
    h.record(1, "Placeholder", -1, CPU_COMMON_ADDR, 16, {3, 2});
    h.record(2, "Const", -1, CPU_COMMON_ADDR, 32, {3});
    for (int k = 0; k < 3; ++k)
        h.record(3 + k, "TensorArrayScatterV3_1", scatters[static_cast<size_t>(k)], CPU_COMMON_ADDR, -1, {2}, {0, 2, 1, 0},
                 {static_cast<uint32_t>(k)});
    h.record(6, "Const", -1, CPU_COMMON_ADDR, 40, {1});
    h.record(7, "Placeholder", -1, CPU_COMMON_ADDR, 44, {2});
    h.record(8, "TensorArrayWriteV3", write, CPU_COMMON_ADDR, 0, {5}, {0, 6, 7, 5});
    h.record(9, "Const", -1, CPU_COMMON_ADDR, 48, {3});
    h.record(10, "TensorArrayGatherV3", gather, CPU_OUT_ADDR, 0, {3, 2}, {0, 9, 8});
    h.record(11, "Const", -1, CPU_COMMON_ADDR, 56, {1});
    h.record(12, "TensorArrayReadV3", read, CPU_COMMON_ADDR, -1, {2}, {0, 11, 8});
    h.record(13, "ValueCopy", copy, CPU_OUT_ADDR, 16, {2}, {12});

    V100Executor executor(h.finish());
    for (const Placed& p : std::vector<Placed>{{CPU_COMMON_ADDR, 16, {1, 2, 3, 4, 5, 6}},
                                               {CPU_COMMON_ADDR, 32, {2, 0, 1}},
                                               {CPU_COMMON_ADDR, 40, {1}},
                                               {CPU_COMMON_ADDR, 44, {7, 8}},
                                               {CPU_COMMON_ADDR, 48, {0, 1, 2}},
                                               {CPU_COMMON_ADDR, 56, {2}}})
        executor.store(p.kind, p.offs, p.values);
    executor.run();
    EXPECT_EQ(executor.load(CPU_OUT_ADDR, 0, 6), (Doubles{3, 4, 7, 8, 1, 2}));
    EXPECT_EQ(executor.load(CPU_OUT_ADDR, 16, 2), (Doubles{1, 2}));
}

// A two-input MCU op finds its operands where its private words say: a broadcast operand in
// the scratch the routine fills first.
TEST(V100Executor, TwoInputRoutineReadsItsPrivateWords) {
    Hand h;
    const int64_t op = h.mcu("Maximum");
    h.record(0, "Placeholder", -1, CPU_COMMON_ADDR, 0, {2, 2});
    h.record(1, "Placeholder", -1, CPU_COMMON_ADDR, 8, {2});
    h.record(2, "Maximum", op, CPU_OUT_ADDR, 0, {2, 2}, {0, 1}, {1, 0, 16});
    V100Executor executor(h.finish());
    executor.store(CPU_COMMON_ADDR, 0, Doubles{1, -2, 3, -4});
    executor.store(CPU_COMMON_ADDR, 8, Doubles{0, -3});
    executor.run();
    EXPECT_EQ(executor.load(CPU_OUT_ADDR, 0, 4), (Doubles{1, -2, 3, -3}));
    EXPECT_EQ(executor.load(CPU_COMMON_ADDR, 16, 4), (Doubles{0, -3, 0, -3}));
}

// What the executor refuses: each fault stops the run with its own message.
TEST(V100Executor, FaultsStopTheRun) {
    struct FaultCase {
        const char* what;
        std::function<V100Image()> image;
        std::string message;  // the fault's text contains it
        V100Options options = {};
    };
    const auto one_copy = [](int64_t from, int64_t count) {
        Hand h;
        h.image.zudnn_vector_copy(common(from, count), out(0, count), h.next());
        return h;
    };
    // A copy of a constant whose next field is set to `next`.
    const auto relinked_copy = [](int64_t next) {
        Hand h;
        h.image.zudnn_const({CPU_COMMON_ADDR, 0, 1, h.values({1})});
        h.image.zudnn_vector_copy(common(0, 1), out(0, 1), h.next());
        h.link(0, next);
        return h.finish();
    };
    const FaultCase cases[] = {
        {"an unknown opcode",
         [&] {
             V100Image image = one_copy(0, 1).finish();
             image.cmd[0] = (image.cmd[0] & ~0xFFu) | 0x7F;
             return image;
         },
         "holds opcode 0x7f, no command has it"},
        {"an unknown MCU type",
         [] {
             Hand h;
             h.image.zudnn_mcu(4321, h.next(), 0);
             h.record(0, "Add", 0, CPU_COMMON_ADDR, 0, {1});
             return h.finish();
         },
         "MCU type 4321 has no routine here"},
        {"a read of bytes nothing wrote", [&] { return one_copy(0, 2).finish(); },
         "byte 0 of the CPU_COMMON area is read before anything has written it"},
        {"an address outside its area", [&] { return one_copy(kAreaBytes - 2, 2).finish(); },
         "2 floats at byte 510 of the CPU_COMMON area run past its 512 bytes"},
        {"a next offset that starts no command", [&] { return relinked_copy(4); },
         "the chain goes on at 4, which starts no command"},
        {"a chain that never ends", [&] { return relinked_copy(0); },
         "the chain runs on past 100 commands: a loop that never ends", {100}},
        {"a write into a command's words",
         [&] {
             V100Image image = relinked_copy(-1);
             image.cmd[4] = static_cast<uint32_t>(NPU_ADDR << 28);  // the destination's address word
             return image;
         },
         "2 bytes written at byte 0 of the NPU area, outside every embedded block"},
        {"operands of unequal counts",
         [] {
             Hand h;
             h.image.zudnn_const({CPU_COMMON_ADDR, 0, 4, h.values({1, 2, 3, 4})});
             h.image.zudnn_add(common(0, 2), common(4, 2), out(0, 2), h.next());
             V100Image image = h.finish();
             image.cmd[5] = 1;  // b's count
             return image;
         },
         "add of 2 and 1 elements into 2"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = error_of([&] {
            V100Executor executor(c.image(), c.options);
            executor.run();
        });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace velkor::testing
