// The steps of the v100 driver on small op graphs: settling, merges, helper removal, the
// model's boundary, writing, chaining and grouping.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"
#include "velkor/common/config.h"
#include "velkor/v100/runwright.h"

namespace velkor::v100::runwright {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using velkor::testing::error_of;
using Names = std::vector<std::string>;

// An op that never learns its shape, or never its state.
class Stuck : public TestOp {
public:
    using TestOp::TestOp;
    bool gen_shape() override { return !no_shape; }
    bool set_exe_info() override { return no_state ? false : TestOp::set_exe_info(); }
    bool no_shape = false, no_state = false;
};

// An op that takes the place of itself and its input.
class Merging : public TestOp {
public:
    using TestOp::TestOp;
    bool can_be_merged() const override { return true; }
    ops::MergeResult merge() override {
        OpsBase* input = input_ops()[0];
        TestOp* merged = new_op(ctx(), "Add", name() + "_merged");
        merged->gen_op_id(this, Position::After);
        merged->set_input_ops(input->input_ops());
        for (OpsBase* producer : input->input_ops()) producer->output_ops().push_back(merged);
        merged->set_output_ops(output_ops());
        for (OpsBase* reader : output_ops()) std::replace(reader->input_ops().begin(), reader->input_ops().end(),
                                                          static_cast<OpsBase*>(this), static_cast<OpsBase*>(merged));
        return {merged, {input, this}};
    }
};

// A driver with a fresh compile of the given settings.
struct DriverGraph {
    explicit DriverGraph(const std::string& nre = "false") {
        Config cfg;
        cfg.set("NRE", nre);
        Config::install(cfg);
        driver.start_compile();
    }
    ~DriverGraph() { Config::install(Config()); }
    template <class T = TestOp>
    T* add(const std::string& name, const std::string& type, const Names& inputs = {}) {
        T* op = placed_op<T>(driver.ctx(), type, name, Device::Npu, static_cast<int64_t>(inputs.size()));
        op->set_shape(Shape{1});
        for (const std::string& input : inputs) link(find(input), op);
        return op;
    }
    OpsBase* find(const std::string& name) {
        for (OpsBase* op : driver.ops())
            if (op->name() == name) return op;
        throw std::runtime_error("no op " + name);
    }
    Names order() const { return names_of(driver.ops()); }

    OpsManager driver;
};

TEST(V100Driver, SettleNamesWhatStaysPending) {
    DriverGraph g;
    g.add("x", "Add");
    g.add<Stuck>("s", "Add", {"x"})->no_shape = true;
    g.add<Stuck>("t", "Add", {"x"})->no_state = true;
    g.add("after", "Add", {"s"});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { g.driver.settle({}, {}); }), "[BUG] generate op shape and exe info error");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[WARN] s (Add) is still waiting for its shape\n[WARN] t (Add) is still waiting for its execution state\n");

    // A ListDiff of run-time data settles without a shape, and its reader waits: the ListDiff
    // says why.
    DriverGraph l;
    TestOp* data = l.add("x", "Add");
    TestOp* y = l.add("y", "Add");
    auto* diff = l.driver.ctx().make<ops::OpsListDiff>("d");
    diff->gen_op_id();
    link(data, diff);
    link(y, diff);
    OpsBase* relu = l.driver.ctx().adopt(ops::OpsFactory::get_op_by_type("Relu")("r", {}, l.driver.ctx()));
    relu->gen_op_id();
    link(diff, relu);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { l.driver.settle({}, {}); }), "[ERROR] d ListDiff input must be prepared");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // Settled ops are asked once; an input's shape comes from the configured shapes.
    DriverGraph h;
    TestOp* x = h.add("x", "Add");
    h.driver.settle({}, {});
    h.driver.settle({}, {});
    EXPECT_EQ(x->gen_shape_calls, 1);
    EXPECT_EQ(x->prepare_calls, 1);
    EXPECT_EQ(x->exe_info(), ExeInfo::Exe);
}

// An op that asks for a helper behind itself, and keeps asking.
class Widening : public TestOp {
public:
    Widening(const OpTraits& traits, std::string name, CompileContext& ctx) : TestOp(traits, std::move(name), ctx) {
        need_expand_ = true;
    }
    std::vector<OpsBase*> zu_expand_ops() override {
        ++asked;
        TestOp* helper = new_op(ctx(), "Arith_2", name() + "_helper");
        helper->init({this}, output_ops(), this, Position::After);
        return {helper};
    }
    int asked = 0;
};

