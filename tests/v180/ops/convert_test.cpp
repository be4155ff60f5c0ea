#include <bit>
#include <cmath>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/encoders.h"

#include "support/cli.h"
#include "support/error_of.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/v150/layerset/inputs.h"
#include "velkor/v150/layerset/output_copy.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/ops.h"

namespace velkor::v180::ops {
namespace {

using bitloom::CmdAssist;
using v150::layerset::OpsPlaceholder;

uint32_t field(const bitloom::FieldTable& table, std::span<const uint32_t> cmd, const char* name) {
    return CmdAssist::get_cmd_domain(table, name, cmd);
}

class ConvertOps : public ::testing::Test {
public:
    // An input of shape `shape` at DATA_IN 0x40 feeding `Op` at DATA 0x100, commands at 0x80.
    template <class Op>
    Op* link(const Shape& shape) {
        input = std::make_unique<OpsPlaceholder>("x", AttrMap{}, book);
        input->gen_shape(shape);
        input->set_io_type(IoType::In);
        input->data_addr = 0x40;
        op = std::make_unique<Op>("x_copy", AttrMap{}, book);
        op->set_input_ops({input.get()});
        EXPECT_TRUE(op->gen_shape());
        op->data_addr = 0x100;
        op->cmd_addr = 0x80;
        return static_cast<Op*>(op.get());
    }

