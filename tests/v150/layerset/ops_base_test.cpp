#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset.h"

namespace velkor::v150::layerset {
namespace {

// The identity of an op of no class.
constexpr OpTraits NO_CLASS{"", 0, Device::None, ""};

// An op of a class that counts weights and FLOPs, with its fields open to the test.
class ProbeOp : public OpsBase {
public:
    ProbeOp(std::string name, OpContext& book, std::string type = "Probe", Device device = Device::None)
        : OpsBase(OpTraits{type, 0, device, ""}, std::move(name), {}, book) {}
    int64_t get_weights_num() const override { return weights; }
    int64_t get_flops() const override { return flops; }
    void set_shape(Shape s) { shape_ = std::move(s); }
    void mark_prepared() { update_prepared_info(); }
    bool shapes_ready() const { return input_op_shape_prepared(); }
    void set_extra_info(std::string text) { extra_info_ = std::move(text); }
    int64_t weights = 0;
    int64_t flops = 0;
};

class OpsBaseTest : public ::testing::Test {
protected:
    ProbeOp* make(const std::string& name, RefMode mode = RefMode::NoRef) {
        ProbeOp* op = arena.make<ProbeOp>(name, book);
        op->ref_mode = mode;
        return op;
    }
    OpContext book;
    OpArena arena;
};

TEST_F(OpsBaseTest, IdsCountEveryOpClassTogether) {
    // Numbers belong to one compile's context: a fresh one starts at 0.
    EXPECT_EQ(make("a")->uid(), 0);
    EXPECT_EQ(arena.make<OpsBase>(NO_CLASS, "b", AttrMap{}, book)->uid(), 1);
    EXPECT_EQ(make("c")->uid(), 2);
    EXPECT_EQ(book.next_uid(), 3);
    OpContext other;
    EXPECT_EQ(arena.make<ProbeOp>("d", other)->uid(), 0);
    // Loading the module hides every GPU from whatever it starts.
    ASSERT_NE(std::getenv("CUDA_VISIBLE_DEVICES"), nullptr);
    EXPECT_STREQ(std::getenv("CUDA_VISIBLE_DEVICES"), "-1");
}

// Ops of two contexts share uids; the set tells them apart and counts each once.
TEST_F(OpsBaseTest, OpSetsKeepOpsWhoseUidsCoincideApart) {
    OpContext other;
    ProbeOp* a = make("a");
    ProbeOp* b = make("b");
    ProbeOp* stranger = arena.make<ProbeOp>("s", other);  // the uid of a
    ASSERT_EQ(stranger->uid(), a->uid());
    // The stranger comes first and takes the uid's slot; a stands apart.
    const std::vector<const OpsBase*> listed = {b, stranger, a, b};
    OpSet set(listed.begin(), listed.end());
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(a) && set.contains(b) && set.contains(stranger));
    EXPECT_FALSE(set.insert(a));
    EXPECT_TRUE(set.erase(stranger));
    EXPECT_FALSE(set.contains(stranger));
    EXPECT_TRUE(set.contains(a));
    EXPECT_FALSE(set.insert(a));  // in already, though its uid's slot is free now
    EXPECT_EQ(set.size(), 2u);
    EXPECT_FALSE(set.erase(stranger));
    EXPECT_TRUE(set.erase(a));
    EXPECT_FALSE(set.contains(a));
    EXPECT_TRUE(set.insert(stranger));
    EXPECT_TRUE(set.erase(b));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.erase(stranger));
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains(make("c")));  // a uid past every one held
}

// Indexing makes a value once per op, apart for ops whose uids coincide, and keeps it.
TEST_F(OpsBaseTest, OpMapIndexingMakesOneValuePerOp) {
    OpContext other;
    ProbeOp* a = make("a");
    ProbeOp* stranger = arena.make<ProbeOp>("s", other);  // the uid of a
    ASSERT_EQ(stranger->uid(), a->uid());
    OpMap<int> counts;
    ++counts[a];
    ++counts[stranger];
    ++counts[a];
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[a], 2);
    EXPECT_EQ(counts[stranger], 1);
    EXPECT_EQ(&counts[a], counts.find(a));
    EXPECT_TRUE(counts.erase(a));
    EXPECT_EQ(counts[a], 0);  // made again, fresh
    EXPECT_EQ(counts.size(), 2u);
}

