// The layout family: Reshape, Squeeze and ExpandDims as views, Rank, Range and Cast at compile
// time, Transpose omitted, copied or on the MCU (copies checked by running them on a host
// buffer), and Unpack with its per-output ops.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_family.h"
#include "velkor/tf/evaluator.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::DecodedCmd;
using velkor::testing::error_of;

TEST(LayoutViews, ShapesOfReshapeSqueezeAndExpandDims) {
    const struct {
        const char* type;
        Shape in;
        std::vector<double> second;  // target shape or axis; none for Squeeze
        std::vector<int64_t> squeeze_dims;
        Shape out;
        const char* error;
    } cases[] = {
        {"Reshape", {2, 3, 4}, {-1, 4}, {}, {6, 4}, nullptr},
        {"Reshape", {2, 3, 4}, {4, 6}, {}, {4, 6}, nullptr},
        {"Reshape", {2, 3, 4}, {-1}, {}, {24}, nullptr},
        {"Reshape", {2, 3, 4}, {2.0, 12.0}, {}, {2, 12}, nullptr},
        {"Reshape", {2, 3}, {4, -1}, {}, {}, "[ERROR] v Reshape shape size error, in shape: [2, 3], reshape: [4, -1]"},
        {"Reshape", {2, 3}, {-1, -1}, {}, {}, "[ERROR] v Reshape shape size error, in shape: [2, 3], reshape: [-1, -1]"},
        {"Reshape", {2, 3}, {7}, {}, {}, "[ERROR] v Reshape shape size error, in shape: [2, 3], reshape: [7]"},
        {"Squeeze", {1, 2, 1, 3, 1, 1}, {}, {}, {2, 3}, nullptr},
        {"Squeeze", {1, 2, 1, 3, 1, 1}, {}, {2, 4}, {1, 2, 3, 1}, nullptr},
        {"Squeeze", {1, 2, 1, 3, 1, 1}, {}, {-1}, {1, 2, 1, 3, 1}, nullptr},
        {"Squeeze", {1, 2, 1, 3, 1, 1}, {}, {1}, {}, "[ERROR] v Squeeze shape must be equal to 1!"},
        {"Squeeze", {1, 2}, {}, {2}, {}, "[ERROR] v Squeeze axis 2 is out of range for rank 2"},
        {"ExpandDims", {2, 3}, {0}, {}, {1, 2, 3}, nullptr},
        {"ExpandDims", {2, 3}, {1.0}, {}, {2, 1, 3}, nullptr},
        {"ExpandDims", {2, 3}, {-1}, {}, {2, 3, 1}, nullptr},
        {"ExpandDims", {2, 3}, {-3}, {}, {1, 2, 3}, nullptr},
        {"ExpandDims", {}, {-1}, {}, {1}, nullptr},
        {"ExpandDims", {2, 3}, {0, 1}, {}, {}, "[ERROR] v ExpandDims input_ops error!"},
        {"ExpandDims", {2, 3}, {4}, {}, {}, "[ERROR] v ExpandDims axis 4 is out of range for rank 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + shape_text(c.in));
        CompileContext ctx(fixture_settings());
        TestOp* x = runtime_input(ctx, "x", c.in, 512);
        OpsBase* v = nullptr;
        if (std::string(c.type) == "Squeeze") {
            AttrMap attrs;
            for (int64_t d : c.squeeze_dims) attrs["squeeze_dims"].mutable_list()->add_i(d);
            v = op_behind<OpsSqueeze>(ctx, "v", {x}, attrs);
        } else {
            TestOp* second = known_ints(ctx, "s", c.second);
            v = std::string(c.type) == "Reshape" ? static_cast<OpsBase*>(op_behind<OpsReshape>(ctx, "v", {x, second}))
                                                  : op_behind<OpsExpandDims>(ctx, "v", {x, second});
        }
        if (c.error) {
            EXPECT_EQ(error_of([&] { v->gen_shape(); }), c.error);
            continue;
        }
        ASSERT_TRUE(v->gen_shape());
        EXPECT_EQ(v->shape(), c.out);
        // The shared target rule and the stand-in's kernel agree.
        if (std::string(c.type) == "Reshape") {
            tf::NodeDef node;
            node.set_name("v");
            node.set_op("Reshape");
            (*node.mutable_attr())["T"].set_type(tf::DT_FLOAT);
            std::vector<int64_t> target(c.second.begin(), c.second.end());
            const tf::Tensor data(tf::DT_FLOAT, c.in);
            EXPECT_EQ(tf::run_node(node, {data, tf::Tensor::from_int64s(tf::DT_INT64, {static_cast<int64_t>(target.size())}, target)})
                          .at(0)
                          .shape(),
                      c.out);
        }
        // A view answers its target's size, books nothing and is registered as its alias.
        EXPECT_EQ(v->size(), x->size());
        EXPECT_EQ(x->ops_ref_self(), std::vector<OpsBase*>{v});
        EXPECT_TRUE(emitted(v).empty());
        EXPECT_EQ(addr_record(*v), (std::vector<int64_t>{CPU_COMMON_ADDR, 512, -1, -1, x->size(), 0, 0}));
    }
    // Waiting for a shape, and skipped behind an input that never runs.
    CompileContext ctx(fixture_settings());
    TestOp* x = runtime_input(ctx, "x", {2, 3});
    auto* r = op_behind<OpsReshape>(ctx, "r", {x, known_ints(ctx, "t", {6})});
    x->set_shape(std::nullopt);
    EXPECT_FALSE(r->gen_shape());
    x->assign_exe_info(ExeInfo::NoExe);
    EXPECT_TRUE(r->gen_shape());
    EXPECT_FALSE(r->shape().has_value());
    EXPECT_EQ(error_of([&] { op_behind<OpsReshape>(ctx, "r1", {runtime_input(ctx, "y", {2}), runtime_input(ctx, "t1", {1})})->gen_shape(); }),
              "[ERROR] r1 Reshape input_ops type error!");
}

TEST(LayoutViews, ChainsEndAtTheOwnerAndFoldInOrder) {
    CompileContext ctx(fixture_settings());
    TestOp* x = runtime_input(ctx, "x", {2, 3}, 768, CPU_OUT_ADDR);
    auto* r1 = op_behind<OpsReshape>(ctx, "r1", {x, known_ints(ctx, "t1", {3, 2})});
    auto* r2 = op_behind<OpsReshape>(ctx, "r2", {r1, known_ints(ctx, "t2", {6})});
    auto* sq = op_behind<OpsSqueeze>(ctx, "sq", {r2});
    for (OpsBase* op : std::vector<OpsBase*>{r1, r2, sq}) {
        ASSERT_TRUE(settle_op(op));
        op->_calc_common_addr(false);
        EXPECT_EQ(addr_record(*op), (std::vector<int64_t>{CPU_OUT_ADDR, 768, -1, -1, 12, 0, 0})) << op->name();
        EXPECT_EQ(op->size(), 12) << op->name();
    }
    EXPECT_EQ(r1->ref_op(), x);
    EXPECT_EQ(r2->ref_op(), r1);

    // Known values keep their order through every view.
    CompileContext k(fixture_settings());
    TestOp* c = known_input(k, "c", {2, 2}, {1, 2, 3, 4});
    auto* e = op_behind<OpsExpandDims>(k, "e", {c, known_ints(k, "a", {0})});
    auto* s = op_behind<OpsSqueeze>(k, "s", {e});
    auto* r = op_behind<OpsReshape>(k, "r", {s, known_ints(k, "t", {4})});
    for (OpsBase* op : std::vector<OpsBase*>{e, s, r}) ASSERT_TRUE(settle_op(op));
    EXPECT_EQ(e->value()->shape(), (Shape{1, 2, 2}));
    EXPECT_EQ(r->value()->to_doubles(), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(r->value()->shape(), (Shape{4}));
    // A folded view of a constant that wrote no data (its readers embed it) records none; at
    // run time a target without a record is a fault of the op order.
    r->_calc_prepared_addr();
    EXPECT_EQ(addr_record(*r), (std::vector<int64_t>{0, -1, -1, -1, 0, 0, 0}));
    EXPECT_NE(error_of([&] { r->_calc_common_addr(true); }).find("[BUG] r views s, which has no address record yet"),
              std::string::npos);
}

TEST(LayoutCompileTime, RankRangeAndCast) {
    CompileContext ctx(fixture_settings());
    auto* rank = op_behind<OpsRank>(ctx, "rank", {runtime_input(ctx, "x", {1, 224, 224, 3})});
    ASSERT_TRUE(settle_op(rank));
    EXPECT_EQ(rank->value()->to_int64s(), std::vector<int64_t>{4});
    EXPECT_EQ(rank->shape(), Shape{});
    EXPECT_EQ(rank->size(), 2);

    const struct {
        std::vector<double> bounds;
        tf::DataType dtype;
        std::vector<double> values;
    } ranges[] = {
        {{3, 18, 3}, tf::DT_INT32, {3, 6, 9, 12, 15}},
        {{0, 10, 4}, tf::DT_INT32, {0, 4, 8}},
        {{5, 0, -1}, tf::DT_INT32, {5, 4, 3, 2, 1}},
        {{10, 0, -4}, tf::DT_INT32, {10, 6, 2}},
        {{4, 4, 1}, tf::DT_INT32, {}},
        // A start past the limit in the direction of delta: no element.
        {{5, 0, 1}, tf::DT_INT32, {}},
        // Float bounds give floats, as TensorFlow's Range.
        {{0.5, 3.5, 1.0}, tf::DT_FLOAT, {0.5, 1.5, 2.5}},
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(shape_text({static_cast<int64_t>(c.bounds[0]), static_cast<int64_t>(c.bounds[1])}));
        CompileContext r(fixture_settings());
        std::vector<OpsBase*> inputs;
        for (size_t i = 0; i < 3; ++i) inputs.push_back(known_input(r, "b" + std::to_string(i), {}, {c.bounds[i]}, c.dtype));
        auto* range = op_behind<OpsRange>(r, "range", inputs);
        ASSERT_TRUE(settle_op(range));
        EXPECT_TRUE(range->content_prepared());
        EXPECT_EQ(range->value()->to_doubles(), c.values);
        EXPECT_EQ(range->value()->dtype(), c.dtype);
        EXPECT_EQ(range->shape(), (Shape{static_cast<int64_t>(c.values.size())}));
    }
    CompileContext bad(fixture_settings());
    std::vector<OpsBase*> zero{known_input(bad, "s", {}, {0}), known_input(bad, "l", {}, {3}), known_input(bad, "d", {}, {0})};
    EXPECT_EQ(error_of([&] { op_behind<OpsRange>(bad, "range", zero)->gen_shape(); }), "[ERROR] range Range delta must not be 0");
    std::vector<OpsBase*> vector_bound{known_input(bad, "s1", {1}, {0}), zero[1], zero[2]};
    EXPECT_EQ(error_of([&] { op_behind<OpsRange>(bad, "range1", vector_bound)->gen_shape(); }),
              "[ERROR] range1 Range input_ops shape error!");

    // Cast: TensorFlow's conversion, the input's shape and size kept; no value, no cast.
    AttrMap to_int;
    to_int["DstT"].set_type(tf::DT_INT32);
    CompileContext c(fixture_settings());
    auto* cast = op_behind<OpsCast>(c, "cast", {known_input(c, "f", {2}, {1.8, 2.2})}, to_int);
    ASSERT_TRUE(settle_op(cast));
    EXPECT_EQ(cast->value()->to_int64s(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(cast->value()->dtype(), tf::DT_INT32);
    EXPECT_EQ(cast->size(), 4);
    auto* late = op_behind<OpsCast>(c, "late", {runtime_input(c, "y", {2})}, to_int);
    EXPECT_EQ(error_of([&] { settle_op(late); }), "[ERROR] late Cast input value must be prepared");
    EXPECT_EQ(error_of([&] { op_behind<OpsCast>(c, "untyped", {}); }),
              "[ERROR] untyped (Cast): attribute \"DstT\" is missing");
}

// A Transpose of a run-time input of `shape` at offset 0, by `perm`.
struct TransposeGraph {
    TransposeGraph(const Shape& shape, const std::vector<double>& perm, IoType io = IoType::None) : ctx(fixture_settings()) {
        x = runtime_input(ctx, "x", shape, 0);
        x->_set_addr(x->size(), 0, 0, 0);
        op = op_behind<OpsTranspose>(ctx, "t", {x, known_ints(ctx, "perm", perm)});
        op->set_io_type(io);
        EXPECT_TRUE(op->gen_shape());
        op->confirm_cpu_addr_type();
    }
    CompileContext ctx;
    TestOp* x;
    OpsTranspose* op;
};

TEST(LayoutTranspose, OmittedWhenOnlyAxesOfOneMove) {
    const struct {
        Shape shape;
        std::vector<double> perm;
        bool omitted;
    } cases[] = {
        {{2, 3, 4}, {0, 1, 2}, true},    {{1, 1, 1, 16}, {0, 3, 1, 2}, true}, {{5, 1, 7}, {1, 0, 2}, true},
        {{1, 5, 1, 7}, {2, 1, 0, 3}, true}, {{1, 1}, {1, 0}, true},        {{1, 8, 8, 3}, {0, 3, 1, 2}, false},
        {{2, 3}, {1, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.shape));
        TransposeGraph g(c.shape, c.perm);
        EXPECT_EQ(g.op->transpose_omit(), c.omitted);
        if (!c.omitted) continue;
        EXPECT_EQ(addr_record(*g.op), (std::vector<int64_t>{CPU_COMMON_ADDR, 0, -1, -1, g.x->size(), 0, 0}));
        // The input's block stays while the transpose's readers run.
        EXPECT_EQ(g.x->ops_ref_self(), std::vector<OpsBase*>{g.op});
        // A model output is never omitted; one that keeps its elements' order is one copy.
        TransposeGraph out(c.shape, c.perm, IoType::Out);
        EXPECT_FALSE(out.op->transpose_omit());
        const std::vector<DecodedCmd> cmds = emitted(out.op);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].name, "vector_copy");
        EXPECT_EQ(cmds[0].field("dst_kind"), CPU_OUT_ADDR);
        EXPECT_EQ(cmds[0].field("src_count"), static_cast<uint32_t>(get_shape_num(c.shape)));
        EXPECT_EQ(out.op->device(), Device::Npu);
    }
}

// The stand-in's Transpose of 0, 1, 2, ... laid out in `shape`.
std::vector<double> reference_transpose(const Shape& shape, const std::vector<double>& perm) {
    tf::NodeDef node;
    node.set_name("t");
    node.set_op("Transpose");
    (*node.mutable_attr())["T"].set_type(tf::DT_FLOAT);
    std::vector<int64_t> p(perm.begin(), perm.end());
    return tf::run_node(node, {tf::Tensor::from_doubles(tf::DT_FLOAT, shape, counting_values(get_shape_num(shape))),
                               tf::Tensor::from_int64s(tf::DT_INT64, {static_cast<int64_t>(p.size())}, p)})
        .at(0)
        .to_doubles();
}

TEST(LayoutTranspose, MatrixCopiesMoveEveryElementWhereTheKernelPutsIt) {
    const struct {
        Shape shape;
        std::vector<double> perm;
        bool done;
        std::vector<int64_t> args;
        size_t copies;
    } cases[] = {
        {{2, 3, 4}, {1, 0, 2}, true, {}, 6},
        {{8, 3, 5}, {1, 0, 2}, true, {}, 24},
        {{10, 10, 9}, {1, 0, 2}, true, {}, 100},
        {{50, 50, 10}, {1, 0, 2}, true, {}, 2500},
        {{3, 2, 4, 5}, {0, 2, 1, 3}, true, {}, 24},
        {{2, 3, 4, 5}, {2, 0, 1, 3}, true, {}, 24},
        {{10, 11, 9}, {1, 0, 2}, false, {}, 0},
        {{2, 3, 4}, {0, 2, 1}, false, {2, 3, 4}, 0},
        {{4, 5, 6}, {1, 2, 0}, false, {1, 4, 30}, 0},
        {{6, 7, 1}, {1, 0, 2}, false, {1, 6, 7}, 0},
        {{2, 3, 4}, {2, 1, 0}, false, {}, 0},
        {{8, 1, 3, 5}, {2, 1, 0, 3}, false, {}, 0},
        // One descent, but no exchange of two blocks: the copies would misplace it.
        {{2, 3, 4, 5, 6}, {1, 3, 0, 2, 4}, false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.shape));
        TransposeGraph g(c.shape, c.perm);
        const TransposeByDs by_ds = g.op->transpose_by_ds(false);
        EXPECT_EQ(by_ds.done, c.done);
        EXPECT_EQ(by_ds.two_dims_transpose_args, c.args);
        const std::vector<DecodedCmd> cmds = nativebridge::decode_commands(g.ctx.image.command_image());
        ASSERT_EQ(cmds.size(), c.copies);
        if (!c.done) {
            EXPECT_EQ(g.op->addr_para().npu_offs, -1);
            continue;
        }
        // Run the copies on a host buffer: the input at 0, the output where the op was placed.
        const int64_t n = get_shape_num(c.shape), F = 2;
        const int64_t out_offs = g.op->addr_para().cpu_offs;
        std::vector<double> memory(static_cast<size_t>(out_offs / F + n), -1);
        const std::vector<double> input = counting_values(n);
        std::copy(input.begin(), input.end(), memory.begin());
        for (const DecodedCmd& cmd : cmds) {
            ASSERT_EQ(cmd.name, "matrix_copy");
            for (uint32_t e = 0; e < cmd.field("src_cols"); ++e)
                memory[cmd.field("dst_offs") / F + e] = memory[cmd.field("src_offs") / F + e];
        }
        EXPECT_EQ(std::vector<double>(memory.begin() + out_offs / F, memory.end()), reference_transpose(c.shape, c.perm));
        EXPECT_EQ(g.op->addr_para().npu_size, static_cast<int64_t>(g.ctx.image.command_image().size() * 4));
    }
}

TEST(LayoutTranspose, TheMcuRoadCarriesTheTwoDimensionalForm) {
    const struct {
        Shape shape;
        std::vector<double> perm;
        std::vector<uint32_t> priv_attr;
    } cases[] = {
        {{2, 3}, {1, 0}, {1, 1, 2, 3}},
        {{2, 3, 4}, {2, 1, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        TransposeGraph g(c.shape, c.perm);
        const std::vector<DecodedCmd> cmds = emitted(g.op);
        ASSERT_EQ(cmds.size(), 3u);  // the MCU command, its private firmware load, the public reload
        EXPECT_EQ(cmds[0].field("type_id"), 10016u);
        EXPECT_EQ(g.op->priv_attr(), c.priv_attr);
        EXPECT_EQ(g.op->device(), Device::Cpu);
        EXPECT_TRUE(g.op->need_fw());
    }
    // Folded by the stand-in's kernel.
    CompileContext k(fixture_settings());
    auto* t = op_behind<OpsTranspose>(k, "t", {known_input(k, "x", {2, 3}, {1, 2, 3, 4, 5, 6}), known_ints(k, "p", {1.0, 0.0})});
    ASSERT_TRUE(settle_op(t));
    EXPECT_EQ(t->value()->to_doubles(), (std::vector<double>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(t->shape(), (Shape{3, 2}));
    CompileContext bad(fixture_settings());
    EXPECT_EQ(error_of([&] {
                  op_behind<OpsTranspose>(bad, "t", {runtime_input(bad, "x", {2, 3}), known_ints(bad, "p", {0, 0})})->gen_shape();
              }),
              "[ERROR] t Transpose perm [0, 0] is no permutation of the 2 dimensions");
}

TEST(LayoutUnpack, ViewOrMcuAndThePerOutputBlocks) {
    const struct {
        Shape in;
        int64_t axis, num;
        Shape shape;
        bool view;
    } cases[] = {
        {{5}, 0, 5, {5}, true},          {{2, 3, 4}, 0, 2, {2, 3, 4}, true}, {{2, 3, 4}, 1, 3, {3, 2, 4}, false},
        {{1, 3, 4}, 1, 3, {3, 1, 4}, false}, {{3, 1, 4}, 1, 1, {1, 3, 4}, true}, {{2, 3, 4}, -1, 4, {4, 2, 3}, false},
        {{3, 4}, -2, 3, {3, 4}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.in));
        CompileContext ctx(fixture_settings());
        TestOp* x = runtime_input(ctx, "x", c.in, 1024);
        auto* u = op_behind<OpsUnpack>(ctx, "u", {x}, int_attrs({{"axis", c.axis}, {"num", c.num}}));
        ASSERT_TRUE(u->gen_shape());
        EXPECT_EQ(u->shape(), c.shape);
        EXPECT_EQ(u->size(), x->size());
        EXPECT_EQ(u->optimize(), c.view);
        std::vector<OpsUnpack_1*> outs;
        for (int64_t k = 0; k < c.num; ++k) {
            outs.push_back(op_behind<OpsUnpack_1>(ctx, k ? "u:" + std::to_string(k) : "u", {u}));
            ASSERT_TRUE(outs.back()->gen_shape());
        }
        const std::vector<DecodedCmd> cmds = emitted(u);
        EXPECT_EQ(cmds.empty(), c.view);
        if (!c.view) {
            // The axis reaches the MCU counted from the front.
            const int64_t axis = c.axis < 0 ? c.axis + static_cast<int64_t>(c.in.size()) : c.axis;
            EXPECT_EQ(u->priv_attr(), (std::vector<uint32_t>{static_cast<uint32_t>(axis), static_cast<uint32_t>(c.num)}));
        }
        const int64_t block = u->size() / c.num;
        for (OpsUnpack_1* out : outs) {
            out->_calc_common_addr(false);
            EXPECT_EQ(out->addr_para().cpu_offs, u->addr_para().cpu_offs + out->aux() * block);
            EXPECT_EQ(out->size(), block);
            EXPECT_EQ(out->ref_op(), u);
        }
    }
    // The worked addresses: [2, 3, 4] on axis 1 at 1024 gives blocks at 1024, 1040 and 1056.
    CompileContext ctx(fixture_settings());
    TestOp* stacked = runtime_input(ctx, "stacked", {3, 2, 4}, 1024);
    auto* fake = op_behind<OpsUnpack>(ctx, "u", {runtime_input(ctx, "x", {2, 3, 4})}, int_attrs({{"axis", 1}, {"num", 3}}));
    ASSERT_TRUE(fake->gen_shape());
    fake->addr_para().record(1024, -1, -1, 48, 0, 0);
    fake->addr_para().set_cpu_type(stacked->addr_para().cpu_type);
    std::vector<int64_t> offsets;
    for (const char* name : {"u", "u:1", "u:2"}) {
        auto* out = op_behind<OpsUnpack_1>(ctx, name, {fake});
        ASSERT_TRUE(out->gen_shape());
        out->_calc_common_addr(true);
        offsets.push_back(out->addr_para().cpu_offs);
        EXPECT_EQ(addr_record(*out), (std::vector<int64_t>{CPU_COMMON_ADDR, offsets.back(), -1, -1, 16, 0, 0}));
    }
    EXPECT_EQ(offsets, (std::vector<int64_t>{1024, 1040, 1056}));
    EXPECT_EQ(error_of([&] { op_behind<OpsUnpack_1>(ctx, "u:3", {fake})->gen_shape(); }),
              "[ERROR] u:3 Unpack_1 reads output 3 of u, which has 3");
    EXPECT_EQ(error_of([&] { op_behind<OpsUnpack_1>(ctx, "u:x", {fake}); }), "[ERROR] u:x names no output port after its \":\"");
}

TEST(LayoutUnpack, FoldsAndRefusals) {
    for (const int64_t axis : {1, -1}) {
        CompileContext ctx(fixture_settings());
        auto* u = op_behind<OpsUnpack>(ctx, "u", {known_input(ctx, "x", {2, 3}, {1, 2, 3, 4, 5, 6})},
                                       int_attrs({{"axis", axis}, {"num", 3}}));
        ASSERT_TRUE(settle_op(u));
        EXPECT_EQ(u->value()->to_doubles(), (std::vector<double>{1, 4, 2, 5, 3, 6}));
        auto* second = op_behind<OpsUnpack_1>(ctx, "u:1", {u});
        ASSERT_TRUE(settle_op(second));
        EXPECT_EQ(second->value()->to_doubles(), (std::vector<double>{2, 5}));
    }
    CompileContext ctx(fixture_settings());
    TestOp* x = runtime_input(ctx, "x", {2, 3});
    EXPECT_EQ(error_of([&] { op_behind<OpsUnpack>(ctx, "u", {x}, int_attrs({{"axis", 1}, {"num", 2}}))->gen_shape(); }),
              "[ERROR] u Unpack attr error");
    EXPECT_EQ(error_of([&] { op_behind<OpsUnpack>(ctx, "u", {x}, int_attrs({{"axis", 2}, {"num", 2}}))->gen_shape(); }),
              "[ERROR] u Unpack axis 2 is out of range for rank 2");
    EXPECT_EQ(error_of([&] { op_behind<OpsUnpack>(ctx, "u", {x}, int_attrs({{"axis", 0}})); }),
              "[ERROR] u (Unpack): attribute \"num\" is missing");
}

}  // namespace
}  // namespace velkor::v100::ops
