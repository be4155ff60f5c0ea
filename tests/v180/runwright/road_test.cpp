// The compile road on small generated models: the conversion ops at the boundary, their
// order and classes, and what the road leaves for the image record.
#include <cstring>

#include "driver_fixture.h"
#include "velkor/v180/bitloom.h"
#include "support/encoders.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/ops.h"

namespace velkor::v180::runwright {
namespace {

class RoadTest : public DriverTest {
protected:
    // Scale records for every name, all in `format`.
    void write_scales(const std::vector<std::string>& names, Format format = Format::Int16) {
        std::vector<numkit::ScaleRecord> records;
        int64_t id = 0;
        for (const auto& name : names) records.push_back({name, id++, 1.0 / 256, 128.0, format});
        ops::write_scale_file((dir / "scales.json").string(), records);
    }
    std::vector<std::string> types(const OpList& list) const {
        std::vector<std::string> result;
        for (const OpsBase* o : list) result.push_back(o->type());
        return result;
    }
};

TEST_F(RoadTest, ConversionOpsStandAtTheBoundary) {
    // a -> ya, b -> yb; inputs configured b, a; outputs yb, ya.
    tf::GraphBuilder g;
    const auto a = g.placeholder("a", tf::DT_FLOAT, Shape{1, 2});
    const auto b = g.placeholder("b", tf::DT_FLOAT, Shape{1, 4});
    g.op("Identity", "ya", {a}).attr("T", tf::DT_FLOAT);
    g.op("Identity", "yb", {b}).attr("T", tf::DT_FLOAT);
    g.write((dir / "model.pb").string());
    write_scales({"a", "b", "ya", "yb"});
    configure({{"MODEL_FILE", "model.pb"},
               {"INPUT_OPS", "{b: [1, 4], a: [1, 2]}"},
               {"OUTPUT_OPS", "[yb, ya]"},
               {"FP32_IN_OPS", "[a]"},
               {"FP16_OUT_OPS", "[yb]"}});
    Stdout out;
    driver.process_ops();
    EXPECT_EQ(out.text(), "");  // no report asked for

    const OpList& list = driver.ops();
    EXPECT_EQ(names(list), (std::vector<std::string>{"a", "a_copy", "b", "b_copy", "ya", "yb", "ya", "yb"}));
    EXPECT_EQ(types(list), (std::vector<std::string>{"Placeholder", "Fp32ToInt16", "Placeholder", "Fp16ToInt16",
                                                     "Identity", "Identity", "Int16ToFp32", "Int16ToFp16"}));
    EXPECT_EQ(list[0]->size(), 2 * 4);  // float32 input
    EXPECT_EQ(list[2]->size(), 4 * 2);  // float16 input
    EXPECT_EQ(list[6]->io_type(), IoType::SeparateOut);
    EXPECT_EQ(list[6]->input_ops(), (OpList{list[4]}));
    EXPECT_EQ(list[4]->output_ops(), (OpList{list[6]}));
    EXPECT_EQ(list[1]->input_ops(), (OpList{list[0]}));
    EXPECT_EQ(list[4]->input_ops(), (OpList{list[1]}));

    const auto parcel = driver.pack_into_parcel();
    EXPECT_EQ(entry_ids(parcel->inputs), uids(OpList{list[0], list[2]}));
    EXPECT_EQ(entry_ids(parcel->outputs), uids(OpList{list[7], list[6]}));
    EXPECT_EQ(parcel->head.get_int("data_in_len"), 16);
    EXPECT_EQ(parcel->head.get_int("data_out_len"), 4 * 2 + 2 * 4);
}

// Once the ops are built and folded, the graph keeps its constants' types and shapes but not
// their bytes: the ops hold the values, and the weight image is made from them alone.
TEST_F(RoadTest, TheGraphLetsGoOfConstantBytes) {
    tf::GraphBuilder g;
    const auto x = g.placeholder("x", tf::DT_FLOAT, Shape{1, 4});
    const auto c = g.constant("c", tf::DT_FLOAT, {1, 4}, {0.5, 1.5, -2.0, 3.0});
    g.op("Add", "y", {x, c}).attr("T", tf::DT_FLOAT);
    g.write((dir / "model.pb").string());
    write_scales({"x", "c", "y"});
    configure({{"MODEL_FILE", "model.pb"}, {"INPUT_OPS", "{x: [1, 4]}"}, {"OUTPUT_OPS", "[y]"}});
    Stdout out;
    driver.process_ops();
    const tf::NodeDef* constant = nullptr;
    for (const auto& node : driver.graph_def().node())
        if (node.name() == "c") constant = &node;
    ASSERT_NE(constant, nullptr);
    const tf::TensorProto& kept = constant->attr().at("value").tensor();
    EXPECT_EQ(kept.dtype(), tf::DT_FLOAT);
    EXPECT_EQ(kept.tensor_shape().dim_size(), 2);
    EXPECT_TRUE(kept.tensor_content().empty() && kept.float_val().empty());

    const auto parcel = driver.pack_into_parcel();
    const v150::pack::Bytes& image = parcel->head.get_bytes("weight_content");
    const int16_t codes[] = {128, 384, -512, 768};  // the constant at scale 1/256
    ASSERT_GE(image.size(), sizeof codes);
    EXPECT_EQ(std::memcmp(image.data(), codes, sizeof codes), 0);
}

TEST_F(RoadTest, ReportsFollowTheirSettings) {
    tf::GraphBuilder g;
    const auto x = g.placeholder("x", tf::DT_FLOAT, Shape{1, 4});
    g.op("Identity", "y", {x}).attr("T", tf::DT_FLOAT);
    g.write((dir / "model.pb").string());
    write_scales({"x", "y"}, Format::Int8);
    configure({{"MODEL_FILE", (dir / "model.pb").string()},
               {"INPUT_OPS", "{x: [1, 4]}"},
               {"OUTPUT_OPS", "[y]"},
               {"DATA_COMPRESS_ENABLE", "true"},
               {"VERBOSE", "true"},
               {"MEMINFO", "true"}});
    Stdout out;
    driver.process_ops();
    const std::string text = out.text();
    const size_t dump = text.find("-----------OPS----------\n");
    const size_t report = text.find("======================================= WEIGHTS");
    EXPECT_EQ(dump, 0u) << text;
    EXPECT_NE(report, std::string::npos) << text;
    EXPECT_LT(dump, report);
    EXPECT_NE(text.find("total ops: 4\n"), std::string::npos) << text;
    EXPECT_EQ(types(driver.ops()), (std::vector<std::string>{"Placeholder", "Fp16ToInt8", "Identity", "Int8ToFp32"}));
}

TEST_F(RoadTest, ModelMismatchesAreTypeErrorsAfterTheirLines) {
    // x and an unconfigured placeholder p feed one op; the op's type decides which check fails.
    const struct {
        const char* type;
        std::string printed;
        std::string error;
    } cases[] = {
        // An unsupported type stops the road before the inputs are compared.
        {"Zeta", "[ERROR] Zeta is not supported!\n", "Some op types are not supported!"},
        {"Add", "[ERROR] config INPUT_OPS error, expected input ops ['p'] are not in config file.\n",
         "Some input_ops are mismatch!"},
    };
    for (const auto& c : cases) {
        tf::GraphBuilder g;
        const auto x = g.placeholder("x", tf::DT_FLOAT, Shape{1, 4});
        const auto p = g.placeholder("p", tf::DT_FLOAT, Shape{1, 4});
        const auto z = g.op(c.type, "z", {x, p}).attr("T", tf::DT_FLOAT);
        g.op("Identity", "y", {z}).attr("T", tf::DT_FLOAT);
        g.write((dir / "model.pb").string());
        configure({{"MODEL_FILE", "model.pb"}, {"INPUT_OPS", "{x: [1, 4]}"}, {"OUTPUT_OPS", "[y]"}});
        OpsManager fresh;
        Stdout out;
        EXPECT_EQ(error_text<TypeError>([&] { fresh.process_ops(); }), c.error);
        EXPECT_EQ(out.text(), c.printed);
        EXPECT_TRUE(fresh.ops().empty());
    }
}

TEST_F(RoadTest, BoundaryOpsOfAFloatFormatAreRefusedByName) {
    tf::GraphBuilder g;
    const auto x = g.placeholder("x", tf::DT_FLOAT, Shape{1, 4});
    // An op that writes its own data: a view would take the format of the data it reads.
    g.op("Relu", "y", {x}).attr("T", tf::DT_FLOAT);
    g.write((dir / "model.pb").string());
    configure({{"MODEL_FILE", "model.pb"}, {"INPUT_OPS", "{x: [1, 4]}"}, {"OUTPUT_OPS", "[y]"}});
    const struct {
        std::vector<numkit::ScaleRecord> records;
        const char* named;
    } cases[] = {
        {{{"x", 0, 0.5, 1, Format::Fp16}, {"y", 1, 0.5, 1, Format::Int16}}, "input x"},
        {{{"x", 0, 0.5, 1, Format::Int16}, {"y", 1, 0.5, 1, Format::Fp16}}, "output y"},
    };
    for (const auto& c : cases) {
        ops::write_scale_file((dir / "scales.json").string(), c.records);
        OpsManager fresh;
        const std::string message = error_text<Error>([&] { fresh.process_ops(); });
        EXPECT_EQ(message.rfind(std::string("[ERROR] ") + c.named + " has format fp16", 0), 0u) << message;
    }
}

// A view reads the memory of the op it views, and a transpose moves its input's codes: each takes
// that op's format and scale, whatever its own record says, and says so. Before, the consumer of
// each read the codes at the record's scale.
TEST_F(RoadTest, ViewsAndTransposesTakeTheScaleOfTheCodesTheyHold) {
    tf::GraphBuilder g;
    const auto x = g.placeholder("x", tf::DT_FLOAT, Shape{4, 2});
    g.op("Relu", "r", {x}).attr("T", tf::DT_FLOAT);
    g.op("Reshape", "v", {"r", g.constant("to", tf::DT_INT32, {2}, {2, 4})}).attr("T", tf::DT_FLOAT);
    g.op("Transpose", "t", {"v", g.constant("perm", tf::DT_INT32, {2}, {1, 0})}).attr("T", tf::DT_FLOAT);
    g.op("Relu", "y", {"t"}).attr("T", tf::DT_FLOAT);
    g.write((dir / "model.pb").string());
    ops::write_scale_file((dir / "scales.json").string(),
                          {{"x", 0, 0.5, 64, Format::Int16}, {"r", 1, 0.5, 64, Format::Int16},
                           {"v", 2, 0.25, 32, Format::Int16}, {"t", 3, 0.125, 16, Format::Int8},
                           {"y", 4, 0.5, 64, Format::Int16}, {"to", 5, 1, 1, Format::Int16},
                           {"perm", 6, 1, 1, Format::Int16}});
    configure({{"MODEL_FILE", "model.pb"}, {"INPUT_OPS", "{x: [4, 2]}"}, {"OUTPUT_OPS", "[y]"}});
    Stdout out;
    driver.process_ops();
    const std::string printed = out.text();
    for (const OpsBase* op : driver.ops()) {
        if (op->name() != "v" && op->name() != "t") continue;
        EXPECT_EQ(op->scale, 0.5) << op->name();
        EXPECT_EQ(op->format, Format::Int16) << op->name();
    }
    EXPECT_NE(printed.find("[WARN] v (Reshape) reads the data of r: it takes r's format int16 and scale 0.5 in place "
                           "of its own int16 and 0.25"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("[WARN] t (Transpose) reads the data of v: it takes v's format int16 and scale 0.5 in place "
                           "of its own int8 and 0.125"),
              std::string::npos)
        << printed;
}

TEST_F(RoadTest, AnInputDeliveredAsAnOutputIsReadInItsIntegerForm) {
    tf::GraphBuilder g;
    const auto x = g.placeholder("x", tf::DT_FLOAT, Shape{1, 4});
    g.op("Identity", "y", {x}).attr("T", tf::DT_FLOAT);
    g.write((dir / "model.pb").string());
    write_scales({"x", "y"});
    configure({{"MODEL_FILE", "model.pb"}, {"INPUT_OPS", "{x: [1, 4]}"}, {"OUTPUT_OPS", "[x, y]"}});
    driver.process_ops();
    const OpList& list = driver.ops();
    ASSERT_EQ(names(list), (std::vector<std::string>{"x", "x_copy", "y", "x", "y"}));
    EXPECT_EQ(list[3]->type(), "Int16ToFp32");
    EXPECT_EQ(list[3]->input_ops(), (OpList{list[1]}));  // not the float data of the input itself
    EXPECT_EQ(list[0]->output_ops(), (OpList{list[1]}));
    const auto parcel = driver.pack_into_parcel();
    EXPECT_EQ(entry_ids(parcel->outputs), uids(OpList{list[3], list[4]}));
}

// Every conversion op at the boundary moves every element of a scalar, a vector and a matrix.
TEST_F(RoadTest, BoundaryOpsOfEveryRank) {
    for (const Shape& shape : {Shape{}, Shape{16}, Shape{3, 5}})
        for (Format format : {Format::Int8, Format::Int16})
            for (const bool fp32_in : {false, true})
                for (const bool fp16_out : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << shape_text(shape) << " " << format << " fp32 in " << fp32_in
                                                    << ", fp16 out " << fp16_out);
                    tf::GraphBuilder g;
                    const auto x = g.placeholder("x", tf::DT_FLOAT, shape);
                    g.op("Identity", "y", {x}).attr("T", tf::DT_FLOAT);
                    g.write((dir / "model.pb").string());
                    write_scales({"x", "y"}, format);
                    configure({{"MODEL_FILE", "model.pb"},
                               {"INPUT_OPS", "{x: " + shape_text(shape) + "}"},
                               {"OUTPUT_OPS", "[y]"},
                               {"DATA_COMPRESS_ENABLE", format == Format::Int8 ? "true" : "false"},
                               {"FP32_IN_OPS", fp32_in ? "[x]" : "[]"},
                               {"FP16_OUT_OPS", fp16_out ? "[0]" : "[]"}});
                    OpsManager fresh;
                    fresh.process_ops();
                    const OpList& list = fresh.ops();
                    ASSERT_EQ(list.size(), 4u);
                    const int64_t count = numkit::get_shape_num(shape);
                    EXPECT_EQ(list[0]->size(), count * (fp32_in ? 4 : 2));
                    EXPECT_EQ(list[3]->size(), count * (fp16_out ? 2 : 4));
                    for (OpsBase* convert : {list[1], list[3]}) {
                        // The words as the op writes them, before the chain compacts them.
                        convert->write_op_cmd(testing::encoders());
                        int64_t moved = 0;
                        for (const auto& span : bitloom::split_cmds(convert->cmd, false)) {
                            const std::span<const uint32_t> cmd(convert->cmd.data() + span.pos, span.length);
                            moved += bitloom::CmdAssist::get_cmd_domain(bitloom::COPY_CMD_LIST, "height", cmd) *
                                     bitloom::CmdAssist::get_cmd_domain(bitloom::COPY_CMD_LIST, "width", cmd) *
                                     bitloom::CmdAssist::get_cmd_domain(bitloom::COPY_CMD_LIST, "channel", cmd);
                        }
                        EXPECT_EQ(moved, count) << convert->type();
                    }
                }
}

}  // namespace
}  // namespace velkor::v180::runwright
