#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velkor/tf/graph_builder.h"
#include "velkor/tf/shape_inference.h"

namespace velkor::tf {
namespace {

using ::testing::HasSubstr;

// x: [?, 4] -> the batch size flows through MatMul; Reshape's target is computed from Shape.
GraphBuilder partial_graph() {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{-1, 4});
    b.constant("w", DT_FLOAT, {4, 3}, {0});
    b.op("MatMul", "mm", {"x", "w"}).attr("T", DT_FLOAT);
    b.op("Shape", "shape", {"x"}).attr("out_type", DT_INT32);
    b.constant("b0", DT_INT32, {1}, {0});
    b.constant("b1", DT_INT32, {1}, {1});
    b.op("StridedSlice", "batch", {"shape", "b0", "b1", "b1"}).attr("T", DT_INT32).attr("shrink_axis_mask", 1);
    b.constant("minus_one", DT_INT32, {}, {-1});
    b.op("Pack", "target", {"batch", "minus_one"}).attr("T", DT_INT32).attr("N", 2);
    b.op("Reshape", "flat", {"x", "target"}).attr("T", DT_FLOAT);
    b.constant("pair", DT_INT32, {2}, {-1, 2});
    b.op("Reshape", "pairs", {"x", "pair"}).attr("T", DT_FLOAT);
    b.op("Cast", "ints", {"mm"}).attr("SrcT", DT_FLOAT).attr("DstT", DT_INT64);
    b.op("Size", "size", {"x"});
    b.op("Rank", "rank", {"x"});
    b.constant("ten", DT_INT32, {}, {10});
    b.constant("two", DT_INT32, {}, {2});
    b.constant("minus_two", DT_INT32, {}, {-2});
    b.op("Range", "steps", {"ten", "two", "minus_two"});
    b.op("Reshape", "pairs_again", {"flat", "pair"}).attr("T", DT_FLOAT);  // a value read twice, far apart
    return b;
}

TEST(ShapeInference, FollowsPartialShapesAndKnownValues) {
    const auto infos = infer_shapes(partial_graph().graph());
    auto shape_of = [&](const char* name) { return find_tensor_info(infos, name).shape.text(); };
    EXPECT_EQ(shape_of("mm"), "[?, 3]");
    EXPECT_EQ(shape_of("shape"), "[2]");
    EXPECT_EQ(shape_of("batch"), "[]");
    EXPECT_EQ(shape_of("flat"), "[?, ?]");
    EXPECT_EQ(shape_of("pairs"), "[?, 2]");
    EXPECT_EQ(shape_of("size"), "[]");
    EXPECT_EQ(find_tensor_info(infos, "ints").dtype, DT_INT64);
    EXPECT_EQ(find_tensor_info(infos, "rank").dtype, DT_INT32);
    EXPECT_EQ(shape_of("steps"), "[4]");  // a range of constants has a known length

    // With the input's shape given, the values of Shape, StridedSlice and Pack are known.
    const auto fixed = infer_shapes(partial_graph().graph(), {{"x", {5, 4}}});
    EXPECT_EQ(find_tensor_info(fixed, "mm").shape, StaticShape::of({5, 3}));
    EXPECT_EQ(find_tensor_info(fixed, "flat").shape, StaticShape::of({5, 4}));
    EXPECT_EQ(find_tensor_info(fixed, "pairs").shape, StaticShape::of({10, 2}));
    EXPECT_EQ(find_tensor_info(fixed, "pairs_again").shape, StaticShape::of({10, 2}));
}

// A weight that only matrix products read is decoded once one of them runs on known values, for
// what reads that product's value; a product of unknown data needs only the weight's shape.
TEST(ShapeInference, WeightsAreDecodedWhereTheirProductIsComputed) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{6});
    b.placeholder("y", DT_FLOAT, Shape{3, 2});
    b.constant("c", DT_FLOAT, {1, 2}, {2, 3});
    b.constant("w", DT_FLOAT, {2, 2}, {1, 0, 0, 1});
    b.op("MatMul", "data_product", {"y", "w"}).attr("T", DT_FLOAT);  // the first reader has no values
    b.op("MatMul", "product", {"c", "w"}).attr("T", DT_FLOAT);
    b.op("Cast", "dims", {"product"}).attr("SrcT", DT_FLOAT).attr("DstT", DT_INT32);
    b.constant("two", DT_INT32, {1}, {2});
    b.op("Reshape", "dims_flat", {"dims", "two"}).attr("T", DT_INT32);
    b.op("Reshape", "grid", {"x", "dims_flat"}).attr("T", DT_FLOAT);
    b.constant("torn", DT_FLOAT, {2, 2}, {1, 2, 3, 4});
    b.op("MatMul", "torn_product", {"y", "torn"}).attr("T", DT_FLOAT);
    GraphDef graph = b.graph();
    for (NodeDef& node : *graph.mutable_node())
        if (node.name() == "torn") {
            TensorProto& value = *(*node.mutable_attr())["value"].mutable_tensor();
            value.clear_float_val();
            value.set_tensor_content("abc");  // bytes that fill no 2x2 floats
        }
    const auto infos = infer_shapes(graph);
    EXPECT_EQ(find_tensor_info(infos, "data_product").shape, StaticShape::of({3, 2}));
    EXPECT_EQ(find_tensor_info(infos, "grid").shape, StaticShape::of({2, 3}));
    EXPECT_EQ(find_tensor_info(infos, "torn").shape, StaticShape::of({2, 2}));
    EXPECT_EQ(find_tensor_info(infos, "torn_product").shape, StaticShape::of({3, 2}));
}