    OpContext book;
    std::unique_ptr<OpsPlaceholder> input;
    std::unique_ptr<OpsBase> op;
};

TEST_F(ConvertOps, SizeFollowsTheConvertedElement) {
    const struct { std::function<OpsBase*(ConvertOps&)> make; int64_t size; } cases[] = {
        {[](ConvertOps& t) { return t.link<OpsFp16ToInt8>({2, 3, 4}); }, 24},
        {[](ConvertOps& t) { return t.link<OpsFp32ToInt16>({2, 3, 4}); }, 48},
        {[](ConvertOps& t) { return t.link<OpsInt8ToFp32>({2, 3, 4}); }, 96},
        {[](ConvertOps& t) { return t.link<OpsInt16ToFp16>({2, 3, 4}); }, 48},
    };
    for (const auto& c : cases) {
        OpsBase* converted = c.make(*this);
        EXPECT_EQ(converted->size(), c.size) << converted->type();
        EXPECT_EQ(*converted->shape(), (Shape{2, 3, 4}));
    }
}

TEST_F(ConvertOps, InputConversionCarriesTheTensorScale) {
    auto* convert = link<OpsFp16ToInt16>({1, 4, 4, 3});
    input->scale = 0.25;  // the input's record; the conversion has none of its own
    convert->write_op_cmd(testing::encoders());
    ASSERT_EQ(convert->cmd.size(), 17u);
    const auto& table = bitloom::COPY_CMD_LIST;
    EXPECT_EQ(field(table, convert->cmd, "data_addr"), 0x30000040u);
    EXPECT_EQ(field(table, convert->cmd, "out_addr"), 0x10000100u);
    EXPECT_EQ(field(table, convert->cmd, "next_cmd_addr"), 0x20000080u + 68);
    EXPECT_EQ(field(table, convert->cmd, "in_format"), 0u);   // fp16
    EXPECT_EQ(field(table, convert->cmd, "out_format"), 2u);  // int16
    EXPECT_EQ(field(table, convert->cmd, "in_scale"), std::bit_cast<uint32_t>(1.0f));
    EXPECT_EQ(field(table, convert->cmd, "out_scale"), std::bit_cast<uint32_t>(4.0f));  // 1 / 0.25
    EXPECT_EQ(field(table, convert->cmd, "channel"), 3u);
    EXPECT_EQ(field(table, convert->cmd, "width") * field(table, convert->cmd, "height"), 16u);
}

TEST_F(ConvertOps, OutputConversionReadsTheIntegerScaleOfItsInput) {
    auto* convert = link<OpsInt8ToFp32>({1, 300});
    input->scale = 0.5;
    convert->set_io_type(IoType::SeparateOut);
    convert->write_op_cmd(testing::encoders());
    ASSERT_EQ(convert->cmd.size(), 2u * 17);  // 288 + 12 elements
    const auto& table = bitloom::INT8TOFP32_CMD_LIST;
    EXPECT_EQ(field(table, convert->cmd, "format_proc_mode"), 4u);
    EXPECT_EQ(field(table, convert->cmd, "out_addr"), 0x40000100u);
    EXPECT_EQ(field(table, convert->cmd, "in_scale"), std::bit_cast<uint32_t>(0.5f));
    EXPECT_EQ(field(table, convert->cmd, "out_scale"), std::bit_cast<uint32_t>(1.0f));
    const std::span<const uint32_t> second(convert->cmd.data() + 17, 17);
    EXPECT_EQ(field(table, second, "data_addr"), 0x30000040u + 288);   // one byte per int8
    EXPECT_EQ(field(table, second, "out_addr"), 0x40000100u + 288 * 4);
}

TEST_F(ConvertOps, AMissingScaleNamesTheOpAndTheScaleFile) {
    auto* convert = link<OpsFp32ToInt8>({4});
    try {
        convert->write_op_cmd(testing::encoders());
        ADD_FAILURE();
    } catch (const Error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("[ERROR] x needs a scale"), std::string::npos) << message;
        EXPECT_NE(message.find("scales.json"), std::string::npos) << message;
    }
}

TEST(OpLayer, FormatsFollowTheCompressionSetting) {
    OpContext book;
    OpsPlaceholder a("a", AttrMap{}, book), b("b", AttrMap{}, book);
    update_format({&a, &b});
    EXPECT_EQ(a.format, Format::Int16);
    Config cfg;
    cfg.set("DATA_COMPRESS_ENABLE", "true");
    ConfigScope scope(cfg);
    update_format({&a, &b});
    EXPECT_EQ(b.format, Format::Int8);
}

TEST(OpLayer, ScaleFilesRoundTripAndRefuseBadRecords) {
    testing::TempDir dir;
    // Brackets inside a name are no nesting.
    const std::vector<ScaleRecord> records{{"a", 0, 0.125, 16, Format::Int8}, {"[[[[[[[[[{{\"b", 1, 0.5, 64, Format::Int16}};
    const auto path = (dir / "scales.json").string();
    write_scale_file(path, records);
    const auto back = read_scale_file(path);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].name, "[[[[[[[[[{{\"b");
    EXPECT_EQ(back[1].scale, 0.5);
    EXPECT_EQ(back[0].format, Format::Int8);

    OpContext book;
    OpsPlaceholder a("a", AttrMap{}, book), c("c", AttrMap{}, book);
    auto with_duplicate = back;
    with_duplicate.push_back({"a", 2, 9.0, 1, Format::Int16});  // the first record of a name counts
    apply_scale_records({&a, &c}, numkit::ScaleIndex(with_duplicate));
    EXPECT_EQ(a.scale, 0.125);
    EXPECT_EQ(a.format, Format::Int8);
    EXPECT_FALSE(c.scale.has_value());
    // A later record of a name right after the one found last is still not the one that counts,
    // and records far apart in the file are found as well as neighbours.
    OpsPlaceholder x("x", AttrMap{}, book), y("y", AttrMap{}, book), w("w", AttrMap{}, book);
    apply_scale_records({&x, &y, &w}, numkit::ScaleIndex({{"y", 0, 2, 1, Format::Int16},
                                                          {"x", 1, 1, 1, Format::Int16},
                                                          {"y", 2, 8, 1, Format::Int16},
                                                          {"p", 3, 1, 1, Format::Int16},
                                                          {"q", 4, 1, 1, Format::Int16},
                                                          {"r", 5, 1, 1, Format::Int16},
                                                          {"s", 6, 1, 1, Format::Int16},
                                                          {"w", 7, 4, 1, Format::Int16}}));
    EXPECT_EQ(x.scale, 1);
    EXPECT_EQ(y.scale, 2);
    EXPECT_EQ(w.scale, 4);

    for (const char* text : {"{}", "[{\"name\": \"a\"}]", "[{\"name\": \"a\", \"scale\": -1, \"format\": \"int8\"}]",
                             "[{\"name\": \"a\", \"scale\": 1, \"format\": \"fp32\"}]", "not json",
                             "[[[[[[[[[1]]]]]]]]]"}) {
        dir.write("bad.json", text);
        EXPECT_THROW(read_scale_file((dir / "bad.json").string()), Error) << text;
    }
    EXPECT_THROW(read_scale_file((dir / "missing.json").string()), Error);

    // A name is scanned eight bytes at a time: an escape or a byte past ASCII at any place of a
    // name of any length is read as the document reads it, and a control byte, a NUL among
    // them, is refused there.
    struct Odd {
        std::string written;
        std::optional<std::string> read;  // none: refused
    };
    const std::vector<Odd> odds = {{"\\\"", "\""}, {"\\\\", "\\"}, {"\xc3\xa9", "\xc3\xa9"}, {"\t", std::nullopt},
                                   {std::string(1, '\0'), std::nullopt}};
    for (size_t length = 1; length <= 19; ++length)
        for (size_t at = 0; at < length; ++at)
            for (const Odd& odd : odds) {
                const std::string plain(length, 'n');
                const std::string written = plain.substr(0, at) + odd.written + plain.substr(at + 1);
                SCOPED_TRACE(::testing::PrintToString(written));
                dir.write("odd.json", "[{\"name\": \"" + written + "\", \"scale\": 0.5, \"format\": \"int8\"}]");
                if (!odd.read) {
                    EXPECT_THROW(read_scale_file((dir / "odd.json").string()), Error);
                    continue;
                }
                const std::vector<ScaleRecord> read = read_scale_file((dir / "odd.json").string());
                ASSERT_EQ(read.size(), 1u);
                EXPECT_EQ(read[0].name, plain.substr(0, at) + *odd.read + plain.substr(at + 1));
            }

    // Two records of a name that disagree: the message names the tensor and both ids before
    // anything of a record is quoted, however long the name.
    const std::string name = "MobileNet/conv_ds_1/depthwise_conv/depthwise/same_pad";
    dir.write("twice.json", "[{\"name\": \"" + name + "\", \"id\": 4, \"scale\": 0.5, \"format\": \"int8\"}, "
                            "{\"name\": \"" + name + "\", \"id\": 9, \"scale\": 0.25, \"format\": \"int8\"}]");
    EXPECT_EQ(testing::error_of([&] { read_scale_file((dir / "twice.json").string()); }),
              "[ERROR] SCALE_FILE " + (dir / "twice.json").string() + ": record 1 names " + name +
                  " (id 9) with scale 0.25 and format int8, but " + name +
                  " has another record with scale 0.5 and format int8 (id 4)");

    // Among thousands of names, through both readings (the second file's records nest a list):
    // a repeat that agrees is kept, one that disagrees names the record it met.
    for (const bool plain : {true, false}) {
        std::vector<ScaleRecord> many;
        for (int i = 0; i < 3000; ++i) many.push_back({"t" + std::to_string(i), i, 0.5, 1, Format::Int16});
        write_scale_file(path, many);
        std::string text = read_file_bytes(path);
        text.resize(text.rfind(']'));
        if (!plain) text += ", {\"name\": \"t1\", \"id\": 1, \"scale\": 0.5, \"format\": \"int16\", \"n\": []}";
        dir.write("many.json", text + ", {\"name\": \"t17\", \"id\": 17, \"scale\": 0.5, \"format\": \"int16\"}]");
        EXPECT_EQ(read_scale_file((dir / "many.json").string()).size(), plain ? 3001u : 3002u);
        dir.write("many.json", text + ", {\"name\": \"t2500\", \"id\": 7, \"scale\": 0.25, \"format\": \"int16\"}]");
        EXPECT_EQ(testing::error_of([&] { read_scale_file((dir / "many.json").string()); }),
                  "[ERROR] SCALE_FILE " + (dir / "many.json").string() + ": record " + (plain ? "3000" : "3001") +
                      " names t2500 (id 7) with scale 0.25 and format int16, but t2500 has another record with scale "
                      "0.5 and format int16 (id 2500)");
    }

    // The outputs of a node are recorded under the node's name.
    OpsPlaceholder port("s:1", AttrMap{}, book), whole("s", AttrMap{}, book);
    apply_scale_records({&port, &whole}, numkit::ScaleIndex({{"s", 3, 0.25, 32, Format::Int8}}));
    EXPECT_EQ(port.scale, 0.25);
    EXPECT_EQ(whole.scale, 0.25);
}

