// The slicing family: Shape and Fill, Slice and StridedSlice shapes and folds, and the three
// roads of the slice emitter (view, MCU, NPU slice command) read back from the image.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_family.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::DecodedCmd;
using velkor::testing::error_of;

AttrMap masks(int64_t begin, int64_t end, int64_t ellipsis = 0, int64_t new_axis = 0, int64_t shrink = 0) {
    return int_attrs({{"begin_mask", begin}, {"end_mask", end}, {"ellipsis_mask", ellipsis}, {"new_axis_mask", new_axis},
                      {"shrink_axis_mask", shrink}});
}

TEST(ShapeFillOps, FoldAtCompileTime) {
    CompileContext ctx(fixture_settings());
    for (const Shape& in : {Shape{1, 224, 224, 3}, Shape{}}) {
        auto* shape = op_behind<OpsShape>(ctx, "shape", {runtime_input(ctx, "x", in)});
        ASSERT_TRUE(settle_op(shape));
        EXPECT_EQ(shape->value()->to_int64s(), in);
        EXPECT_EQ(shape->shape(), (Shape{static_cast<int64_t>(in.size())}));
    }
    const struct {
        std::vector<double> dims;
        Shape value_shape;
        Shape shape;
        size_t count;
    } fills[] = {
        {{2, 3}, {1}, {2, 3}, 6},
        {{2.0, 3.0}, {}, {2, 3}, 6},
        {{}, {}, {}, 1},
        {{2, 0}, {}, {2, 0}, 0},
    };
    for (const auto& c : fills) {
        CompileContext f(fixture_settings());
        auto* fill = op_behind<OpsFill>(f, "fill", {known_ints(f, "dims", c.dims), known_input(f, "v", c.value_shape, {0.5})});
        ASSERT_TRUE(settle_op(fill));
        EXPECT_EQ(fill->shape(), c.shape);
        EXPECT_EQ(fill->value()->to_doubles(), std::vector<double>(c.count, 0.5));
    }
    const struct {
        Shape dims_shape, value_shape;
        std::vector<double> dims;
        bool dims_known;
        const char* error;
    } refused[] = {
        {{2}, {2}, {2, 3}, true, "[ERROR] fill Fill input_op 1 shape error!"},
        {{2}, {1, 1}, {2, 3}, true, "[ERROR] fill Fill input_op 1 shape error!"},
        {{2, 1}, {}, {2, 3}, true, "[ERROR] fill Fill input_op0 shape error!"},
        {{2}, {}, {2, 3}, false, "[ERROR] fill Fill input_ops type error!"},
        {{2}, {}, {2, -3}, true, "[ERROR] fill Fill dimensions [2, -3] hold a negative one"},
    };
    for (const auto& c : refused) {
        CompileContext f(fixture_settings());
        TestOp* dims = c.dims_known ? known_input(f, "dims", c.dims_shape, c.dims, tf::DT_INT32) : runtime_input(f, "dims", c.dims_shape);
        auto* fill = op_behind<OpsFill>(f, "fill", {dims, known_input(f, "v", c.value_shape, std::vector<double>(get_shape_num(c.value_shape), 1))});
        EXPECT_EQ(error_of([&] { fill->gen_shape(); }), c.error);
    }
}

