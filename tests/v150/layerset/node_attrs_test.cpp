// Node attributes of the reductions, BiasAdd and the pools: a missing attribute that TensorFlow
// gives a default takes it silently; a missing one without a default, or one of another kind,
// stops the compile naming the node.
#include <functional>

#include <gtest/gtest.h>

#include "conv_fixture.h"
#include "v180/bitloom/expect_error.h"
#include "velkor/common/error.h"

namespace velkor::v150::layerset {
namespace {

using v180::bitloom::expect_error;

ProtoAttrMap pool_attrs() {
    ProtoAttrMap attrs;
    attrs["padding"].set_s("VALID");
    for (int64_t k : {1, 2, 2, 1}) {
        attrs["ksize"].mutable_list()->add_i(k);
        attrs["strides"].mutable_list()->add_i(k);
    }
    attrs["data_format"].set_s("NHWC");
    return attrs;
}

class NodeAttrsTest : public ConvTest {};

TEST_F(NodeAttrsTest, TensorFlowsDefaultsOrAnErrorNamingTheNode) {
    const struct Case {
        const char* type;
        std::function<void(ProtoAttrMap&)> edit;
        // An "[ERROR] " the construction stops with, or "" when it goes through.
        const char* message;
        std::function<bool(const OpsBase&)> holds;
    } cases[] = {
        {"Sum", [](ProtoAttrMap&) {}, "",
         [](const OpsBase& op) { return !dynamic_cast<const OpsReduceBase&>(op).keep_dims(); }},
        {"Mean", [](ProtoAttrMap& a) { a["keep_dims"].set_b(true); }, "",
         [](const OpsBase& op) { return dynamic_cast<const OpsReduceBase&>(op).keep_dims(); }},
        {"Mean", [](ProtoAttrMap& a) { a["keep_dims"].set_i(1); },
         "[ERROR] n (Mean): attribute \"keep_dims\" must be a boolean", nullptr},
        {"BiasAdd", [](ProtoAttrMap&) {}, "",
         [](const OpsBase& op) { return dynamic_cast<const OpsBiasAdd&>(op).data_format() == "NHWC"; }},
        {"BiasAdd", [](ProtoAttrMap& a) { a["data_format"].set_i(0); },
         "[ERROR] n (BiasAdd): attribute \"data_format\" must be a text", nullptr},
        {"MaxPool", [](ProtoAttrMap& a) { a = pool_attrs(); a.erase("data_format"); }, "",
         [](const OpsBase& op) { return dynamic_cast<const OpsPoolBase&>(op).data_format() == "NHWC"; }},
        {"AvgPool", [](ProtoAttrMap& a) { a = pool_attrs(); a.erase("strides"); },
         "[ERROR] n (AvgPool): attribute \"strides\" is missing", nullptr},
        {"MaxPool", [](ProtoAttrMap& a) { a = pool_attrs(); a.erase("padding"); },
         "[ERROR] n (MaxPool): attribute \"padding\" is missing", nullptr},
        {"MaxPool", [](ProtoAttrMap& a) { a = pool_attrs(); a["ksize"].set_s("2"); },
         "[ERROR] n (MaxPool): attribute \"ksize\" must be a list of integers", nullptr},
        {"AvgPool", [](ProtoAttrMap& a) { a = pool_attrs(); a["padding"].mutable_list()->add_i(1); },
         "[ERROR] n (AvgPool): attribute \"padding\" must be a text", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ProtoAttrMap proto;
        c.edit(proto);
        const AttrMap attrs = proto;
        const auto make = [&] { return arena.adopt(OpsFactory::get_op_by_type(c.type)("n", attrs, book())); };
        ::testing::internal::CaptureStdout();
        if (*c.message) {
            expect_error<Error>(make, c.message);
        } else {
            EXPECT_TRUE(c.holds(*make()));
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing printed and gone on";
    }
}

}  // namespace
}  // namespace velkor::v150::layerset