// Plain files are read as they are parsed, anything else through the whole document: both
// readings keep the same records and word a bad record the same way.
TEST(OpLayer, ScaleFilesOfEveryShapeReadAsTheirDocumentSays) {
    testing::TempDir dir;
    const std::string rec = R"("name": "a", "format": "int8")";
    struct Case {
        std::string text;
        std::string error;  // empty: read, `scale` and id 7 expected
        double scale = 0.5;
    };
    const std::vector<Case> cases = {
        {R"([{"name": "a", "id": 7, "scale": 0.5, "max": 2, "format": "int8"}])", ""},
        {R"( [ {"name":"a","id":7,"scale":5E-1,"format":"int8"} ] )", ""},
        {R"([{"id": 7, "scale": 3, )" + rec + "}]", "", 3.0},
        // A whole zero is the integer 0, of no sign.
        {R"([{"id": 7, "scale": -0, )" + rec + "}]", "", 0.0},
        {R"([{"id": 7, "scale": 0.1000000000000000055511151231257827, )" + rec + "}]", "", 0.1},
        // Escapes, unknown fields of other values, and whole numbers past 64 bits are the document's.
        {R"([{"name": "a", "id": 7, "scale": 0.5, "format": "int8"}])", ""},
        {R"([{"id": 7, "scale": 0.5, "big": 123456789012345678901234, "list": [], )" + rec + "}]", ""},
        // A repeated field: the document keeps the last.
        {R"([{"id": 7, "scale": -1, "scale": 0.5, )" + rec + "}]", ""},
        // Fields of no record's kind, of any type, are passed over.
        {R"([{"id": 7, "scale": 0.5, "note": {"x": [1]}, "flag": true, "none": null, )" + rec + "}]", ""},
        {"5", "must hold a list of scale records"},
        {"[1]", "record 0 1: not a record of name, id, scale, max and format"},
        {R"([{"name": "a", "scale": 0.5}])", "\"format\" is missing"},
        {R"([{"scale": "0.5", )" + rec + "}]", "\"scale\" must be a number"},
        {R"([{"scale": 1e999, )" + rec + "}]", "number overflow parsing"},
        {R"([{"id": 1.0, "scale": 0.5, )" + rec + "}]", "\"id\" must be a 64-bit integer"},
        {R"([{"id": 18446744073709551615, "scale": 0.5, )" + rec + "}]", "\"id\" must be a 64-bit integer"},
        {R"([{"name": 3, "scale": 0.5, "format": "int8"}])", "\"name\" must be a text"},
        {R"([{"scale": 0.5, )" + rec + "}, ", "is not JSON"},
    };
    const std::string path = (dir / "scales.json").string();
    for (const Case& c : cases) {
        dir.write("scales.json", c.text);
        if (c.error.empty()) {
            const auto records = read_scale_file(path);
            ASSERT_EQ(records.size(), 1u) << c.text;
            EXPECT_EQ(records[0].name, "a");
            EXPECT_EQ(records[0].id, 7);
            EXPECT_EQ(records[0].scale, c.scale) << c.text;
            EXPECT_FALSE(std::signbit(records[0].scale)) << c.text;
            EXPECT_EQ(records[0].format, Format::Int8);
        } else {
            EXPECT_NE(testing::error_of([&] { read_scale_file(path); }).find(c.error), std::string::npos)
                << c.text << " -> " << testing::error_of([&] { read_scale_file(path); });
        }
    }
}