TEST(V100Driver, ExpansionAsksEachOpOnceAndSettlesTheHelpers) {
    DriverGraph g;
    g.add("x", "Add");
    auto* w = g.add<Widening>("w", "Add", {"x"});
    auto* folded = g.add<Widening>("folded", "Add", {"x"});
    folded->set_prepared(true);
    g.add("y", "Add", {"w"});
    g.driver.settle({}, {});
    g.driver.expand_ops({}, {});
    EXPECT_EQ(w->asked, 1);
    EXPECT_EQ(folded->asked, 0);
    EXPECT_EQ(g.order(), (Names{"x", "w", "w_helper", "folded", "y"}));
    auto* helper = static_cast<TestOp*>(g.find("w_helper"));
    EXPECT_EQ(names_of(g.find("y")->input_ops()), (Names{"w_helper"}));
    EXPECT_EQ(helper->exe_info(), ExeInfo::Exe);
    EXPECT_EQ(helper->prepare_calls, 2);  // by init, then once by the driver's settling
}

// An op whose expansion makes a step behind itself that expands in turn, to `last` steps, as the
// softmax chain does; and one that notes what it reads when it expands.
class Chaining : public TestOp {
public:
    Chaining(const OpTraits& traits, std::string name, CompileContext& ctx) : TestOp(traits, std::move(name), ctx) {
        need_expand_ = true;
    }
    std::vector<OpsBase*> zu_expand_ops() override {
        auto* step = new_op<Chaining>(ctx(), "Add", fmt::format("step{}", depth + 1));
        step->depth = depth + 1;
        step->last = last;
        step->need_expand_ = step->depth < last;
        step->init({this}, output_ops(), this, Position::After);
        need_expand_ = false;
        return {step};
    }
    int depth = 0, last = 3;
};
class Noting : public TestOp {
public:
    Noting(const OpTraits& traits, std::string name, CompileContext& ctx) : TestOp(traits, std::move(name), ctx) {
        need_expand_ = true;
    }
    std::vector<OpsBase*> zu_expand_ops() override {
        read = names_of(input_ops());
        need_expand_ = false;
        return {};
    }
    Names read;
};

TEST(V100Driver, AnOpExpandsBehindItsOperandsWholeExpansion) {
    DriverGraph g;
    g.add("x", "Add");
    g.add<Chaining>("c", "Add", {"x"});
    auto* reader = g.add<Noting>("n", "Add", {"c", "x"});
    g.driver.settle({}, {});
    g.driver.expand_ops({}, {});
    EXPECT_EQ(reader->read, (Names{"step3", "x"}));
    EXPECT_EQ(g.order(), (Names{"x", "c", "step1", "step2", "step3", "n"}));
}

TEST(V100Driver, MergedAndRemovedOpsLeaveTheGraph) {
    // A merge: the absorbed ops leave the order and every list, and live on.
    DriverGraph g;
    g.add("x", "Add");
    g.add("a", "Add", {"x"});
    g.add<Merging>("m", "Add", {"a"});
    g.add("y", "Add", {"m"});
    g.driver.merge_ops();
    EXPECT_EQ(g.order(), (Names{"x", "m_merged", "y"}));
    EXPECT_EQ(names_of(g.find("x")->output_ops()), (Names{"m_merged"}));
    EXPECT_EQ(names_of(g.find("y")->input_ops()), (Names{"m_merged"}));

    // Helpers handed back: the links they replaced come back, and so do the aliases.
    class Expanding : public TestOp {
    public:
        using TestOp::TestOp;
        std::vector<OpsBase*> remove_unused_ops() override { return helpers; }
        std::vector<OpsBase*> helpers;
    };
    DriverGraph h;
    TestOp* x = h.add("x", "Add");
    auto* c = h.add<Expanding>("c", "Add", {"x"});
    TestOp* y = h.add("y", "Add", {"c"});
    TestOp* z = h.add("z", "Add", {"c", "x"});
    TestRefOp* view = new_op<TestRefOp>(h.driver.ctx(), "Reshape", "view");
    view->reference_register(c);
    TestOp* before = new_op(h.driver.ctx(), "Add_Conv", "before");
    before->init({x}, {c}, c, Position::Before);
    TestOp* after = new_op(h.driver.ctx(), "Arith_2", "after");
    after->init({c}, c->output_ops(), c, Position::After);
    EXPECT_EQ(h.order(), (Names{"x", "before", "c", "after", "y", "z"}));
    EXPECT_EQ(view->ref_op(), after);
    c->helpers = {before, after};
    h.driver.remove_unused_ops();
    EXPECT_EQ(h.order(), (Names{"x", "c", "y", "z"}));
    EXPECT_EQ(c->input_ops(), std::vector<OpsBase*>{x});
    EXPECT_EQ(names_of(c->output_ops()), (Names{"y", "z"}));
    EXPECT_EQ(y->input_ops(), std::vector<OpsBase*>{c});
    EXPECT_EQ(names_of(z->input_ops()), (Names{"c", "x"}));
    EXPECT_EQ(names_of(x->output_ops()), (Names{"c", "z"}));
    EXPECT_EQ(view->ref_op(), c);
    EXPECT_EQ(c->ops_ref_self(), std::vector<OpsBase*>{view});
}

