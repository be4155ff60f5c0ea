// The reports of a v150 compile of DS_CNN_S up to its last convolution block: the bandwidth of
// every command, the FLOPs of every op and the memory report's weight sections, each checked
// against the compiled image or an independent count; and the fully-connected split of DNN_S.
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bandwidth_report.h"
#include "support/cli.h"
#include "support/container.h"
#include "support/element_bytes.h"

namespace velkor::testing {
namespace {

// Every layer of the model up to this output is 25 x 5 x 64.
constexpr int64_t kLayerElements = 25 * 5 * 64;

// A directory with DS_CNN_S calibrated for the v150 road up to its last convolution block.
class DsCnnS : public ::testing::Test {
protected:
    void SetUp() override {
        if (models_dir().empty()) GTEST_SKIP() << "no shared models folder";
        dir.write("feats.csv", lcg_features(4, 49 * 10, 5));
        dir.write("cfg.yaml", "GENERATION: v150\nMODEL_FILE: " + model_path("DS_CNN_S.pb").string() +
                                  "\nINPUT_OPS: {Reshape_1: [1, 49, 10, 1]}\n"
                                  "OUTPUT_OPS: [MobileNet/conv_ds_4/pw_batch_norm/Relu]\n"
                                  "IN_FEATS_FILE: feats.csv\nSCALE_FILE: scales.json\n"
                                  "OUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
        const auto result = run_velkor("quant -c cfg.yaml", dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
    }
    // `velkor run` with `settings` ("--set K=V ..."), its output and the container it wrote.
    std::pair<std::string, Container> run(const std::string& settings) {
        const auto result = run_velkor("run -c cfg.yaml " + settings, dir.path());
        EXPECT_EQ(result.exit_code, 0) << result.output;
        if (result.exit_code != 0) return {result.output, Container{}};
        return {result.output, read_container(dir / "model.bin")};
    }

    TempDir dir;
};

TEST_F(DsCnnS, BandwidthTotalsAreTheCommandRecordsAndEveryCommandIsCountedOnce) {
    Regions weight_reads;  // by cache size
    for (const int64_t cache : {0, 40000}) {
        SCOPED_TRACE("WEIGHT_CACHE_SIZE " + std::to_string(cache));
        const auto [output, c] = run("--set BANDWIDTH_REPORT=true --set WEIGHT_CACHE_SIZE=" + std::to_string(cache));
        const BandwidthTables report = parse_bandwidth_report(output);

        // One row per command of the image, or a mention among those without an estimate: the
        // pads' fills and the batch norms, nothing else.
        EXPECT_EQ(static_cast<int64_t>(report.cmds.size()) + report.not_estimated,
                  static_cast<int64_t>(command_count(c)));
        std::smatch listed;
        ASSERT_TRUE(std::regex_search(output, listed, std::regex("No bandwidth estimate for \\d+ command\\(s\\): ([^\n]*)")));
        std::stringstream entries(listed[1].str());
        int64_t entry_count = 0;
        for (std::string entry; std::getline(entries, entry, ';'); ++entry_count)
            EXPECT_TRUE(entry.ends_with("same_pad") || entry.ends_with("FusedBatchNorm")) << entry;
        EXPECT_EQ(entry_count, report.not_estimated);

        // The totals are the sum of the rows, region by region and over all regions.
        Regions read, write;
        for (const auto& row : report.cmds) {
            for (const auto& [region, n] : region_bytes(row[3])) read[region] += n;
            for (const auto& [region, n] : region_bytes(row[4])) write[region] += n;
        }
        int64_t read_sum = 0, write_sum = 0;
        for (const char* region : {"DATA", "DATA_IN", "DATA_OUT", "CACHE", "WEIGHT", "WEIGHT_CACHE"}) {
            EXPECT_EQ(report.read.at(region), read[region]) << region;
            EXPECT_EQ(report.write.at(region), write[region]) << region;
            read_sum += read[region];
            write_sum += write[region];
        }
        EXPECT_EQ(report.read.at("total"), read_sum);
        EXPECT_EQ(report.write.at("total"), write_sum);

        // The input is read once, by its conversion, and the output written once.
        EXPECT_EQ(report.read.at("DATA_IN"), 49 * 10 * S16);
        EXPECT_EQ(report.write.at("DATA_OUT"), kLayerElements * S16);
        EXPECT_EQ(report.write.at("DATA_IN") + report.read.at("DATA_OUT"), 0);
        // The cached weights are read from the cache instead: the same bytes, in another region.
        EXPECT_EQ(report.read.at("WEIGHT_CACHE") > 0, cache > 0);
        weight_reads[std::to_string(cache)] = report.read.at("WEIGHT") + report.read.at("WEIGHT_CACHE");
    }
    EXPECT_EQ(weight_reads["0"], weight_reads["40000"]);
}

TEST_F(DsCnnS, VerboseGivesEveryOpItsFlopsAndTheTotalIsTheModelsCount) {
    const auto [output, c] = run("--set VERBOSE=true");
    const std::vector<DumpedOp> ops = read_op_dump(output);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, std::regex("total ops num: +(\\d+)\n")));
    EXPECT_EQ(ops.size(), std::stoul(m[1])) << "every op's block has its FLOPs line";
    ASSERT_TRUE(std::regex_search(output, m, std::regex("total flops: +(\\d+)\n")));
    const int64_t total = std::stoll(m[1]);

