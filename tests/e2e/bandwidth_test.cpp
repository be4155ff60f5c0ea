// The bandwidth report of a compile, from the command line.
#include <tuple>

#include <gtest/gtest.h>

#include "support/bandwidth_report.h"
#include "support/cli.h"
#include "support/container.h"
#include "support/element_bytes.h"
#include "support/ramp.h"
#include "support/scale_rows.h"
#include "support/small_models.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/numkit.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::numkit::Format;

// input [1, 8, 8, 16] -> depthwise 3x3 "dw" -> 1x1 convolution to 80 channels "pw", int16.
void write_separable_model(const TempDir& dir) {
    GraphBuilder b;
    b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 16});
    b.constant("dw_w", DT_FLOAT, Shape{3, 3, 16, 1}, ramp(3 * 3 * 16, 7, 1.0 / 64));
    b.constant("pw_w", DT_FLOAT, Shape{1, 1, 16, 80}, ramp(16 * 80, 5, 1.0 / 64));
    for (const auto& [type, name, input, weight] : {std::tuple{"DepthwiseConv2dNative", "dw", "input", "dw_w"},
                                                    std::tuple{"Conv2D", "pw", "dw", "pw_w"}})
        window_op(b, type, name, {input, weight}, {1, 1, 1, 1}, "VALID", "NHWC").attr("dilations", {1, 1, 1, 1});
    b.write((dir / "model.pb").string());
    write_scale_rows(dir, {{"input", 1.0 / 4096, 8.0, Format::Int16},
                           {"dw_w", 1.0 / 4096, 1.0, Format::Int16},
                           {"dw", 1.0 / 4096, 8.0, Format::Int16},
                           {"pw_w", 1.0 / 4096, 1.0, Format::Int16},
                           {"pw", 1.0 / 4096, 8.0, Format::Int16}});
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
    ASSERT_EQ(report.cmds.size(), full_form_cmds(read_container(dir / "model.bin")).size()) << result.output;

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
