// Shape and content preparation, and pattern-fusion matching.
#include "driver_fixture.h"
#include "velkor/v150/layerset/inputs.h"

namespace velkor::v180::runwright {
namespace {

using foldrules::FoldBase;
using foldrules::Pattern;
using v150::layerset::OpsPlaceholder;

using PrepareTest = DriverTest;

TEST_F(PrepareTest, ProducersFirstTakesOnePass) {
    TestOp* a = op("a");
    TestOp* b = op("b");
    TestOp* c = op("c");
    link(b, {a});
    link(c, {a, b});
    ops() = {a, b, c};
    OpList& result = driver.preprocess(ops(), {}, {}, {});
    EXPECT_EQ(&result, &ops());
    for (const TestOp* o : {a, b, c}) {
        EXPECT_EQ(o->gen_shape_calls, 1) << o->name();
        EXPECT_EQ(o->prepare_calls, 1) << o->name();
    }
}

TEST_F(PrepareTest, AnOpBeforeItsProducerCompletesInALaterPass) {
    TestOp* a = op("a");
    TestOp* b = op("b");
    TestOp* c = op("c");
    link(b, {a});
    link(c, {b});
    ops() = {c, b, a};
    driver.preprocess(ops(), {}, {}, {});
    EXPECT_EQ(a->gen_shape_calls, 1);
    EXPECT_EQ(b->gen_shape_calls, 2);
    EXPECT_EQ(c->gen_shape_calls, 3);
    for (const TestOp* o : {a, b, c}) EXPECT_EQ(o->prepare_calls, 1) << o->name();
    EXPECT_EQ(names(ops()), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(PrepareTest, APassWithoutProgressIsABug) {
    TestOp* a = op("a");
    TestOp* stuck = op("stuck");
    stuck->never_ready = true;
    OpList list{a, stuck};
    EXPECT_EQ(error_text<Bug>([&] { driver.preprocess(list, {}, {}, {}); }),
              "[BUG] generate op shape and exe info error");
    EXPECT_EQ(a->gen_shape_calls, 1);
    EXPECT_EQ(stuck->gen_shape_calls, 2);  // the second pass completes nothing

    OpList empty;
    EXPECT_EQ(error_text<Bug>([&] { driver.preprocess(empty, {}, {}, {}); }),
              "[BUG] generate op shape and exe info error");
}

TEST_F(PrepareTest, PlaceholdersTakeTheirConfiguredShape) {
    configure({{"INPUT_OPS", "{y: [2], x: [1, 3, 5]}"}});
    auto* x = driver.arena().make<OpsPlaceholder>("x", AttrMap{}, driver.op_context());
    TestOp* use = op("use");
    link(use, {x});
    ops() = {use, x};
    driver.preprocess(ops(), config().get_shape_map("INPUT_OPS"), {}, {});
    ASSERT_TRUE(x->shape());
    EXPECT_EQ(*x->shape(), (Shape{1, 3, 5}));
    EXPECT_EQ(x->size(), 15 * 2);
    EXPECT_EQ(use->gen_shape_calls, 2);
}

// A rule with a pattern of the test's choice that records the matches it is offered.
class TestRule : public FoldBase {
public:
    using Replace = std::function<OpsBase*(const foldrules::FoldContext&, OpsBase*)>;
    explicit TestRule(Pattern p, Replace r = nullptr) : pattern_(std::move(p)), replace_(std::move(r)) {}
    const Pattern& pattern() const override { return pattern_; }
    OpsBase* replace_func(const foldrules::FoldContext& context, OpsBase* match_op) const override {
        offered.push_back(match_op);
        return replace_ ? replace_(context, match_op) : nullptr;
    }
    mutable OpList offered;

private:
    Pattern pattern_;
    Replace replace_;
};

class FuseTest : public DriverTest {
protected:
    // x, w -> mm (MatMul); mm, b -> ba (BiasAdd); ba -> bar ("A|B"); bar -> bn (FusedBatchNormV3)
    FuseTest() {
        x = op("x", "In");
        w = op("w", "Const");
        mm = op("mm", "MatMul");
        b = op("b", "Const");
        ba = op("ba", "BiasAdd");
        bar = op("bar", "A|B");
        bn = op("bn", "FusedBatchNormV3");
        link(mm, {x, w});
        link(ba, {mm, b});
        link(bar, {ba});
        link(bn, {bar});
        ops() = {x, w, mm, b, ba, bar, bn};
    }
    OpList offered(const Pattern& p) {
        TestRule rule(p);
        driver.fold_rules = {&rule};
        driver._fuse_ops(ops());
        return rule.offered;
    }

    TestOp *x, *w, *mm, *b, *ba, *bar, *bn;
};

TEST_F(FuseTest, PatternsMatchByTypeAndInputs) {
    const Pattern any = Pattern::any();
    const auto leaf = Pattern::leaf;
    const auto node = Pattern::node;
    const struct {
        const char* what;
        Pattern pattern;
        std::vector<std::string> matches;
    } cases[] = {
        {"bias add over matmul", node("BiasAdd", {node("MatMul", {any, any}), any}), {"ba"}},
        {"any op, inputs or not", any, {"x", "w", "mm", "b", "ba", "bar", "bn"}},
        {"no inputs listed", node("Const", {}), {"w", "b"}},
        {"one input fewer", node("MatMul", {any}), {}},
        {"one input more", node("MatMul", {any, any, any}), {}},
        {"second input differs", node("MatMul", {leaf("In"), leaf("In")}), {}},
        {"exact leaves", node("MatMul", {leaf("In"), leaf("Const")}), {"mm"}},
        {"alternatives in a key", node("BiasAdd|MatMul", {any, any}), {"mm", "ba"}},
        {"a bar in a leaf is a character", leaf("A|B"), {"bar"}},
        {"a key splits at the bar", node("A|B", {any}), {}},
        {"types compare whole", node("FusedBatchNorm", {any}), {}},
        {"nested leaf with a bar", node("FusedBatchNormV3", {leaf("A|B")}), {"bn"}},
        {"no such type", leaf("Conv2D"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(offered(c.pattern)), c.matches) << c.what;
    EXPECT_EQ(ops().size(), 7u);
}

TEST_F(FuseTest, MatchesAreFixedBeforeTheFirstReplacement) {
    // Each replacement removes the next match from the list and adds a new BiasAdd.
    TestOp* ba2 = op("ba2", "BiasAdd");
    link(ba2, {mm, b});
    ops().push_back(ba2);
    int made = 0;
    TestRule rule(Pattern::node("BiasAdd", {Pattern::any(), Pattern::any()}),
                  [&](const foldrules::FoldContext& context, OpsBase* match) -> OpsBase* {
                      OpList& list = context.graph_ops;
                      list.erase(std::remove(list.begin(), list.end(), ba2), list.end());
                      TestOp* fused = op("fused" + std::to_string(++made), "BiasAdd");
                      link(fused, {mm, b});
                      std::replace(list.begin(), list.end(), match, static_cast<OpsBase*>(fused));
                      return fused;
                  });
    // A later rule matching what the first one builds; an earlier one never sees it.
    TestRule earlier(Pattern::leaf("BiasAdd"));
    TestRule later(Pattern::leaf("BiasAdd"));
    driver.fold_rules = {&earlier, &rule, &later};
    driver._fuse_ops(ops());
    EXPECT_EQ(names(earlier.offered), (std::vector<std::string>{"ba", "ba2"}));
    EXPECT_EQ(names(rule.offered), (std::vector<std::string>{"ba", "ba2"}));
    EXPECT_EQ(names(later.offered), (std::vector<std::string>{"fused1"}));
}

TEST_F(FuseTest, ReferenceChainsFollowTheFusedOp) {
    TestOp* view = op("view");
    TestOp* view2 = op("view2");
    refer(ba, mm);  // the match shares memory itself: its chain moves to the fused op
    refer(view, ba);
    refer(view2, bar);
    TestOp* fused = op("fused", "MatMulBiasAdd");
    TestRule declined(Pattern::leaf("A|B"));
    TestRule rule(Pattern::node("BiasAdd", {Pattern::leaf("MatMul"), Pattern::any()}),
                  [&](const foldrules::FoldContext& context, OpsBase* match) -> OpsBase* {
                      std::replace(context.graph_ops.begin(), context.graph_ops.end(), match,
                                   static_cast<OpsBase*>(fused));
                      return fused;
                  });
    driver.fold_rules = {&declined, &rule};
    driver._fuse_ops(ops());
    EXPECT_EQ(declined.offered.size(), 1u);
    EXPECT_EQ(*driver.aliasbook().chain(view2), (v150::layerset::RefManager::Chain{bar}));
    EXPECT_EQ(driver.aliasbook().get_target_op(view), mm);
    EXPECT_EQ(driver.aliasbook().get_prev_target_op(view), fused);
    EXPECT_EQ(driver.aliasbook().chain(ba), nullptr);
    EXPECT_EQ(driver.aliasbook().get_target_op(fused), mm);
    EXPECT_EQ(names(ops()), (std::vector<std::string>{"x", "w", "mm", "b", "fused", "bar", "bn"}));
}

TEST_F(FuseTest, ARuleBuildsItsFusedOpInTheDriversArena) {
    // MatMul + BiasAdd become one op that reads the MatMul's inputs and the bias, built by the
    // rule itself with the driver's reference book.
    const size_t arena_before = driver.arena().size();
    OpsBase* fused = nullptr;
    TestRule rule(Pattern::node("BiasAdd", {Pattern::leaf("MatMul"), Pattern::any()}),
                  [&](const foldrules::FoldContext& context, OpsBase* match) -> OpsBase* {
                      EXPECT_EQ(&context.ctx, &driver.op_context());
                      TestOp* made = context.arena.make<TestOp>("mm_ba", context.ctx, "MatMulBiasAdd");
                      OpsBase* matmul = match->input_ops()[0];
                      link(made, {matmul->input_ops()[0], matmul->input_ops()[1], match->input_ops()[1]});
                      auto& list = context.graph_ops;
                      std::erase(list, matmul);
                      std::replace(list.begin(), list.end(), match, static_cast<OpsBase*>(made));
                      return fused = made;
                  });
    driver.fold_rules = {&rule};
    driver._fuse_ops(ops());
    ASSERT_NE(fused, nullptr);
    EXPECT_EQ(driver.arena().size(), arena_before + 1);
    EXPECT_EQ(names(ops()), (std::vector<std::string>{"x", "w", "b", "mm_ba", "bar", "bn"}));
    EXPECT_EQ(names(fused->input_ops()), (std::vector<std::string>{"x", "w", "b"}));
}

TEST_F(FuseTest, PreprocessFusesOnceAtTheEnd) {
    bool all_prepared = true;
    TestRule rule(Pattern::any(), [&](const foldrules::FoldContext&, OpsBase* match) -> OpsBase* {
        all_prepared &= static_cast<TestOp*>(match)->prepare_calls == 1;
        return nullptr;
    });
    driver.fold_rules = {&rule};
    driver.preprocess(ops(), {}, {}, {});
    EXPECT_EQ(rule.offered.size(), 7u);
    EXPECT_TRUE(all_prepared);
}

}  // namespace
}  // namespace velkor::v180::runwright
