#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v150/nativebridge.h"
#include "velkor/v180/numkit.h"
#include "velkor/v180/numkit/xarray.h"

namespace velkor::v180::numkit {
namespace {

TEST(Numkit, Alignment) {
    const struct { int64_t x, step, expected; } cases[] = {
        {0, 4, 0}, {1, 4, 4}, {4, 4, 4}, {5, 4, 8}, {-5, 4, -4}, {1, 8, 8}, {8, 8, 8}, {9, 8, 16},
        {10, 3, 12}, {9, 3, 9}, {0, 16, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ceil_align(c.x, c.step), c.expected) << c.x << " step " << c.step;
        if (c.step == 4) {
            EXPECT_EQ(align_4B(c.x), c.expected);
        }
        if (c.step == 8) {
            EXPECT_EQ(align_8B(c.x), c.expected);
        }
    }
    EXPECT_THROW(ceil_align(3, 0), ValueError);
}

TEST(Numkit, ShapeNum) {
    EXPECT_EQ(get_shape_num({}), 1);
    EXPECT_EQ(get_shape_num({0}), 1);
    EXPECT_EQ(get_shape_num({2, 0, 3}), 1);
    EXPECT_EQ(get_shape_num({2, 3, 4}), 24);
    EXPECT_EQ(get_shape_num({7}), 7);
    try {
        get_shape_num({-1, 4});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] shape [-1, 4] has a negative dimension");
    }
}

TEST(Numkit, Broadcasting) {
    const struct { Shape input, shape; bool expected; } need[] = {
        {{3}, {1, 3}, false}, {{3}, {2, 3}, true}, {{2, 3}, {2, 3}, false},
        {{1, 3}, {3}, true}, {{3, 1}, {3}, false}, {{5}, {}, false},
    };
    for (const auto& c : need)
        EXPECT_EQ(need_broadcast(c.input, c.shape), c.expected) << shape_text(c.input) << shape_text(c.shape);

    const struct { Shape a, b, expected; } shapes[] = {
        {{4, 1, 3}, {5, 1}, {4, 5, 3}}, {{5, 1}, {4, 1, 3}, {4, 5, 3}}, {{0, 3}, {1, 3}, {0, 3}},
        {{0}, {1}, {0}}, {{1, 8, 8, 0}, {0}, {1, 8, 8, 0}}, {{}, {2, 3}, {2, 3}}, {{}, {}, {}},
    };
    for (const auto& c : shapes) EXPECT_EQ(get_broadcast_shape(c.a, c.b), c.expected);
    // An empty dimension broadcasts against 1 or 0 alone, as in TensorFlow.
    for (const auto& [a, b] : {std::pair<Shape, Shape>{{2, 3}, {4, 3}}, {{0, 3}, {5, 3}}, {{1, 8, 8, 4}, {1, 8, 8, 0}}}) {
        try {
            get_broadcast_shape(a, b);
            ADD_FAILURE() << shape_text(a) << " " << shape_text(b);
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "[ERROR] broadcasting error");
        }
    }
}

TEST(Numkit, SimplifyShape) {
    EXPECT_EQ(simplify_shape({}), (Shape{1}));
    EXPECT_EQ(simplify_shape({1}), (Shape{1}));
    EXPECT_EQ(simplify_shape({1, 1, 1}), (Shape{1}));
    const Shape given{1, 3, 1, 4};
    EXPECT_EQ(simplify_shape(given), (Shape{3, 1, 4}));
    EXPECT_EQ(given, (Shape{1, 3, 1, 4}));
    EXPECT_EQ(simplify_shape({2, 1}), (Shape{2, 1}));
}

TEST(Numkit, FormatSizeAndUnitChannel) {
    EXPECT_EQ(get_format_size(Format::Fp16), 2);
    EXPECT_EQ(get_format_size(Format::Int16), 2);
    EXPECT_EQ(get_format_size(Format::Int8), 1);
    try {
        get_format_size(Format::Fp32);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] format fp32 not supported");
    }

    Config cfg;
    cfg.set("OP_FP16_UNIT_CHANNEL", "64");
    cfg.set("OP_INT8_UNIT_CHANNEL", "128");
    cfg.set("OP_INT16_UNIT_CHANNEL", "512");
    ConfigScope scope(cfg);
    EXPECT_EQ(get_op_unit_channel({}), 128);
    EXPECT_EQ(get_op_unit_channel({Format::Int16}), 128);  // capped at 128
    EXPECT_EQ(get_op_unit_channel({Format::Fp16, Format::Int8}), 64);
    // An unknown name is refused wherever it stands.
    EXPECT_THROW(get_op_unit_channel({Format::Fp16, Format::Fp32}), Error);
    EXPECT_THROW(get_op_unit_channel({Format::Fp32}), Error);
}

