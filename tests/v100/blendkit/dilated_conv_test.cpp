// The merged dilated convolution: its begin pattern (against the regular expression it stands
// for), the member lists of both forms, the dilation and padding it derives, its refusals, and
// how it takes the place of the group in both forms.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/ramp.h"
#include "support/v100_conv.h"
#include "support/v100_ops.h"
#include "velkor/v100/blendkit.h"

namespace velkor::v100::blendkit {
namespace {

using namespace velkor::testing::v100;
using nativebridge::DecodedCmd;
using velkor::testing::error_of;

// x -> SpaceToBatchND -> Conv2D (weight w) -> BatchToSpaceND -> y under the scope "net/conv/";
// the one-dimensional form has ExpandDims of x and of w in front of conv1d/Conv2D and a Squeeze
// behind it. Shapes are those the settled members would have.
struct DilatedGroup {
    struct Form {
        Shape data, filter;
        std::vector<double> block;
        Shape out;
        std::string format = "NHWC";
        std::vector<int64_t> strides = {1, 1, 1, 1};
        bool conv1d = false;
        std::vector<double> paddings = {};  // [before, after] per block axis; none: zeros
    };
    explicit DilatedGroup(const Form& f, std::string scope = "net/conv/", Settings settings = fixture_settings())
        : ctx(std::move(settings)) {
        x = op("Placeholder", "x", {});
        x->set_shape(f.data);
        w = op("Const", "w", {});
        w->set_float_value(std::vector<double>(static_cast<size_t>(get_shape_num(f.filter)), 0.5), f.filter);
        w->set_prepared(true);
        block_shape = constant(scope + "SpaceToBatchND/block_shape", f.block);
        paddings = constant(scope + "SpaceToBatchND/paddings",
                            f.paddings.empty() ? std::vector<double>(2 * f.block.size(), 0.0) : f.paddings);
        s2b = op("SpaceToBatchND", scope + "SpaceToBatchND", {x, block_shape, paddings});
        AttrMap attrs = window_attrs("VALID", f.strides, f.format);
        if (f.conv1d) {
            expand = op("ExpandDims", scope + "conv1d/ExpandDims", {s2b, constant(scope + "conv1d/ExpandDims/dim", {1})});
            Shape expanded = f.data;
            expanded.insert(expanded.begin() + (f.format == "NCHW" ? 2 : 1), 1);
            expand->set_shape(expanded);
            expand_1 = op("ExpandDims", scope + "conv1d/ExpandDims_1", {w, constant(scope + "conv1d/ExpandDims_1/dim", {0})});
            expand_1->set_shape(f.filter);
            conv = conv_op(scope + "conv1d/Conv2D", attrs, {expand, expand_1});
            squeeze = op("Squeeze", scope + "conv1d/Squeeze", {conv});
        } else {
            conv = conv_op(scope + "Conv2D", attrs, {s2b, w});
        }
        b2s = op("BatchToSpaceND", scope + "BatchToSpaceND",
                 {f.conv1d ? static_cast<OpsBase*>(squeeze) : conv, constant(scope + "BatchToSpaceND/block_shape", f.block),
                  constant(scope + "BatchToSpaceND/crops", std::vector<double>(2 * f.block.size(), 0.0))});
        b2s->set_shape(f.out);
        y = op("Identity", "y", {b2s});
        for (OpsBase* o : ctx.OPS_SEQUENCE.ops()) o->assign_exe_info(ExeInfo::Exe);
    }
    TestOp* op(const std::string& type, const std::string& name, const std::vector<OpsBase*>& inputs) {
        return placed_reading(ctx, type, name, inputs);
    }
    TestOp* constant(const std::string& name, const std::vector<double>& values) {
        TestOp* o = op("Const", name, {});
        o->set_float_value(values);
        o->set_prepared(true);
        return o;
    }
    OpsConv2D* conv_op(const std::string& name, AttrMap attrs, const std::vector<OpsBase*>& inputs) {
        OpsConv2D* o = ctx.make<OpsConv2D>(name, std::move(attrs));
        o->gen_op_id();
        for (OpsBase* input : inputs) link(input, o);
        return o;
    }
    OpsDilatedConv2D::Material material() const {
        return OpsDilatedConv2D::get_material_ops(OpsDilatedConv2D::match_begin_op(*block_shape), ctx.OPS_SEQUENCE.ops());
    }
    OpsDilatedConv2D* merge() {
        const OpsDilatedConv2D::Material m = material();
        merged = ctx.make<OpsDilatedConv2D>(conv->name());
        merged->init(m.material_ops, !m.conv1d_merged_ops.empty());
        return merged;
    }