TEST(SliceOp, ShapesAndFolds) {
    const std::vector<double> data{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6};
    const struct {
        Shape in;
        std::vector<double> begin, size;
        std::vector<int64_t> b, e;
        Shape shape;
        std::vector<double> folded;  // of the [3, 2, 3] data; empty for the other shapes
    } cases[] = {
        {{3, 2, 3}, {1, 0, 0}, {1, 2, 3}, {1, 0, 0}, {2, 2, 3}, {1, 2, 3}, {3, 3, 3, 4, 4, 4}},
        {{3, 2, 3}, {1, 0, 0}, {2, 1, 3}, {1, 0, 0}, {3, 1, 3}, {2, 1, 3}, {3, 3, 3, 5, 5, 5}},
        {{3, 2, 3}, {-2, 1, 0}, {-1, -1, -1}, {1, 1, 0}, {3, 2, 3}, {2, 1, 3}, {4, 4, 4, 6, 6, 6}},
        {{4, 5}, {1, 2}, {-1, -1}, {1, 2}, {4, 5}, {3, 3}, {}},
        {{4}, {-1}, {1}, {3}, {4}, {1}, {}},
        {{}, {}, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.in));
        CompileContext ctx(fixture_settings());
        const bool known = c.in == Shape{3, 2, 3};
        TestOp* x = known ? known_input(ctx, "x", c.in, data) : runtime_input(ctx, "x", c.in);
        auto* op = op_behind<OpsSlice>(ctx, "slice", {x, known_ints(ctx, "b", c.begin), known_ints(ctx, "s", c.size)});
        ASSERT_TRUE(settle_op(op));
        EXPECT_EQ(op->begin(), c.b);
        EXPECT_EQ(op->end(), c.e);
        EXPECT_EQ(op->step(), std::vector<int64_t>(c.b.size(), 1));
        EXPECT_EQ(op->shape(), c.shape);
        EXPECT_EQ(op->no_shrink_shape(), c.shape);
        EXPECT_EQ(op->size(), get_shape_num(c.shape) * 2);
        EXPECT_EQ(op->content_prepared(), known);
        if (known) {
            EXPECT_EQ(op->value()->to_doubles(), c.folded);
        }
    }
    // A scalar folds to itself; bounds outside the data are refused.
    CompileContext s(fixture_settings());
    auto* scalar = op_behind<OpsSlice>(s, "slice", {known_input(s, "x", {}, {7}), known_ints(s, "b", {}), known_ints(s, "z", {})});
    ASSERT_TRUE(settle_op(scalar));
    EXPECT_EQ(scalar->value()->to_doubles(), std::vector<double>{7});
    const struct {
        std::vector<double> begin, size;
        const char* error;
    } refused[] = {
        {{0, 1}, {2, 3}, "[ERROR] slice Slice begin [0, 1] and size [2, 3] lie outside the data of shape [2, 3]"},
        {{3, 0}, {-1, 1}, "[ERROR] slice Slice begin [3, 0] and size [-1, 1] lie outside the data of shape [2, 3]"},
        {{0, 0}, {-2, 1}, "[ERROR] slice Slice begin [0, 0] and size [-2, 1] lie outside the data of shape [2, 3]"},
        {{0}, {1}, "[ERROR] slice Slice input op0 shape error!"},
    };
    for (const auto& c : refused) {
        CompileContext r(fixture_settings());
        auto* op = op_behind<OpsSlice>(r, "slice", {runtime_input(r, "x", {2, 3}), known_ints(r, "b", c.begin), known_ints(r, "s", c.size)});
        EXPECT_EQ(error_of([&] { op->gen_shape(); }), c.error);
    }
    CompileContext r(fixture_settings());
    auto* late = op_behind<OpsSlice>(r, "slice", {runtime_input(r, "x", {2}), known_ints(r, "b", {0}), runtime_input(r, "s", {1})});
    EXPECT_EQ(error_of([&] { late->gen_shape(); }), "[ERROR] slice Slice input op1, op2 must be prepared!");
}

// A strided slice of `in` (values 0, 1, ... when `known`).
OpsStridedSlice* strided_of(CompileContext& ctx, const Shape& in, const std::vector<double>& b, const std::vector<double>& e,
                            const std::vector<double>& s, AttrMap attrs, bool known = false) {
    TestOp* x = known ? known_input(ctx, "x", in, counting_values(get_shape_num(in))) : runtime_input(ctx, "x", in);
    return op_behind<OpsStridedSlice>(ctx, "ss", {x, known_ints(ctx, "b", b), known_ints(ctx, "e", e), known_ints(ctx, "s", s)},
                                      std::move(attrs));
}

