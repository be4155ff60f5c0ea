// Memory strategy: the op groups and their regions, the allocator choice, legacy placement and
// the addresses of reference ops.
#include "driver_fixture.h"

namespace velkor::v180::runwright {
namespace {

class MemoryTest : public DriverTest {
protected:
    // A chain of ops of the given sizes, each reading the one before.
    std::vector<TestOp*> chain(const std::vector<int64_t>& sizes) {
        std::vector<TestOp*> list;
        for (size_t i = 0; i < sizes.size(); ++i) {
            TestOp* o = op("op" + std::to_string(i));
            o->sized(sizes[i]);
            if (i) link(o, {list.back()});
            list.push_back(o);
            ops().push_back(o);
        }
        return list;
    }
    void place() {
        driver._gen_tensor_dependency();
        driver._process_memory();
    }
    static std::vector<int64_t> addrs(const std::vector<TestOp*>& list) {
        std::vector<int64_t> result;
        for (const TestOp* o : list) result.push_back(o->data_addr);
        return result;
    }
};

TEST_F(MemoryTest, EqualPeaksKeepTheBuddyManager) {
    configure({});
    const auto list = chain({16, 16, 16});
    place();
    EXPECT_EQ(driver.memplan().arith(), "BUDDY");
    EXPECT_EQ(addrs(list), (std::vector<int64_t>{0, 16, 0}));
    EXPECT_EQ(driver.memplan().get_addr(v150::memplan::AddrRegion::Data), 32);
}

TEST_F(MemoryTest, ALargerBuddyPeakKeepsTheNormalPlacement) {
    configure({});
    // The buddy classes are 5000 and 3000: the 4000-byte block grows to 5000.
    const auto list = chain({5000, 4000, 3000});
    place();
    EXPECT_EQ(driver.memplan().arith(), "NORMAL");
    EXPECT_EQ(addrs(list), (std::vector<int64_t>{0, 5000, 0}));
    EXPECT_EQ(driver.memplan().get_addr(v150::memplan::AddrRegion::Data), 9000);
}

TEST_F(MemoryTest, LegacyPlacementNeverReusesData) {
    configure({{"LEGACY_SPACE_METHOD", "true"}});
    const auto list = chain({16, 16, 16, 16});
    TestOp* view = op("view");
    link(view, {list.back()});
    refer(view, list.back(), RefMode::ShapeValueRef, 4);
    TestOp* last = op("last");
    last->sized(8);
    link(last, {view});
    ops().insert(ops().end(), {view, last});
    place();
    EXPECT_EQ(driver.memplan().arith(), "NORMAL");
    EXPECT_EQ(addrs(list), (std::vector<int64_t>{0, 16, 32, 48}));
    EXPECT_EQ(view->data_addr, 52);
    EXPECT_EQ(last->data_addr, 64);
    EXPECT_EQ(driver.memplan().get_addr(v150::memplan::AddrRegion::Data), 72);
}

TEST_F(MemoryTest, GroupsGoToTheirRegions) {
    configure({{"INPUT_OPS", "{x: [1, 4]}"}, {"OUTPUT_OPS", "[y]"}});
    read_model({"x"}, {"y"});
    TestOp* x = op("x");
    x->sized(8)->io(IoType::In);
    TestOp* w = op("w");
    w->constant({1, 2, 3}, Format::Int16)->io(IoType::Const);
    TestOp* w2 = op("w2");
    w2->constant({1, 2}, Format::Int8)->io(IoType::Const);
    TestOp* k = op("k");
    k->sized(16);
    k->ro_size = 10;
    TestOp* view = op("view");
    TestOp* y = op("y");
    y->sized(16)->io(IoType::Out);
    y->ro_size = 4;
    TestOp* y_conv = op("y");
    y_conv->sized(32)->io(IoType::SeparateOut);
    y_conv->ro_size = 8;  // only other ops carry read-only blocks
    link(k, {x, w, w2});
    link(view, {k});
    refer(view, k, RefMode::ValueRef, 4);
    link(y, {view});
    link(y_conv, {y});
    ops() = {x, w, w2, k, view, y, y_conv};
    place();
    EXPECT_EQ(x->data_addr, 0);       // DATA_IN
    EXPECT_EQ(y_conv->data_addr, 0);  // DATA_OUT
    EXPECT_EQ(w->data_addr, 0);       // WEIGHT
    EXPECT_EQ(w2->data_addr, 6);
    EXPECT_EQ(k->ro_addr, 8);  // read-only blocks behind the constants, in list order
    EXPECT_EQ(y->ro_addr, 18);
    EXPECT_EQ(y_conv->ro_addr, -1);
    EXPECT_EQ(k->data_addr, 0);  // DATA
    EXPECT_EQ(view->data_addr, 4);
    EXPECT_EQ(y->data_addr, 16);
    EXPECT_EQ(driver.memplan().get_addr(v150::memplan::AddrRegion::DataIn), 8);
    EXPECT_EQ(driver.memplan().get_addr(v150::memplan::AddrRegion::DataOut), 32);
    EXPECT_EQ(driver.memplan().get_addr(v150::memplan::AddrRegion::Weight), 22);
}

TEST_F(MemoryTest, ReferencesTakeTheAddressAtTheEndOfTheirChain) {
    configure({});
    // x <- a (offset 4) <- b (offset 8) <- c; the list order of the references varies.
    const struct {
        const char* what;
        std::vector<int> order;  // indexes into {x, a, b, c, pad}
    } cases[] = {{"targets first", {4, 0, 1, 2, 3}}, {"references first", {4, 2, 1, 0, 3}}};
    for (const auto& k : cases) {
        OpsManager fresh;
        auto* pad = fresh.arena().make<TestOp>("pad", fresh.op_context(), "Test");
        auto* x = fresh.arena().make<TestOp>("x", fresh.op_context(), "Test");
        auto* a = fresh.arena().make<TestOp>("a", fresh.op_context(), "Test");
        auto* b = fresh.arena().make<TestOp>("b", fresh.op_context(), "Test");
        auto* c = fresh.arena().make<TestOp>("c", fresh.op_context(), "Test");
        pad->sized(32);
        x->sized(16);
        c->sized(16);
        link(a, {x});
        link(b, {a});
        link(c, {b});
        fresh.aliasbook().add_op(a, x);
        fresh.aliasbook().add_op(b, a);
        a->ref_mode = b->ref_mode = RefMode::ValueRef;
        a->ref_addr_offset = 4;
        b->ref_addr_offset = 8;
        const OpsBase* all[] = {x, a, b, c, pad};
        for (int i : k.order) fresh.mutable_ops().push_back(const_cast<OpsBase*>(all[i]));
        fresh._gen_tensor_dependency();
        fresh._process_memory();
        EXPECT_EQ(x->data_addr, 32) << k.what;
        EXPECT_EQ(a->data_addr, 36) << k.what;
        EXPECT_EQ(b->data_addr, 44) << k.what;
    }
}

TEST_F(MemoryTest, AViewOfAnUnplacedOpIsRefusedNamingBoth) {
    configure({});
    TestOp* gone = op("gone");  // a constant dropped from the list
    gone->constant({1}, Format::Int16)->io(IoType::Const);
    TestOp* view = op("view");
    TestOp* user = op("user");
    link(view, {gone});
    link(user, {view});
    refer(view, gone);
    ops() = {view, user};
    EXPECT_EQ(error_text<Error>([&] { place(); }), "[ERROR] view (Test) is a view of gone (Test), which has no buffer placed");
}

TEST_F(MemoryTest, ScratchOfResidentOpsStaysReserved) {
    configure({{"INPUT_OPS", "{x: [1, 4]}"}, {"OUTPUT_OPS", "[x_out]"}});
    read_model({"x"}, {"x_out"});
    TestOp* x = op("x");
    x->sized(8)->io(IoType::In);
    x->tmp_size = 32;
    std::vector<TestOp*> list{x};
    for (const char* name : {"o1", "o2", "o3"}) {
        TestOp* o = op(name);
        o->sized(16);
        o->tmp_size = 16;
        link(o, {list.back()});
        list.push_back(o);
    }
    TestOp* out = op("x_out");
    out->sized(16)->io(IoType::SeparateOut);
    link(out, {list.back()});
    ops() = {list.begin(), list.end()};
    ops().push_back(out);
    place();
    const int64_t lo = x->tmp_addr, hi = x->tmp_addr + 32;
    ASSERT_GE(lo, 0);
    for (const TestOp* o : {list[1], list[2], list[3]}) {
        for (int64_t start : {o->data_addr, o->tmp_addr}) {
            EXPECT_GE(start, 0) << o->name();
            EXPECT_TRUE(start + 16 <= lo || start >= hi) << o->name() << " at " << start;
        }
        EXPECT_NE(o->data_addr, o->tmp_addr);
    }
}

}  // namespace
}  // namespace velkor::v180::runwright