TEST(Numkit, HalfPrecisionArrays) {
    const std::vector<double> values{1.0, -2.0, 65504.0, 65520.0, 0.1, std::ldexp(1.0, -24), std::ldexp(1.0, -25),
                                     3 * std::ldexp(1.0, -26), 1e-8, -0.0};
    const std::vector<uint16_t> expected{0x3c00, 0xc000, 0x7bff, 0x7c00, 0x2e66, 0x0001, 0x0000, 0x0001, 0x0000, 0x8000};
    EXPECT_EQ(float32_to_float16(std::span<const double>(values)), expected);

    const std::vector<double> special{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                      std::nan("")};
    const auto halves = float32_to_float16(std::span<const double>(special));
    EXPECT_EQ(halves[0], 0x7c00);
    EXPECT_EQ(halves[1], 0xfc00);
    EXPECT_EQ(halves[2] & 0x7c00, 0x7c00);
    EXPECT_NE(halves[2] & 0x03ff, 0);

    const xt::xarray<double> nested = {{1.0, 2.0}, {3.0, 4.0}};
    const xt::xarray<uint16_t> nested_expected = {{15360, 16384}, {16896, 17408}};
    EXPECT_EQ(float32_to_float16(nested), nested_expected);
    EXPECT_TRUE(float32_to_float16(std::span<const double>()).empty());

    const std::vector<int64_t> encodings{15360, 49152, -1, 0x0001};
    const auto floats = float16_to_float32(std::span<const int64_t>(encodings));
    EXPECT_EQ(floats[0], 1.0f);
    EXPECT_EQ(floats[1], -2.0f);
    EXPECT_TRUE(std::isnan(floats[2]));  // -1 is read as 0xffff
    EXPECT_EQ(floats[3], std::ldexp(1.0f, -24));
}

// Long runs are converted by another route than short ones (the processor's own conversion,
// where it has one); both must round alike, NaNs and the range's edges included.
TEST(Numkit, LongRunsOfHalvesRoundAsSingleValues) {
    const struct { uint32_t bits; uint16_t half; } edges[] = {
        {0x477fefffu, 0x7bff}, {0x477ff000u, 0x7c00}, {0x47800000u, 0x7c00}, {0x7f800000u, 0x7c00},
        {0x7f800001u, 0x7e00}, {0xffc00001u, 0xfe00}, {0x387fffffu, 0x0400}, {0x38800000u, 0x0400},
        {0x33000000u, 0x0000}, {0x33000001u, 0x0001}, {0xb3000001u, 0x8001}, {0x80000001u, 0x8000},
        {0x3f801000u, 0x3c00}, {0x3f803000u, 0x3c02},  // ties to even
    };
    std::vector<uint32_t> bits;
    for (const auto& edge : edges) bits.push_back(edge.bits);
    for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 65521) bits.push_back(static_cast<uint32_t>(b));
    std::vector<uint16_t> run(bits.size());
    v150::nativebridge::zudnn_float_32_to_16(bits.data(), run.data(), static_cast<CTYPES_INT>(bits.size()), EXP_BITS);
    for (size_t i = 0; i < std::size(edges); ++i) EXPECT_EQ(run[i], edges[i].half) << std::hex << edges[i].bits;
    size_t differ = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        uint16_t one = 0;
        v150::nativebridge::zudnn_float_32_to_16(&bits[i], &one, 1, EXP_BITS);
        if (one != run[i] && differ++ < 5) ADD_FAILURE() << std::hex << bits[i] << ": " << run[i] << " in a run, " << one << " alone";
    }
    EXPECT_EQ(differ, 0u);
}

TEST(Numkit, EveryHalfSurvivesTheRoundTrip) {
    for (uint32_t h = 0; h < 0x10000; ++h) {
        if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff)) continue;  // NaN payloads need not survive
        const double value = scalar_float16_to_float32(h);
        EXPECT_EQ(scalar_float32_to_float16(value), h) << std::hex << h;
    }
}

