// The model's boundary from the command line: tensors of every rank, and C fields that describe
// exactly the bytes the driver lays out for each input and output.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::numkit::Format;

bool compiles_as_c(const TempDir& dir, const std::string& source) {
    const std::string command = "cd '" + dir.path().string() + "' && cc -c -Wall -Werror " + source + " -o out.o 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST(Boundary, RankOneGraphForBothOutputKinds) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{16});
    b.op("Identity", "output", {input}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(),
                                {{"input", 0, 1.0 / 4096, 8.0, Format::Int16}, {"output", 1, 1.0 / 4096, 8.0, Format::Int16}});
    const std::string settings =
        "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS: {input: [16]}\nOUTPUT_OPS: [output]\n";
    for (const bool fp16_out : {false, true}) {
        SCOPED_TRACE(fp16_out ? "float16 output" : "float32 output");
        const std::string outputs = fp16_out ? "FP16_OUT_OPS: [output]\n" : "";
        dir.write("raw.yaml", settings + outputs + "OUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
        const auto result = run_velkor("run -c raw.yaml", dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;

        const Container c = read_container(dir / "model.bin");
        EXPECT_EQ(c.check, 0xFFFFFFFFu);
        EXPECT_EQ(c.info.at("input_ops")[0].at("shape"), nlohmann::json::array({16}));
        EXPECT_EQ(c.info.at("output_ops")[0].at("shape"), nlohmann::json::array({16}));
        EXPECT_EQ(c.info.at("data_in_len"), 16 * 2);
        EXPECT_EQ(c.info.at("data_out_len"), 16 * (fp16_out ? 2 : 4));
        // Two conversions: the input's as a compact command, the output's closing the chain.
        const std::span<const uint32_t> all(c.cmd);
        ASSERT_EQ(all.size(), 16u + 17u);
        EXPECT_EQ(v180::bitloom::split_cmds(all.first(16), true).size(), 1u);
        EXPECT_EQ(all[16 + 1], v180::bitloom::CMD_CHAIN_END);

        dir.write("c.yaml", settings + outputs + "OUTPUT_TYPE: c_code\nOUTPUT_FILE: model.c\n");
        ASSERT_EQ(run_velkor("run -c c.yaml", dir.path()).exit_code, 0);
        const std::string source = read_file_bytes((dir / "model.c").string());
        EXPECT_NE(source.find(std::string("\t") + (fp16_out ? "npu_data_t" : "float") + " output[16];"),
                  std::string::npos)
            << source;
        EXPECT_TRUE(compiles_as_c(dir, "model.c"));
    }
}

// One input fed as float32, one as float16; the first output delivered as float16 by its
// position, the second as float32. Every field of the C source declares exactly as many bytes
// as the driver gave the tensor in its region: the field sizes are the C compiler's, the region
// sizes the op dump's, and the dump's addresses are the container's.
// Two inputs, each passed to its own output by an Identity ("ya", "yb"), with int16 scales.
void write_two_identities(const TempDir& dir, const std::string& a_name, const Shape& a_shape, const std::string& b_name,
                          const Shape& b_shape) {
    GraphBuilder b;
    b.op("Identity", "ya", {b.placeholder(a_name, DT_FLOAT, a_shape)}).attr("T", DT_FLOAT);
    b.op("Identity", "yb", {b.placeholder(b_name, DT_FLOAT, b_shape)}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    std::vector<v180::numkit::ScaleRecord> scales;
    for (const std::string& name : {a_name, b_name, std::string("ya"), std::string("yb")})
        scales.push_back({name, 0, 1.0 / 256, 128.0, Format::Int16});
    v180::ops::write_scale_file((dir / "scales.json").string(), scales);
}

TEST(Boundary, CFieldsMatchTheRegionsTheDriverPlaced) {
    TempDir dir;
    write_two_identities(dir, "a", {1, 4}, "b", {2, 3});
    const std::string settings = "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS: {a: [1, 4], b: [2, 3]}\n"
                                 "OUTPUT_OPS: [ya, yb]\nFP32_IN_OPS: [a]\nFP16_OUT_OPS: [0]\nVERBOSE: true\n";
    dir.write("c.yaml", settings + "OUTPUT_TYPE: c_code\nOUTPUT_FILE: model.c\n");
    const auto result = run_velkor("run -c c.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    dir.write("raw.yaml", settings + "OUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
    ASSERT_EQ(run_velkor("run -c raw.yaml", dir.path()).exit_code, 0);
    const Container container = read_container(dir / "model.bin");

    // The region entries: the ops of I/O type "in" and "separate_out" in the op dump.
    std::map<std::string, DumpedOp> region;
    for (const DumpedOp& op : read_op_dump(result.output))
        if (op.io_type == "in" || op.io_type == "separate_out") region[op.name] = op;
    ASSERT_EQ(region.size(), 4u) << result.output;
    for (const char* list : {"input_ops", "output_ops"})
        for (const auto& entry : container.info.at(list))
            EXPECT_EQ(region.at(entry.at("op_name")).data_addr, entry.at("data_addr").get<int64_t>());

    // The fields of the three structures, as the source declares them.
    const std::string source = read_file_bytes((dir / "model.c").string());
    EXPECT_NE(source.find(" *   FP16_OUT_OPS           : [0]\n"), std::string::npos);
    const std::regex structure(R"(struct (\w+) \{\n((?:\t[^\n]*\n)*)\})");
    const std::regex field(R"(\t(npu_data_t|float) (\w+)((?:\[\d+\])*);)");
    std::map<std::string, std::vector<std::string>> fields;
    std::string asserts;
    for (auto s = std::sregex_iterator(source.begin(), source.end(), structure); s != std::sregex_iterator(); ++s) {
        const std::string name = (*s)[1], body = (*s)[2];
        for (auto f = std::sregex_iterator(body.begin(), body.end(), field); f != std::sregex_iterator(); ++f) {
            const std::string member = (*f)[2];
            fields[name].push_back(std::string((*f)[1]) + " " + member);
            asserts += "_Static_assert(sizeof(((struct " + name + " *)0)->" + member + ") == " +
                       std::to_string(region.at(member).data_size) + ", \"" + name + "." + member + "\");\n";
        }
    }
    EXPECT_EQ(fields["input"], (std::vector<std::string>{"float a", "npu_data_t b"}));
    EXPECT_EQ(fields["output"], (std::vector<std::string>{"npu_data_t ya", "float yb"}));
    EXPECT_EQ(fields["in_out"], (std::vector<std::string>{"float a", "npu_data_t b", "float yb"}));
    EXPECT_EQ(region.at("a").data_size, 4 * 4);
    EXPECT_EQ(region.at("ya").data_size, 4 * 2);
    dir.write("checked.c", source + asserts);
    EXPECT_TRUE(compiles_as_c(dir, "checked.c")) << asserts;
}

// Field names are C identifiers whatever the ops or the configuration call them: a keyword takes
// a trailing "_", any other character "_", a leading digit a leading "_".
TEST(Boundary, FieldsNamedLikeCKeywordsStillCompile) {
    TempDir dir;
    write_two_identities(dir, "int", {1, 4}, "while", {1, 4});
    dir.write("c.yaml", "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS: {int: [1, 4], while: [1, 4]}\n"
                        "OUTPUT_OPS: [ya, yb]\nUSER_OUTPUT_NAMES: [float, 2 asm]\nOUTPUT_FILE: model.c\n");
    const auto result = run_velkor("run -c c.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::string source = read_file_bytes((dir / "model.c").string());
    for (const char* field : {"\tnpu_data_t int_[1][4];", "\tnpu_data_t while_[1][4];", "\tfloat float_[1][4];",
                              "\tfloat _2_asm[1][4];"})
        EXPECT_NE(source.find(field), std::string::npos) << field << "\n" << source.substr(0, 2000);
    EXPECT_TRUE(compiles_as_c(dir, "model.c"));
    dir.write("asm.yaml", "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS: {int: [1, 4], while: [1, 4]}\n"
                          "OUTPUT_OPS: [ya, yb]\nUSER_OUTPUT_NAMES: [asm, return]\nOUTPUT_FILE: asm.c\n");
    ASSERT_EQ(run_velkor("run -c asm.yaml", dir.path()).exit_code, 0);
    EXPECT_NE(read_file_bytes((dir / "asm.c").string()).find("\tfloat asm_[1][4];"), std::string::npos);
    EXPECT_TRUE(compiles_as_c(dir, "asm.c"));
}

TEST(Boundary, Fp16OutOpsEntriesMustMatchAnOutput) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4});
    b.op("Identity", "y", {x}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(),
                                {{"x", 0, 1.0 / 256, 1.0, Format::Int16}, {"y", 1, 1.0 / 256, 1.0, Format::Int16}});
    const std::pair<const char*, const char*> cases[] = {
        {"[1]", "[ERROR] FP16_OUT_OPS entry 1 names no output: the model has 1 output, at position 0, at line 6 of cfg.yaml"},
        {"['0']", "[ERROR] FP16_OUT_OPS entry \"0\" names no output, at line 6 of cfg.yaml"},
        {"[z]", "[ERROR] FP16_OUT_OPS entry \"z\" names no output, at line 6 of cfg.yaml"},
    };
    for (const auto& [entries, message] : cases) {
        dir.write("cfg.yaml", std::string("MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS: {x: [1, 4]}\n"
                                          "OUTPUT_OPS: [y]\nOUTPUT_FILE: out.c\nFP16_OUT_OPS: ") +
                                  entries + "\n");
        const auto result = run_velkor("run -c cfg.yaml", dir.path());
        EXPECT_EQ(result.exit_code, 1) << entries;
        EXPECT_NE(result.output.find(std::string(message) + "\n"), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.c"));
    }
}

}  // namespace
}  // namespace velkor::testing
