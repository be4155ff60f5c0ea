// Execution state from the inputs (one rule for set_exe_info and init), command levels and
// address kinds.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;

constexpr ExeInfo U = ExeInfo::Unknown, E = ExeInfo::Exe, N = ExeInfo::NoExe, W = ExeInfo::WaitExe;

TEST(ExeState, OneRuleWhateverTheInputOrder) {
    const struct {
        std::vector<ExeInfo> inputs;
        ExeInfo state;
    } cases[] = {
        {{}, E},
        {{E, E}, E},
        {{W, E}, W},
        {{E, W, N}, N},  // a helper reading a "no_exe" input never runs: it has no shape
        {{U, N}, N},
        {{N, U}, N},
        {{E, U}, U},
        {{E, W, U}, U},
    };
    for (const auto& [inputs, state] : cases) {
        CompileContext ctx;
        std::vector<OpsBase*> producers;
        for (ExeInfo input : inputs) {
            TestOp* p = placed_op(ctx, "Relu", "p" + std::to_string(producers.size()));
            p->assign_exe_info(input);
            producers.push_back(p);
        }
        const std::string label = "inputs " + std::to_string(inputs.size()) + ", expected " + std::string(exe_info_name(state));

        TestOp* op = placed_op(ctx, "Add", "op");
        op->set_input_ops(producers);
        op->assign_exe_info(state == E ? N : E);  // the state before plays no part
        EXPECT_EQ(op->set_exe_info(), state != U) << label;
        EXPECT_EQ(op->exe_info(), state) << label;

        TestOp* sink = placed_op(ctx, "Relu", "sink");
        TestOp* helper = new_op(ctx, "Helper", "helper");
        helper->init(producers, {sink}, sink, Position::Before);
        EXPECT_EQ(helper->exe_info(), state) << label;

        EXPECT_EQ(op->_input_op_no_exe(), state == N) << label;
    }
}

TEST(CmdLevel, ChosenFromTypePreparedFlagsAndRealConsumers) {
    // op -> c1; op is aliased by view, which feeds c2.
    struct Graph {
        CompileContext ctx;
        TestOp *op, *c1, *c2;
        TestRefOp* view;
        explicit Graph(const std::string& type) {
            op = placed_op(ctx, type, "op"), c1 = placed_op(ctx, "Relu", "c1");
            view = placed_op<TestRefOp>(ctx, "Reshape", "view"), c2 = placed_op(ctx, "Relu", "c2");
            link(op, c1), link(op, view), link(view, c2);
            view->reference_register(op);
        }
    };
    const struct {
        std::string what, type;
        std::function<void(Graph&)> set;
        CmdLevel level;
    } cases[] = {
        {"a Switch", "Switch", [](Graph&) {}, CmdLevel::WriteOpDataAndCmd},
        {"a prepared Switch_1", "Switch_1", [](Graph& g) { g.op->set_prepared(true); }, CmdLevel::WriteOpDataAndCmd},
        {"not prepared", "Add", [](Graph& g) { g.c1->set_prepared(true); }, CmdLevel::WriteOpCmd},
        {"every real consumer prepared", "Const",
         [](Graph& g) {
             for (TestOp* op : {g.op, g.c1, g.c2}) op->set_prepared(true);
             g.view->set_prepared(true);
         },
         CmdLevel::WriteOpInfo},
        {"an alias's consumer not prepared", "Const",
         [](Graph& g) {
             for (TestOp* op : {g.op, g.c1}) op->set_prepared(true);
             g.view->set_prepared(true);
         },
         CmdLevel::WriteOpData},
        {"an alias taking over the prepared target counts as prepared", "Const",
         [](Graph& g) {
             for (TestOp* op : {g.op, g.c1, g.c2}) op->set_prepared(true);
             g.view->set_use_ref(true);
         },
         CmdLevel::WriteOpInfo},
        {"a model output", "Const",
         [](Graph& g) {
             for (TestOp* op : {g.op, g.c1, g.c2}) op->set_prepared(true);
             g.view->set_prepared(true);
             g.op->set_io_type(IoType::FakeOut);
         },
         CmdLevel::WriteOpData},
        {"a consumer that is a model output", "Const",
         [](Graph& g) {
             for (TestOp* op : {g.op, g.c1, g.c2}) op->set_prepared(true);
             g.view->set_prepared(true);
             g.c1->set_io_type(IoType::Out);
         },
         CmdLevel::WriteOpInfo},
        {"a Placeholder", "Placeholder",
         [](Graph& g) {
             for (TestOp* op : {g.op, g.c1, g.c2}) op->set_prepared(true);
             g.view->set_prepared(true);
         },
         CmdLevel::WriteOpData},
    };
    for (const auto& [what, type, set, level] : cases) {
        Graph g(type);
        set(g);
        g.op->analyze_cmd_level();
        EXPECT_EQ(cmd_level_name(g.op->cmd_level()), cmd_level_name(level)) << what;
    }

    // An alias whose own flag is unset writes commands, whatever its target holds.
    Graph g("Const");
    g.op->set_prepared(true);
    g.view->set_use_ref(true);
    g.view->analyze_cmd_level();
    EXPECT_EQ(g.view->cmd_level(), CmdLevel::WriteOpCmd);
}

TEST(AddressKind, FromTheIoType) {
    const struct {
        IoType io_type;
        int64_t kind;
    } cases[] = {
        {IoType::In, CPU_IN_ADDR},   {IoType::FakeIn, CPU_IN_ADDR},      {IoType::Out, CPU_OUT_ADDR},
        {IoType::FakeOut, CPU_OUT_ADDR}, {IoType::None, CPU_COMMON_ADDR},
    };
    CompileContext ctx;
    TestOp* op = new_op(ctx, "Identity", "op");
    for (const auto& [io_type, kind] : cases) {
        op->set_io_type(io_type);
        op->confirm_cpu_addr_type();
        EXPECT_EQ(op->addr_para().cpu_type, kind) << io_type_name(io_type);
    }
}

}  // namespace
}  // namespace velkor::v100::ops
