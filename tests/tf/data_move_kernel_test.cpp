// Reversal, selection, set difference and log-softmax against hand-worked values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"

namespace velkor::tf {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Pointwise;

TEST(DataMoveKernels, ReverseAlongPositiveAndNegativeAxes) {
    const struct {
        Shape axes_shape;
        std::vector<double> axes;
        std::vector<double> expected;
    } cases[] = {
        {{1}, {1}, {3, 2, 1, 6, 5, 4}},
        {{1}, {-1}, {3, 2, 1, 6, 5, 4}},
        {{1}, {0}, {4, 5, 6, 1, 2, 3}},
        {{}, {-2}, {4, 5, 6, 1, 2, 3}},
        {{2}, {0, -1}, {6, 5, 4, 3, 2, 1}},
        {{0}, {}, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        GraphBuilder b;
        b.constant("x", DT_FLOAT, {2, 3}, {1, 2, 3, 4, 5, 6});
        b.constant("axis", DT_INT32, c.axes_shape, c.axes);
        b.op("ReverseV2", "y", {"x", "axis"});
        const Tensor y = Evaluator(b.graph()).run({}, "y");
        EXPECT_EQ(y.shape(), (Shape{2, 3}));
        EXPECT_THAT(y.to_doubles(), ElementsAreArray(c.expected)) << ::testing::PrintToString(c.axes);
    }
}

TEST(DataMoveKernels, ListDiffKeepsOrderAndDuplicates) {
    const struct {
        std::vector<double> x, y, kept, positions;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6}, {1, 3, 5}, {2, 4, 6}, {1, 3, 5}},
        {{5, 1, 5, 2}, {2}, {5, 1, 5}, {0, 1, 2}},
        {{5, 1, 5, 2}, {5}, {1, 2}, {1, 3}},
        {{5, 1, 5, 2}, {}, {5, 1, 5, 2}, {0, 1, 2, 3}},
        {{1, 2}, {2, 1, 7}, {}, {}},
    };
    for (const auto& c : cases) {
        GraphBuilder b;
        b.constant("x", DT_INT32, {static_cast<int64_t>(c.x.size())}, c.x);
        b.constant("y", DT_INT32, {static_cast<int64_t>(c.y.size())}, c.y);
        b.op("ListDiff", "d", {"x", "y"});
        const auto out = Evaluator(b.graph()).run({}, std::vector<std::string>{"d", "d:1"});
        EXPECT_EQ(out[0].dtype(), DT_INT32);
        EXPECT_THAT(out[0].to_doubles(), ElementsAreArray(c.kept));
        EXPECT_THAT(out[1].to_doubles(), ElementsAreArray(c.positions));
    }
}

TEST(DataMoveKernels, SelectByElementRowAndScalar) {
    const struct {
        Shape cond_shape;
        std::vector<double> cond, expected;
    } cases[] = {
        {{2, 2}, {1, 0, 0, 1}, {1, 20, 30, 4}},
        {{2}, {0, 1}, {10, 20, 3, 4}},
        {{}, {1}, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        GraphBuilder b;
        b.constant("c", DT_BOOL, c.cond_shape, c.cond);
        b.constant("x", DT_FLOAT, {2, 2}, {1, 2, 3, 4});
        b.constant("y", DT_FLOAT, {2, 2}, {10, 20, 30, 40});
        b.op("Select", "s", {"c", "x", "y"});
        EXPECT_THAT(Evaluator(b.graph()).run({}, "s").to_doubles(), ElementsAreArray(c.expected));
    }
}

// Shifted by the row maximum: large logits give finite results.
TEST(DataMoveKernels, LogSoftmaxRows) {
    const struct {
        Shape shape;
        std::vector<double> x, expected;
    } cases[] = {
        {{3}, {1, 2, 3}, {-2.4076060, -1.4076060, -0.4076060}},
        {{2, 2}, {0, 0, 1, 3}, {-0.6931472, -0.6931472, -2.1269280, -0.1269280}},
        {{2}, {0, 1000}, {-1000, 0}},
    };
    for (const auto& c : cases) {
        GraphBuilder b;
        b.constant("x", DT_DOUBLE, c.shape, c.x);
        b.op("LogSoftmax", "y", {"x"});
        EXPECT_THAT(Evaluator(b.graph()).run({}, "y").to_doubles(), Pointwise(DoubleNear(1e-6), c.expected));
    }
}

TEST(DataMoveKernels, RefusalsNameTheNode) {
    const struct {
        const char* label;
        std::function<void(GraphBuilder&)> build;  // adds node "y"; "x" is [2, 3] float
        const char* message;
    } cases[] = {
        {"axis beyond the rank", [](GraphBuilder& b) {
             b.constant("a", DT_INT32, {1}, {2});
             b.op("ReverseV2", "y", {"x", "a"});
         }, "[ERROR] node y (ReverseV2): axis 2 is out of range for rank 2"},
        {"axis twice", [](GraphBuilder& b) {
             b.constant("a", DT_INT32, {2}, {1, -1});
             b.op("ReverseV2", "y", {"x", "a"});
         }, "axis -1 is given twice"},
        {"select shapes", [](GraphBuilder& b) {
             b.constant("c", DT_BOOL, {1}, {1});
             b.constant("z", DT_FLOAT, {2, 2}, {0, 0, 0, 0});
             b.op("Select", "y", {"c", "x", "z"});
         }, "x of shape [2, 3] and y of shape [2, 2] must have one shape and type"},
        {"set difference of matrices", [](GraphBuilder& b) { b.op("ListDiff", "y", {"x", "x"}); },
         "x of shape [2, 3] and y of shape [2, 3] must be vectors"},
        {"log-softmax of a scalar", [](GraphBuilder& b) {
             b.constant("s", DT_FLOAT, {}, {1});
             b.op("LogSoftmax", "y", {"s"});
         }, "logits must have rank 1 or more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GraphBuilder b;
        b.constant("x", DT_FLOAT, {2, 3}, {1, 2, 3, 4, 5, 6});
        c.build(b);
        try {
            Evaluator(b.graph()).run({}, "y");
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace velkor::tf
