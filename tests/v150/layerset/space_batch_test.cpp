// SpaceToBatchND and BatchToSpaceND: shapes, checks, and their refusal to run.
#include <gtest/gtest.h>

#include "support/encoders.h"

#include "conv_fixture.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"

namespace velkor::v150::layerset {
namespace {

class SpaceBatchTest : public ConvTest {
protected:
    // A reshuffle of class T over data of `data_shape` with a block-shape and a pairs constant.
    template <class T>
    T* reshuffle(Shape data_shape, Shape block_shape, Value block, Shape pairs_shape, Value pairs) {
        T* op = arena.make<T>("r", AttrMap{}, book());
        op->set_input_ops({data("x", data_shape), arena.make<TensorOp>("block", book(), block_shape, block),
                           arena.make<TensorOp>("pairs", book(), pairs_shape, pairs)});
        return op;
    }
};

TEST_F(SpaceBatchTest, ClassesFixTheirIdentity) {
    AttrMap attrs = conv_attrs("SAME", {1, 2, 2, 1});
    for (OpsBase* op : {static_cast<OpsBase*>(arena.make<OpsSpaceToBatchND>("s", attrs, book())),
                        static_cast<OpsBase*>(arena.make<OpsBatchToSpaceND>("b", attrs, book()))}) {
        EXPECT_EQ(op->input_num(), 3);
        EXPECT_EQ(op->device(), Device::Ignore);
        EXPECT_FALSE(op->is_resident());
        EXPECT_EQ(op->attrs().size(), attrs.size()) << "stored, not parsed";
    }
    EXPECT_EQ(arena.adopt(OpsFactory::get_op_by_type("SpaceToBatchND")("s", AttrMap{}, book()))->type(), "SpaceToBatchND");
    EXPECT_EQ(arena.adopt(OpsFactory::get_op_by_type("BatchToSpaceND")("b", AttrMap{}, book()))->type(), "BatchToSpaceND");
}

TEST_F(SpaceBatchTest, SpaceToBatchShapes) {
    Config cfg;
    cfg.set("FLOAT_SIZE", "4");
    ConfigScope scope(cfg);
    const struct {
        Shape data, block_shape;
        Value block;
        Shape pairs_shape;
        Value pairs;
        Shape out;
        int64_t size;
    } cases[] = {
        {{1, 6, 6, 2}, {2}, {2, 2}, {2, 2}, {1, 1, 1, 1}, {4, 4, 4, 2}, 128 * 4},
        {{1, 9, 9, 3}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, {4, 4, 4, 3}, 192 * 4},
        {{1, 4, 4, 8}, {2}, {1, 1}, {2, 2}, {1, 2, 0, 3}, {1, 7, 7, 8}, 392 * 4},
        {{2, 15, 5}, {1}, {3}, {1, 2}, {0, 0}, {6, 5, 5}, 150 * 4},
        {{1, 1, 1, 4}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, {4, 0, 0, 4}, 4},  // a zero count counts one element
        {{1, 5, 5, 2}, {0}, {}, {0, 2}, {}, {1, 5, 5, 2}, 50 * 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data));
        auto* op = reshuffle<OpsSpaceToBatchND>(c.data, c.block_shape, c.block, c.pairs_shape, c.pairs);
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(*op->shape(), c.out);
        EXPECT_EQ(op->size(), c.size);
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(*op->shape(), c.out) << "a second call gives the same shape";
        EXPECT_EQ(*op->input_ops()[0]->shape(), c.data) << "the data's shape is left alone";
    }
}

TEST_F(SpaceBatchTest, BatchToSpaceShapes) {
    const struct {
        Shape data, block_shape;
        Value block;
        Shape pairs_shape;
        Value pairs;
        Shape out;
    } cases[] = {
        {{4, 5, 6, 3}, {2}, {2, 2}, {2, 2}, {1, 0, 0, 2}, {1, 9, 10, 3}},
        {{3, 7, 5, 2}, {1}, {3}, {1, 2}, {1, 1}, {1, 19, 5, 2}},
        {{6, 2, 2, 1}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 4, 4, 1}},  // batch floor-divided
        {{4, 5, 6, 3}, {2}, {2.0, 2.0}, {2, 2}, {0, 0, 0, 0}, {1, 10, 12, 3}},
        {{1, 5, 5, 2}, {0}, {}, {0, 2}, {}, {1, 5, 5, 2}},
        {{1, 2, 2, 1}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, {0, 4, 4, 1}},  // batch below the block product
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data));
        auto* op = reshuffle<OpsBatchToSpaceND>(c.data, c.block_shape, c.block, c.pairs_shape, c.pairs);
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(*op->shape(), c.out);
        EXPECT_EQ(op->size(), get_shape_num(c.out) * 2);
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(*op->shape(), c.out) << "the batch is not divided twice";
    }
}

