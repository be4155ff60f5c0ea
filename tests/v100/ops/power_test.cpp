// Power: its device, shape and fold, the polynomial fit (spans, samples and accuracy), one
// polynomial command per run of equal exponents, and the pre-op that broadcasts the base.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using velkor::testing::error_of;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Settings on_npu(bool npu) {
    Settings settings;
    settings.ACT_FUNC_USE_NPU = npu;
    return settings;
}

TEST(PowerFit, SpansStepsAndSamples) {
    const struct {
        double exp;
        std::array<double, 4> span;
        std::array<double, 3> step;
        std::array<size_t, 3> samples;
    } cases[] = {
        {2.0, {-200, -2, 2, 200}, {0.1, 0.0001, 0.1}, {1980, 40000, 1980}},
        {-2.0, {-200, -2, 2, 200}, {0.1, 0.0001, 0.1}, {1980, 40000, 1980}},
        {0.5, {0, 1, 20, 1000}, {0.0001, 0.001, 0.1}, {10000, 19000, 9800}},
        {-0.5, {0.000001, 1, 20, 1000}, {0.0001, 0.001, 0.1}, {10000, 19000, 9800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exp);
        const PowFitSpans spans = pow_fit_spans(c.exp);
        EXPECT_EQ(spans.span, c.span);
        EXPECT_EQ(spans.step, c.step);
        for (size_t i = 0; i < 3; ++i) {
            const std::vector<double> x = pow_fit_samples(c.span[i], c.span[i + 1], c.step[i]);
            ASSERT_EQ(x.size(), c.samples[i]) << i;
            EXPECT_EQ(x.front(), c.span[i]);
            EXPECT_LT(x.back(), c.span[i + 1]);
        }
    }
}

// The largest error of the device's polynomial (float32 coefficients) against x**exp over each
// segment's samples.
std::array<double, 3> pow_fit_errors(double exp) {
    const PowFitSpans spans = pow_fit_spans(exp);
    std::array<double, 3> worst{};
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<double> x = pow_fit_samples(spans.span[i], spans.span[i + 1], spans.step[i]);
        std::vector<float> c;
        for (double v : pow_fit_segment(x, exp)) c.push_back(static_cast<float>(v));
        for (double xi : x) {
            double p = 0;
            for (size_t k = c.size(); k-- > 0;) p = p * xi + c[k];
            worst[i] = std::max(worst[i], std::abs(p - std::pow(xi, exp)));
        }
    }
    return worst;
}

TEST(PowerFit, TheFitHoldsItsBoundOverEverySpan) {
    const struct {
        double exp;
        std::array<double, 3> bound;  // largest absolute error per segment
    } cases[] = {
        // Measured: 6e-10, 2e-14, 5e-8.
        {2.0, {1e-6, 1e-9, 1e-6}},
        // Measured: 1.5e-4, 1e-14, 7.5e-5, on values up to 8e6.
        {3.0, {1e-3, 1e-9, 1e-3}},
        // Measured: 0.041 (the root's slope is infinite at 0), 0.0016, 0.043.
        {0.5, {0.05, 0.002, 0.05}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exp);
        const std::array<double, 3> errors = pow_fit_errors(c.exp);
        for (size_t i = 0; i < 3; ++i) EXPECT_LE(errors[i], c.bound[i]) << "segment " << i;
    }
    // Ascending powers: the square is its x**2 coefficient.
    const std::vector<double> square = pow_fit_segment(pow_fit_samples(2, 200, 0.1), 2.0);
    ASSERT_EQ(square.size(), static_cast<size_t>(MACLARIN_PARA_LEN));
    EXPECT_NEAR(square[2], 1.0, 1e-9);
    EXPECT_NEAR(square[0], 0.0, 1e-6);
}

TEST(PowerOp, DeviceShapeExpansionAndFold) {
    EXPECT_EQ(FedOp<OpsPow>(Shapes{{3}, {}}, on_npu(true)).op->device(), Device::Npu);
    EXPECT_EQ(FedOp<OpsPow>(Shapes{{3}, {}}, on_npu(false)).op->device(), Device::Cpu);

    const struct {
        Shape base, exp;
        bool npu;
        Shape out;
        bool expand;
    } cases[] = {
        {{2, 3}, {}, true, {2, 3}, false},
        {{3}, {2, 3}, true, {2, 3}, true},
        {{3}, {1, 3}, true, {1, 3}, true},  // equal counts, another shape
        {{3}, {2, 3}, false, {2, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.base) + " ** " + shape_text(c.exp));
        FedOp<OpsPow> g(Shapes{c.base, c.exp}, on_npu(c.npu), "p");
        g.constant(1, std::vector<double>(static_cast<size_t>(get_shape_num(c.exp)), 2.0));
        ASSERT_TRUE(g.op->gen_shape());
        EXPECT_EQ(g.op->shape(), c.out);
        EXPECT_EQ(g.op->size(), get_shape_num(c.out) * 2);
        EXPECT_EQ(g.op->need_expand(), c.expand);
        EXPECT_EQ(g.op->device(), c.npu ? Device::Npu : Device::Cpu);
        if (!c.expand) continue;
        const std::vector<OpsBase*> pre = g.op->zu_expand_ops();
        ASSERT_EQ(pre.size(), 1u);
        EXPECT_EQ(pre[0]->type_id(), 5017);
        EXPECT_EQ(pre[0]->name(), "p");
        EXPECT_EQ(pre[0]->shape(), c.out);
        EXPECT_EQ(pre[0]->device(), Device::Cpu);
        EXPECT_EQ(g.ctx.OPS_SEQUENCE.ops()[2], pre[0]);
        EXPECT_EQ(g.op->input_ops()[0], pre[0]);
        EXPECT_FALSE(g.op->need_expand());
    }

    FedOp<OpsPow> unknown(Shapes{{3}, {}}, on_npu(false), "p");
    EXPECT_EQ(error_of([&] { (void)unknown.op->gen_shape(); }), "[ERROR] p Pow input_ops error!");

    FedOp<OpsPow> fold(Shapes{{2, 1}, {3}});
    fold.constant(0, {1, 2});
    fold.constant(1, {1, 2, 3});
    fold.settle(false);
    EXPECT_THAT(fold.folded(), ElementsAre(1, 1, 1, 2, 4, 8));
}