    // Two operations per multiply-add, one per bias element, two per batch-norm element.
    const int64_t conv_1 = 2 * kLayerElements * (10 * 4 * 1) + kLayerElements;  // 10x4 filter, one channel
    const int64_t depthwise = 2 * kLayerElements * (3 * 3) + kLayerElements;
    const int64_t pointwise = 2 * kLayerElements * 64 + kLayerElements;
    const int64_t batch_norm = 2 * kLayerElements;
    EXPECT_EQ(total, conv_1 + 4 * (depthwise + pointwise) + 9 * batch_norm);

    int64_t sum = 0;
    for (const DumpedOp& op : ops) {
        sum += op.flops;
        if (op.type == "DepthwiseConv2dBiasAdd") EXPECT_EQ(op.flops, depthwise) << op.name;
        else if (op.type == "Conv2DBiasAdd") EXPECT_EQ(op.flops, op.name == "MobileNet/conv_1/BiasAdd" ? conv_1 : pointwise) << op.name;
        else if (op.type == "FusedBatchNorm") EXPECT_EQ(op.flops, batch_norm) << op.name;
        else EXPECT_EQ(op.flops, 0) << op.name << " (" << op.type << ")";
    }
    EXPECT_EQ(sum, total);
}

// The largest end offset a weight section of the memory report shows.
int64_t section_end(const std::string& output, const std::string& banner) {
    const size_t from = output.find(banner);
    if (from == std::string::npos) return -1;
    std::stringstream lines(output.substr(from));
    std::string line;
    std::getline(lines, line);
    int64_t end = 0;
    while (std::getline(lines, line) && line.rfind("=====", 0) != 0)
        if (line.rfind("0x", 0) == 0) end = std::max<int64_t>(end, std::stoll(line.substr(2), nullptr, 16));
    return end;
}

TEST_F(DsCnnS, MemoryReportWeightSectionsEndWhereTheImagesEnd) {
    for (const int64_t cache : {0, 40000}) {
        SCOPED_TRACE("WEIGHT_CACHE_SIZE " + std::to_string(cache));
        const auto [output, c] = run("--set MEMINFO=true --set WEIGHT_CACHE_SIZE=" + std::to_string(cache));
        // This model has no read-only blocks, and every weight is a whole number of words: each
        // section ends where its image ends.
        EXPECT_EQ(section_end(output, "= WEIGHTS ="), c.info.at("weight_content_len").get<int64_t>());
        if (cache == 0) {
            EXPECT_EQ(section_end(output, "= CACHE WEIGHTS ="), -1);
            EXPECT_TRUE(c.tmp.empty());
        } else {
            EXPECT_EQ(section_end(output, "= CACHE WEIGHTS ="), static_cast<int64_t>(c.tmp.size()));
            EXPECT_GT(c.tmp.size(), 0u);
            EXPECT_LT(static_cast<int64_t>(c.tmp.size()), cache);
        }
    }
}

}  // namespace
}  // namespace velkor::testing

namespace velkor::testing {
namespace {

// With COMPRESS_ENABLE the v150 road cuts the fully-connected weights of DNN_S into parts of 32
// output channels, joined under each layer's own name; the arithmetic stays what it was.
TEST(V150Road, CompressEnableSplitsTheFullyConnectedLayersOfDnnS) {
    if (models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    TempDir dir;
    dir.write("feats.csv", lcg_features(4, 250, 5));
    dir.write("cfg.yaml", "GENERATION: v150\nMODEL_FILE: " + model_path("DNN_S.pb").string() +
                              "\nINPUT_OPS: {Reshape: [1, 250]}\nOUTPUT_OPS: [add]\nCOMPRESS_ENABLE: true\n"
                              "IN_FEATS_FILE: feats.csv\nSCALE_FILE: scales.json\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
    auto result = run_velkor("quant -c cfg.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    result = run_velkor("run -c cfg.yaml --set VERBOSE=true", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;

    std::map<std::string, std::string> types;
    int64_t flops = 0;
    for (const DumpedOp& op : read_op_dump(result.output)) {
        types[op.name] = op.type;
        flops += op.flops;
    }
    // 144 output channels: four parts of 32 and one of 16. The last layer ("MatMul", 12 wide)
    // stays whole.
    for (const char* layer : {"fc1", "fc2", "fc3"}) {
        for (int part = 0; part < 5; ++part)
            EXPECT_EQ(types[fmt::format("{}/MatMul_split{}", layer, part)], "MatMul") << layer << " part " << part;
        EXPECT_EQ(types.count(fmt::format("{}/MatMul_split5", layer)), 0u) << layer;
        EXPECT_EQ(types[fmt::format("{}/MatMul", layer)], "ConcatV2") << layer;
    }
    EXPECT_EQ(types["MatMul"], "MatMul");
    // Two operations per multiply-add and one per bias element, split or not.
    EXPECT_EQ(flops, 2 * (250 * 144 + 2 * 144 * 144 + 144 * 12) + 3 * 144 + 12);
    EXPECT_EQ(read_container(dir / "model.bin").check, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace velkor::testing