TEST_F(OpsBaseTest, FreshOpHasTheDefaults) {
    OpsBase* op = arena.make<OpsBase>(NO_CLASS, "fresh", AttrMap{}, book);
    EXPECT_FALSE(op->shape());
    EXPECT_FALSE(op->value());
    EXPECT_FALSE(op->hard_value());
    EXPECT_EQ(op->size(), 0);
    EXPECT_EQ(op->io_type(), IoType::Data);
    EXPECT_EQ(op->ref_mode, RefMode::NoRef);
    EXPECT_FALSE(op->is_content_prepared());
    EXPECT_FALSE(op->is_resident());
    EXPECT_EQ(op->group_id(), -1);
    EXPECT_TRUE(op->cmd.empty() && op->cmd_type.empty());
    for (int64_t addr : {op->cmd_addr, op->data_addr, op->tmp_addr, op->ro_addr, op->mcu_struct_addr, op->mcu_type_id})
        EXPECT_EQ(addr, -1);
    EXPECT_EQ(op->tmp_size, 0);
    EXPECT_EQ(op->ro_size, 0);
    EXPECT_EQ(op->ref_addr_offset, 0);
    EXPECT_EQ(op->ro_type, IoType::Data);
    EXPECT_EQ(op->format, Format::Fp16);
    EXPECT_FALSE(op->scale);
    EXPECT_FALSE(op->weights_compress_info());

    // Base lifecycle results.
    EXPECT_TRUE(op->gen_shape());
    EXPECT_EQ(op->acquire_mcu_struct_content(), McuRecord{});
    EXPECT_TRUE(op->remove_unused_ops().empty());
    EXPECT_THROW(op->get_weights_num(), NotImplementedError);
    EXPECT_THROW(op->get_flops(), NotImplementedError);
    EXPECT_THROW(op->str(), NotImplementedError);
    EXPECT_EQ(op->extra_attr("anything"), nullptr);
    EXPECT_THROW(op->do_extra_func("anything"), TypeError);
}

TEST_F(OpsBaseTest, ValueGivesHalfPatternsAndSize) {
    ProbeOp* op = make("v");
    op->set_value({1.0, 2.0, 3.0});
    EXPECT_EQ(*op->hard_value(), (HardValue{0x3C00, 0x4000, 0x4200}));
    EXPECT_EQ(op->size(), 6);

    op->set_hard_value(HardValue{});
    EXPECT_EQ(op->hard_value(), HardValue{});
    EXPECT_EQ(op->size(), 6);
    op->set_hard_value(std::nullopt);
    EXPECT_FALSE(op->hard_value());
    EXPECT_EQ(op->size(), 6);
    op->set_hard_value(HardValue{1, 2, 3, 4});
    EXPECT_EQ(op->size(), 8);
}

// Values and stored forms are kept at the narrowest width that holds them exactly; every
// number reads back as it was set, and the half-precision patterns of a value are made only
// when they are read.
TEST_F(OpsBaseTest, ValuesAndStoredFormsReadBackExactly) {
    ProbeOp* op = make("w");
    const Value values[] = {
        {0.5, -0.25, 3.0, 3.4028234663852886e38},  // float32 numbers
        {0.5, 0.1},                                // no float32 holds 0.1
        {1e300, -1e-45, 1.0},                      // nor 1e300, nor a double below its smallest step
        {},
    };
    for (const Value& v : values) {
        op->set_value(v);
        EXPECT_EQ(op->value_count(), v.size());
        EXPECT_EQ(*op->value(), v);
        EXPECT_EQ(op->size(), static_cast<int64_t>(2 * v.size()));
    }
    op->set_value({-0.0, std::numeric_limits<double>::infinity()});
    EXPECT_TRUE(std::signbit(op->value()->at(0)));
    EXPECT_EQ(op->value()->at(1), std::numeric_limits<double>::infinity());
    op->set_value({std::numeric_limits<double>::quiet_NaN()});
    EXPECT_TRUE(std::isnan(op->value()->at(0)));

    const HardValue stored[] = {
        {-128, 127, 0}, {-32768, 32767, 5}, {0, 65535, 0xFC00}, {-1, 65535}, {int64_t{1} << 40, -(int64_t{1} << 40)},
    };
    for (const HardValue& h : stored) {
        op->set_hard_value(h);
        EXPECT_EQ(*op->hard_value(), h);
        EXPECT_EQ(*op->hard_value_copy(), h);
    }

    op->set_value({1.0, 2.0});
    EXPECT_EQ(*op->hard_value_copy(), (HardValue{0x3C00, 0x4000})) << "the patterns of the value";
    op->set_hard_value(std::nullopt);
    EXPECT_FALSE(op->hard_value_copy());
    EXPECT_EQ(op->value_count(), 2u);
    EXPECT_FALSE(make("empty")->value_count());
}