TEST_F(SpaceBatchTest, Refusals) {
    auto s2b = [&](Shape data_shape, Shape block_shape, Value block, Shape pairs_shape, Value pairs) {
        return reshuffle<OpsSpaceToBatchND>(data_shape, block_shape, block, pairs_shape, pairs);
    };
    auto b2s = [&](Shape data_shape, Shape block_shape, Value block, Shape pairs_shape, Value pairs) {
        return reshuffle<OpsBatchToSpaceND>(data_shape, block_shape, block, pairs_shape, pairs);
    };
    const struct {
        OpsBase* op;
        const char* message;
    } cases[] = {
        {s2b({1, 6, 6, 2}, {2}, {2, 2}, {3, 2}, {0, 0, 0, 0, 0, 0}),
         "[ERROR] r SpaceToBatchND block_shape op or paddings op shape error!"},
        {s2b({1, 6, 6, 2}, {2}, {2, 2}, {2, 3}, {0, 0, 0, 0, 0, 0}),
         "[ERROR] r SpaceToBatchND block_shape op or paddings op shape error!"},
        {s2b({1, 6, 6, 2}, {2, 1}, {2, 2}, {2, 2}, {0, 0, 0, 0}),
         "[ERROR] r SpaceToBatchND block_shape op or paddings op shape error!"},
        {b2s({4, 6, 6, 2}, {2}, {2, 2}, {3, 2}, {0, 0, 0, 0, 0, 0}),
         "[ERROR] r BatchToSpaceND block_shape op or crops op shape error!"},
        // Inputs the checks above do not cover.
        {s2b({1, 6, 6, 2}, {2}, {2, 0}, {2, 2}, {0, 0, 0, 0}), "[ERROR] r SpaceToBatchND: block size 0 must be at least 1"},
        {s2b({1, 6, 6, 2}, {2}, {2, 2}, {2, 2}, {0, -1, 0, 0}),
         "[ERROR] r SpaceToBatchND: paddings value -1 must not be negative"},
        {s2b({1, 6}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}), "[ERROR] r SpaceToBatchND: data of rank 2 has no 2 spatial dimensions"},
        {s2b({1, 6, 6, 2}, {2}, {2}, {2, 2}, {0, 0, 0, 0}),
         "[ERROR] r SpaceToBatchND: block_shape holds 1 values and paddings 4 values for 2 spatial dimensions"},
        {b2s({4, 6, 6, 2}, {2}, {0.5, 2}, {2, 2}, {0, 0, 0, 0}), "[ERROR] r BatchToSpaceND: block size 0.5 must be at least 1"},
        {b2s({4, 2, 6, 2}, {2}, {2, 2}, {2, 2}, {3, 2, 0, 0}),
         "[ERROR] r BatchToSpaceND crops 3 and 2 exceed dimension 1 of 4 elements"},
    };
    for (const auto& c : cases) {
        try {
            c.op->gen_shape();
            ADD_FAILURE() << "no error; expected: " << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_FALSE(c.op->shape()) << "nothing written";
        }
    }

    auto* unprepared = arena.make<OpsSpaceToBatchND>("u", AttrMap{}, book());
    unprepared->set_input_ops({data("x", Shape{1, 6, 6, 2}), data("blk", Shape{2}), constant("pad", {2, 2})});
    EXPECT_THROW(unprepared->gen_shape(), Error);
    auto* crops_only = arena.make<OpsBatchToSpaceND>("c", AttrMap{}, book());
    crops_only->set_input_ops({data("x", Shape{4, 6, 6, 2}), data("blk", Shape{2}), constant("crp", {2, 2})});
    try {
        crops_only->gen_shape();
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] c BatchToSpaceND block_shape op and crops op must be prepared!");
    }
    auto* two = arena.make<OpsSpaceToBatchND>("t", AttrMap{}, book());
    two->set_input_ops({data("x", Shape{1, 6, 6, 2}), constant("blk", {2})});
    EXPECT_THROW(two->gen_shape(), Error);
    auto* waiting = arena.make<OpsSpaceToBatchND>("w", AttrMap{}, book());
    waiting->set_input_ops({data("x", std::nullopt), constant("blk", {2})});
    EXPECT_FALSE(waiting->gen_shape()) << "inputs without a shape come first, even with the wrong count";
}

TEST_F(SpaceBatchTest, ReshufflesNeverRun) {
    auto* live = reshuffle<OpsSpaceToBatchND>({1, 6, 6, 2}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0});
    ASSERT_TRUE(live->gen_shape());
    EXPECT_NO_THROW(live->prepare_content());
    EXPECT_FALSE(live->is_content_prepared());
    try {
        live->write_op_cmd(testing::encoders());
        ADD_FAILURE();
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "[ERROR] r SpaceToBatchND not supported: it runs only inside a SpaceToBatchND -> convolution -> BatchToSpaceND chain that folds into one dilated convolution");
    }
    EXPECT_THROW(live->get_weights_num(), NotImplementedError);
    EXPECT_THROW(live->get_flops(), NotImplementedError);
    auto* back = reshuffle<OpsBatchToSpaceND>({4, 6, 6, 2}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0});
    try {
        back->get_flops();
        ADD_FAILURE();
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "[ERROR] r BatchToSpaceND not supported: it runs only inside a SpaceToBatchND -> convolution -> BatchToSpaceND chain that folds into one dilated convolution");
    }

    auto* constant_data = arena.make<OpsSpaceToBatchND>("k", AttrMap{}, book());
    constant_data->set_input_ops({constant("x", {1, 6, 6, 2}), arena.make<TensorOp>("blk", book(), Shape{2}, Value{2, 2}),
                                  arena.make<TensorOp>("pad", book(), Shape{2, 2}, Value{0, 0, 0, 0})});
    ASSERT_TRUE(constant_data->gen_shape());
    EXPECT_THROW(constant_data->prepare_content(), Error);
}

}  // namespace
}  // namespace velkor::v150::layerset
