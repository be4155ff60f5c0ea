// Folding through the kit: the element type a fold computes in, and what it computes.
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/kit/opkit.h"

namespace velkor::kit::opkit {
namespace {

ProtoAttrMap with_type(tf::DataType type) {
    ProtoAttrMap attrs;
    attrs["T"].set_type(type);
    return attrs;
}

TEST(KernelFold, ComputesInTheNodesTypeUnlessTheCallerNamesOne) {
    ProtoAttrMap not_a_type;
    not_a_type["T"].set_i(3);
    const struct {
        ProtoAttrMap attrs;
        std::optional<tf::DataType> requested;
        tf::DataType computed;
    } cases[] = {
        {{}, std::nullopt, tf::DT_FLOAT},                          // no "T": float32
        {with_type(tf::DT_INVALID), std::nullopt, tf::DT_FLOAT},   // an unset type reads as none
        {with_type(tf::DT_INT32), std::nullopt, tf::DT_INT32},
        {with_type(tf::DT_FLOAT), tf::DT_DOUBLE, tf::DT_DOUBLE},   // float inputs in double
        {with_type(tf::DT_INT32), tf::DT_INT64, tf::DT_INT64},     // integer arithmetic in int64
        {not_a_type, tf::DT_DOUBLE, tf::DT_DOUBLE},
    };
    for (const auto& c : cases) {
        const KernelFold fold("n", "Div", c.attrs, c.requested);
        EXPECT_EQ(fold.element_type(), c.computed);
        EXPECT_EQ(fold.tensor({2}, {1, 2}).dtype(), c.computed);
    }
    EXPECT_EQ(testing::error_of([&] { KernelFold("n", "Div", not_a_type); }),
              "[ERROR] attribute T of node n (Div) is not a data type");
}

TEST(KernelFold, TheElementTypeDecidesTheArithmetic) {
    // 7 / 2: truncated in integers, exact in floats; 1/3 rounds to float32 unless asked for double.
    const KernelFold ints("d", "Div", with_type(tf::DT_INT32));
    EXPECT_EQ(ints.values({ints.tensor({}, {7}), ints.tensor({}, {2})}), (std::vector<double>{3}));
    const KernelFold floats("d", "Div", {});
    EXPECT_EQ(floats.values({floats.tensor({}, {1}), floats.tensor({}, {3})}),
              (std::vector<double>{static_cast<double>(1.0f / 3.0f)}));
    const KernelFold doubles("d", "Div", {}, tf::DT_DOUBLE);
    EXPECT_EQ(doubles.values({doubles.tensor({}, {1}), doubles.tensor({}, {3})}), (std::vector<double>{1.0 / 3.0}));
    // Every output comes back, in order.
    const KernelFold split("s", "Split", [] {
        ProtoAttrMap attrs;
        attrs["num_split"].set_i(2);
        return attrs;
    }());
    const auto parts = split.run({tf::Tensor::from_int64s(tf::DT_INT32, {}, {0}), split.tensor({4}, {1, 2, 3, 4})});
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].to_doubles(), (std::vector<double>{3, 4}));
}

TEST(KernelFold, AttributeReadersNameTheNode) {
    ProtoAttrMap attrs;
    attrs["axis"].set_s("x");
    const AttrSource node("sum", "Sum", attrs);
    EXPECT_EQ(attr_int(node, "missing", 4), 4);
    EXPECT_EQ(testing::error_of([&] { attr_int(node, "axis"); }),
              "[ERROR] sum (Sum): attribute \"axis\" must be an integer");
    EXPECT_EQ(testing::error_of([&] { attr_bool(node, "keep_dims"); }),
              "[ERROR] sum (Sum): attribute \"keep_dims\" is missing");
    EXPECT_EQ(testing::error_of([&] { fail_not_built("sm", "Softmax"); }),
              "[ERROR] sm: Softmax is not supported by this build yet");
}

}  // namespace
}  // namespace velkor::kit::opkit
