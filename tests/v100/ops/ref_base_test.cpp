// Alias ops forward their data to their target while they take it over; their extras fall back
// to the target.
#include <any>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using velkor::testing::error_of;

TEST(RefBase, ForwardsWhileItTakesOverItsTarget) {
    CompileContext ctx;
    TestOp* c = new_op(ctx, "Const", "c");
    TestRefOp* b = new_op<TestRefOp>(ctx, "Identity", "b");
    TestRefOp* a = new_op<TestRefOp>(ctx, "Identity", "a");
    EXPECT_FALSE(a->content_prepared());
    EXPECT_EQ(a->value(), std::nullopt);
    EXPECT_EQ(a->shape(), std::nullopt);
    EXPECT_EQ(a->size(), 0);

    c->set_float_value({1.0, 2.0, 3.0, 4.0}, Shape{4, 1});
    c->set_prepared(true);
    b->reference_register(c);
    a->reference_register(b);
    a->set_float_value({9.0});
    // Naming a target is not yet taking over its data.
    EXPECT_EQ(a->shape(), (Shape{1}));
    EXPECT_EQ(a->hard_value().bytes, (std::vector<uint8_t>{0x80, 0x48}));  // binary16 9.0

    a->set_use_ref(true);
    b->set_use_ref(true);
    EXPECT_EQ(&a->shape(), &c->shape());
    EXPECT_EQ(&a->value(), &c->value());
    EXPECT_EQ(a->size(), 8);
    EXPECT_TRUE(a->content_prepared());
    c->set_shape(Shape{2, 2});
    EXPECT_EQ(a->shape(), (Shape{2, 2}));
    EXPECT_EQ(&a->hard_value(), &c->hard_value());

    // Written through the alias, the hardware value lands on the target.
    const HardValues written{2, {1, 2, 3, 4}};
    a->set_hard_value(written);
    EXPECT_EQ(c->hard_value(), written);
    a->set_use_ref(false);
    EXPECT_EQ(a->hard_value().bytes, (std::vector<uint8_t>{0x80, 0x48}));

    TestRefOp* orphan = new_op<TestRefOp>(ctx, "Identity", "orphan");
    orphan->set_use_ref(true);
    EXPECT_EQ(error_of([&] { orphan->shape(); }), "[BUG] orphan forwards its data but has no target");
}

TEST(RefBase, ExtrasFallBackToTheTarget) {
    CompileContext ctx;
    TestRefOp* target = new_op<TestRefOp>(ctx, "Switch", "target");
    TestRefOp* alias = new_op<TestRefOp>(ctx, "Switch_1", "alias");
    alias->reference_register(target);
    target->set_extra("condition_branch", 1);
    target->set_extra("condition_prepared", true);
    alias->set_extra("condition_branch", 0);
    alias->set_extra("condition_prepared", std::any());  // stored as none

    for (bool use_ref : {false, true}) {
        alias->set_use_ref(use_ref);
        EXPECT_EQ(std::any_cast<int>(*alias->extra_attr("condition_branch")), 0);
        EXPECT_TRUE(std::any_cast<bool>(*alias->extra_attr("condition_prepared")));
    }
    EXPECT_EQ(alias->extra_attr("missing"), nullptr);
    EXPECT_EQ(target->extra_attr("missing"), nullptr);  // no target to ask

    std::vector<std::string> calls;
    alias->set_func("f", [&](const std::vector<std::any>& arg) { calls.push_back("alias " + std::to_string(arg.size())); });
    target->set_func("f", [&](const std::vector<std::any>& arg) { calls.push_back("target " + std::to_string(arg.size())); });
    alias->set_use_ref(false);
    alias->do_extra_func("f", {1, 2});
    alias->set_use_ref(true);
    alias->do_extra_func("f");
    EXPECT_EQ(calls, (std::vector<std::string>{"alias 2", "target 0"}));
    EXPECT_EQ(error_of([&] { alias->do_extra_func("g"); }), "[BUG] do_extra_func: target has no function g");
}

}  // namespace
}  // namespace velkor::v100::ops
