// The bandwidth report of a compile, from the command line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bandwidth_report.h"
#include "support/cli.h"
#include "support/element_bytes.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::numkit::Format;

// input [1, 8, 8, 16] -> depthwise 3x3 "dw" -> 1x1 convolution to 80 channels "pw", int16.
void write_separable_model(const TempDir& dir) {
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 16});
    std::vector<double> dw, pw;
    for (int i = 0; i < 3 * 3 * 16; ++i) dw.push_back(((i % 7) - 3) / 64.0);
    for (int i = 0; i < 16 * 80; ++i) pw.push_back(((i % 5) - 2) / 64.0);
    auto dw_w = b.constant("dw_w", DT_FLOAT, Shape{3, 3, 16, 1}, dw);
    auto pw_w = b.constant("pw_w", DT_FLOAT, Shape{1, 1, 16, 80}, pw);
    const auto conv = [&](const char* type, const char* name, const std::string& in, const std::string& w) -> NodeBuilder {
        return b.op(type, name, {in, w})
            .attr("T", DT_FLOAT)
            .attr("strides", {1, 1, 1, 1})
            .attr("padding", "VALID")
            .attr("data_format", "NHWC")
            .attr("dilations", {1, 1, 1, 1});
    };
    conv("Conv2D", "pw", conv("DepthwiseConv2dNative", "dw", input, dw_w), pw_w);
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), {{"input", 0, 1.0 / 4096, 8.0, Format::Int16},
                                                                 {"dw_w", 1, 1.0 / 4096, 1.0, Format::Int16},
                                                                 {"dw", 2, 1.0 / 4096, 8.0, Format::Int16},
                                                                 {"pw_w", 3, 1.0 / 4096, 1.0, Format::Int16},
                                                                 {"pw", 4, 1.0 / 4096, 8.0, Format::Int16}});
}

TEST(BandwidthReport, TotalsAreThePerCommandRecordsAndEveryCommandIsCountedOnce) {
    TempDir dir;
    write_separable_model(dir);
    dir.write("cfg.yaml",
              "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS: {input: [1, 8, 8, 16]}\nOUTPUT_OPS: [pw]\n"
              "FP16_OUT_OPS: [pw]\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\nBANDWIDTH_REPORT: true\n");
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output.find("No bandwidth estimate"), std::string::npos) << "every command has an estimate";
    const BandwidthTables report = parse_bandwidth_report(result.output);

    // One row per command of the image.
    const std::string bytes = read_file_bytes((dir / "model.bin").string());
    const uint32_t json_len = (uint8_t(bytes[4]) << 24) | (uint8_t(bytes[5]) << 16) | (uint8_t(bytes[6]) << 8) |
                              uint8_t(bytes[7]);
    const auto info = nlohmann::json::parse(bytes.substr(8, json_len));
    std::vector<uint32_t> cmd(info.at("cmd_content_len").get<size_t>() / 4);
    std::memcpy(cmd.data(), bytes.data() + 8 + json_len + 1, cmd.size() * 4);
    const std::span<const uint32_t> all(cmd);
    const size_t compact = v180::bitloom::split_cmds(all.first(all.size() - 17), true).size();
    ASSERT_EQ(report.cmds.size(), compact + 1) << result.output;

    // The totals are the sum of the rows.
    Regions read, write;
    for (const auto& row : report.cmds) {
        for (const auto& [region, n] : region_bytes(row[3])) read[region] += n;
        for (const auto& [region, n] : region_bytes(row[4])) write[region] += n;
    }
    for (const char* region : {"DATA", "DATA_IN", "DATA_OUT", "CACHE", "WEIGHT"}) {
        EXPECT_EQ(report.read.at(region), read[region]) << region;
        EXPECT_EQ(report.write.at(region), write[region]) << region;
    }
    int64_t read_sum = 0, write_sum = 0;
    for (const auto& [region, n] : read) read_sum += n;
    for (const auto& [region, n] : write) write_sum += n;
    EXPECT_EQ(report.read.at("total"), read_sum);
    EXPECT_EQ(report.write.at("total"), write_sum);

    // The model's input is read once and its output written once, though the output's
    // conversion is cut into two commands (64 and 16 channels).
    EXPECT_EQ(report.read.at("DATA_IN"), 8 * 8 * 16 * S16);
    EXPECT_EQ(report.write.at("DATA_OUT"), 6 * 6 * 80 * S16);
    std::vector<std::string> out_rows;
    for (const auto& row : report.cmds)
        if (row[4].rfind("DATA_OUT", 0) == 0) out_rows.push_back(row[1] + " " + row[2]);
    EXPECT_EQ(out_rows, (std::vector<std::string>{"pw copy: [1, 36, 64]", "pw copy: [1, 36, 16]"}));
    // Depthwise and pointwise commands with their window counts.
    EXPECT_EQ(report.cmds[2][2], "dsconv: [1, 8, 8, 16], [3, 3, 16, 1], [1, 6, 6, 16], bias: 0");
    EXPECT_EQ(report.cmds[2][3], "DATA " + std::to_string(36 * 9 * 16 * S16) + ", WEIGHT " +
                                     std::to_string(36 * 9 * 16 * S16));
    // 80 output channels are three groups of 32: the input is read three times.
    EXPECT_EQ(report.cmds[4][3], "DATA " + std::to_string(36 * 16 * 3 * S16) + ", WEIGHT " +
                                     std::to_string(36 * 16 * 80 * S16));
}

}  // namespace
}  // namespace velkor::testing