TEST(Numkit, ScalarsAndArithmetic) {
    EXPECT_EQ(float_to_uint(1.0), 0x3F800000u);
    EXPECT_EQ(float_to_uint(-0.0), 0x80000000u);
    EXPECT_EQ(float_to_uint(0.1), 0x3DCCCCCDu);
    // Single precision's range ends where rounding would reach infinity; infinity itself passes.
    EXPECT_EQ(float_to_uint(3.4028235677973362e38), 0x7f7fffffu);
    EXPECT_THROW(float_to_uint(3.4028235677973366e38), Error);
    EXPECT_THROW(float_to_uint(-1e39), Error);
    EXPECT_EQ(float_to_uint(std::numeric_limits<double>::infinity()), 0x7f800000u);
    EXPECT_EQ(scalar_float32_to_float16(1.0), 0x3c00);
    EXPECT_EQ(scalar_float16_to_float32(0x3555), static_cast<double>(static_cast<float>(0.333251953125)));
    EXPECT_EQ(scalar_float16_to_float32(0x10001), scalar_float16_to_float32(0x0001));

    const uint16_t one = 0x3c00, two = 0x4000, three = 0x4200;
    EXPECT_EQ(float16_add(one, two), three);
    EXPECT_EQ(float16_sub(two, one), one);
    EXPECT_EQ(float16_sub(one, two), 0xbc00);  // the first argument is the left operand
    EXPECT_EQ(float16_mul(two, three), 0x4600);
    EXPECT_EQ(float16_div(one, two), 0x3800);
    EXPECT_EQ(float16_div(two, one), two);
    EXPECT_EQ(float16_div(one, 0), 0x7c00);
    EXPECT_EQ(float16_add(0x7bff, 0x7bff), 0x7c00);  // overflow to infinity
    // 1 + 2^-11 is a tie between 1 and the next half: ties go to even.
    EXPECT_EQ(float16_add(one, 0x1000), one);
    EXPECT_EQ(float16_add(0x3c01, 0x1000), 0x3c02);

    Config cfg;
    cfg.set("CTYPES_FLOAT", "float32");
    ConfigScope scope(cfg);
    EXPECT_THROW(scalar_float32_to_float16(1.0), TypeError);
}

TEST(Numkit, Quantise) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values{0.5, 1.5, 2.5, -2.5, -0.5, 3.49, 127.6, 200, -200, std::nan(""), inf, -inf};
    EXPECT_EQ(float32_to_quant(values, 1, 8), (std::vector<int64_t>{0, 2, 2, -2, 0, 3, 127, 127, -128, 127, 127, -128}));
    EXPECT_EQ(float32_to_quant(std::vector<double>{0.3, 0.7}, 0, 8), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(float32_to_quant(std::vector<double>{1, 2, 3}, 0.5, 8), (std::vector<int64_t>{2, 4, 6}));
    EXPECT_EQ(float32_to_quant(std::vector<double>{40000, -40000, 2.5}, 1, 16), (std::vector<int64_t>{32767, -32768, 2}));
    EXPECT_TRUE(float32_to_quant(std::vector<double>{}, 1, 8).empty());

    const std::vector<double> w{1.0, -2.0};
    EXPECT_EQ(convert_from_float32(w, 0.5, Format::Fp16), convert_from_float32(w, 7.0, Format::Fp16));
    EXPECT_EQ(convert_from_float32(w, 0.5, Format::Int8), (std::vector<int64_t>{2, -4}));
    EXPECT_THROW(convert_from_float32(w, 0.5, Format::Fp32), Bug);

    const std::vector<ScaleRecord> records{{"a", 3, 0.5, 1, Format::Int8}, {"b", 3, 0.25, 1, Format::Int16}, {"c", 4, 2, 1, Format::Int16}};
    EXPECT_EQ(get_scale_by_id(records, 3), 0.5);
    EXPECT_EQ(get_format_by_id(records, 4), Format::Int16);
    EXPECT_THROW(get_scale_by_id(records, 9), Error);
}

