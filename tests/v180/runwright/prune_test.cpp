// Input/output marking, the op selectors, tensor dependencies and pruning.
#include "driver_fixture.h"

namespace velkor::v180::runwright {
namespace {

using PruneTest = DriverTest;

TEST_F(PruneTest, InputsAndOutputsAreMarkedByName) {
    configure({{"INPUT_OPS", "{a: [1], both: [1]}"}});
    TestOp* a = op("a");
    TestOp* both = op("both");
    TestOp* y = op("y");
    TestOp* other = op("other");
    other->io(IoType::Const);
    driver.set_io_type({a, both, y, other}, config().get_shape_map("INPUT_OPS"), {"y", "both", "nowhere"});
    EXPECT_EQ(a->io_type(), IoType::In);
    EXPECT_EQ(both->io_type(), IoType::In);
    EXPECT_EQ(y->io_type(), IoType::Out);
    EXPECT_EQ(other->io_type(), IoType::Const);
}

TEST_F(PruneTest, InputsComeInGraphOrderOutputsInConfiguredOrder) {
    configure({{"INPUT_OPS", "{b: [1, 4], a: [1, 4]}"}, {"OUTPUT_OPS", "[y2, y1]"}});
    read_model({"a", "b"}, {"y1", "y2"});
    TestOp* b = op("b");
    b->io(IoType::In);
    TestOp* a_view = op("a");  // shares memory: never the input op
    TestOp* a = op("a");
    TestOp* a_late = op("a");
    TestOp* y1 = op("y1");
    TestOp* y2_out = op("y2");
    TestOp* y2 = op("y2");
    TestOp* y2_late = op("y2");
    for (TestOp* in : {a, a_late}) in->io(IoType::In);
    refer(a_view, a);
    y2_out->io(IoType::Out);
    for (TestOp* out : {y1, y2, y2_late}) out->io(IoType::SeparateOut);
    ops() = {b, a_view, a, a_late, y1, y2_out, y2, y2_late};
    EXPECT_EQ(driver._get_input_ops(ops()), (OpList{a, b}));
    EXPECT_EQ(driver._get_output_ops(ops()), (OpList{y2, y1}));

    // A name without its op is an error naming it.
    ops() = {b, y1};
    const std::string in_error = error_text<Error>([&] { driver._get_input_ops(ops()); });
    EXPECT_EQ(in_error.rfind("[ERROR] ", 0), 0u);
    EXPECT_NE(in_error.find(" a "), std::string::npos) << in_error;
    const std::string out_error = error_text<Error>([&] { driver._get_output_ops(ops()); });
    EXPECT_EQ(out_error.rfind("[ERROR] ", 0), 0u);
    EXPECT_NE(out_error.find(" y2 "), std::string::npos) << out_error;
}

TEST_F(PruneTest, ConstantsAreDroppedWhenEveryReaderHasItsOwnValue) {
    TestOp* folded = op("folded");           // read by prepared ops with their own value
    TestOp* live = op("live");               // one reader still computes at run time
    TestOp* viewed = op("viewed");           // read through a view that shares its memory
    TestOp* lonely = op("lonely");           // read by nobody
    TestOp* own = op("own");
    TestOp* opti = op("opti");
    TestOp* runtime = op("runtime");
    TestOp* view = op("view");
    for (TestOp* c : {folded, live, viewed, lonely}) c->constant({1}, Format::Int16);
    own->prepared();
    link(own, {folded, live});
    link(opti, {folded});
    refer(opti, folded, RefMode::OptiValueRef);
    link(runtime, {live, own});
    link(view, {viewed});
    refer(view, viewed, RefMode::ValueRef);
    ops() = {folded, live, viewed, lonely, own, opti, runtime, view};
    EXPECT_EQ(driver._get_const_ops(ops()), (OpList{folded, live, viewed, lonely, own}));

    driver._remove_unused_const_ops();
    EXPECT_EQ(names(ops()), (std::vector<std::string>{"live", "viewed", "own", "opti", "runtime", "view"}));
    EXPECT_EQ(own->input_ops(), (OpList{folded, live}));  // links stay
}

TEST_F(PruneTest, ReferencesMergeIntoTheirTargets) {
    // x -> r1 -> r2 -> c, and d reads x twice; the list holds r2 before r1.
    TestOp* x = op("x");
    TestOp* r1 = op("r1");
    TestOp* r2 = op("r2");
    TestOp* c = op("c");
    TestOp* d = op("d");
    link(r1, {x});
    link(r2, {r1});
    link(c, {r2});
    link(d, {x, x});
    refer(r1, x);
    refer(r2, r1);
    const struct {
        const char* what;
        OpList list;
    } cases[] = {{"chain in order", {x, r1, r2, c, d}}, {"chain out of order", {x, r2, r1, c, d}}};
    for (const auto& k : cases) {
        OpsManager fresh;
        fresh.mutable_ops() = k.list;
        // The chains live in the fixture driver's book: copy them over.
        fresh.aliasbook().add_op(r1, x);
        fresh.aliasbook().add_op(r2, r1);
        fresh._gen_tensor_dependency();
        const auto& dep = fresh.waitcount();
        EXPECT_EQ(dep.get_inv_dep_ops(x), (OpList{d, d, c})) << k.what;
        EXPECT_EQ(dep.get_dep_ops(c), (OpList{x})) << k.what;
        EXPECT_EQ(dep.get_dep_ops(d), (OpList{x, x})) << k.what;
        for (const OpsBase* r : {r1, r2}) {
            EXPECT_TRUE(dep.get_dep_ops(r).empty()) << k.what;
            EXPECT_TRUE(dep.get_inv_dep_ops(r).empty()) << k.what;
        }
        EXPECT_EQ(dep.str().find("r1"), std::string::npos) << dep.str();
        EXPECT_EQ(dep.str().find("r2"), std::string::npos) << dep.str();
    }
}

TEST_F(PruneTest, OpsNobodyReadsAreDroppedInOnePass) {
    // a -> b -> c (nobody reads c); y ("out") -> y ("separate_out"); x -> view (nobody reads it)
    TestOp* a = op("a");
    TestOp* b = op("b");
    TestOp* c = op("c");
    TestOp* y = op("y");
    TestOp* y_conv = op("y");
    TestOp* x = op("x");
    TestOp* view = op("view");
    TestOp* kept = op("kept");
    link(b, {a});
    link(c, {b});
    link(y_conv, {y});
    link(view, {x});
    refer(view, x);
    link(kept, {x});
    y->io(IoType::Out);
    y_conv->io(IoType::SeparateOut);
    TestOp* side = op("side");
    side->io(IoType::SeparateIn);
    ops() = {a, b, c, y, y_conv, x, view, kept, side};
    driver._gen_tensor_dependency();
    driver._remove_no_dep_ops();
    // c goes; b, read by c, stays this time.
    EXPECT_EQ(names(ops()), (std::vector<std::string>{"a", "b", "y", "y", "x", "view", "side"}));
}

}  // namespace
}  // namespace velkor::v180::runwright
