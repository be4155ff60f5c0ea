// The v150 road from the command line: quant then run on graphs with SAME depthwise
// convolutions, encrypted models, and the shared real models end to end.
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/real_models.h"
#include "support/container.h"
#include "support/ramp.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;

bool compiles_as_c(const TempDir& dir, const std::string& source) {
    const std::string command = "cd '" + dir.path().string() + "' && cc -c -Wall -Werror '" + source + "' -o out.o 2>&1";
    return std::system(command.c_str()) == 0;
}

// The compile's time stamp, which differs between two compiles of one model.
std::string without_stamp(const std::string& text) { return std::regex_replace(text, std::regex("\\(\\d{14}\\)"), "(stamp)"); }

// input [1, 9, 6, 1] -> Conv2D [3, 3, 1, 4] SAME stride 2 "conv" -> depthwise [3, 3, 4, 1] SAME
// "dw" -> Relu "relu" -> Add of a per-channel constant "out".
void write_depthwise_model(const TempDir& dir) {
    GraphBuilder b;
    b.placeholder("input", DT_FLOAT, Shape{1, 9, 6, 1});
    b.constant("w1", DT_FLOAT, {3, 3, 1, 4}, ramp(3 * 3 * 4, 7, 1.0 / 8));
    b.constant("w2", DT_FLOAT, {3, 3, 4, 1}, ramp(3 * 3 * 4, 5, 1.0 / 4));
    auto bias = b.constant("bias", DT_FLOAT, {4}, {0.5, -0.25, 0.125, 1.0});
    for (const auto& [type, name, data, filter, stride] :
         {std::tuple{"Conv2D", "conv", "input", "w1", 2}, std::tuple{"DepthwiseConv2dNative", "dw", "conv", "w2", 1}})
        b.op(type, name, {data, filter})
            .attr("T", DT_FLOAT)
            .attr("strides", {1, stride, stride, 1})
            .attr("padding", "SAME")
            .attr("data_format", "NHWC")
            .attr("dilations", {1, 1, 1, 1});
    b.op("Relu", "relu", {"dw"}).attr("T", DT_FLOAT);
    b.op("Add", "out", {"relu", bias}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    dir.write("feats.csv", lcg_features(6, 9 * 6, 11));
}

std::string depthwise_config(const std::string& extra = "") {
    return "GENERATION: v150\nMODEL_FILE: model.pb\nINPUT_OPS: {input: [1, 9, 6, 1]}\nOUTPUT_OPS: [out]\n"
           "IN_FEATS_FILE: feats.csv\nSCALE_FILE: scales.json\n" + extra;
}

TEST(V150Road, QuantThenRunSplitsSameDepthwiseAndWritesBothKinds) {
    TempDir dir;
    write_depthwise_model(dir);
    dir.write("cfg.yaml", depthwise_config());
    auto result = run_velkor("quant -c cfg.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // The paddings the rewrite makes are calibrated like every other op.
    const auto records = nlohmann::json::parse(read_file_bytes((dir / "scales.json").string()));
    std::set<std::string> names;
    for (const auto& r : records) names.insert(r.at("name").get<std::string>());
    for (const char* name : {"conv/same_pad", "dw/same_pad", "conv", "dw", "out"}) EXPECT_TRUE(names.count(name)) << name;

    result = run_velkor("run -c cfg.yaml --set OUTPUT_TYPE=c_code --set OUTPUT_FILE=model.c --set VERBOSE=true", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(compiles_as_c(dir, "model.c"));
    std::map<std::string, std::string> types;
    for (const DumpedOp& op : read_op_dump(result.output)) types[op.name] = op.type;
    EXPECT_EQ(types["conv/same_pad"], "Pad");
    EXPECT_EQ(types["dw/same_pad"], "Pad");
    // Integer data from the records: converted behind the input and at the output.
    EXPECT_EQ(types["input_copy"], "Fp16ToInt16");
    EXPECT_EQ(types["out"], "Int16ToFp32");

    result = run_velkor("run -c cfg.yaml --set OUTPUT_TYPE=raw --set OUTPUT_FILE=model.bin", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const Container c = read_container(dir / "model.bin");
    EXPECT_EQ(c.check, 0xFFFFFFFFu);
    EXPECT_EQ(c.info.at("data_in_len"), 9 * 6 * 2);
    EXPECT_EQ(c.info.at("data_out_len"), 5 * 3 * 4 * 4);
    EXPECT_FALSE(c.cmd.empty());
}

// Without a scale file every op holds half precision, which a MAC op cannot take: the refusal
// is the missing file, with the calibration that writes it, as on v180.
TEST(V150Road, MacOpsWithoutIntegerFormatsAreRefused) {
    TempDir dir;
    write_depthwise_model(dir);
    dir.write("cfg.yaml", depthwise_config("OUTPUT_FILE: model.c\n"));
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("[ERROR] conv (Conv2D) needs the scale of its data conv/same_pad: SCALE_FILE " +
                                 (dir / "scales.json").string() +
                                 " is missing; velkor quant -c cfg.yaml --generation v150 writes it\n"),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "model.c"));
}

// x [1, 4, 8] + y [1, 4, 1]: the narrower operand is widened through a read-only block
// that the matrix command reads from the weights or from the weight cache.
TEST(V150Road, AReadOnlyBlockIsAddressedInTheRegionItIsPlacedIn) {
    TempDir dir;
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 4, 8});
    b.placeholder("y", DT_FLOAT, Shape{1, 4, 1});
    b.op("Add", "out", {"x", "y"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    dir.write("cfg.yaml", "MODEL_FILE: model.pb\nINPUT_OPS: {x: [1, 4, 8], y: [1, 4, 1]}\nOUTPUT_OPS: [out]\n"
                          "OUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\nSCALE_FILE: scales.json\n");
    dir.write("scales.json", R"([{"name": "x", "scale": 0.001, "format": "int16"},
        {"name": "y", "scale": 0.001, "format": "int16"}, {"name": "out", "scale": 0.002, "format": "int16"}])");
    const struct {
        const char* settings;
        uint32_t region;
    } cases[] = {
        {" --generation v150", 6},
        {" --generation v150 --set WEIGHT_CACHE_SIZE=65536", 5},
        {" --generation v180", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        const auto result = run_velkor(std::string("run -c cfg.yaml") + c.settings, dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
        const Container container = read_container(dir / "model.bin");
        int matrix_cmds = 0;
        for (const auto& cmd : full_form_cmds(container)) {
            if ((cmd[0] & 0xff) != 64) continue;  // the matrix command
            ++matrix_cmds;
            EXPECT_EQ(cmd[3] >> 28, c.region);  // its weight_addr
        }
        EXPECT_EQ(matrix_cmds, 1);
    }
}

// An encrypted copy of a model, made with the openssl command line: the AES key wrapped with
// RSA-OAEP (SHA-256) for key.pem, the counter block, the AES-CTR ciphertext.
class V150Encrypted : public ::testing::Test {
protected:
    void openssl(const std::string& args) {
        const std::string command = "cd '" + dir.path().string() + "' && openssl " + args + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void SetUp() override {
        // A half-precision graph: it compiles without scale records.
        GraphBuilder b;
        auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 8});
        auto c = b.constant("c", DT_FLOAT, {8}, ramp(8, 8, 0.25));
        b.op("Relu", "relu", {x}).attr("T", DT_FLOAT);
        b.op("Mul", "y", {"relu", c}).attr("T", DT_FLOAT);
        b.write((dir / "model.pb").string());
        openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem");
        openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem");
        openssl("rand -out aes.bin 32");
        openssl("pkeyutl -encrypt -inkey key.pem -in aes.bin -out wrapped.bin -pkeyopt rsa_padding_mode:oaep "
                "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256");
        openssl("rand -out iv.bin 16");
        const std::string key_hex = hex(read_file_bytes((dir / "aes.bin").string()));
        const std::string iv_hex = hex(read_file_bytes((dir / "iv.bin").string()));
        openssl("enc -aes-256-ctr -K " + key_hex + " -iv " + iv_hex + " -in model.pb -out ct.bin");
        const std::string sealed = read_file_bytes((dir / "wrapped.bin").string()) +
                                   read_file_bytes((dir / "iv.bin").string()) + read_file_bytes((dir / "ct.bin").string());
        dir.write("sealed.pb", sealed);
        dir.write("short.pb", sealed.substr(0, 256 + 15));
        dir.write("cfg.yaml",
                  "GENERATION: v150\nINPUT_OPS: {x: [1, 4, 4, 8]}\nOUTPUT_OPS: [y]\nMODEL_DECRYPT_KEY: key.pem\n");
    }
    static std::string hex(const std::string& bytes) {
        std::string text;
        for (unsigned char ch : bytes) text += fmt::format("{:02x}", ch);
        return text;
    }
    CliResult compile(const std::string& model, bool encrypted, const std::string& output, const std::string& extra = "") {
        return run_velkor("run -c cfg.yaml --set MODEL_FILE=" + model + " --set MODEL_ENCRYPTED=" +
                              (encrypted ? "true" : "false") + " --set OUTPUT_FILE=" + output + extra,
                          dir.path());
    }
    TempDir dir;
};

TEST_F(V150Encrypted, CompilesToWhatThePlainModelCompilesTo) {
    for (const char* kind : {"c_code", "raw"}) {
        SCOPED_TRACE(kind);
        const std::string type = std::string(" --set OUTPUT_TYPE=") + kind;
        auto plain = compile("model.pb", false, "plain.out", type);
        ASSERT_EQ(plain.exit_code, 0) << plain.output;
        auto sealed = compile("sealed.pb", true, "sealed.out", type);
        ASSERT_EQ(sealed.exit_code, 0) << sealed.output;
        EXPECT_EQ(without_stamp(read_file_bytes((dir / "sealed.out").string())),
                  without_stamp(read_file_bytes((dir / "plain.out").string())));
    }
}

TEST_F(V150Encrypted, AWrongKeyOrATruncatedFileFailsCleanly) {
    const std::string key_text = read_file_bytes((dir / "other.pem").string());
    const struct {
        const char* model;
        const char* key;
    } cases[] = {{"sealed.pb", "other.pem"}, {"short.pb", "key.pem"}, {"model.pb", "key.pem"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.key);
        const auto result = compile(c.model, true, "out.c", std::string(" --set MODEL_DECRYPT_KEY=") + c.key);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.output.find("[ERROR] "), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.model), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("PRIVATE KEY"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find(key_text.substr(40, 40)), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.c"));
    }
}

const RealModel kRealModels[] = {CNN_S, DNN_S, DS_CNN_S};

std::string real_config(const RealModel& m) {
    return fmt::format("GENERATION: v150\nMODEL_FILE: {}\nINPUT_OPS: {{{}: {}}}\nOUTPUT_OPS: [{}]\n"
                       "IN_FEATS_FILE: feats.csv\nSCALE_FILE: scales.json\n",
                       model_path(m.file).string(), m.input, shape_text(m.shape), m.output);
}

TEST(V150Road, RealModelsQuantThenRunEndToEnd) {
    if (models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    for (const RealModel& m : kRealModels) {
        SCOPED_TRACE(m.file);
        TempDir dir;
        dir.write("feats.csv", lcg_features(4, sample_size(m), 5));
        dir.write("cfg.yaml", real_config(m));
        auto result = run_velkor("quant -c cfg.yaml", dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
        for (const char* cache : {"0", "4096"}) {
            SCOPED_TRACE(std::string("WEIGHT_CACHE_SIZE ") + cache);
            const std::string set = std::string(" --set WEIGHT_CACHE_SIZE=") + cache;
            result = run_velkor("run -c cfg.yaml --set OUTPUT_TYPE=c_code --set OUTPUT_FILE=model.c" + set, dir.path());
            ASSERT_EQ(result.exit_code, 0) << result.output;
            EXPECT_TRUE(compiles_as_c(dir, "model.c"));
            const bool cached = std::string(cache) != "0";
            // The weight-cache image is an array of the C source exactly when something is cached.
            EXPECT_EQ(read_file_bytes((dir / "model.c").string()).find("tmp_content = (void*)0;") == std::string::npos,
                      cached);
            result = run_velkor("run -c cfg.yaml --set OUTPUT_TYPE=raw --set OUTPUT_FILE=model.bin" + set, dir.path());
            ASSERT_EQ(result.exit_code, 0) << result.output;
            const Container c = read_container(dir / "model.bin");
            EXPECT_EQ(c.check, 0xFFFFFFFFu);
            EXPECT_FALSE(c.cmd.empty());
            EXPECT_EQ(c.info.at("tmp_content_len").get<int64_t>(), static_cast<int64_t>(c.tmp.size()));
            EXPECT_EQ(c.tmp.empty(), !cached);
        }
    }
}

TEST(V150Road, WholeDsCnnSStopsAtItsAveragePool) {
    if (models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    TempDir dir;
    RealModel whole = kRealModels[2];
    whole.output = "MobileNet/fc1/BiasAdd";
    dir.write("feats.csv", lcg_features(2, sample_size(whole), 5));
    dir.write("cfg.yaml", real_config(whole));
    for (const char* road : {"quant", "run"}) {
        SCOPED_TRACE(road);
        const auto result = run_velkor(std::string(road) + " -c cfg.yaml", dir.path());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.output.find("[ERROR] MobileNet/avg_pool/AvgPool ksize is not equal to strides"),
                  std::string::npos)
            << result.output;
    }
}

}  // namespace
}  // namespace velkor::testing