// The loop over a whole run rounds without a library call and clamps without a branch: every
// code must be the one the per-value quantiser gives, ties and values a hair off a half
// included.
TEST(Numkit, RunOfCodesMatchesTheQuantiserValueByValue) {
    std::vector<float> values;
    std::vector<double> near_ties;  // a double can lie a unit in the last place off a tie
    uint64_t seed = 12345;
    const auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / static_cast<double>(uint64_t{1} << 53);
    };
    for (double scale : {0.1, 1.0 / 3.0, 0.00390625, 3.0e-5, 3.0, 7.0, 10.0, 11.0})
        for (int k = -300; k <= 300; ++k) {
            const double tie = (k + 0.5) * scale;
            for (const double v : {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e9)}) {
                values.push_back(static_cast<float>(v));
                near_ties.push_back(v);
            }
        }
    for (int i = 0; i < 20000; ++i) values.push_back(static_cast<float>((next() - 0.5) * std::ldexp(1.0, static_cast<int>(next() * 40) - 20)));
    const float inf = std::numeric_limits<float>::infinity();
    for (const float v : {0.0f, -0.0f, inf, -inf, std::nanf(""), std::numeric_limits<float>::denorm_min(), 3.0e38f})
        values.push_back(v);
    const std::vector<double> wide(values.begin(), values.end());
    for (const double scale : {0.1, 1.0 / 3.0, 0.00390625, 3.0e-5, 3.0, 7.0, 10.0, 11.0, 0.0, 1e-310, 1e300})
        for (const int bits : {8, 16}) {
            SCOPED_TRACE(::testing::Message() << "scale " << scale << ", " << bits << " bits");
            EXPECT_EQ(quantise(std::span<const float>(values), scale, bits).widen(), float32_to_quant(wide, scale, bits));
            EXPECT_EQ(quantise(std::span<const double>(near_ties), scale, bits).widen(), float32_to_quant(near_ties, scale, bits));
            // Every third value, an odd count of them: pairs, and one left over.
            const Quantizer quant(scale, bits);
            const size_t n = ((values.size() - 1) / 3) | 1;
            std::vector<int16_t> strided(n);
            quant.codes(values.data(), 3, n, strided.data());
            for (size_t k = 0; k < n; ++k) ASSERT_EQ(strided[k], quant(values[3 * k])) << "value " << values[3 * k];
        }
}

// The wide scan takes sixteen floats (eight doubles) a step in two halves, then the rest one by
// one: a value out of bounds is found in every lane of both halves and in the rest, and a value
// at the bound passes.
template <typename T>
void expect_bounds_found_everywhere() {
    const T limit = 65504, inf = std::numeric_limits<T>::infinity();
    for (const size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{16}, size_t{17}, size_t{40}, size_t{256}}) {
        std::vector<T> values(n);
        for (size_t i = 0; i < n; ++i) values[i] = (i % 2 ? -limit : limit) * static_cast<T>(i) / static_cast<T>(n);
        EXPECT_TRUE(all_within(std::span<const T>(values), limit)) << n << " values";
        if (n) values[n / 2] = -limit;
        EXPECT_TRUE(all_within(std::span<const T>(values), limit)) << n << " values, one at minus the bound";
        for (size_t at = 0; at < n; ++at)
            for (const T bad : {std::nextafter(limit, inf), -inf, inf, std::numeric_limits<T>::quiet_NaN(), -std::numeric_limits<T>::quiet_NaN()}) {
                std::vector<T> faulty = values;
                faulty[at] = bad;
                ASSERT_FALSE(all_within(std::span<const T>(faulty), limit)) << bad << " at " << at << " of " << n;
            }
    }
    const std::vector<T> huge{std::numeric_limits<T>::max(), -std::numeric_limits<T>::max()};
    EXPECT_TRUE(all_finite(std::span<const T>(huge)));
}

TEST(Numkit, ValuesBeyondABoundAreFoundAtEveryPlace) {
    expect_bounds_found_everywhere<float>();
    expect_bounds_found_everywhere<double>();
}

// Float runs near ties: with the scale x / (k + 0.5), a hair off, the odd multiples of x (exact
// in float, x having few mantissa bits) give quotients within a few units in the last place of a
// half-integer, where a run's loop that does not divide as the quantiser does rounds to the
// other code. The float values above lie a float's unit, far more, off their ties.
TEST(Numkit, RunOfCodesMatchesTheQuantiserAHairOffATie) {
    for (const float x : {0.75f, 3.0f * 0.0009765625f, 5.0f, 1.5e-6f * 1024.0f})
        for (const double k : {0.0, 1.0, 6.0, 41.0, 300.0})
            for (const double nudge : {-2.0, -1.0, 0.0, 1.0, 2.0}) {
                double scale = x / (k + 0.5);
                for (int step = 0; step < std::abs(nudge); ++step) scale = std::nextafter(scale, nudge < 0 ? 0.0 : 1.0);
                std::vector<float> run;
                for (int m = 1; m <= 3001; m += 2) run.push_back(x * static_cast<float>(m));
                for (int m = 1; m <= 3001; m += 2) run.push_back(-x * static_cast<float>(m));
                for (const int bits : {8, 16}) {
                    const Quantizer quant(scale, bits);
                    std::vector<int16_t> codes(run.size());
                    quant.codes(run.data(), 1, run.size(), codes.data());
                    for (size_t i = 0; i < run.size(); ++i)
                        ASSERT_EQ(codes[i], quant(run[i])) << "value " << run[i] << ", scale " << scale << ", " << bits << " bits";
                }
            }
}

