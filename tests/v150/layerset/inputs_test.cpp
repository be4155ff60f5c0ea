#include <cstring>

#include <gtest/gtest.h>

#include "support/encoders.h"
#include "v180/bitloom/expect_error.h"

#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/v150/layerset.h"
#include "velkor/v150/layerset/pending.h"

namespace velkor::v150::layerset {
namespace {

using v180::bitloom::expect_error;

tf::TensorProto tensor(tf::DataType dtype, const Shape& dims) {
    tf::TensorProto t;
    t.set_dtype(dtype);
    for (int64_t d : dims) t.mutable_tensor_shape()->add_dim()->set_size(d);
    return t;
}

template <class T>
std::string raw(std::initializer_list<T> values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

AttrMap value_attr(const tf::TensorProto& t) {
    AttrMap attrs;
    *attrs["value"].mutable_tensor() = t;
    return attrs;
}

class InputsTest : public ::testing::Test {
protected:
    OpsConst* make_const(const tf::TensorProto& t, const std::string& name = "c") {
        return arena.make<OpsConst>(name, value_attr(t), book);
    }
    OpContext book;
    OpArena arena;
};

TEST_F(InputsTest, ConstantsDecodeTheirTensor) {
    struct Case {
        const char* what;
        tf::TensorProto tensor;
        Shape shape;
        Value value;
        int64_t size;
    };
    auto scalar = tensor(tf::DT_FLOAT, {});
    scalar.add_float_val(2.5);
    auto filled = tensor(tf::DT_FLOAT, {2, 3});
    filled.add_float_val(0.5);
    auto raw_float = tensor(tf::DT_FLOAT, {2, 3});
    raw_float.set_tensor_content(raw<float>({1, 2, 3, 4, 5, 6.5}));
    auto raw_bool = tensor(tf::DT_BOOL, {3});
    raw_bool.set_tensor_content(std::string("\x00\x01\x02", 3));
    auto raw_int64 = tensor(tf::DT_INT64, {2});
    raw_int64.set_tensor_content(raw<int64_t>({-3, 1LL << 40}));
    auto raw_int32 = tensor(tf::DT_INT32, {4});
    raw_int32.set_tensor_content(raw<int32_t>({7, -8, 9, 10}));
    auto list_int64 = tensor(tf::DT_INT64, {2});
    list_int64.add_int64_val(7);
    auto list_int32 = tensor(tf::DT_INT32, {3});
    for (int v : {1, 2, 3}) list_int32.add_int_val(v);
    auto empty_dim = tensor(tf::DT_FLOAT, {0});
    const Case cases[] = {
        {"scalar", scalar, {}, {2.5}, 2},
        {"one value fills the shape", filled, {2, 3}, Value(6, 0.5), 12},
        {"raw float", raw_float, {2, 3}, {1, 2, 3, 4, 5, 6.5}, 12},
        {"raw bool", raw_bool, {3}, {0, 1, 1}, 6},
        {"raw int64", raw_int64, {2}, {-3, 1099511627776.0}, 4},
        {"raw int32", raw_int32, {4}, {7, -8, 9, 10}, 8},
        {"int64 list", list_int64, {2}, {7, 7}, 4},
        {"int32 list", list_int32, {3}, {1, 2, 3}, 6},
        {"dims [0]", empty_dim, {0}, {}, 2},
    };
    for (const auto& c : cases) {
        OpsConst* op = make_const(c.tensor);
        EXPECT_EQ(*op->shape(), c.shape) << c.what;
        EXPECT_EQ(*op->value(), c.value) << c.what;
        EXPECT_TRUE(op->gen_shape());
        EXPECT_EQ(op->size(), c.size) << c.what;
        EXPECT_FALSE(op->is_content_prepared());
        op->prepare_content();
        EXPECT_TRUE(op->is_content_prepared() && op->is_resident()) << c.what;
        op->write_op_cmd(testing::encoders());
        EXPECT_TRUE(op->cmd.empty());
        EXPECT_EQ(op->get_weights_num() + op->get_flops(), 0);
        EXPECT_EQ(op->device(), Device::Ignore);
        EXPECT_EQ(op->type(), "Const");
    }
}

// A constant made while the driver releases the graph's values takes the raw bytes of the node
// it shares its attributes with; the numbers are the same, and stay editable in place.
TEST_F(InputsTest, ConstantsTakeOverTheRawBytesOfTheirNodeOnlyWhileTheDriverReleasesThem) {
    // Large enough to be taken over as it is; a handful of bytes is copied.
    std::vector<float> numbers(40);
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = 0.5f * static_cast<float>(i) - 3;
    auto raw_float = tensor(tf::DT_FLOAT, {5, 8});
    raw_float.set_tensor_content(std::string(reinterpret_cast<const char*>(numbers.data()), numbers.size() * sizeof(float)));
    const Value expected(numbers.begin(), numbers.end());
    for (const bool take : {false, true}) {
        AttrMap node_attrs = value_attr(raw_float);
        book.constants_take_bytes = take;
        OpsConst* shared = arena.make<OpsConst>("shared", AttrMap::shared(node_attrs.map()), book);
        OpsConst* own = make_const(raw_float, "own");
        book.constants_take_bytes = false;
        EXPECT_EQ(node_attrs.map().at("value").tensor().tensor_content().empty(), take) << take;
        EXPECT_EQ(raw_float.tensor_content().size(), 160u);
        for (OpsConst* op : {shared, own}) {
            EXPECT_EQ(*op->value(), expected) << op->name() << take;
            op->edit_values([](auto values) { values[5] = 7; });
            size_t kept = 0;
            op->visit_values([&](auto values) {
                kept = sizeof(values[0]);
                EXPECT_EQ(values[5], 7);
            });
            EXPECT_EQ(kept, sizeof(float)) << op->name() << take;
            EXPECT_EQ(op->value()->at(5), 7.0);
        }
    }
}

// A constant made while its graph is kept whole for another reader reads the node's bytes in
// place: an edit copies them first, and once the view is dropped (the graph is about to go) a
// read of the values is a bug, not a read of freed memory.
TEST_F(InputsTest, ConstantsViewTheirNodesBytesUntilTheViewIsDropped) {
    std::vector<float> numbers(40);
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = 0.25f * static_cast<float>(i) - 2;
    auto raw_float = tensor(tf::DT_FLOAT, {5, 8});
    raw_float.set_tensor_content(std::string(reinterpret_cast<const char*>(numbers.data()), numbers.size() * sizeof(float)));
    AttrMap node_attrs = value_attr(raw_float);
    const std::string& node_bytes = node_attrs.map().at("value").tensor().tensor_content();
    book.constants_view_bytes = true;
    OpsConst* viewing = arena.make<OpsConst>("viewing", AttrMap::shared(node_attrs.map()), book);
    OpsConst* edited = arena.make<OpsConst>("edited", AttrMap::shared(node_attrs.map()), book);
    OpsConst* own = make_const(raw_float, "own");  // attributes of its own: copied as before
    book.constants_view_bytes = false;
    const Value expected(numbers.begin(), numbers.end());
    viewing->visit_values([&](auto values) {
        EXPECT_EQ(static_cast<const void*>(values.data()), static_cast<const void*>(node_bytes.data())) << "read in place";
    });
    edited->edit_values([](auto values) { values[3] = 9; });
    EXPECT_EQ(edited->value()->at(3), 9.0);
    EXPECT_EQ(*viewing->value(), expected) << "the node's bytes are never written";
    EXPECT_EQ(node_bytes.size(), 160u);

    for (OpsConst* op : {viewing, edited, own}) op->drop_value_view();
    EXPECT_EQ(viewing->value_count(), 40u) << "the count stays for the dump";
    expect_error<Bug>([&] { viewing->value(); }, "[BUG] viewing read its values from the model graph, which is gone");
    expect_error<Bug>([&] { viewing->hard_value(); }, "[BUG] viewing read its values from the model graph, which is gone");
    EXPECT_EQ(edited->value()->at(3), 9.0) << "an edited value is the op's own";
    EXPECT_EQ(*own->value(), expected);
}

TEST_F(InputsTest, ConstantDecodeErrorsStopTheCompileNamingTheNode) {
    struct Case {
        const char* what;
        tf::TensorProto tensor;
        const char* message;
    };
    auto short_raw = tensor(tf::DT_FLOAT, {2, 3});
    short_raw.set_tensor_content(std::string(10, '\0'));
    auto too_few_raw = tensor(tf::DT_FLOAT, {2, 3});
    too_few_raw.set_tensor_content(raw<float>({1, 2}));
    auto wrong_count = tensor(tf::DT_FLOAT, {3});
    wrong_count.add_float_val(1);
    wrong_count.add_float_val(2);
    auto scalar_with_two = tensor(tf::DT_INT32, {});
    scalar_with_two.add_int_val(1);
    scalar_with_two.add_int_val(2);
    auto no_values = tensor(tf::DT_FLOAT, {2});
    auto dbl = tensor(tf::DT_DOUBLE, {1});
    dbl.add_double_val(1.0);
    auto past_64_bits = tensor(tf::DT_FLOAT, {int64_t{1} << 62, int64_t{1} << 62});
    past_64_bits.add_float_val(1);
    // One value declared over more than the codec holds: refused from the shape, never filled.
    auto past_cap = tensor(tf::DT_FLOAT, {int64_t{1} << 31, 4});
    past_cap.add_float_val(1);
    const Case cases[] = {
        {"ragged raw content", short_raw, "[ERROR] "},
        {"raw content too short", too_few_raw, "[ERROR] "},
        {"two values for three", wrong_count, "[ERROR] bad/const Const holds 2 values, its shape [3] needs 3"},
        {"two values for a scalar", scalar_with_two, "[ERROR] bad/const Const holds 2 values, its shape [] needs 1"},
        {"no values", no_values, "[ERROR] bad/const Const holds 0 values, its shape [2] needs 2"},
        {"float64", dbl, "[ERROR] bad/const Const dtype is not supportted"},
        {"shape past 64 bits", past_64_bits, "[ERROR] bad/const: shape [4611686018427387904, 4611686018427387904] has more elements"},
        {"one value past the cap", past_cap, "[ERROR] bad/const Const: a tensor of shape [2147483648, 4] is too large"},
    };
    for (const auto& c : cases) {
        try {
            make_const(c.tensor, "bad/const");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error& e) {
            std::string message = e.what();
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.what << ": " << message;
            EXPECT_NE(message.find("bad/const"), std::string::npos) << c.what << ": " << message;
        }
    }
    EXPECT_THROW(arena.make<OpsConst>("no/value", AttrMap{}, book), Error);
}

TEST_F(InputsTest, StringConstantWarnsOnceAndStandsForOneValue) {
    auto strings = tensor(tf::DT_STRING, {3});
    for (const char* s : {"a", "b", "c"}) strings.add_string_val(s);
    ::testing::internal::CaptureStdout();
    OpsConst* op = make_const(strings, "words");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[WARN] words Const dtype is string\n");
    EXPECT_EQ(*op->value(), (Value{1.0}));
    op->gen_shape();
    EXPECT_EQ(op->size(), 6);
    // A name of the model shows as on every line: nothing in it acts on the terminal.
    ::testing::internal::CaptureStdout();
    make_const(strings, "words\xe2\x80\xae\x1b[2J");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[WARN] words\\u202E\\u001B[2J Const dtype is string\n");
}

TEST_F(InputsTest, PlaceholderTakesItsConfiguredShape) {
    OpsPlaceholder* in = arena.make<OpsPlaceholder>("in", AttrMap{}, book);
    EXPECT_EQ(in->device(), Device::Cpu);
    EXPECT_EQ(in->input_num(), 0);
    EXPECT_TRUE(in->gen_shape(Shape{1, 8, 8, 3}));
    EXPECT_EQ(in->size(), 384);
    EXPECT_TRUE(in->gen_shape(std::nullopt));
    EXPECT_FALSE(in->shape());
    EXPECT_EQ(in->size(), 2);
    EXPECT_THROW(in->gen_shape(), Bug);
    in->prepare_content();
    EXPECT_FALSE(in->is_content_prepared());
    EXPECT_EQ(in->get_weights_num() + in->get_flops(), 0);
}

TEST_F(InputsTest, IdentityAliasesItsInputOnceItIsShaped) {
    OpsPlaceholder* in = arena.make<OpsPlaceholder>("in", AttrMap{}, book);
    OpsIdentity* id = arena.make<OpsIdentity>("id", AttrMap{}, book);
    OpsIdentity* id2 = arena.make<OpsIdentity>("id2", AttrMap{}, book);
    id->set_input_ops({in});
    id2->set_input_ops({id});
    EXPECT_EQ(id->device(), Device::Skip);
    EXPECT_EQ(id->input_num(), 1);
    EXPECT_EQ(id->type(), "Identity");

    EXPECT_FALSE(id->gen_shape());
    EXPECT_EQ(id->ref_mode, RefMode::NoRef);
    EXPECT_EQ(book.aliasbook.chain(id), nullptr);

    in->gen_shape(Shape{1, 8, 8, 16});
    in->set_io_type(IoType::In);
    EXPECT_TRUE(id->gen_shape());
    EXPECT_TRUE(id2->gen_shape());
    EXPECT_EQ(id->ref_mode, RefMode::ShapeValueRef);
    EXPECT_EQ(id->ref_addr_offset, 0);
    EXPECT_EQ(*id2->shape(), (Shape{1, 8, 8, 16}));
    EXPECT_EQ(id2->size(), 2048);
    EXPECT_EQ(id2->io_type(), IoType::In);
    EXPECT_EQ(*book.aliasbook.chain(id2), (RefManager::Chain{id, in}));
    id2->prepare_content();
    id2->write_op_cmd(testing::encoders());
    EXPECT_TRUE(id2->cmd.empty());
    EXPECT_EQ(id2->get_weights_num() + id2->get_flops(), 0);

    OpsIdentity* orphan = arena.make<OpsIdentity>("orphan", AttrMap{}, book);
    EXPECT_THROW(orphan->gen_shape(), Error);
}

// A family whose op classes are registered but not built; every family gets built in turn, so
// the test keeps its own.
VELKOR_PENDING_BASE(OpsNotBuiltBase, OpsBase);
VELKOR_PENDING_OP(OpsNotBuilt, OpsNotBuiltBase);
const OpTraits OpsNotBuilt::TRAITS{"NotBuilt", 1, Device::Npu, ""};

TEST_F(InputsTest, OpsOfFamiliesNotBuiltYetStopAtEveryLifecycleStep) {
    OpsBase* conv = arena.make<OpsNotBuilt>("nb1", AttrMap{}, book);
    EXPECT_EQ(conv->type(), "NotBuilt");
    const std::string expected = "[ERROR] nb1: NotBuilt is not supported by this build yet";
    auto message_of = [](auto step) -> std::string {
        try {
            step();
        } catch (const Error& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message_of([&] { conv->gen_shape(); }), expected);
    EXPECT_EQ(message_of([&] { conv->prepare_content(); }), expected);
    EXPECT_EQ(message_of([&] { conv->update_weights(testing::encoders()); }), expected);
    EXPECT_EQ(message_of([&] { conv->acquire_tmp_size(testing::encoders()); }), expected);
    EXPECT_EQ(message_of([&] { conv->acquire_mcu_struct_content(); }), expected);
    EXPECT_EQ(message_of([&] { conv->write_op_cmd(testing::encoders()); }), expected);
    EXPECT_EQ(message_of([&] { conv->str(); }), expected);
}

TEST_F(InputsTest, SubSplitTakesItsOutputIndexFromItsName) {
    EXPECT_EQ(arena.make<OpsSubSplit>("s", AttrMap{}, book)->aux(), 0);
    OpsSubSplit* two = arena.make<OpsSubSplit>("s:2", AttrMap{}, book);
    EXPECT_EQ(two->aux(), 2);
    EXPECT_EQ(two->type(), "SubSplit");
    EXPECT_EQ(two->device(), Device::Ignore);
    EXPECT_THROW(arena.make<OpsSubSplit>("s:x", AttrMap{}, book), ValueError);
    EXPECT_THROW(arena.make<OpsSubSplit>("s:", AttrMap{}, book), ValueError);
}

}  // namespace
}  // namespace velkor::v150::layerset
