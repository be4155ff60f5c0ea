#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/typed_ops.h"
#include "support/cli.h"
#include "support/error_of.h"
#include "velkor/common/config.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {
namespace {

using testing::OpMaker;
using velkor::testing::error_of;

TEST(ScaleRecords, ScaleHelpersDivideByTheLargestCode) {
    const struct { double abs_max; bool int8; double scale; } cases[] = {
        {127, true, 1.0},     {32767, false, 1.0}, {2.54, true, 0.02}, {12.7, true, 0.09999999999999999},
        {1, false, 3.051850947599719e-05}, {0, true, 0.0}, {-127, true, -1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.int8 ? get_int8_scale(c.abs_max) : get_int16_scale(c.abs_max), c.scale) << c.abs_max;
}

TEST(ScaleRecords, WeightScalesTakeTheLargestMagnitudeInTheOpsFormat) {
    ConfigScope scope{Config()};
    OpMaker op;
    const auto weight = [&](const std::string& name, Format format, std::vector<double> value) {
        OpsBase* w = op("Const", name);
        w->format = format;
        w->set_value(std::move(value));
        return w;
    };
    const std::vector<OpsBase*> ops = {weight("a", Format::Int8, {-5.0}), weight("b", Format::Int16, {0.25, -1.0, 0.5}),
                                       weight("zero", Format::Int8, {0, 0}), weight("split:1", Format::Int8, {-3, 2})};
    const ScaleList records = get_weight_scale(ops);
    const ScaleList expected = {{"a", ops[0]->uid(), 0.03937007874015748, 5.0, Format::Int8},
                                {"b", ops[1]->uid(), 3.051850947599719e-05, 1.0, Format::Int16},
                                {"zero", ops[2]->uid(), 0.0, 0.0, Format::Int8},
                                {"split:1", ops[3]->uid(), 3.0 / 127, 3.0, Format::Int8}};
    ASSERT_EQ(records.size(), expected.size());
    for (size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(records[k].name, expected[k].name);
        EXPECT_EQ(records[k].id, expected[k].id);
        EXPECT_EQ(records[k].scale, expected[k].scale);
        EXPECT_EQ(records[k].max, expected[k].max);
        EXPECT_EQ(records[k].format, expected[k].format);
    }
    EXPECT_TRUE(get_weight_scale({}).empty());

    // Formats are a type: the one weight format without a scale is a float one.
    EXPECT_EQ(error_of([&] { get_weight_scale({weight("w", Format::Fp16, {1})}); }), "[BUG] format fp16 error");
    EXPECT_EQ(error_of([&] { get_weight_scale({weight("w", Format::Int8, {})}); }), "[ERROR] weight op w holds no value");
    EXPECT_EQ(error_of([&] { get_weight_scale({weight("w", Format::Int8, {std::nan("")})}); }),
              "[ERROR] weight op w holds nan: no scale fits it");
    // Weights kept in single precision, as a graph's are: the same extremes, and the first value
    // that is not finite named.
    const auto float_weight = [&](const std::string& name, std::vector<float> value) {
        OpsBase* w = op("Const", name);
        w->format = Format::Int8;
        w->set_float32_value(std::move(value));
        return w;
    };
    std::vector<float> many(1000, 0.5f);
    many[700] = -7.25f;
    const ScaleList singles = get_weight_scale({float_weight("f", many), float_weight("g", {0.0f, -0.0f})});
    EXPECT_EQ(singles[0].max, 7.25);
    EXPECT_EQ(singles[0].scale, get_int8_scale(7.25));
    EXPECT_EQ(singles[1].max, 0.0);
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& bad : {std::pair{std::vector<float>{1, -inf, std::nanf(""), 2}, "-inf"},
                            std::pair{std::vector<float>{1, std::nanf(""), inf}, "nan"},
                            std::pair{std::vector<float>{inf}, "inf"}})
        EXPECT_EQ(error_of([&] { get_weight_scale({float_weight("w", bad.first)}); }),
                  fmt::format("[ERROR] weight op w holds {}: no scale fits it", bad.second));

    Config verbose;
    verbose.set("VERBOSE", "true");
    ConfigScope with_lines{verbose};
    ::testing::internal::CaptureStdout();
    get_weight_scale({ops[0], ops[1]});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a: int8\nb: int16\n");
}

// A tensor zero everywhere gets a positive scale the compile road can divide by.
TEST(ScaleRecords, ZeroScalesTakeTheScaleOfABoundOfOne) {
    ScaleList records = {{"z8", 1, 0.0, 0.0, Format::Int8}, {"z16", 2, 0.0, 0.0, Format::Int16}, {"x", 3, 0.5, 63.5, Format::Int8}};
    ::testing::internal::CaptureStdout();
    settle_zero_scales(records);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(records[0].scale, 1.0 / 127);
    EXPECT_EQ(records[1].scale, 1.0 / 32767);
    EXPECT_EQ(records[2].scale, 0.5);
    EXPECT_EQ(records[0].max, 0.0);
    EXPECT_NE(out.find("[WARN] z8 is 0 everywhere on the calibration features"), std::string::npos);
    EXPECT_EQ(out.find("x is 0"), std::string::npos);
}

TEST(Features, OneSamplePerLineWithAnOptionalFieldNotRead) {
    const struct { const char* text; std::vector<std::vector<double>> samples; } cases[] = {
        {"1,2,3,4,\n5,6,7,8,\n", {{1, 2, 3, 4}, {5, 6, 7, 8}}},  // trailing comma
        {"1,2,3,4\n5, 6 ,7,8", {{1, 2, 3, 4}, {5, 6, 7, 8}}},    // none, blanks, no final line end
        {"1,2,3,4,label\n\n  \n-5e-1,+2,3.5,4,9\r\n", {{1, 2, 3, 4}, {-0.5, 2, 3.5, 4}}},
    };
    for (const auto& c : cases) {
        const Samples samples = parse_features(c.text, "f.csv", {1, 2, 2, 1});
        ASSERT_EQ(samples.size(), c.samples.size()) << c.text;
        for (size_t s = 0; s < samples.size(); ++s) {
            ASSERT_EQ(samples[s].size(), 1u);
            EXPECT_EQ(samples[s][0].shape(), (Shape{1, 2, 2, 1}));
            EXPECT_EQ(samples[s][0].dtype(), tf::DT_FLOAT);
            EXPECT_EQ(samples[s][0].to_doubles(), c.samples[s]) << c.text;
        }
    }
    EXPECT_EQ(parse_features("0.1,2,\n", "f", {2}, tf::DT_DOUBLE)[0][0].view<double>()[0], 0.1);
}

// Every value is the double from_chars reads, to the bit, in each element type: the plain
// decimals it reads on its own, those just past what it takes, and the forms it leaves alone.
TEST(Features, ValuesAreTheDoublesFromCharsReads) {
    std::vector<std::string> texts = {
        "0", "-0", ".5", "5.", "-.5", "0.1", "-2.12598", "3.4028235e38", "1e-30", "1E5",
        "9007199254740992", "9007199254740993", "-9007199254740993.5", "1234567890123456789",
        "12345678901234567890", "0.0000000000000000000001", "0.00000000000000000000001",
        "1.7976931348623157", "0.30000000000000004", "123456789.123456789", "00000000000000000007",
    };
    // Random plain decimals of 1 to 20 digits, the point anywhere, either sign.
    uint64_t state = 7;
    const auto next = [&state] { return (state = state * 6364136223846793005u + 1442695040888963407u) >> 33; };
    for (int k = 0; k < 20000; ++k) {
        const int length = 1 + static_cast<int>(next() % 20);
        std::string text = next() % 2 ? "-" : "";
        const int point = static_cast<int>(next() % static_cast<uint64_t>(length + 1));
        for (int i = 0; i < length; ++i) {
            if (i == point) text += '.';
            text += static_cast<char>('0' + next() % 10);
        }
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        double expected = 0;
        std::from_chars(text.data(), text.data() + text.size(), expected);
        const auto as_double = parse_feature_value(text, tf::DT_DOUBLE);
        const auto as_float = parse_feature_value(text, tf::DT_FLOAT);
        ASSERT_TRUE(as_double && as_float) << text;
        EXPECT_EQ(std::bit_cast<uint64_t>(*as_double), std::bit_cast<uint64_t>(expected)) << text;
        EXPECT_EQ(std::bit_cast<uint64_t>(*as_float), std::bit_cast<uint64_t>(double(static_cast<float>(expected)))) << text;
    }
    for (const char* text : {"", "-", ".", "-.", "1.2.3", "--1", "1-", "0x10", " 1 2"})
        EXPECT_FALSE(parse_feature_value(text, tf::DT_DOUBLE)) << text;
    // A line of fields reads each as the field alone reads, blanks and signs around some.
    std::string line;
    for (size_t k = 0; k < texts.size(); ++k) line += (k % 7 == 3 ? texts[k][0] == '-' ? " " : " +" : k % 7 == 5 ? "\t" : "") + texts[k] + (k % 5 == 2 ? " ," : ",");
    for (const tf::DataType dtype : {tf::DT_FLOAT, tf::DT_DOUBLE}) {
        const Samples read = parse_features(line, "f.csv", {static_cast<int64_t>(texts.size())}, dtype);
        const std::vector<double> values = read.at(0).at(0).to_doubles();
        for (size_t k = 0; k < texts.size(); ++k)
            ASSERT_EQ(std::bit_cast<uint64_t>(values[k]), std::bit_cast<uint64_t>(*parse_feature_value(texts[k], dtype))) << texts[k];
    }
}

// Short fields are read from one word: every place of the point in runs of 1 to 10 digits, leading
// zeros and signs read as the field alone reads, in the middle of a line and at its end (where
// fewer than eight bytes are left to read); fields that are not plain decimals are refused.
TEST(Features, ShortFieldsReadAsTheFieldAlone) {
    std::vector<std::string> texts = {"-0", "-0.", "-.0", "0", "00000000", "00000001", "99999999", "-9999999.9", ".00000001", "+5", "1e5", "5 "};
    const std::string digits = "90817263540";
    for (size_t length = 1; length <= 10; ++length) {
        for (size_t point = 0; point <= length; ++point) {
            std::string text = digits.substr(0, length);
            if (point < length) text.insert(point, ".");
            texts.push_back(text);
            texts.push_back("-" + text);
            texts.push_back("0" + text);
        }
    }
    for (const tf::DataType dtype : {tf::DT_FLOAT, tf::DT_DOUBLE}) {
        for (const std::string& text : texts) {
            // The field among others, then last.
            const std::string line = "1.5," + text + ",-2.25,0.125," + text;
            const std::vector<double> values = parse_features(line, "f.csv", {5}, dtype).at(0).at(0).to_doubles();
            const double alone = *parse_feature_value(text, dtype);
            EXPECT_EQ(std::bit_cast<uint64_t>(values[1]), std::bit_cast<uint64_t>(alone)) << text;
            EXPECT_EQ(std::bit_cast<uint64_t>(values[4]), std::bit_cast<uint64_t>(alone)) << text;
            EXPECT_EQ(values[2], -2.25) << text;
        }
    }
    for (const std::string text : {".", "-", "-.", "1.2.", "..5", "1-2", "--1", "1.5\xb1", "\xb1", "7:", "1/2", "12345.6.7"}) {
        EXPECT_EQ(error_of([&] { parse_features("1.5," + text + ",-2.25,0.125,1", "f.csv", {5}); }),
                  "[ERROR] f.csv line 1: field 2 " + shown(text) + " is not a finite number")
            << text;
    }
}

// A file is read in pieces: lines that cross them, a line longer than one, blank lines and a
// last line without its end read as the same text parsed whole.
TEST(Features, AFileReadsAsItsTextParses) {
    const velkor::testing::TempDir dir;
    const struct { int samples; int64_t count; const char* tail; } cases[] = {
        {500, 40, ""}, {500, 40, "\n\n  \n"}, {4, 9000, ""}, {3, 9000, "\n"},
    };
    for (const auto& c : cases) {
        std::string text = velkor::testing::lcg_features(c.samples, c.count, 5);
        text.pop_back();  // the last line ends without a line end ...
        text += c.tail;   // ... or after blank lines
        const auto path = dir.write("f.csv", text);
        const Samples read = read_features(path.string(), {1, c.count});
        const Samples parsed = parse_features(text, path.string(), {1, c.count});
        ASSERT_EQ(read.size(), static_cast<size_t>(c.samples));
        for (size_t s = 0; s < read.size(); ++s) ASSERT_EQ(read[s][0], parsed[s][0]) << c.count << " " << s;
    }
    // A line number counts every line before it, in whichever piece.
    std::string text = velkor::testing::lcg_features(2000, 40, 5);
    text.insert(text.rfind('\n', text.size() - 2) + 1, "\n1,2\n");
    EXPECT_EQ(error_of([&] { read_features(dir.write("f.csv", text).string(), {1, 40}); }),
              "[ERROR] " + (dir / "f.csv").string() + " line 2001: 2 fields, but a sample of shape [1, 40] holds 40 values (one more field, not read, may follow)");
}

TEST(Features, ErrorsNameTheLine) {
    const struct { const char* text; const char* message; } cases[] = {
        {"", "[ERROR] f.csv holds no calibration sample"},
        {"\n \n", "[ERROR] f.csv holds no calibration sample"},
        {"1,2,3,4,\n1,2,3\n", "[ERROR] f.csv line 2: 3 fields, but a sample of shape [1, 4] holds 4 values (one more field, not read, may follow)"},
        {"1,2,3,\n", "[ERROR] f.csv line 1: field 4 \"\" is not a finite number"},
        {"1,2,3,4,5,6,\n", "[ERROR] f.csv line 1: 7 fields, but a sample of shape [1, 4] holds 4 values (one more field, not read, may follow)"},
        // Counted past the fields a sample can take, in whole words and in the last bytes.
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20\n", "[ERROR] f.csv line 1: 20 fields, but a sample of shape [1, 4] holds 4 values (one more field, not read, may follow)"},
        {"1,2,3,4,5,6,7\n", "[ERROR] f.csv line 1: 7 fields, but a sample of shape [1, 4] holds 4 values (one more field, not read, may follow)"},
        {"1,2,x,4,\n", "[ERROR] f.csv line 1: field 3 \"x\" is not a finite number"},
        {"\n1,2,nan,4,\n", "[ERROR] f.csv line 2: field 3 \"nan\" is not a finite number"},
        {"1,,3,4,\n", "[ERROR] f.csv line 1: field 2 \"\" is not a finite number"},
        {"1,2,3,1e39,\n", "[ERROR] f.csv line 1: field 4 \"1e39\" is not a finite number"},  // beyond float32
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_features(c.text, "f.csv", {1, 4}); }), c.message);
    EXPECT_NE(error_of([] { read_features("/nonexistent/f.csv", {1}); }).find("/nonexistent/f.csv"), std::string::npos);
    // A file that cannot be read says so before anything is said of its samples.
    EXPECT_NE(error_of([] { read_features("/nonexistent/f.csv", {1}, tf::DT_INT32); }).find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace velkor::v180::scalewise
