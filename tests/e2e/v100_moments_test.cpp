// A tf.nn.moments sub-graph through `velkor run` on the v100 road: it compiles as one merged op
// whose output ops feed the results' readers, and the image passes the structural check; one
// whose shift is not the data's mean compiles op by op.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/v100_image.h"
#include "support/v100_moments.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
namespace nb = velkor::v100::nativebridge;

// x [1, 4, 4, 8]; moments over [0, 1, 2] under bn/moments/ (with `shifted`, its shift is the
// mean of x + 1 instead of x); out = mean + variance, twice = mean * mean.
void write_moments_model(const TempDir& dir, bool shifted) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 8});
    std::string data = x;
    if (shifted) data = b.op("Add", "x1", {x, b.constant("one", DT_FLOAT, {}, {1})}).attr("T", DT_FLOAT);
    add_moments_nodes(b, "bn/moments/", x, {0, 1, 2}, 16);
    if (shifted) {
        // The shift: the mean of another tensor, read through the same StopGradient.
        auto& mean = *std::find_if(b.mutable_graph().mutable_node()->begin(), b.mutable_graph().mutable_node()->end(),
                                   [](const NodeDef& n) { return n.name() == "bn/moments/mean"; });
        mean.set_input(0, data);
    }
    b.op("Add", "out", {"bn/moments/normalize/mean", "bn/moments/normalize/variance"}).attr("T", DT_FLOAT);
    b.op("Mul", "twice", {"bn/moments/normalize/mean", "bn/moments/normalize/mean"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

TEST(V100Moments, SubGraphCompilesAsOneMergedOp) {
    const struct {
        bool shifted;
        int64_t float_size;
    } rows[] = {{false, 2}, {false, 4}, {true, 2}};
    for (const auto& [shifted, float_size] : rows) {
        SCOPED_TRACE(std::string(shifted ? "shift of other data: op by op" : "merged") + ", float size " +
                     std::to_string(float_size));
        TempDir dir;
        write_moments_model(dir, shifted);
        const auto c = compile_c_and_container(
            dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [1, 4, 4, 8]\nOUTPUT_OPS: [out, twice]\n" +
                     std::string(float_size == 4 ? "FLOAT_SIZE: 4\nCTYPES_FLOAT: float32\n" : ""));
        ASSERT_TRUE(c);
        const V100Image image = v100_image(*c, float_size);
        EXPECT_EQ(check_v100_image(image), std::vector<std::string>{});

        std::map<int64_t, int> types;
        for (const auto& r : nb::decode_op_info(image.op_info)) ++types[r.type_id];
        for (const int64_t type_id : {8002, 8003, 8004}) EXPECT_EQ(types[type_id], shifted ? 0 : 1) << type_id;
        if (shifted) continue;
        // The merged op's commands: the squares of the 128 elements, their mean over 16 rows, the
        // squared mean and the subtraction, one behind the other.
        const auto cmds = nb::decode_commands(c->cmd);
        const auto square = std::find_if(cmds.begin(), cmds.end(), [](const auto& cmd) {
            return cmd.name == "mul" && cmd.field("a_count") == 128u;
        });
        ASSERT_LE(square + 4, cmds.end());
        EXPECT_EQ(square[1].name, "mean");
        EXPECT_EQ(square[1].field("src_rows"), 16u);
        EXPECT_EQ(square[1].field("src_cols"), 8u);
        EXPECT_EQ(square[2].name, "mul");
        EXPECT_EQ(square[3].name, "sub");
        EXPECT_EQ(square[3].field("out_count"), 8u);
        EXPECT_EQ(c->info.at("output_ops").size(), 2u);
    }
}

}  // namespace
}  // namespace velkor::testing
