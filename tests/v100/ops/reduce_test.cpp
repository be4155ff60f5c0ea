// Reductions: the step planner, shape and fold, and the emitted block-reduce commands, decoded
// and run on random data against the reference reduction.
#include <bit>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using velkor::testing::error_of;

TEST(ReducePlanner, MergesAxesIntoAlternatingGroups) {
    struct Case {
        Shape shape;
        std::vector<int64_t> axes;
        MergedShape merged;
    };
    const Case cases[] = {
        {{2, 3, 4, 5}, {1, 2}, {{2, 12, 5}, {1}}},
        {{2, 3, 4, 5}, {0, 3}, {{2, 12, 5}, {0, 2}}},
        {{2, 3, 4, 5, 6, 7}, {0, 1, 3, 4}, {{6, 4, 30, 7}, {0, 2}}},
        {{2, 3, 4}, {}, {{24}, {}}},
        {{2, 3, 4}, {2, 2}, {{6, 4}, {1}}},
        {{5, 1, 1}, {1, 2}, {{5, 1}, {1}}},
        {{1, 32, 32, 64}, {1, 2}, {{1, 1024, 64}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shape_text(c.shape));
        EXPECT_EQ(simplify_shape(c.shape, c.axes), c.merged);
    }
}

TEST(ReducePlanner, StepsAroundTheBlockWidthLimit) {
    struct Step {
        int64_t in_height, in_width, out_height, out_width;
    };
    struct Case {
        Shape shape;
        std::vector<int64_t> axes;
        int64_t limit;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {{6, 4}, {1}, 4, {{6, 4, 6, 1}}},                   // case B, the width equal to the limit
        {{6, 4}, {1}, 3, {{24, 1, 6, 1}}},                  // case C
        {{4, 6, 5}, {0, 2}, 5, {{4, 30, 1, 6}}},            // case A
        {{4, 6, 5}, {0, 2}, 4, {{120, 1, 24, 1}, {4, 6, 1, 6}}},  // case A falls to case C
        {{8, 10, 6, 20}, {1, 3}, 20, {{80, 120, 8, 6}}},
        {{8, 10, 6, 20}, {1, 3}, 19, {{9600, 1, 480, 1}, {80, 6, 8, 6}}},
        {{3, 4, 5}, {0, 1, 2}, 60, {{1, 60, 1, 1}}},
        {{3, 4, 5}, {0, 1, 2}, 59, {{60, 1, 1, 1}}},
        {{3, 64}, {1}, 64, {{3, 64, 3, 1}}},
        {{3, 65}, {1}, 64, {{195, 1, 3, 1}}},
        {{1, 32, 32, 64}, {1, 2}, 64, {{1024, 64, 1, 64}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shape_text(c.shape) + fmt::format(" L={}", c.limit));
        const std::vector<CalcStep> steps = reduce_steps(c.shape, c.axes, c.limit);
        ASSERT_EQ(steps.size(), c.steps.size());
        for (size_t k = 0; k < steps.size(); ++k) {
            EXPECT_EQ(steps[k].in_height, c.steps[k].in_height) << k;
            EXPECT_EQ(steps[k].in_width, c.steps[k].in_width) << k;
            EXPECT_EQ(steps[k].out_height, c.steps[k].out_height) << k;
            EXPECT_EQ(steps[k].out_width, c.steps[k].out_width) << k;
            EXPECT_EQ(steps[k].is_last_out, k + 1 == steps.size() ? 1 : 0) << k;
        }
    }
}

// Settings that list the reduction "r" in MEAN_SHRINK_OPS, or none.
Settings listed_settings(bool listed) {
    Settings settings;
    if (listed) settings.MEAN_SHRINK_OPS = {"r"};
    return settings;
}

// data -> reduction <- axes, its data known at run time unless a test folds it.
struct ReduceFixture {
    CompileContext ctx;
    TestOp* data = placed_op(ctx, "Identity", "data");
    TestOp* axes = placed_op(ctx, "Const", "axes");
    OpsReduce* reduce = nullptr;

    ReduceFixture(const std::string& type, const Shape& shape, const std::vector<double>& axis_values,
                  std::optional<bool> keep_dims = false, bool listed = false)
        : ctx(listed_settings(listed)) {
        const std::string name = "r";
        AttrMap attrs;
        if (keep_dims) attrs["keep_dims"].set_b(*keep_dims);
        if (type == "Sum") reduce = ctx.make<OpsSum>(name, attrs);
        else if (type == "Mean") reduce = ctx.make<OpsMean>(name, attrs);
        else if (type == "Max") reduce = ctx.make<OpsMax>(name, attrs);
        else if (type == "Min") reduce = ctx.make<OpsMin>(name, attrs);
        else if (type == "Any") reduce = ctx.make<OpsAny>(name, attrs);
        else if (type == "All") reduce = ctx.make<OpsAll>(name, attrs);
        else reduce = ctx.make<OpsProd>(name, attrs);
        data->set_shape(shape);
        axes->set_float_value(axis_values);
        axes->set_prepared(true);
        data->assign_exe_info(ExeInfo::Exe), axes->assign_exe_info(ExeInfo::Exe);
        reduce->gen_op_id();
        link(data, reduce), link(axes, reduce);
    }
};

TEST(ReduceOps, ShapeFoldAndRefusals) {
    struct ShapeCase {
        Shape data;
        std::vector<double> axes;
        bool keep;
        Shape shape;
    };
    const ShapeCase shapes[] = {
        {{2, 3, 4}, {1}, true, {2, 1, 4}}, {{2, 3, 4}, {1}, false, {2, 4}},  {{2, 3, 4}, {2, 0}, false, {3}},
        {{2, 3, 4}, {0, 2}, true, {1, 3, 1}}, {{5}, {0}, false, {}},         {{2, 3}, {}, false, {2, 3}},
        {{2, 3, 4}, {-1, -2}, false, {2}},   {{2, 3, 4}, {-1}, true, {2, 3, 1}},
    };
    for (const ShapeCase& c : shapes) {
        SCOPED_TRACE(shape_text(c.data) + fmt::format(" {}", fmt::join(c.axes, ",")));
        ReduceFixture f("Sum", c.data, c.axes, c.keep);
        ASSERT_TRUE(f.reduce->gen_shape());
        EXPECT_EQ(f.reduce->shape(), c.shape);
        EXPECT_EQ(f.reduce->size(), get_shape_num(c.shape) * 2);
    }

    struct FoldCase {
        const char* type;
        std::vector<double> axes;
        std::vector<double> value;
    };
    const FoldCase folds[] = {
        {"Sum", {1}, {6, 15}},  {"Mean", {0}, {2.5, 3.5, 4.5}}, {"Prod", {1}, {6, 120}},
        {"Max", {0, 1}, {6}},   {"Sum", {}, {1, 2, 3, 4, 5, 6}}, {"Min", {-2}, {1, 2, 3}},
    };
    for (const FoldCase& c : folds) {
        SCOPED_TRACE(c.type);
        ReduceFixture f(c.type, {2, 3}, c.axes);
        f.data->set_float_value({1, 2, 3, 4, 5, 6}, Shape{2, 3});
        f.data->set_prepared(true);
        ASSERT_TRUE(f.reduce->gen_shape());
        f.reduce->prepare_content();
        ASSERT_TRUE(f.reduce->content_prepared());
        EXPECT_EQ(f.reduce->value()->to_doubles(), c.value);
    }
    for (const char* type : {"Any", "All"}) {
        ReduceFixture f(type, {2, 2}, {1});
        f.data->set_value_tensor(tf::Tensor::from_doubles(tf::DT_BOOL, {2, 2}, {1, 0, 0, 0}));
        f.data->set_prepared(true);
        ASSERT_TRUE(f.reduce->gen_shape());
        f.reduce->prepare_content();
        EXPECT_EQ(f.reduce->value()->to_doubles(), (std::string(type) == "Any" ? std::vector<double>{1, 0} : std::vector<double>{0, 0}));
    }

    // A node without "keep_dims" says why and drops the reduced axes.
    ::testing::internal::CaptureStdout();
    ReduceFixture bare("Sum", {2, 3, 4}, {1}, std::nullopt);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("parse error: ", 0), 0u) << printed;
    EXPECT_FALSE(bare.reduce->keep_dims());
    ASSERT_TRUE(bare.reduce->gen_shape());
    EXPECT_EQ(bare.reduce->shape(), (Shape{2, 4}));

    ReduceFixture range("Sum", {2, 3}, {2});
    EXPECT_EQ(error_of([&] { range.reduce->gen_shape(); }), "[ERROR] r Reduce axis 2 is out of range for input shape [2, 3]");
    ReduceFixture runtime("Mean", {2, 3}, {1});
    runtime.axes->set_prepared(false);
    EXPECT_EQ(error_of([&] { runtime.reduce->gen_shape(); }), "[ERROR] r Reduce input_ops[1] error!");
    ReduceFixture empty("Sum", {2, 3}, {});
    ASSERT_TRUE(empty.reduce->gen_shape());
    empty.data->addr_para().record(0, -1, -1, 12, 0, 0);
    empty.reduce->confirm_cpu_addr_type();
    EXPECT_EQ(error_of([&] { empty.reduce->write_op_cmd(true); }), "[ERROR] r Reduce over no axis: nothing to reduce on the NPU");
    ReduceFixture zero("Sum", {2, 0}, {0});
    ASSERT_TRUE(zero.reduce->gen_shape());
    zero.reduce->confirm_cpu_addr_type();
    EXPECT_EQ(error_of([&] { zero.reduce->write_op_cmd(true); }), "[ERROR] r Reduce input [2, 0] has a dimension of size 0");
    ReduceFixture prod("Prod", {2, 3}, {1});
    ASSERT_TRUE(prod.reduce->gen_shape());
    EXPECT_EQ(error_of([&] { prod.reduce->write_op_cmd(true); }), "[ERROR] r Prod input value must be preared");
    EXPECT_TRUE(prod.reduce->resident_mem());
    EXPECT_TRUE(zero.ctx.image.command_image().empty());
}

// Runs the decoded block-reduce and divide commands of `cmds` on memory whose common area
// holds `input` at byte `input_offs`; answers the elements at `out_offs` of `count`.
std::vector<double> run_reduce_commands(const std::vector<nativebridge::DecodedCmd>& cmds, const std::vector<double>& input,
                                        int64_t input_offs, int64_t out_offs, int64_t count, int64_t float_size) {
    std::map<uint32_t, std::map<int64_t, double>> memory;  // kind -> element -> value
    for (size_t i = 0; i < input.size(); ++i)
        memory[CPU_COMMON_ADDR][input_offs / float_size + static_cast<int64_t>(i)] = input[i];
    const auto at = [&](const nativebridge::DecodedCmd& c, const std::string& name) {
        return std::pair{c.field(name + "_kind"), static_cast<int64_t>(c.field(name + "_offs")) / float_size};
    };
    for (const auto& c : cmds) {
        const auto [sk, so] = at(c, "src");
        const auto [dk, dof] = at(c, "dst");
        if (c.name == "divscalar") {
            const float divisor = std::bit_cast<float>(c.field("scalar"));
            for (int64_t i = 0; i < c.field("src_count"); ++i) memory[dk][dof + i] = memory[sk][so + i] / divisor;
            continue;
        }
        const int64_t rows = c.field("src_rows"), cols = c.field("src_cols");
        const int64_t out_rows = c.field("dst_rows"), out_cols = c.field("dst_cols");
        const int64_t bh = rows / out_rows, bw = cols / out_cols;
        for (int64_t r = 0; r < out_rows; ++r)
            for (int64_t q = 0; q < out_cols; ++q) {
                std::vector<double> block;
                for (int64_t y = 0; y < bh; ++y)
                    for (int64_t x = 0; x < bw; ++x) block.push_back(memory[sk][so + (r * bh + y) * cols + q * bw + x]);
                double v = block[0];
                if (c.name == "sum" || c.name == "mean") {
                    v = 0;
                    for (double b : block) v += b;
                    if (c.name == "mean") v /= static_cast<double>(block.size());
                } else {
                    for (double b : block) v = c.name == "max" ? std::max(v, b) : std::min(v, b);
                }
                memory[dk][dof + r * out_cols + q] = v;
            }
    }
    std::vector<double> out;
    for (int64_t i = 0; i < count; ++i) out.push_back(memory[CPU_COMMON_ADDR][out_offs / float_size + i]);
    return out;
}

TEST(ReduceOps, EmittedStepsComputeTheReduction) {
    struct Case {
        const char* type;
        Shape shape;
        std::vector<double> axes;
        bool listed;  // in MEAN_SHRINK_OPS
    };
    const Case cases[] = {
        {"Sum", {2, 3, 4, 5}, {0, 2}, false},  {"Mean", {2, 3, 4, 5}, {0, 2}, true}, {"Mean", {2, 3, 4, 5}, {0, 2}, false},
        {"Max", {3, 64}, {1}, false},          {"Min", {3, 65}, {-1}, false},        {"Mean", {1, 8, 8, 16}, {1, 2}, false},
        {"Max", {8, 10, 6, 70}, {1, 3}, false}, {"Sum", {3, 4, 5}, {0, 1, 2}, true}, {"Mean", {4, 100}, {1}, true},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-4.0, 4.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + shape_text(c.shape) + (c.listed ? " listed" : ""));
        ReduceFixture f(c.type, c.shape, c.axes, false, c.listed);
        const int64_t count = tf::num_elements(c.shape);
        f.data->addr_para().record(0, -1, -1, count * 2, 0, 0);
        f.data->set_cpu_type(CPU_COMMON_ADDR);
        f.ctx.addr.assign_size({.CPU_COMMON_SIZE = count * 2, .CPU_COMMON_OFFS = 0});
        ASSERT_TRUE(f.reduce->gen_shape());
        f.reduce->confirm_cpu_addr_type();
        f.reduce->write_op_cmd(true);
        EXPECT_EQ(f.reduce->div_first(), c.listed && std::string(c.type) == "Mean");

        std::vector<double> input;
        for (int64_t i = 0; i < count; ++i) input.push_back(dist(rng));
        const std::vector<int64_t> axes = opkit::reduce_axes("r", c.axes, c.shape);
        const tf::Tensor expected = opkit::reduce_fold(c.type, tf::Tensor::from_doubles(tf::DT_DOUBLE, c.shape, input), axes);
        const auto cmds = decode_commands(f.ctx.image.command_image());
        const std::vector<double> got = run_reduce_commands(cmds, input, 0, f.reduce->addr_para().cpu_offs,
                                                            expected.num_elements(), 2);
        const std::vector<double> want = expected.to_doubles();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
    }
}