TEST(ShapeInference, UnknownOpsAndLoopsGiveUnknownShapes) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{2, 2});
    b.op("Enter", "enter", {"x"}).attr("T", DT_FLOAT);
    b.op("Merge", "merge", {"enter", "next"}).attr("T", DT_FLOAT).attr("N", 2);
    b.op("Relu", "body", {"merge"}).attr("T", DT_FLOAT);
    b.op("NextIteration", "next", {"body"}).attr("T", DT_FLOAT);
    b.op("Relu", "after", {"merge:1"}).attr("T", DT_FLOAT);
    const auto infos = infer_shapes(b.graph());
    EXPECT_EQ(find_tensor_info(infos, "body").shape, StaticShape::unknown());
    EXPECT_EQ(find_tensor_info(infos, "merge:1").dtype, DT_INVALID);
    EXPECT_EQ(find_tensor_info(infos, "after").shape, StaticShape::unknown());
    EXPECT_THROW(find_tensor_info(infos, "x:1"), Error);
    EXPECT_THROW(find_tensor_info(infos, "nothing"), Error);
}

TEST(ShapeInference, InconsistentGraphsNameTheNode) {
    struct Case {
        const char* label;
        std::function<void(GraphBuilder&)> build;
        const char* message;
    };
    const Case cases[] = {
        {"broadcast", [](GraphBuilder& b) { b.op("Add", "sum", {"x", "v3"}); }, "[ERROR] node sum (Add): shapes [2, 4] and [3] do not broadcast"},
        {"reshape", [](GraphBuilder& b) {
             b.constant("s", DT_INT32, {1}, {7});
             b.op("Reshape", "r", {"x", "s"});
         }, "[ERROR] node r (Reshape): cannot reshape a tensor with 8 elements to shape [7]"},
        {"matmul", [](GraphBuilder& b) { b.op("MatMul", "mm", {"x", "x"}); }, "[ERROR] node mm (MatMul): the left operand of shape [2, 4] has 4 columns, the right operand of shape [2, 4] 2 rows"},
        {"conv window", [](GraphBuilder& b) {
             b.constant("w", DT_FLOAT, {3, 3, 1, 1}, {0});
             b.constant("s", DT_INT32, {4}, {1, 2, 4, 1});
             b.op("Reshape", "img", {"x", "s"});
             b.op("Conv2D", "conv", {"img", "w"}).attr("strides", {1, 1, 1, 1}).attr("padding", "VALID");
         }, "[ERROR] node conv (Conv2D): window of size 3 is larger than the input of size 2"},
        // The input types and ranks TensorFlow's op definitions fix.
        {"types of one attribute agree", [](GraphBuilder& b) {
             b.constant("i", DT_INT32, {4}, {1});
             b.op("ConcatV2", "c", {"x", "x", "i", "axis"});
         }, "[ERROR] node c (ConcatV2): input 2 (i) is DT_INT32, but input 0 (x) of the same type T is DT_FLOAT"},
        {"the type attribute", [](GraphBuilder& b) { b.op("Add", "sum", {"v3", "v3"}).attr("T", DT_HALF); },
         "[ERROR] node sum (Add): input 0 (v3) is DT_FLOAT, but its attribute T is DT_HALF"},
        {"an index attribute of another type", [](GraphBuilder& b) {
             b.constant("p", DT_FLOAT, {2}, {1, 0});
             b.op("Transpose", "t", {"x", "p"}).attr("Tperm", DT_FLOAT);
         }, "[ERROR] node t (Transpose): its attribute Tperm is DT_FLOAT, but an index is DT_INT32 or DT_INT64"},
        {"an index of int64 where the attribute says so", [](GraphBuilder& b) {
             b.constant("p", DT_INT64, {2}, {1, 0});
             b.op("Transpose", "t", {"x", "p"});
         }, "[ERROR] node t (Transpose): input 1 (p) is DT_INT64, but its attribute Tperm is DT_INT32"},
        {"the rank of paddings", [](GraphBuilder& b) {
             b.constant("p", DT_INT32, {4}, {0});
             b.op("Pad", "pad", {"x", "p"});
         }, "[ERROR] node pad (Pad): input 1 (p) must have rank 2, has shape [4]"},
        {"the batch norm's mean and variance at inference", [](GraphBuilder& b) {
             b.constant("img", DT_FLOAT, {1, 2, 2, 4}, {0});
             b.constant("v4", DT_FLOAT, {4}, {1});
             b.op("FusedBatchNorm", "bn", {"img", "v4", "v4", "v4", "v3"}).attr("is_training", false);
         }, "[ERROR] node bn (FusedBatchNorm): input 4 of shape [3] must hold one value for each of the 4 channels (NHWC) of the input of shape [1, 2, 2, 4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GraphBuilder b;
        b.placeholder("x", DT_FLOAT, Shape{2, 4});
        b.constant("v3", DT_FLOAT, {3}, {0});
        b.constant("axis", DT_INT32, {}, {0});
        c.build(b);
        try {
            infer_shapes(b.graph());
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace velkor::tf