    CompileContext ctx;
    TestOp *x, *w, *block_shape, *paddings, *s2b, *b2s, *y;
    TestOp *expand = nullptr, *expand_1 = nullptr, *squeeze = nullptr;
    OpsConv2D* conv;
    OpsDilatedConv2D* merged = nullptr;
};

// ---- Matching -----------------------------------------------------------------------------

TEST(DilatedMatch, BeginNames) {
    const std::pair<const char*, const char*> rows[] = {
        {"net/conv/SpaceToBatchND/block_shape", "net/conv/"},
        {"a/SpaceToBatchND/block_shape_1", "a/"},
        {"a/SpaceToBatchND/block_shape/b/SpaceToBatchND/block_shape", "a/SpaceToBatchND/block_shape/b/"},
        {"SpaceToBatchND/block_shape", ""},
        {"a/spacetobatchnd/block_shape", ""},
        {"a/SpaceToBatchND/paddings", ""},
    };
    for (const auto& [name, merge_name] : rows) {
        CompileContext ctx;
        EXPECT_EQ(OpsDilatedConv2D::match_begin_op(*new_op(ctx, "Const", name)), merge_name) << name;
    }
    // The hand-written matcher gives what the pattern gives.
    const std::regex re{std::string(OpsDilatedConv2D::BEGIN_OP_PATTERN_STR)};
    const std::vector<std::string> parts = {"", "a", "/", "SpaceToBatchND", "/block_shape", "x\ny", "_1", "spacetobatchnd"};
    for (const std::string& p1 : parts)
        for (const std::string& p2 : parts)
            for (const std::string& p3 : parts)
                for (const std::string& p4 : parts) {
                    const std::string name = p1 + p2 + p3 + p4;
                    CompileContext ctx;
                    std::smatch m;
                    const std::string want =
                        std::regex_search(name, m, re, std::regex_constants::match_continuous) ? m[1].str() + "/" : "";
                    ASSERT_EQ(OpsDilatedConv2D::match_begin_op(*new_op(ctx, "Const", name)), want) << name;
                }
}

TEST(DilatedMatch, MemberLists) {
    const DilatedGroup::Form two_d{{1, 32, 32, 4}, {3, 3, 4, 8}, {2, 2}, {1, 32, 32, 8}};
    const DilatedGroup::Form one_d{{1, 32, 4}, {1, 3, 4, 8}, {2}, {1, 32, 8}, "NHWC", {1, 1, 1, 1}, true};
    {
        DilatedGroup g(two_d);
        const auto m = g.material();
        EXPECT_EQ(names_of(m.material_ops),
                  (std::vector<std::string>{"net/conv/SpaceToBatchND/block_shape", "net/conv/SpaceToBatchND/paddings",
                                            "net/conv/BatchToSpaceND/block_shape", "net/conv/BatchToSpaceND/crops",
                                            "net/conv/SpaceToBatchND", "net/conv/BatchToSpaceND", "net/conv/Conv2D"}));
        EXPECT_TRUE(m.conv1d_merged_ops.empty());
    }
    {
        DilatedGroup g(one_d);
        const auto m = g.material();
        ASSERT_EQ(m.material_ops.size(), 7u);
        EXPECT_EQ(m.material_ops.back()->name(), "net/conv/conv1d/Conv2D");
        EXPECT_EQ(names_of(m.conv1d_merged_ops),
                  (std::vector<std::string>{"net/conv/conv1d/ExpandDims/dim", "net/conv/conv1d/ExpandDims",
                                            "net/conv/conv1d/ExpandDims_1/dim", "net/conv/conv1d/ExpandDims_1",
                                            "net/conv/conv1d/Squeeze"}));
    }
    const auto drop = [](DilatedGroup& g, const std::string& name) {
        for (OpsBase* o : g.ctx.OPS_SEQUENCE.ops())
            if (o->name() == name) return g.ctx.OPS_SEQUENCE.remove(o);
    };
    {
        // Constant folding made the weight's ExpandDims_1 a constant: its axis op is gone.
        DilatedGroup g(one_d);
        drop(g, "net/conv/conv1d/ExpandDims_1/dim");
        const auto m = g.material();
        ASSERT_EQ(m.material_ops.size(), 7u);
        EXPECT_EQ(names_of(m.conv1d_merged_ops),
                  (std::vector<std::string>{"net/conv/conv1d/ExpandDims/dim", "net/conv/conv1d/ExpandDims",
                                            "net/conv/conv1d/ExpandDims_1", "net/conv/conv1d/Squeeze"}));
    }
    // Groups not taken: a member missing, or an op that leaves the graph read outside it.
    struct Case {
        const char* what;
        DilatedGroup::Form form;
        std::function<void(DilatedGroup&)> change;
    };
    const Case cases[] = {
        {"four of the five conv1d ops", one_d, [&](DilatedGroup& g) { drop(g, "net/conv/conv1d/Squeeze"); }},
        {"paddings missing", two_d, [&](DilatedGroup& g) { drop(g, "net/conv/SpaceToBatchND/paddings"); }},
        {"SpaceToBatchND missing", two_d, [&](DilatedGroup& g) { drop(g, "net/conv/SpaceToBatchND"); }},
        {"BatchToSpaceND missing", two_d, [&](DilatedGroup& g) { drop(g, "net/conv/BatchToSpaceND"); }},
        {"Conv2D missing", two_d, [&](DilatedGroup& g) { drop(g, "net/conv/Conv2D"); }},
        {"SpaceToBatchND read outside", two_d, [&](DilatedGroup& g) { g.op("Identity", "tap", {g.s2b}); }},
        {"Conv2D read outside", two_d, [&](DilatedGroup& g) { g.op("Identity", "tap", {g.conv}); }},
        {"Squeeze read outside", one_d, [&](DilatedGroup& g) { g.op("Identity", "tap", {g.squeeze}); }},
        {"block shape shared", two_d, [&](DilatedGroup& g) { g.op("Identity", "tap", {g.block_shape}); }},
        {"BatchToSpaceND without a shape (a branch that never runs)", two_d,
         [&](DilatedGroup& g) { g.b2s->set_shape(std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DilatedGroup g(c.form);
        c.change(g);
        const auto m = g.material();
        EXPECT_TRUE(m.material_ops.empty());
        EXPECT_TRUE(m.conv1d_merged_ops.empty());
    }
    EXPECT_TRUE(OpsDilatedConv2D::get_material_ops("net/conv/", {}).material_ops.empty());
    // Two ops of one name: the earlier one.
    DilatedGroup g(two_d);
    g.constant("net/conv/SpaceToBatchND/paddings", {0, 0, 0, 0});
    EXPECT_EQ(g.material().material_ops.at(1), g.paddings);
}

// ---- Attributes from the group ------------------------------------------------------------

TEST(DilatedOp, DilationAndPaddingFromTheGroup) {
    struct Case {
        const char* what;
        DilatedGroup::Form form;
        std::string padding;
        int64_t dilation_h, dilation_w;
        std::vector<int64_t> pads;  // top, bottom, left, right
    };
    const Case cases[] = {
        {"NHWC SAME", {{1, 32, 32, 4}, {3, 3, 4, 8}, {2, 3}, {1, 32, 32, 8}, "NHWC", {1, 1, 1, 1}, false, {2, 2, 3, 4}}, "SAME", 2, 3, {2, 2, 3, 3}},
        {"NHWC VALID", {{1, 32, 32, 4}, {3, 3, 4, 8}, {2, 2}, {1, 28, 28, 8}}, "VALID", 2, 2, {0, 0, 0, 0}},
        {"height SAME, width not", {{1, 32, 32, 4}, {1, 2, 4, 8}, {2, 2}, {1, 32, 30, 8}}, "VALID", 2, 2, {0, 0, 0, 0}},
        {"NCHW", {{1, 4, 16, 16}, {3, 3, 4, 8}, {1, 2, 2}, {1, 8, 16, 16}, "NCHW", {1, 1, 1, 1}, false, {0, 0, 2, 2, 2, 2}}, "SAME", 2, 2, {2, 2, 2, 2}},
        {"stride 2, dilation 1, 31 to 16", {{1, 31, 31, 4}, {1, 1, 4, 8}, {1, 1}, {1, 16, 16, 8}, "NHWC", {1, 2, 2, 1}},
         "VALID", 1, 1, {0, 0, 0, 0}},
        {"block shape 2.0", {{1, 8, 8, 4}, {3, 3, 4, 8}, {2.0, 2.0}, {1, 8, 8, 8}, "NHWC", {1, 1, 1, 1}, false, {2, 2, 2, 2}}, "SAME", 2, 2, {2, 2, 2, 2}},
        {"conv1d", {{1, 32, 4}, {1, 3, 4, 8}, {4}, {1, 24, 8}, "NHWC", {1, 1, 1, 1}, true}, "VALID", 1, 4, {0, 0, 0, 0}},
        {"conv1d, channels first", {{1, 4, 32}, {1, 3, 4, 8}, {1, 2}, {1, 8, 32}, "NCHW", {1, 1, 1, 1}, true, {0, 0, 2, 2}},
         "SAME", 1, 2, {0, 0, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DilatedGroup g(c.form);
        OpsDilatedConv2D* merged = g.merge();
        EXPECT_EQ(merged->padding_attr(), c.padding);
        EXPECT_EQ(merged->dilation_h(), c.dilation_h);
        EXPECT_EQ(merged->dilation_w(), c.dilation_w);
        EXPECT_EQ((std::vector<int64_t>{merged->pad_top(), merged->pad_bottom(), merged->pad_left(), merged->pad_right()}),
                  c.pads);
        EXPECT_TRUE(merged->use_fc());
        if (!c.form.conv1d) {
            EXPECT_EQ(merged->shape(), g.b2s->shape());
        }
        // The absorbed convolution's own padding stays in the extra attributes.
        EXPECT_EQ(std::any_cast<std::string>(*merged->extra_attr("padding")), "VALID");
    }
}

TEST(DilatedOp, RefusesWhatItCannotRun) {
    struct Case {
        const char* what;
        DilatedGroup::Form form;
        const char* message;
    };
    const Case cases[] = {
        {"NHWC with three block entries", {{1, 8, 8, 4}, {3, 3, 4, 8}, {1, 2, 2}, {1, 8, 8, 8}},
         "[ERROR] net/conv/Conv2D block_shape must be prepared and length should be 2"},
        {"NCHW with two", {{1, 4, 8, 8}, {3, 3, 4, 8}, {2, 2}, {1, 8, 8, 8}, "NCHW"},
         "[ERROR] net/conv/Conv2D block_shape must be prepared and length should be 3"},
        {"conv1d with two", {{1, 32, 4}, {1, 3, 4, 8}, {1, 4}, {1, 32, 8}, "NHWC", {1, 1, 1, 1}, true},
         "[ERROR] net/conv/conv1d/Conv2D block_shape must be prepared and length should be 1"},
        {"conv1d channels first with one", {{1, 4, 32}, {1, 3, 4, 8}, {4}, {1, 8, 32}, "NCHW", {1, 1, 1, 1}, true},
         "[ERROR] net/conv/conv1d/Conv2D block_shape must be prepared and length should be 2"},
        {"conv1d of rank 4", {{1, 1, 32, 4}, {1, 3, 4, 8}, {2}, {1, 1, 32, 8}, "NHWC", {1, 1, 1, 1}, true},
         "[ERROR] net/conv/conv1d/Conv2D DilatedConv2D one-dimensional data [1, 1, 32, 4] and result [1, 1, 32, 8] must "
         "have three dimensions"},
        {"a dilation of 0", {{1, 8, 8, 4}, {3, 3, 4, 8}, {0, 2}, {1, 8, 8, 8}},
         "[ERROR] net/conv/Conv2D block_shape [0, 2] of net/conv/SpaceToBatchND/block_shape holds a dilation below 1"},
        {"neither SAME nor VALID", {{1, 32, 32, 4}, {3, 3, 4, 8}, {2, 2}, {1, 30, 32, 8}},
         "[ERROR] net/conv/Conv2D DilatedConv2D output height 30 of the input height 32 is neither SAME (32) nor VALID (28)"},
        {"stride 2 with dilation 2", {{1, 32, 32, 4}, {3, 3, 4, 8}, {2, 2}, {1, 16, 16, 8}, "NHWC", {1, 2, 2, 1}},
         "[ERROR] net/conv/Conv2D DilatedConv2D stride 2 with dilation 2 along the width: a dilated convolution runs at "
         "stride 1"},
        {"a window placed otherwise", {{1, 8, 8, 4}, {3, 3, 4, 8}, {2, 2}, {1, 8, 8, 8}, "NHWC", {1, 1, 1, 1}, false, {1, 3, 2, 2}},
         "[ERROR] net/conv/Conv2D DilatedConv2D pads the height by 1 before and crops 0 before, where SAME padding pads it "
         "by 2"},
        {"SAME along one axis only", {{1, 32, 32, 4}, {3, 3, 4, 8}, {2, 2}, {1, 32, 28, 8}},
         "[ERROR] net/conv/Conv2D DilatedConv2D output 32 x 28 of the input 32 x 32 is SAME along one axis only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DilatedGroup g(c.form);
        EXPECT_EQ(error_of([&] { g.merge(); }), c.message);
        EXPECT_EQ(g.x->output_ops(), std::vector<OpsBase*>{g.s2b}) << "no link changed";
        EXPECT_EQ(g.y->input_ops(), std::vector<OpsBase*>{g.b2s});
        EXPECT_FALSE(g.ctx.OPS_SEQUENCE.position(g.merged));
    }
    // A block shape that is not known at compile time.
    DilatedGroup g({{1, 8, 8, 4}, {3, 3, 4, 8}, {2, 2}, {1, 8, 8, 8}});
    g.block_shape->set_value_tensor(std::nullopt);
    EXPECT_EQ(error_of([&] { g.merge(); }), "[ERROR] net/conv/Conv2D block_shape must be prepared and length should be 2");
}

// ---- Taking the group's place -------------------------------------------------------------

TEST(DilatedOp, TakesThePlaceOfTheTwoDimensionalGroup) {
    DilatedGroup g({{1, 32, 32, 4}, {3, 3, 4, 8}, {2, 3}, {1, 32, 32, 8}, "NHWC", {1, 1, 1, 1}, false, {2, 2, 3, 3}});
    // x reads into the SpaceToBatchND twice; the BatchToSpaceND has a second reader, a view.
    g.x->output_ops().push_back(g.s2b);
    TestOp* view = g.op("Identity", "view", {g.b2s});
    view->reference_register(g.b2s);
    OpsDilatedConv2D* merged = g.merge();
    EXPECT_EQ(merged->type(), "DilatedConv2D");
    EXPECT_EQ(merged->type_id(), 8009);
    EXPECT_EQ(merged->input_num(), 2);
    EXPECT_EQ(merged->device(), Device::Npu);
    EXPECT_FALSE(merged->resident_mem());
    EXPECT_EQ(merged->input_ops(), (std::vector<OpsBase*>{g.x, g.w}));
    EXPECT_EQ(merged->output_ops(), (std::vector<OpsBase*>{g.y, view}));
    EXPECT_EQ(g.x->output_ops(), (std::vector<OpsBase*>{merged, g.s2b})) << "the first entry only";
    EXPECT_EQ(g.w->output_ops(), std::vector<OpsBase*>{merged});
    EXPECT_EQ(g.y->input_ops(), std::vector<OpsBase*>{merged});
    EXPECT_EQ(view->input_ops(), std::vector<OpsBase*>{merged});
    EXPECT_EQ(view->ref_op(), merged);
    EXPECT_EQ(merged->ops_ref_self(), std::vector<OpsBase*>{view});
    EXPECT_TRUE(g.b2s->ops_ref_self().empty());
    EXPECT_EQ(merged->exe_info(), ExeInfo::Exe);
    const auto& order = g.ctx.OPS_SEQUENCE;
    EXPECT_EQ(*order.position(merged), *order.position(g.conv) + 1);
    EXPECT_TRUE(order.position(g.s2b) && order.position(g.b2s));
    EXPECT_EQ(merged->shape(), (Shape{1, 32, 32, 8}));
    EXPECT_EQ(merged->size(), 32 * 32 * 8 * 2);
}

TEST(DilatedOp, TakesThePlaceOfTheConvolutionOfTheOneDimensionalGroup) {
    DilatedGroup g({{1, 32, 4}, {1, 3, 4, 8}, {2}, {1, 32, 8}, "NHWC", {1, 1, 1, 1}, true, {2, 2}});
    // The views as the settled members have them: ExpandDims of the SpaceToBatchND, Squeeze of
    // the convolution; x had a view of its own already.
    TestOp* earlier = g.op("Identity", "earlier", {g.x});
    earlier->reference_register(g.x);
    g.expand->reference_register(g.s2b);
    g.squeeze->reference_register(g.conv);
    TestOp* other = g.op("Identity", "other", {g.b2s});
    OpsDilatedConv2D* merged = g.merge();
    EXPECT_EQ(merged->input_ops(), (std::vector<OpsBase*>{g.expand, g.expand_1}));
    EXPECT_EQ(merged->output_ops(), std::vector<OpsBase*>{g.squeeze});
    EXPECT_EQ(g.expand->input_ops().at(0), g.x);
    EXPECT_EQ(g.x->output_ops(), (std::vector<OpsBase*>{g.expand, earlier}));
    EXPECT_EQ(g.expand->output_ops(), std::vector<OpsBase*>{merged});
    EXPECT_EQ(g.expand_1->output_ops(), std::vector<OpsBase*>{merged});
    EXPECT_EQ(g.squeeze->input_ops(), std::vector<OpsBase*>{merged});
    EXPECT_EQ(g.squeeze->output_ops(), (std::vector<OpsBase*>{g.y, other}));
    EXPECT_EQ(g.y->input_ops(), std::vector<OpsBase*>{g.squeeze});
    EXPECT_EQ(other->input_ops(), std::vector<OpsBase*>{g.squeeze});
    // Views follow: the ExpandDims to x, which keeps its own; the Squeeze to the merged op.
    EXPECT_EQ(g.expand->ref_op(), g.x);
    EXPECT_EQ(g.x->ops_ref_self(), (std::vector<OpsBase*>{earlier, g.expand}));
    EXPECT_EQ(g.squeeze->ref_op(), merged);
    EXPECT_EQ(merged->ops_ref_self(), std::vector<OpsBase*>{g.squeeze});
    // The neighbours settle again around it.
    EXPECT_EQ(g.expand->gen_shape_calls, 1);
    EXPECT_EQ(g.expand_1->gen_shape_calls, 1);
    EXPECT_EQ(g.squeeze->gen_shape_calls, 1);
    EXPECT_EQ(merged->shape(), (Shape{1, 1, 32, 8}));
    EXPECT_EQ(*g.ctx.OPS_SEQUENCE.position(merged), *g.ctx.OPS_SEQUENCE.position(g.conv) + 1);
}

// One node of the reference evaluator with its type attributes.
tf::Tensor run_space_batch_node(const std::string& type, const std::vector<tf::Tensor>& inputs, const char* third) {
    tf::NodeDef node;
    node.set_name("reference");
    node.set_op(type);
    auto& attrs = *node.mutable_attr();
    attrs["T"].set_type(tf::DT_FLOAT);
    attrs["Tblock_shape"].set_type(tf::DT_INT32);
    attrs[third].set_type(tf::DT_INT32);
    return tf::run_node(node, inputs)[0];
}

// The merged op's matrix multiplies compute what the group computes: SpaceToBatchND, the VALID
// convolution and BatchToSpaceND run by the reference kernels, with the paddings and crops
// TensorFlow gives a SAME or VALID dilated convolution.
TEST(DilatedOp, ComputesWhatTheGroupComputes) {
    struct Case {
        const char* what;
        Shape data, filter;
        std::vector<double> block, paddings, crops;
    };
    const Case cases[] = {
        {"SAME", {1, 8, 8, 3}, {3, 3, 3, 4}, {2, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}},
        {"SAME, padded up to the block", {1, 7, 9, 3}, {3, 3, 3, 4}, {2, 2}, {2, 3, 2, 3}, {0, 1, 0, 1}},
        {"VALID, dilations 2 and 3", {1, 12, 13, 3}, {3, 2, 3, 4}, {2, 3}, {0, 0, 0, 2}, {0, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<double> x = velkor::testing::ramp(get_shape_num(c.data), 7, 0.5);
        const std::vector<double> w = velkor::testing::ramp(get_shape_num(c.filter), 11, 0.25);
        const auto ints = [](const std::vector<double>& v, Shape shape) { return tf::Tensor::from_doubles(tf::DT_INT32, shape, v); };
        const tf::Tensor block = ints(c.block, {2});
        const tf::Tensor s2b = run_space_batch_node(
            "SpaceToBatchND", {tf::Tensor::from_doubles(tf::DT_FLOAT, c.data, x), block, ints(c.paddings, {2, 2})}, "Tpaddings");
        const tf::Tensor conv =
            run_window_node("Conv2D", {s2b, tf::Tensor::from_doubles(tf::DT_FLOAT, c.filter, w)}, {1, 1, 1, 1}, "VALID");
        const tf::Tensor reference = run_space_batch_node("BatchToSpaceND", {conv, block, ints(c.crops, {2, 2})}, "Tcrops");

        DilatedGroup g({c.data, c.filter, c.block, reference.shape(), "NHWC", {1, 1, 1, 1}, false, c.paddings}, "net/conv/",
                       float32_settings());
        g.w->set_float_value(w, c.filter);
        g.x->set_cpu_type(CPU_COMMON_ADDR);
        g.x->addr_para().record(0, -1, -1, get_shape_num(c.data) * 4, 0, 0);
        g.ctx.addr.assign_size({.CPU_COMMON_SIZE = get_shape_num(c.data) * 4, .CPU_COMMON_OFFS = {}});
        OpsDilatedConv2D* merged = g.merge();
        ASSERT_EQ(merged->shape(), reference.shape());
        merged->addr_para().set_cpu_type(CPU_COMMON_ADDR);
        merged->write_op_cmd(false);
        const std::vector<DecodedCmd> cmds = nativebridge::decode_commands(g.ctx.image.command_image());
        ASSERT_EQ(cmds.size(), static_cast<size_t>(c.filter[0] * c.filter[1]));
        const int64_t out_c = c.filter[3];
        const FcReplay replay = replay_fc_taps(cmds, x, c.filter[2], out_c, get_shape_num(reference.shape()) / out_c);
        const std::vector<double> expected = reference.to_doubles();
        ASSERT_EQ(replay.y.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(replay.y[i], expected[i], 1e-3) << "output " << i;
    }
}

}  // namespace
}  // namespace velkor::v100::blendkit