TEST(OutputOps, CopyAndWideningDescribeTheWholeTensor) {
    OpContext book;
    OpsPlaceholder out("y", AttrMap{}, book);
    out.gen_shape(Shape{2, 3, 4});
    out.data_addr = 0x20;
    v150::layerset::OpsCopy copy("y", AttrMap{}, book);
    v150::layerset::OpsFp16ToFp32 widen("y", AttrMap{}, book);
    for (OpsBase* op : std::initializer_list<OpsBase*>{&copy, &widen}) {
        op->set_input_ops({&out});
        ASSERT_TRUE(op->gen_shape());
        op->set_io_type(IoType::SeparateOut);
        op->data_addr = 0;
        op->cmd_addr = 0;
        op->write_op_cmd(testing::encoders());
        EXPECT_EQ(op->cmd.size(), 17u) << op->type();
    }
    EXPECT_EQ(copy.size(), 48);
    EXPECT_EQ(widen.size(), 96);
    EXPECT_EQ(field(bitloom::COPY_CMD_LIST, copy.cmd, "channel"), 4u);
    EXPECT_EQ(field(bitloom::COPY_CMD_LIST, copy.cmd, "data_addr"), 0x10000020u);
    EXPECT_EQ(field(bitloom::FP16TOFP32_CMD_LIST, widen.cmd, "out_addr"), 0x40000000u);

    OpsPlaceholder second("z", AttrMap{}, book);
    second.gen_shape(Shape{1});
    v150::layerset::OpsCopy two("y", AttrMap{}, book);
    two.set_input_ops({&out, &second});
    try {
        two.gen_shape();
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] y input num of Copy must be 1, but it's 2");
    }
}

}  // namespace
}  // namespace velkor::v180::ops