TEST(ReduceOps, CommandsAndScratchOfTheWorkedExamples) {
    struct Case {
        const char* type;
        Shape shape;
        std::vector<double> axes;
        bool listed;
        std::vector<std::string> commands;
        std::vector<double> divisors;
        int64_t scratch_floats;
    };
    const Case cases[] = {
        {"Sum", {2, 3, 4, 5}, {0, 2}, false, {"sum", "sum"}, {}, 30},
        {"Mean", {2, 3, 4, 5}, {0, 2}, true, {"divscalar", "sum", "divscalar", "sum"}, {4.0, 2.0}, 180},
        {"Mean", {2, 3, 4, 5}, {0, 2}, false, {"mean", "mean"}, {}, 30},
        {"Mean", {1, 32, 32, 64}, {1, 2}, false, {"mean"}, {}, 0},
        // The list only changes a Mean: a listed Sum sums as it is.
        {"Sum", {2, 3, 4, 5}, {0, 2}, true, {"sum", "sum"}, {}, 30},
        {"Any", {2, 3, 4, 5}, {0, 2}, false, {"max", "max"}, {}, 30},
        {"All", {2, 3, 4, 5}, {0, 2}, false, {"min", "min"}, {}, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + shape_text(c.shape) + (c.listed ? " listed" : ""));
        ReduceFixture f(c.type, c.shape, c.axes, false, c.listed);
        f.data->addr_para().record(0, -1, -1, 0, 0, 0);
        f.data->set_cpu_type(CPU_IN_ADDR);
        ASSERT_TRUE(f.reduce->gen_shape());
        f.reduce->confirm_cpu_addr_type();
        f.reduce->write_op_cmd(false);
        const auto cmds = decode_commands(f.ctx.image.command_image());
        std::vector<std::string> names;
        std::vector<double> divisors;
        for (const auto& cmd : cmds) {
            names.emplace_back(cmd.name);
            if (cmd.name == "divscalar") divisors.push_back(std::bit_cast<float>(cmd.field("scalar")));
        }
        EXPECT_EQ(names, c.commands);
        EXPECT_EQ(divisors, c.divisors);
        EXPECT_EQ(f.reduce->addr_para().common_size, c.scratch_floats * 2);
        EXPECT_EQ(f.reduce->addr_para().cpu_size, f.reduce->size());
        // One chain: every command but the last continues at the next.
        for (size_t k = 0; k + 1 < cmds.size(); ++k)
            EXPECT_EQ(cmds[k].field("next_cmd_offs"), static_cast<uint32_t>(cmds[k + 1].offset));
    }
}

}  // namespace
}  // namespace velkor::v100::ops
