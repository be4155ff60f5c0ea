// Address booking with the real address manager: resident and variable placement, the size
// maps handed to it, and a variable block freed once its readers are done.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using velkor::testing::error_of;

// A compile whose common area has a hole [0, 64) below a resident block [64, 96).
struct HoleCompile {
    CompileContext ctx;
    explicit HoleCompile(Settings settings = fixture_settings()) : ctx(settings) {
        TestOp* gone = placed_op(ctx, "Relu", "gone");
        TestOp* kept = placed_op(ctx, "Const", "kept");
        for (TestOp* op : {gone, kept}) op->set_cpu_type(CPU_COMMON_ADDR);
        gone->set_resident(false);
        gone->set_size(64);
        kept->set_size(32);
        for (TestOp* op : {gone, kept}) {
            const AddrTriple at = op->_get_addr();
            op->_set_addr(op->size(), 0, 0, at.common_offs);
        }
        ctx.addr.release_after(gone);
    }
};

TEST(AddrBooking, ResidentOrVariable) {
    const struct {
        std::string what;
        bool resident_mem, legacy;
        std::string consumer;
        bool consumer_in_loop;
        int64_t kind;
        AddrTriple at;
    } cases[] = {
        {"resident", true, false, "c", false, CPU_COMMON_ADDR, {104, 96, 0}},
        {"variable, in the hole", false, false, "c", false, CPU_COMMON_ADDR, {8, 0, 0}},
        {"every op resident", false, true, "c", false, CPU_COMMON_ADDR, {104, 96, 0}},
        {"feeding a while loop", false, false, "rnn/while/add", false, CPU_COMMON_ADDR, {104, 96, 0}},
        {"inside a longer word", false, false, "awhilex", false, CPU_COMMON_ADDR, {104, 96, 0}},
        {"a capital is another word", false, false, "rnn/While/add", false, CPU_COMMON_ADDR, {8, 0, 0}},
        {"feeding an op in a loop frame", false, false, "c", true, CPU_COMMON_ADDR, {104, 96, 0}},
        {"an input, resident", true, false, "c", false, CPU_IN_ADDR, {0, 96, 0}},
        {"an output, scratch in the hole", false, false, "c", false, CPU_OUT_ADDR, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        HoleCompile h(fixture_settings(true, c.legacy));
        TestOp* op = placed_op(h.ctx, "Relu", "op");
        TestOp* consumer = placed_op(h.ctx, "Relu", c.consumer);
        link(op, consumer);
        if (c.consumer_in_loop) h.ctx.mark_in_loop(consumer);
        op->set_cpu_type(c.kind);
        op->set_resident(c.resident_mem);
        op->set_size(40);
        EXPECT_EQ(op->get_addr(8), c.at) << c.what;
        EXPECT_EQ(op->placed_resident(), c.at.common_offs == 96) << c.what;
    }

    // No hole fits: the variable placement is the resident one.
    HoleCompile h;
    TestOp* big = placed_op(h.ctx, "Relu", "big");
    big->set_cpu_type(CPU_COMMON_ADDR);
    big->set_resident(false);
    big->set_size(60);
    EXPECT_EQ(big->_get_variable_addr(8), big->_get_resident_addr(8));
    EXPECT_EQ(big->_get_resident_addr(0), (AddrTriple{96, 96, 0}));

    TestOp* unset = placed_op(h.ctx, "Relu", "unset");
    for (const auto& step : std::vector<std::function<void()>>{[&] { unset->_get_variable_addr(); },
                                                               [&] { unset->_get_resident_addr(); },
                                                               [&] { unset->_set_addr(4, 0, 0); }})
        EXPECT_EQ(error_of(step), "[BUG] Unsupported address type \"0\": unset");
    EXPECT_EQ(h.ctx.addr.get_all_addr().CPU_COMMON_OFFS, 96);
}

TEST(AddrBooking, SizeMaps) {
    CompileContext ctx;
    TestOp* op = new_op(ctx, "Relu", "op");
    const struct {
        int64_t kind;
        int64_t cpu, common, npu;
        std::optional<int64_t> common_offs;  // none: not given
        memplan::SizeMap map;
    } cases[] = {
        {CPU_IN_ADDR, 12, 0, 16, 40, {12, 0, 0, 16, std::nullopt}},
        {CPU_OUT_ADDR, 12, 8, 0, 40, {0, 12, 8, 0, 40}},
        {CPU_COMMON_ADDR, 12, 8, 16, 40, {0, 0, 20, 16, 40}},
        {CPU_COMMON_ADDR, 0, 0, 16, 40, {0, 0, 0, 16, std::nullopt}},
        {CPU_COMMON_ADDR, 12, 0, 0, std::nullopt, {0, 0, 12, 0, -1}},
    };
    for (const auto& c : cases) {
        op->set_cpu_type(c.kind);
        const memplan::SizeMap map = c.common_offs ? op->_size_map(c.cpu, c.common, c.npu, *c.common_offs)
                                                   : op->_size_map(c.cpu, c.common, c.npu);
        EXPECT_EQ(map.CPU_IN_SIZE, c.map.CPU_IN_SIZE);
        EXPECT_EQ(map.CPU_OUT_SIZE, c.map.CPU_OUT_SIZE);
        EXPECT_EQ(map.CPU_COMMON_SIZE, c.map.CPU_COMMON_SIZE);
        EXPECT_EQ(map.NPU_SIZE, c.map.NPU_SIZE);
        EXPECT_EQ(map.CPU_COMMON_OFFS, c.map.CPU_COMMON_OFFS);
    }
}

TEST(AddrBooking, VariableBlockLastsWhileItIsRead) {
    // x -> c, x -> view (an alias) -> d
    CompileContext ctx;
    TestOp* x = placed_op(ctx, "Relu", "x");
    TestOp* c = placed_op(ctx, "Relu", "c");
    TestRefOp* view = placed_op<TestRefOp>(ctx, "Reshape", "view");
    TestOp* d = placed_op(ctx, "Relu", "d");
    link(x, c), link(x, view), link(view, d);
    view->reference_register(x);
    x->set_cpu_type(CPU_COMMON_ADDR);
    x->set_resident(false);
    x->set_size(48);
    const AddrTriple at = x->_get_addr(16);
    x->_set_addr(48, 16, 0, at.common_offs);
    EXPECT_EQ(ctx.addr.get_all_addr().CPU_COMMON_OFFS, 64);

    for (OpsBase* done : std::vector<OpsBase*>{x, c, view}) {
        ctx.addr.release_after(done);
        EXPECT_EQ(ctx.addr.get_common_free_addr(64), -1) << done->name();
    }
    ctx.addr.release_after(d);
    EXPECT_EQ(ctx.addr.get_all_addr().CPU_COMMON_OFFS, 0);

    // A resident block goes above all that x wrote, and stays.
    TestOp* r = placed_op(ctx, "Const", "r");
    r->set_cpu_type(CPU_COMMON_ADDR);
    const AddrTriple r_at = r->_get_addr();
    EXPECT_EQ(r_at.cpu_offs, 64);
    r->_set_addr(8, 0, 0, r_at.common_offs);
    ctx.addr.release_after(r);
    EXPECT_EQ(ctx.addr.get_all_addr().CPU_COMMON_OFFS, 72);
}

}  // namespace
}  // namespace velkor::v100::ops