TEST(StridedSliceOp, TheDescriptionFollowsTensorFlowsRules) {
    const struct {
        Shape in;
        std::vector<double> b, e, s;
        AttrMap masks;
        std::vector<int64_t> begin, end, step;
        Shape no_shrink, shape, data_shape;
    } cases[] = {
        {{4, 6}, {1, -4}, {3, 6}, {1, 2}, masks(0, 0), {1, 2}, {3, 6}, {1, 2}, {2, 2}, {2, 2}, {4, 6}},
        {{4, 6, 8}, {1}, {3}, {1}, masks(0, 0), {1, 0, 0}, {3, 6, 8}, {1, 1, 1}, {2, 6, 8}, {2, 6, 8}, {4, 6, 8}},
        {{8}, {-6}, {-1}, {2}, masks(0, 0), {2}, {7}, {2}, {3}, {3}, {8}},
        {{4, 6}, {2, 0}, {0, 3}, {1, 1}, masks(2, 1), {2, 0}, {4, 3}, {1, 1}, {2, 3}, {2, 3}, {4, 6}},
        {{5}, {0}, {0}, {-1}, masks(1, 1), {4}, {-1}, {-1}, {5}, {5}, {5}},
        {{6}, {4}, {0}, {-2}, masks(0, 0), {4}, {0}, {-2}, {2}, {2}, {6}},
        {{4, 6}, {0, 1}, {0, 3}, {1, 1}, masks(0, 0, 1), {0, 1}, {4, 3}, {1, 1}, {4, 2}, {4, 2}, {4, 6}},
        // The ellipsis axis is taken whole, forward.
        {{4, 6}, {0, 0}, {0, 2}, {-1, 1}, masks(0, 0, 1), {0, 0}, {4, 2}, {1, 1}, {4, 2}, {4, 2}, {4, 6}},
        {{4, 5}, {0, 1}, {1, 3}, {1, 1}, masks(1, 1, 0, 1), {0, 1, 0}, {1, 3, 5}, {1, 1, 1}, {1, 2, 5}, {1, 2, 5}, {1, 4, 5}},
        {{4, 6}, {-1, 0}, {0, 0}, {1, 1}, masks(0, 2, 0, 0, 1), {3, 0}, {4, 6}, {1, 1}, {1, 6}, {6}, {4, 6}},
        // An ellipsis spans every axis the entries leave.
        {{2, 6, 8, 10}, {0, 1}, {0, 3}, {1, 1}, masks(0, 0, 1), {0, 0, 0, 1}, {2, 6, 8, 3}, {1, 1, 1, 1}, {2, 6, 8, 2}, {2, 6, 8, 2}, {2, 6, 8, 10}},
        // A kept axis of 65535 stays an axis.
        {{70000}, {0}, {65535}, {1}, masks(0, 0), {0}, {65535}, {1}, {65535}, {65535}, {70000}},
        {{5}, {3}, {-9}, {-1}, masks(0, 0), {3}, {-1}, {-1}, {4}, {4}, {5}},
        {{5}, {2}, {3}, {1}, masks(0, 0, 0, 0, 1), {2}, {3}, {1}, {1}, {}, {5}},
        // A stride of 0 on the ellipsis axis is never read.
        {{4}, {0}, {0}, {0}, masks(0, 0, 1), {0}, {4}, {1}, {4}, {4}, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.in) + " " + shape_text({c.begin}));
        CompileContext ctx(fixture_settings());
        auto* op = strided_of(ctx, c.in, c.b, c.e, c.s, c.masks);
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(op->begin(), c.begin);
        EXPECT_EQ(op->end(), c.end);
        EXPECT_EQ(op->step(), c.step);
        EXPECT_EQ(op->no_shrink_shape(), c.no_shrink);
        EXPECT_EQ(op->shape(), c.shape);
        EXPECT_EQ(op->data_shape(), c.data_shape);
        EXPECT_EQ(op->size(), get_shape_num(c.shape) * 2);
    }
}