TEST_F(OpsBaseTest, ForwardingFollowsTheReferenceMode) {
    ProbeOp* z = make("z");
    z->set_shape({2, 3});
    z->set_value({1, 2, 3, 4, 5, 6});
    z->set_io_type(IoType::Const);
    z->mark_prepared();

    // ValueRef: own shape, the target's value, stored value and size.
    ProbeOp* v = make("v", RefMode::ValueRef);
    v->set_shape({6});
    book.aliasbook.add_op(v, z);
    EXPECT_EQ(*v->shape(), (Shape{6}));
    EXPECT_EQ(v->value(), z->value());
    EXPECT_EQ(v->size(), 12);
    v->set_value({0.5, 0.5});
    EXPECT_EQ(*z->value(), (Value{0.5, 0.5}));
    EXPECT_EQ(*z->hard_value(), (HardValue{0x3800, 0x3800}));
    EXPECT_EQ(z->size(), 4);
    v->set_size(40);
    EXPECT_EQ(z->size(), 40);
    EXPECT_TRUE(v->is_content_prepared());
    EXPECT_TRUE(v->is_resident());

    // ShapeValueRef through a ValueRef: shape of the first member with its own shape.
    ProbeOp* s = make("s", RefMode::ShapeValueRef);
    book.aliasbook.add_op(s, v);
    EXPECT_EQ(*s->shape(), (Shape{6}));
    EXPECT_EQ(s->size(), 40);

    // OptiValueRef: own shape, value and size; io type and flags of the chain's end.
    ProbeOp* o = make("o", RefMode::OptiValueRef);
    book.aliasbook.add_op(o, z);
    o->set_shape({3, 2});
    o->set_value({9});
    EXPECT_EQ(*o->value(), (Value{9}));
    EXPECT_EQ(o->size(), 2);
    EXPECT_EQ(*z->value(), (Value{0.5, 0.5}));
    EXPECT_EQ(o->io_type(), IoType::Const);
    EXPECT_TRUE(o->is_content_prepared());

    // Writing io_type on a reference op stores it, but reading still gives the target's.
    o->set_io_type(IoType::Out);
    EXPECT_EQ(o->io_type(), IoType::Const);
}

TEST_F(OpsBaseTest, AReferenceWithoutChainIsABug) {
    ProbeOp* lost = make("lost", RefMode::ValueRef);
    EXPECT_THROW(lost->value(), Bug);
    EXPECT_THROW(lost->io_type(), Bug);
}

TEST_F(OpsBaseTest, InputReadiness) {
    ProbeOp* op = make("op");
    EXPECT_TRUE(op->shapes_ready());
    EXPECT_TRUE(op->input_content_prepared({}));
    ProbeOp* a = make("a");
    ProbeOp* b = make("b");
    op->set_input_ops({a, b});
    a->set_shape({1});
    EXPECT_FALSE(op->shapes_ready());
    b->set_shape({});
    EXPECT_TRUE(op->shapes_ready());
    a->mark_prepared();
    EXPECT_FALSE(op->input_content_prepared(op->input_ops()));
    b->mark_prepared();
    EXPECT_TRUE(op->input_content_prepared(op->input_ops()));
}