namespace velkor::v180::ops {
namespace {

TEST(OpLayer, ConstantsAreStoredInTheirOwnFormat) {
    OpContext book;
    OpsPlaceholder c16("c16", AttrMap{}, book), c8("c8", AttrMap{}, book), half("half", AttrMap{}, book),
        laid_out("laid_out", AttrMap{}, book), unscaled("unscaled", AttrMap{}, book);
    for (OpsPlaceholder* c : {&c16, &c8, &half, &laid_out, &unscaled}) c->set_value({-1.0, 0.5, 2.0});
    c16.format = Format::Int16;
    c16.scale = 0.5;
    c8.format = Format::Int8;
    c8.scale = 0.0078125;  // 2.0 lies past int8 and saturates
    laid_out.format = Format::Int8;
    laid_out.set_weights_processed(true);  // a consumer already wrote its image
    const auto laid_out_image = *laid_out.hard_value();
    quantise_constants({&c16, &c8, &half, &laid_out});
    EXPECT_EQ(*c16.hard_value(), (std::vector<int64_t>{-2, 1, 4}));
    EXPECT_EQ(c16.size(), 6);
    EXPECT_EQ(*c8.hard_value(), (std::vector<int64_t>{-128, 64, 127}));
    EXPECT_EQ(c8.size(), 3);
    EXPECT_EQ(*half.hard_value(), (std::vector<int64_t>{0xbc00, 0x3800, 0x4000}));  // fp16 stays as it is
    EXPECT_EQ(*laid_out.hard_value(), laid_out_image);

    unscaled.format = Format::Int16;
    EXPECT_THROW(quantise_constants({&unscaled}), Error);
}

// An op of the v150 layer: its shape step sizes it from its shape and its element format.
class ShapedOp : public OpsBase {
public:
    ShapedOp(std::string name, OpContext& book)
        : OpsBase(v150::layerset::OpTraits{"Relu", 0, v150::layerset::Device::None, ""}, std::move(name), AttrMap{},
                  book) {}
    bool gen_shape() override {
        shape_ = Shape{2, 4};
        size_ = shape_size();
        return true;
    }
};

TEST(OpLayer, Int8DataTakesOneBytePerElement) {
    OpContext book;
    OpsPlaceholder input("x", AttrMap{}, book);
    ShapedOp data("d", book);
    data.format = Format::Int8;
    input.gen_shape(Shape{2, 4});
    OpsFp16ToInt8 convert("x_copy", AttrMap{}, book);
    convert.set_input_ops({&input});
    ASSERT_TRUE(convert.gen_shape());
    ASSERT_TRUE(data.gen_shape());
    EXPECT_EQ(input.size(), 16);  // host data in half precision
    EXPECT_EQ(convert.size(), 8);
    EXPECT_EQ(data.size(), 8);
}

}  // namespace
}  // namespace velkor::v180::ops