TEST(StridedSliceOp, FoldsAndRefusals) {
    const struct {
        Shape in;
        std::vector<double> b, e, s;
        AttrMap masks;
        std::vector<double> value;
    } folds[] = {
        {{3, 4}, {0, 1}, {3, 3}, {2, 1}, masks(0, 0), {1, 2, 9, 10}},
        {{3, 4}, {2, 0}, {0, 2}, {1, 1}, masks(1, 1), {0, 1, 4, 5, 8, 9}},
        {{3, 4}, {1, 0}, {2, 4}, {1, 1}, masks(0, 0, 0, 0, 1), {4, 5, 6, 7}},
        {{5}, {-1}, {0}, {-1}, masks(0, 0), {4, 3, 2, 1}},
        {{5}, {1.9}, {3}, {1}, masks(0, 0), {1, 2}},
        {{2, 3, 4}, {0, 1}, {0, 2}, {1, 1}, masks(0, 0, 1), {1, 5, 9, 13, 17, 21}},
    };
    for (const auto& c : folds) {
        CompileContext ctx(fixture_settings());
        auto* op = strided_of(ctx, c.in, c.b, c.e, c.s, c.masks, true);
        ASSERT_TRUE(settle_op(op));
        EXPECT_EQ(op->value()->to_doubles(), c.value);
        // Shape and value follow one rule set.
        EXPECT_EQ(op->value()->shape(), *op->shape());
    }
    const struct {
        Shape in;
        std::vector<double> b, e, s;
        AttrMap masks;
        const char* error;
    } refused[] = {
        {{5}, {3}, {3}, {1}, masks(0, 0), "[ERROR] ss StridedSlice output shape can't be [0]"},
        {{5}, {0}, {-9}, {1}, masks(0, 0), "[ERROR] ss StridedSlice output shape can't be [0]"},
        // A begin past the axis selects nothing, as in TensorFlow.
        {{5}, {7}, {5}, {1}, masks(0, 0), "[ERROR] ss StridedSlice output shape can't be [0]"},
        {{5}, {0}, {2}, {0}, masks(0, 0),
         "[ERROR] ss StridedSlice begin [0] end [2] strides [0] on data of shape [5]: stride of entry 0 is 0"},
        {{5}, {0, 0}, {1, 1}, {1, 1}, masks(0, 0),
         "[ERROR] ss StridedSlice begin [0, 0] end [1, 1] strides [1, 1] on data of shape [5]: entry 1 lies beyond the "
         "data's 1 dimensions"},
        {{5}, {0}, {1}, {1}, masks(2, 0), "[ERROR] ss StridedSlice mask 2 names an entry past the 1 of begin, end and strides"},
        {{0, 3}, {0}, {1}, {1}, masks(0, 0), "[ERROR] ss StridedSlice data of shape [0, 3] has an axis of length 0"},
        // A shrunk axis with a negative stride, whether or not its index lies in the axis.
        {{5}, {0}, {1}, {-1}, masks(0, 0, 0, 0, 1), "[ERROR] ss Only stride 1 allowed on non-range indexing"},
        {{4, 5}, {1}, {0}, {-1}, masks(0, 0, 0, 0, 1), "[ERROR] ss Only stride 1 allowed on non-range indexing"},
    };
    for (const auto& c : refused) {
        CompileContext ctx(fixture_settings());
        auto* op = strided_of(ctx, c.in, c.b, c.e, c.s, c.masks);
        EXPECT_EQ(error_of([&] { op->gen_shape(); }), c.error);
    }
    CompileContext ctx(fixture_settings());
    EXPECT_EQ(error_of([&] { strided_of(ctx, {5}, {0}, {1}, {1}, masks(-1, 0)); }), "[ERROR] ss StridedSlice begin_mask -1 is negative");
    EXPECT_EQ(error_of([&] { strided_of(ctx, {5}, {0}, {1}, {1}, masks(0, 0, 2, 1)); }),
              "[ERROR] ss StridedSlic ellipsis_mask and new_axis_mask can not be set at the same time");
    // Missing masks take TensorFlow's default, 0.
    auto* bare = strided_of(ctx, {5}, {1}, {3}, {1}, {});
    ASSERT_TRUE(bare->gen_shape());
    EXPECT_EQ(bare->shape(), Shape{2});
}

// A slice of run-time data at offset 512 described directly by its bounds.
struct SliceRoad {
    SliceRoad(const Shape& in, const std::vector<double>& b, const std::vector<double>& e, const std::vector<double>& s,
              int64_t space_optimization, IoType io = IoType::None)
        : ctx([&] {
              Settings settings = fixture_settings();
              settings.SPACE_OPTIMIZATION = space_optimization;
              return settings;
          }()) {
        x = runtime_input(ctx, "x", in, 512);
        op = strided_of_placed(b, e, s);
        op->set_io_type(io);
        EXPECT_TRUE(op->gen_shape());
        cmds = emitted(op);
    }
    OpsStridedSlice* strided_of_placed(const std::vector<double>& b, const std::vector<double>& e, const std::vector<double>& s) {
        return op_behind<OpsStridedSlice>(ctx, "ss", {x, known_ints(ctx, "b", b), known_ints(ctx, "e", e), known_ints(ctx, "s", s)},
                                          masks(0, 0));
    }
    CompileContext ctx;
    TestOp* x;
    OpsStridedSlice* op;
    std::vector<DecodedCmd> cmds;
};