// The two blocks of the op dump example, trailing blanks included.
TEST_F(OpsBaseTest, DumpTextOfASmallFixture) {
    for (int i = 0; i < 3; ++i) make("filler" + std::to_string(i));
    ProbeOp* input = make("input");
    make("filler4");
    ProbeOp* weights = arena.make<ProbeOp>("conv1/weights", book, "Probe", Device::Npu);
    for (int i = 6; i < 12; ++i) make("filler" + std::to_string(i));
    ProbeOp* conv = arena.make<ProbeOp>("conv1/Conv2D", book, "Conv2D", Device::Npu);
    ProbeOp* relu = make("relu1");

    conv->set_input_ops({input, weights});
    conv->set_output_ops({relu});
    conv->set_shape({1, 4, 4, 8});
    conv->set_size(0x100);
    conv->data_addr = 0x180;
    conv->cmd_addr = 0x2c0;
    conv->cmd.assign(12, 0);
    conv->weights = 0xd8;
    conv->flops = 0xd80;

    weights->set_output_ops({conv});
    weights->set_shape({3, 3, 3, 8});
    Value w(216, 0.0);
    const double head[] = {0.5, -0.25, 1.0, 0.75, 2.0};
    std::copy(std::begin(head), std::end(head), w.begin());
    weights->set_value(w);
    weights->set_io_type(IoType::Const);
    weights->mark_prepared();
    const std::string S = "========================================================================\n";

    EXPECT_EQ(conv->str(), S +
                               "name: 12   conv1/Conv2D  ref_mode: 0\n"
                               "type:  Conv2D       io_type:           prepared: False res_mem: False\n"
                               "shape: [1, 4, 4, 8] device: npu       value: None\n"
                               "input:\n"
                               "      3    input\n"
                               "      5    conv1/weights\n"
                               "output:\n"
                               "      13   relu1\n"
                               "data_addr:    0x180          tmp_addr:  0x-1           cmd_addr:  0x2c0     \n"
                               "data_size:    0x100          tmp_size:  0x0            cmd_size:  0x30      \n"
                               "weights_num:  0xd8           flops:  0xd80     \n" +
                               S);
    std::string weights_block = weights->str();
    EXPECT_NE(weights_block.find("type:  Probe        io_type: const     prepared: True res_mem: True\n"),
              std::string::npos)
        << weights_block;
    EXPECT_NE(weights_block.find("shape: [3, 3, 3, 8] device: npu       value: [0.5, -0.25, 1.0, 0.75, 2.0, '...']\n"
                                 "input:\noutput:\n      12   conv1/Conv2D\n"
                                 "data_addr:    0x-1           tmp_addr:  0x-1           cmd_addr:  0x-1      \n"
                                 "data_size:    0x1b0          tmp_size:  0x0            cmd_size:  0x0       \n"
                                 "weights_num:  0x0            flops:  0x0       \n"),
              std::string::npos)
        << weights_block;
}

TEST_F(OpsBaseTest, DumpTextEdgeCases) {
    ProbeOp* op = make("fresh");
    std::string text = op->str();
    EXPECT_NE(text.find("type:  Probe        io_type:           prepared: False res_mem: False\n"), std::string::npos);
    EXPECT_NE(text.find("shape: None         device:           value: None\ninput:\noutput:\ndata_addr"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("extra_info"), std::string::npos);

    struct ValueCase {
        Value value;
        const char* text;
    };
    const ValueCase cases[] = {
        {{}, "value: []\n"},
        {{1, 2, 3, 4, 5}, "value: [1.0, 2.0, 3.0, 4.0, 5.0]\n"},
        {{1e-05, 0.1, 1e16, -0.0, 123456.5, 6}, "value: [1e-05, 0.1, 1e+16, -0.0, 123456.5, '...']\n"},
    };
    for (const auto& c : cases) {
        op->set_value(c.value);
        EXPECT_NE(op->str().find(c.text), std::string::npos) << op->str();
    }

    // Long pieces push the rest of the line; a producer listed twice shows twice.
    ProbeOp* wide = arena.make<ProbeOp>("wide", book, "AVeryLongOpTypeName");
    wide->set_io_type(IoType::SeparateOut);
    wide->set_input_ops({op, op});
    wide->set_extra_info("strides [1, 2]");
    text = wide->str();
    EXPECT_NE(text.find("type:  AVeryLongOpTypeName io_type: separate_out prepared:"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("input:\n      {:<4} fresh\n      {:<4} fresh\noutput:\nextra_info: strides [1, 2]\n",
                                    op->uid(), op->uid())),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace velkor::v150::layerset