TEST(PowerOp, OneCommandPerRunOfEqualExponents) {
    FedOp<OpsPow> g(Shapes{{6}, {6}}, on_npu(true));
    g.constant(1, {2, 2, 3, 3, 3, 2.0});
    g.placed(0, 100);
    ASSERT_TRUE(g.op->gen_shape());
    const auto cmds = g.emit(false);
    ASSERT_EQ(cmds.size(), 3u);
    const int64_t out = g.op->addr_para().cpu_offs;
    const struct {
        uint32_t offs, count;
    } runs[] = {{0, 2}, {4, 3}, {10, 1}};
    EXPECT_EQ(cmds[0].offset, g.op->addr_para().npu_offs);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cmds[i].name, "maclaurin");
        EXPECT_EQ(cmds[i].field("src_offs"), 100 + runs[i].offs);
        EXPECT_EQ(cmds[i].field("dst_offs"), out + runs[i].offs);
        EXPECT_EQ(cmds[i].field("src_count"), runs[i].count);
        EXPECT_EQ(cmds[i].field("use_limit"), 1u);
    }
    // The tables of 2.0 and 3.0 travel once each; the third command reuses that of 2.0.
    EXPECT_GT(cmds[0].field("block_words"), 0u);
    EXPECT_GT(cmds[1].field("block_words"), 0u);
    EXPECT_EQ(cmds[2].field("block_words"), 0u);
    // One behind the other: the op's commands are the whole image.
    EXPECT_EQ(g.op->addr_para().npu_size, 4 * static_cast<int64_t>(g.ctx.image.command_image().size()));
    EXPECT_EQ(g.op->addr_para().common_size, 0);
    EXPECT_EQ(g.op->tail_cmd_offset(), cmds[2].offset);

    FedOp<OpsPow> neg(Shapes{{4}, {}}, on_npu(true), "p");
    neg.constant(1, {-1});
    neg.placed(0, 0);
    ASSERT_TRUE(neg.op->gen_shape());
    EXPECT_EQ(error_of([&] { neg.emit(); }),
              "[ERROR] p Pow with a negative exponent is not supported on the NPU (set ACT_FUNC_USE_NPU false)");
    EXPECT_TRUE(neg.ctx.image.command_image().empty());
}

TEST(PowerPreOp, TheSpliceAndItsCommand) {
    // x feeds q, p and r; e feeds p.
    FedOp<OpsPow> g(Shapes{{3}, {2, 3}}, on_npu(true), "p");
    TestOp* x = g.inputs[0];
    TestOp* e = g.inputs[1];
    TestOp* q = new_op(g.ctx, "Identity", "q");
    TestOp* r = new_op(g.ctx, "Identity", "r");
    x->output_ops() = {q, g.op, r};
    g.constant(1, {1, 2, 3, 4, 5, 6});
    g.placed(0, 0);
    g.placed(1, 64);
    ASSERT_TRUE(g.op->gen_shape());
    OpsBase* pre = g.op->zu_expand_ops().at(0);
    EXPECT_EQ(x->output_ops(), (std::vector<OpsBase*>{q, pre, r}));
    EXPECT_EQ(e->output_ops(), (std::vector<OpsBase*>{g.op, pre}));
    EXPECT_EQ(g.op->input_ops(), (std::vector<OpsBase*>{pre, e}));
    EXPECT_EQ(pre->input_ops(), (std::vector<OpsBase*>{x, e}));
    EXPECT_EQ(pre->output_ops(), std::vector<OpsBase*>{g.op});
    EXPECT_EQ(pre->size(), 12);

    pre->confirm_cpu_addr_type();
    pre->write_op_cmd(false);
    EXPECT_THAT(pre->priv_attr(), ElementsAre(65536u, 0u, 64u));
    EXPECT_EQ(pre->addr_para().common_offs, -1);
    EXPECT_EQ(pre->addr_para().cpu_size, 12);
    EXPECT_TRUE(pre->need_fw());

    // The same op as base and exponent: the second entry stays.
    FedOp<OpsPow> same(Shapes{{3}}, on_npu(true), "s");
    TestOp* y = same.inputs[0];
    link(y, same.op);
    OpsPow_1* pre2 = same.ctx.make<OpsPow_1>("s");
    pre2->gen_op_id();
    pre2->insert(same.op->input_ops(), {same.op});
    EXPECT_EQ(same.op->input_ops(), (std::vector<OpsBase*>{pre2, y}));
    EXPECT_EQ(y->output_ops(), (std::vector<OpsBase*>{pre2, pre2, pre2}));

    OpsPow_1* bad = same.ctx.make<OpsPow_1>("s");
    const std::vector<OpsBase*> before = y->output_ops();
    EXPECT_EQ(velkor::testing::error_of([&] { bad->insert({y, y, y}, {same.op}); }).rfind("[BUG] Pow insert op error!", 0), 0u);
    EXPECT_EQ(velkor::testing::error_of([&] { bad->insert({y, y}, {}); }).rfind("[BUG] Pow insert op error!", 0), 0u);
    EXPECT_EQ(y->output_ops(), before);
}

}  // namespace
}  // namespace velkor::v100::ops