TEST(SliceEmission, ViewMcuOrSliceCommand) {
    // Views: the run's first element, no command, the data's block kept for the view's readers.
    const struct {
        Shape in;
        std::vector<double> b, e;
        int64_t offset;
    } views[] = {
        {{4, 5, 3}, {2, 1, 0}, {3, 4, 3}, 512 + 33 * 2},
        {{4, 6}, {1, 0}, {2, 6}, 512 + 6 * 2},
        {{4, 6}, {0, 0}, {4, 6}, 512},
        {{4, 6}, {3, 5}, {4, 6}, 512 + 23 * 2},
    };
    for (const auto& c : views) {
        SCOPED_TRACE(shape_text(c.in));
        SliceRoad g(c.in, c.b, c.e, std::vector<double>(c.b.size(), 1), 0);
        EXPECT_TRUE(g.cmds.empty());
        EXPECT_EQ(addr_record(*g.op), (std::vector<int64_t>{CPU_COMMON_ADDR, c.offset, -1, -1, g.op->size(), 0, 0}));
        EXPECT_EQ(g.x->ops_ref_self(), std::vector<OpsBase*>{g.op});
        // A model output is never a view.
        SliceRoad out(c.in, c.b, c.e, std::vector<double>(c.b.size(), 1), 0, IoType::Out);
        ASSERT_EQ(out.cmds.size(), 1u);
        EXPECT_EQ(out.cmds[0].name, "slice");
        EXPECT_EQ(out.op->addr_para().cpu_type, CPU_OUT_ADDR);
    }

    // Not a run: the MCU with SPACE_OPTIMIZATION, else the NPU slice command.
    SliceRoad mcu({4, 6}, {0, 1}, {4, 5}, {1, 1}, 1);
    ASSERT_EQ(mcu.cmds.size(), 1u);
    EXPECT_EQ(mcu.cmds[0].field("type_id"), 30u);
    EXPECT_EQ(mcu.op->priv_attr(), (std::vector<uint32_t>{4, 6, 4, 4, 0, 1, 4, 5, 1, 1}));
    EXPECT_TRUE(mcu.op->need_fw());

    SliceRoad npu({4, 6}, {0, 1}, {4, 5}, {1, 1}, 0);
    ASSERT_EQ(npu.cmds.size(), 1u);
    const DecodedCmd& cmd = npu.cmds[0];
    EXPECT_EQ(cmd.name, "slice");
    EXPECT_EQ(cmd.field("input_offs"), 512u);
    EXPECT_EQ(cmd.field("output_offs"), static_cast<uint32_t>(npu.op->addr_para().cpu_offs));
    EXPECT_EQ(cmd.field("axes"), 2u);
    EXPECT_EQ(cmd.extra, (std::vector<uint32_t>{4, 6, 4, 4, 0, 1, 4, 5, 1, 1}));
    EXPECT_EQ(npu.op->addr_para().npu_size, static_cast<int64_t>(npu.ctx.image.command_image().size() * 4));

    // Stride 2 takes the command; a negative stride the MCU whatever the setting.
    SliceRoad stride2({6}, {0}, {6}, {2}, 0);
    ASSERT_EQ(stride2.cmds.size(), 1u);
    EXPECT_EQ(stride2.cmds[0].name, "slice");
    EXPECT_EQ(stride2.cmds[0].extra, (std::vector<uint32_t>{6, 3, 0, 6, 2}));
    SliceRoad reversed({4, 6}, {0, -1}, {4, -7}, {1, -1}, 0);
    ASSERT_EQ(reversed.cmds.size(), 1u);
    EXPECT_EQ(reversed.cmds[0].name, "mcu");
    EXPECT_EQ(reversed.op->priv_attr(),
              (std::vector<uint32_t>{4, 6, 4, 6, 0, 5, 4, static_cast<uint32_t>(-1), 1, static_cast<uint32_t>(-1)}));
}

}  // namespace
}  // namespace velkor::v100::ops
