#include <cmath>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velkor/tf/tensor.h"
#include "velkor/tf/tensor_view.h"

#include <xtensor/xmath.hpp>

namespace velkor::tf {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string raw_bytes(const std::vector<float>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

TensorProto proto_of(DataType dtype, const Shape& shape) {
    TensorProto proto;
    proto.set_dtype(dtype);
    *proto.mutable_tensor_shape() = shape_to_proto(shape);
    return proto;
}

// Typed value fields: the last value repeats to fill the shape; no values give zeros.
TEST(MakeNdarray, DecodesTypedFieldsAndRepeatsTheLastValue) {
    struct Case {
        const char* label;
        TensorProto proto;
        std::vector<double> expected;
    };
    std::vector<Case> cases;
    {
        auto p = proto_of(DT_FLOAT, {2, 2});
        p.add_float_val(1.5f);
        cases.push_back({"single float fills", p, {1.5, 1.5, 1.5, 1.5}});
    }
    {
        auto p = proto_of(DT_INT32, {4});
        p.add_int_val(1);
        p.add_int_val(-2);
        cases.push_back({"last int repeats", p, {1, -2, -2, -2}});
    }
    {
        auto p = proto_of(DT_FLOAT, {3});
        cases.push_back({"no values give zeros", p, {0, 0, 0}});
    }
    {
        auto p = proto_of(DT_INT8, {3});
        p.add_int_val(-128);
        p.add_int_val(127);
        p.add_int_val(-1);
        cases.push_back({"int8 in int_val", p, {-128, 127, -1}});
    }
    {
        auto p = proto_of(DT_UINT16, {2});
        p.add_int_val(65535);
        cases.push_back({"uint16 in int_val", p, {65535, 65535}});
    }
    {
        auto p = proto_of(DT_HALF, {3});
        p.add_half_val(0x3C00);  // 1.0
        p.add_half_val(0xC000);  // -2.0
        p.add_half_val(0x3555);  // 0.333251953125
        cases.push_back({"half bit patterns", p, {1.0, -2.0, 0.333251953125}});
    }
    {
        auto p = proto_of(DT_INT64, {2});
        p.add_int64_val(int64_t{1} << 40);
        cases.push_back({"int64", p, {1099511627776.0, 1099511627776.0}});
    }
    {
        auto p = proto_of(DT_DOUBLE, {});
        p.add_double_val(0.1);
        cases.push_back({"double scalar", p, {0.1}});
    }
    {
        auto p = proto_of(DT_BOOL, {3});
        p.add_bool_val(true);
        p.add_bool_val(false);
        cases.push_back({"bool", p, {1, 0, 0}});
    }
    {
        auto p = proto_of(DT_FLOAT, {2, 2});
        p.set_tensor_content(raw_bytes({1, 2, 3, 4}));
        p.add_float_val(9);  // tensor_content wins
        cases.push_back({"tensor_content", p, {1, 2, 3, 4}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Tensor t = MakeNdarray(c.proto);
        EXPECT_EQ(t.dtype(), c.proto.dtype());
        EXPECT_EQ(t.shape(), shape_from_proto(c.proto.tensor_shape()));
        EXPECT_THAT(t.to_doubles(), ElementsAreArray(c.expected));
    }
}

TEST(MakeNdarray, DecodesStrings) {
    auto p = proto_of(DT_STRING, {3});
    p.add_string_val("ab");
    p.add_string_val(std::string("\0x", 2));
    const Tensor t = MakeNdarray(p);
    EXPECT_THAT(t.strings(), ElementsAreArray({std::string("ab"), std::string("\0x", 2), std::string("\0x", 2)}));
    EXPECT_THROW(t.to_doubles(), Error);
}

TEST(MakeNdarray, RefusesMalformedContentNamingTheNode) {
    struct Case {
        const char* label;
        TensorProto proto;
        const char* message;
    };
    std::vector<Case> cases;
    {
        auto p = proto_of(DT_FLOAT, {2});
        p.set_tensor_content(std::string(7, '\0'));
        cases.push_back({"length not a multiple", p, "tensor_content of 7 bytes is not a whole number of DT_FLOAT elements"});
    }
    {
        auto p = proto_of(DT_FLOAT, {3});
        p.set_tensor_content(raw_bytes({1, 2}));
        cases.push_back({"too few elements", p, "tensor_content holds 2 elements, the shape [3] needs 3"});
    }
    {
        auto p = proto_of(DT_INT32, {2});
        for (int v : {1, 2, 3}) p.add_int_val(v);
        cases.push_back({"more values than the shape", p, "3 values do not fit the shape [2]"});
    }
    {
        auto p = proto_of(DT_COMPLEX64, {1});
        cases.push_back({"unsupported type", p, "data type DT_COMPLEX64 is not supported"});
    }
    {
        auto p = proto_of(DT_FLOAT, {-1, 2});
        cases.push_back({"unknown dimension", p, "shape [-1, 2] is not fully defined"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            MakeNdarray(c.proto, "model/weights");
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr("[ERROR] tensor of node model/weights: "));
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(MakeTensorProto, UsesRawContentOnlyForSeveralPlainNumbers) {
    const Tensor matrix = Tensor::from_doubles(DT_FLOAT, {2, 2}, {1, 2, 3, 4});
    const TensorProto m = make_tensor_proto(matrix);
    EXPECT_EQ(m.tensor_content(), raw_bytes({1, 2, 3, 4}));
    EXPECT_EQ(m.float_val_size(), 0);

    const TensorProto s = make_tensor_proto(Tensor::scalar(DT_FLOAT, 2.5));
    EXPECT_TRUE(s.tensor_content().empty());
    EXPECT_THAT(s.float_val(), ElementsAreArray({2.5f}));
    EXPECT_EQ(s.tensor_shape().dim_size(), 0);

    const TensorProto h = make_tensor_proto(Tensor::from_doubles(DT_HALF, {2}, {1.0, -2.0}));
    EXPECT_TRUE(h.tensor_content().empty());
    EXPECT_THAT(h.half_val(), ElementsAreArray({0x3C00, 0xC000}));

    const TensorProto b = make_tensor_proto(Tensor::from_doubles(DT_BOOL, {2}, {0, 3}));
    EXPECT_THAT(b.bool_val(), ElementsAreArray({false, true}));

    const TensorProto u = make_tensor_proto(Tensor::from_doubles(DT_UINT16, {2}, {7, 65535}));
    EXPECT_THAT(u.int_val(), ElementsAreArray({7, 65535}));
}

TEST(MakeTensorProto, RoundTripsEveryType) {
    const std::vector<DataType> types = {DT_FLOAT, DT_DOUBLE, DT_HALF,  DT_BFLOAT16, DT_INT8,   DT_INT16, DT_INT32,
                                         DT_INT64, DT_UINT8,  DT_UINT16, DT_UINT32,  DT_UINT64, DT_BOOL};
    for (const DataType dtype : types) {
        for (const Shape& shape : {Shape{}, Shape{2, 3}, Shape{0, 4}}) {
            SCOPED_TRACE(dtype_name(dtype) + " " + shape_text(shape));
            std::vector<double> values(static_cast<size_t>(num_elements(shape)));
            for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 3) + 1;
            const Tensor t = values.empty() ? Tensor(dtype, shape) : Tensor::from_doubles(dtype, shape, values);
            const TensorProto proto = make_tensor_proto(t);
            EXPECT_EQ(MakeNdarray(proto), t);
            // The moving forms give the same, and leave no raw bytes behind.
            EXPECT_EQ(make_tensor_proto(Tensor(t)).SerializeAsString(), proto.SerializeAsString());
            TensorProto taken = proto;
            EXPECT_EQ(take_ndarray(taken), t);
            EXPECT_TRUE(taken.tensor_content().empty());
        }
    }
    const Tensor strings = Tensor::from_strings({2}, {"x", ""});
    EXPECT_EQ(MakeNdarray(make_tensor_proto(strings)), strings);
}

TEST(TakeNdarray, TakesOnlyBytesThatNeedNoConversion) {
    // Bools are read as 0 or 1: their bytes are copied, and the proto keeps its own.
    auto bools = proto_of(DT_BOOL, {2});
    bools.set_tensor_content(std::string("\0\2", 2));
    EXPECT_EQ(take_ndarray(bools), Tensor::from_doubles(DT_BOOL, {2}, {0, 1}));
    EXPECT_EQ(bools.tensor_content(), std::string("\0\2", 2));
    // Refused content stays where it was.
    auto bad = proto_of(DT_FLOAT, {2});
    bad.set_tensor_content(std::string(7, '\0'));
    EXPECT_THROW(take_ndarray(bad, "w"), Error);
    EXPECT_EQ(bad.tensor_content().size(), 7u);
}

TEST(Tensor, ConvertsValuesLikeAnArrayCast) {
    // Integers truncate toward zero and saturate; half rounds to nearest even.
    EXPECT_THAT(Tensor::from_doubles(DT_INT32, {4}, {2.7, -2.7, 1e12, -1e12}).view<int32_t>(),
                ElementsAreArray({2, -2, 2147483647, -2147483647 - 1}));
    EXPECT_THAT(Tensor::from_doubles(DT_UINT8, {2}, {300, -5}).view<uint8_t>(), ElementsAreArray({255, 0}));
    EXPECT_THAT(Tensor::from_doubles(DT_HALF, {2}, {1.0 + 1.0 / 2048, 1.0 + 3.0 / 2048}).to_doubles(),
                ElementsAreArray({1.0, 1.0 + 4.0 / 2048}));
    EXPECT_THAT(Tensor::from_doubles(DT_FLOAT, {3}, {7}).view<float>(), ElementsAreArray({7.f, 7.f, 7.f}));
    EXPECT_THROW(Tensor::from_doubles(DT_FLOAT, {3}, {1, 2}), Error);
}

TEST(Tensor, ChecksTheViewType) {
    Tensor t(DT_INT32, {2, 3});
    EXPECT_EQ(t.num_elements(), 6);
    EXPECT_EQ(t.bytes().size(), 24u);
    EXPECT_THAT(t.view<int32_t>(), ElementsAreArray({0, 0, 0, 0, 0, 0}));
    t.mutable_view<int32_t>()[4] = 9;
    EXPECT_EQ(t.to_int64s()[4], 9);
    EXPECT_THROW(t.view<float>(), Bug);
    EXPECT_THROW(t.view<int64_t>(), Bug);
    EXPECT_EQ(Tensor(DT_HALF, {1}).view<uint16_t>().size(), 1u);
    EXPECT_EQ(Tensor().num_elements(), 0);
    EXPECT_THROW(Tensor(DT_FLOAT, {-1}), Error);
    EXPECT_THROW(Tensor(DT_COMPLEX64, {1}), Error);
}

TEST(Tensor, XtensorViewsShareTheElements) {
    Tensor t = Tensor::from_doubles(DT_FLOAT, {2, 3}, {1, 2, 3, 4, 5, 6});
    const auto x = xview<float>(t);
    EXPECT_EQ(x.shape(0), 2u);
    EXPECT_FLOAT_EQ(x(1, 2), 6.f);
    EXPECT_FLOAT_EQ(xt::sum(x)(), 21.f);
    auto m = mutable_xview<float>(t);
    m(0, 1) = 9.f;
    EXPECT_FLOAT_EQ(t.view<float>()[1], 9.f);
    EXPECT_THROW(xview<int32_t>(t), Bug);
}

}  // namespace
}  // namespace velkor::tf