TEST(V100Driver, TheModelsBoundary) {
    // An output that passes another op's data on marks that op too; inputs with data are none.
    DriverGraph g;
    auto* x = g.driver.ctx().make<ops::OpsPlaceholder>("x");
    auto* k = g.driver.ctx().make<ops::OpsPlaceholder>("k");
    x->gen_op_id(), k->gen_op_id();
    x->gen_shape({4}, std::nullopt);
    k->gen_shape({4}, std::vector<double>{1, 2, 3, 4});
    TestOp* fc = g.add("fc", "MatMul", {"x", "k"});
    TestRefOp* out = g.add<TestRefOp>("out", "Identity", {"fc"});
    out->reference_register(fc);
    g.driver.mark_io({{"x", {4}}, {"k", {4}}}, {"out"});
    EXPECT_EQ(x->io_type(), IoType::In);
    EXPECT_EQ(k->io_type(), IoType::None);
    EXPECT_EQ(out->io_type(), IoType::Out);
    EXPECT_EQ(fc->io_type(), IoType::Out);

    TestRefOp* view = g.add<TestRefOp>("view", "Identity", {"x"});
    view->reference_register(x);
    EXPECT_EQ(error_of([&] { g.driver.mark_io({{"x", {4}}}, {"view"}); }),
              "[ERROR] output view is a view of the input x: the runtime would read it where it writes it");
    EXPECT_EQ(error_of([&] { g.driver.mark_io({{"x", {4}}}, {"nope"}); }),
              "[ERROR] no output op called \"nope\" is left in the op list");

    // The ops between a frame's first Enter and its last Exit are in the loop.
    DriverGraph l;
    for (const char* name : {"a", "loop/Enter", "b", "loop/Enter_1", "c", "loop/Exit", "d", "loop/Exit_1", "e"})
        l.add(name, std::string(name).find("Enter") != std::string::npos  ? "Enter"
                    : std::string(name).find("Exit") != std::string::npos ? "Exit"
                                                                          : "Add");
    l.driver.mark_in_loop();
    Names in_loop;
    for (const OpsBase* op : l.driver.ops())
        if (l.driver.ctx().in_loop(op)) in_loop.push_back(op->name());
    EXPECT_EQ(in_loop, (Names{"b", "loop/Enter_1", "c", "loop/Exit", "d"}));
}

TEST(V100Driver, WritesChainsAndGroups) {
    for (const std::string nre : {"true", "false"}) {
        SCOPED_TRACE(nre);
        DriverGraph g(nre);
        for (const char* name : {"a", "b", "c"}) {
            TestOp* op = g.add(name, "Add", std::string(name) == "a" ? Names{} : Names{std::string(1, name[0] - 1)});
            op->mcu = std::string(name) != "b";
            op->set_prepared(false);
        }
        for (OpsBase* op : g.driver.ops()) op->set_exe_info();
        g.driver.confirm_cpu_addr_type();
        g.driver.analyze_cmd_level();
        g.driver.write_ops();
        g.driver.link_commands();
        g.driver.fill_vacancy();
        g.driver.group_ops();
        const auto cmds = decode_commands(g.driver.ctx().image.command_image());
        // With NRE: the public load at 0, then a, then c; without: a at 0, then c.
        ASSERT_EQ(cmds.size(), nre == "true" ? 3u : 2u);
        const size_t a = nre == "true" ? 1 : 0;
        if (nre == "true") {
            EXPECT_EQ(cmds[0].name, "load_firmware");
            EXPECT_EQ(cmds[0].field("next_cmd_offs"), static_cast<uint32_t>(cmds[a].offset));
        }
        EXPECT_EQ(cmds[a].offset, g.find("a")->addr_para().npu_offs);
        EXPECT_EQ(cmds[a].field("next_cmd_offs"), static_cast<uint32_t>(cmds[a + 1].offset));
        EXPECT_EQ(cmds[a + 1].field("next_cmd_offs"), 0xFFFFFFFFu);
        // Every op has a record.
        EXPECT_EQ(nativebridge::decode_op_info(g.driver.ctx().image.op_info_image()).size(), 3u);
        // One group of the three, starting at a's command.
        ASSERT_EQ(g.driver.groups()->groups().size(), 1u);
        EXPECT_EQ(g.driver.groups()->groups()[0]->npu_offs(), cmds[a].offset);
    }

    // A model that writes no command.
    DriverGraph none;
    none.add("a", "Add")->set_exe_info();
    none.driver.confirm_cpu_addr_type();
    none.driver.analyze_cmd_level();
    EXPECT_EQ(error_of([&] { none.driver.write_ops(); }), "[ERROR] model produces no NPU commands");
}

}  // namespace
}  // namespace velkor::v100::runwright
