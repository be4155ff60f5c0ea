// The fixed-point calibration road from the command line: Q records written to SCALE_FILE,
// checked against the reference evaluator run on the same features.
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/real_models.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/tf/transforms.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;

std::map<std::string, nlohmann::json> records_by_name(const std::filesystem::path& path, size_t* count) {
    const auto doc = nlohmann::json::parse(read_file_bytes(path.string()));
    std::map<std::string, nlohmann::json> by_name;
    for (const auto& record : doc) by_name.emplace(record.at("name").get<std::string>(), record);
    *count = doc.size();
    return by_name;
}

// x [1, 4] -> MatMul w -> Add b -> Relu "out".
void write_small_model(const TempDir& dir) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4});
    auto w = b.constant("w", DT_FLOAT, {4, 3}, {0.5, -1, 0.25, 2, 0, 1, -0.5, 0.5, 1, 0.25, -2, 0.75});
    auto bias = b.constant("b", DT_FLOAT, {3}, {0.1, -0.2, 0.3});
    b.op("MatMul", "mm", {x, w}).attr("T", DT_FLOAT);
    b.op("Add", "add", {"mm", bias}).attr("T", DT_FLOAT);
    b.op("Relu", "out", {"add"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    dir.write("cfg.yaml", "MODEL_FILE: model.pb\nINPUT_OPS: {x: [1, 4]}\nOUTPUT_OPS: [out]\n"
                          "IN_FEATS_FILE: feats.txt\nSCALE_FILE: q.json\n");
}

TEST(QuantV120, SmallModelWritesOneRecordPerTensor) {
    TempDir dir;
    write_small_model(dir);
    dir.write("feats.txt", "1,-1,0.5,2,\n-2,0,1,1,\n");
    const auto result = run_velkor("quant -c cfg.yaml --generation v120", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("Run layers: (0-4)/(4) ..."), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Q records of 6 tensors written to"), std::string::npos) << result.output;

    size_t count = 0;
    const auto records = records_by_name(dir / "q.json", &count);
    EXPECT_EQ(count, 6u);
    const struct { const char* name; int64_t Q; double max; } want[] = {
        {"w", 14, 2.0}, {"b", 12, 0.3f}, {"x", 14, 2.0},
        {"mm", 12, 4.75},    // [-1.25, -4.75, 1.25] and [-1.25, 0.5, 1.25]
        {"add", 12, 4.95f},  // the Add ties mm and b, the Relu ties add and out
        {"out", 12, 1.55f},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(records.at(w.name)["Q"], w.Q);
        EXPECT_DOUBLE_EQ(records.at(w.name)["max"].get<double>(), w.max);
        EXPECT_EQ(records.at(w.name)["bits"], 16);
    }
}

TEST(QuantV120, BadSetupsEndWithAnError) {
    TempDir dir;
    write_small_model(dir);
    const auto expect_error = [&](const std::string& args, const std::string& reason) {
        const auto result = run_velkor(args, dir.path());
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_NE(result.output.find(reason), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(dir / "q.json"));
    };
    dir.write("feats.txt", "1,-1,0.5,2,\n-2,0,1,\n");
    expect_error("quant -c cfg.yaml --generation v120", "feats.txt line 2: 3 values");
    expect_error("quant -c cfg.yaml --generation v120 --set IN_FEATS_FILE=''", "[ERROR] IN_FEATS_FILE is not set");
    expect_error("quant -c cfg.yaml --generation v120 --set IN_FEATS_FILE=none.txt", "none.txt");
    const auto run = run_velkor("run -c cfg.yaml --generation v120", dir.path());
    EXPECT_NE(run.exit_code, 0);
}


// Every layer gets a record whose bound is what the reference evaluator measures on the same
// features, and whose Q holds that bound in 16 bits.
TEST(QuantV120, RealModelsGetQRecordsThatCoverEveryLayer) {
    if (models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    for (const RealModel& m : {DNN_S, CNN_S}) {
        SCOPED_TRACE(m.file);
        TempDir dir;
        const std::string model = model_path(m.file).string();
        const int64_t count = num_elements(m.shape);
        const std::string text = lcg_features(12, count, 42);
        dir.write("feats.txt", text);
        dir.write("cfg.yaml", fmt::format("MODEL_FILE: {}\nINPUT_OPS: {{{}: {}}}\nOUTPUT_OPS: [{}]\n"
                                          "IN_FEATS_FILE: feats.txt\nSCALE_FILE: q.json\n",
                                          model, m.input, shape_text(m.shape), m.output));
        const auto result = run_velkor("quant -c cfg.yaml --generation v120", dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
        size_t record_count = 0;
        const auto records = records_by_name(dir / "q.json", &record_count);

        // The graph as the road reads it, run on the same samples.
        GraphDef graph = TransformGraph(read_graph_def(model), {m.input}, {m.output},
                                        {"strip_unused_nodes", "fold_constants"}, {{m.input, m.shape}});
        graph = v122::graphpolish::remove_training_nodes(graph, {m.output});
        std::vector<std::string> layers;
        size_t weights = 0;
        for (const NodeDef& node : graph.node()) {
            if (node.op() != "Const") layers.push_back(node.name());
            else if (node.attr().at("dtype").type() == DT_FLOAT) ++weights;
        }
        std::map<std::string, double> measured;
        Evaluator evaluator(graph);
        size_t start = 0;
        for (int s = 0; s < 12; ++s) {
            const size_t end = text.find('\n', start);
            std::vector<double> values;
            for (size_t p = start; p < end;) {
                const size_t comma = text.find(',', p);
                values.push_back(std::stod(text.substr(p, comma - p)));
                p = comma + 1;
            }
            start = end + 1;
            const FeedList feeds = {{m.input, Tensor::from_doubles(DT_FLOAT, m.shape, values)}};
            const auto outputs = evaluator.run(feeds, layers);
            for (size_t j = 0; j < layers.size(); ++j)
                for (double v : outputs[j].to_doubles()) measured[layers[j]] = std::max(measured[layers[j]], std::abs(v));
        }

        EXPECT_EQ(record_count, layers.size() + weights);
        for (const std::string& layer : layers) {
            SCOPED_TRACE(layer);
            ASSERT_TRUE(records.count(layer));
            const auto& record = records.at(layer);
            EXPECT_EQ(record["bits"], 16);
            EXPECT_DOUBLE_EQ(record["max"].get<double>(), measured[layer]);
            EXPECT_LE(measured[layer] * std::ldexp(1.0, record["Q"].get<int>()), 32768.0);
        }
    }
}

}  // namespace
}  // namespace velkor::testing