TEST(Numkit, ScaleParams) {
    const struct {
        double data, weight, bias, out;
        int quant;
        Format data_format, weight_format, out_format;
        bool use_bias;
        ScaleParams expected;
    } cases[] = {
        {0.3, 1.0, 0, 1.0, 8, Format::Int8, Format::Int8, Format::Int8, false, {6, 152, 0, 0}},
        {1.0, 1.0, 0, 1.0, 8, Format::Int8, Format::Int8, Format::Int8, false, {7, 255, 0, 0}},
        {1.0, 1.0, 0, 1.0, 16, Format::Int16, Format::Int16, Format::Int16, false, {15, 65535, 0, 0}},
        {0.001, 1.0, 0, 1.0, 8, Format::Int8, Format::Int8, Format::Int8, false, {0, 31, 0, 0}},
        {0.3, 1.0, 3.0, 1.0, 8, Format::Int8, Format::Int8, Format::Int8, true, {6, 152, 2, 96}},
        {0.3, 1.0, 3.0, 1.0, 16, Format::Int16, Format::Int8, Format::Int16, true, {14, 39320, 0, 384}},
        {0.3, 1.0, 3.0, 1.0, 16, Format::Int16, Format::Int16, Format::Int16, true, {14, 39320, 2, 24576}},
        {0.5, 1.0, 128.0, 1.0, 8, Format::Int8, Format::Int8, Format::Int8, true, {6, 255, 7, 128}},
        {5.0, 1.0, 3.0, 0.0, 8, Format::Int8, Format::Int8, Format::Int8, true, {0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calculate_scale_params(c.data, c.weight, c.bias, c.out, c.quant, c.data_format, c.weight_format,
                                         c.out_format, c.use_bias),
                  c.expected)
            << c.data << " " << c.bias << " " << c.quant;

    // What the fields cannot express stops with an error naming the values.
    const struct { double data, bias; int quant; bool use_bias; } refused[] = {
        {1.5, 0, 8, false},       // combined scale above 1
        {0.000001, 0, 8, false},  // multiplier would be negative
        {0.0, 0, 8, false},
        {0.3, 129.0, 8, true},    // bias ratio above 2^7
        {0.3, 0, 0, false},
    };
    for (const auto& c : refused) {
        try {
            calculate_scale_params(c.data, 1.0, c.bias, 1.0, c.quant, Format::Int8, Format::Int8, Format::Int8, c.use_bias);
            ADD_FAILURE() << c.data << " " << c.bias;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("[ERROR] ", 0), 0u);
        }
    }
}

TEST(Numkit, Histograms) {
    testing::TempDir dir;
    const std::vector<double> values{-3, 0.5, 2};
    save_histgram(values, "conv1/weights:0", {-1, 1}, dir.path().string());
    const auto image = dir / "conv1_weights_0.jpg";
    ASSERT_TRUE(std::filesystem::exists(image));
    std::ifstream in(image, std::ios::binary);
    unsigned char magic[3] = {};
    in.read(reinterpret_cast<char*>(magic), 3);
    EXPECT_EQ(magic[0], 0xFF);  // JPEG start-of-image marker
    EXPECT_EQ(magic[1], 0xD8);
    EXPECT_EQ(magic[2], 0xFF);

    EXPECT_EQ(histgram_path("a/b", "d"), "d/a_b.jpg");
    EXPECT_EQ(histgram_path("a.b", "d"), "d/a_b.jpg");
    EXPECT_EQ(histgram_path("w", ""), "w.jpg");
    save_histgram(values, "same", {1, -1}, dir.path().string());  // every value clamps to -1
    EXPECT_TRUE(std::filesystem::exists(dir / "same.jpg"));
    EXPECT_THROW(save_histgram({}, "empty", {}, dir.path().string()), Error);
    EXPECT_THROW(save_histgram(values, "w", {}, (dir / "missing").string()), Error);
    EXPECT_THROW(save_histgram(values, "w", {1}, dir.path().string()), Error);
}

}  // namespace
}  // namespace velkor::v180::numkit
