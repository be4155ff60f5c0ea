#include "support/npu_check.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "velkor/tf/evaluator.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {

namespace {

using v180::numkit::Format;

tf::FeedList feed_list(const std::vector<Feed>& feeds) {
    tf::FeedList list;
    for (const Feed& f : feeds) list.emplace_back(f.name, tf::Tensor::from_doubles(tf::DT_FLOAT, f.shape, f.values));
    return list;
}

std::vector<std::string> data_inputs(const tf::NodeDef& node) {
    std::vector<std::string> names;
    for (const std::string& input : node.input())
        if (!input.starts_with("^")) names.push_back(tf::parse_tensor_ref(input).node);
    return names;
}

// The nodes `fetches` need, back to the fed ones.
std::vector<const tf::NodeDef*> needed_nodes(const tf::GraphDef& graph, const std::vector<Feed>& feeds,
                                             const std::vector<std::string>& fetches) {
    std::map<std::string, const tf::NodeDef*> by_name;
    for (const tf::NodeDef& node : graph.node()) by_name[node.name()] = &node;
    std::set<std::string> fed;
    for (const Feed& f : feeds) fed.insert(f.name);
    std::set<std::string> seen;
    std::vector<std::string> pending;
    for (const std::string& fetch : fetches) pending.push_back(tf::parse_tensor_ref(fetch).node);
    std::vector<const tf::NodeDef*> nodes;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (!seen.insert(name).second) continue;
        const tf::NodeDef* node = by_name.at(name);
        nodes.push_back(node);
        if (!fed.count(name))
            for (const std::string& input : data_inputs(*node)) pending.push_back(input);
    }
    return nodes;
}

// How many outputs a node has, where it may have several.
int output_count(const tf::NodeDef& node) {
    for (const char* key : {"num_split", "num"}) {
        const auto it = node.attr().find(key);
        if (it != node.attr().end()) return static_cast<int>(it->second.i());
    }
    return 1;
}

double largest_code(Format format) { return static_cast<double>(v180::numkit::format_row(format).max); }

}  // namespace

std::vector<double> sample_values(int64_t count, uint64_t seed, double lo, double hi) {
    std::vector<double> values(static_cast<size_t>(count));
    for (double& v : values) {
        seed = (seed * 1103515245 + 12345) % (uint64_t{1} << 31);
        v = lo + (hi - lo) * static_cast<double>(seed) / static_cast<double>(uint64_t{1} << 31);
    }
    return values;
}

std::vector<double> half_rounded(std::vector<double> values) {
    for (double& v : values) v = from_half(to_half(v));
    return values;
}

std::vector<Feed> as_converted(std::vector<Feed> feeds, const std::vector<v180::numkit::ScaleRecord>& records) {
    for (Feed& f : feeds) {
        const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.name == f.name; });
        if (record == records.end()) {
            ADD_FAILURE() << "no scale record of input " << f.name;
            continue;
        }
        if (!v180::numkit::is_integer(record->format)) continue;
        const auto& row = v180::numkit::format_row(record->format);
        for (double& v : f.values)
            v = std::clamp(std::nearbyint(v / record->scale), static_cast<double>(row.min), static_cast<double>(row.max)) *
                record->scale;
    }
    return feeds;
}

std::vector<std::vector<double>> reference_outputs(const tf::GraphDef& graph, const std::vector<Feed>& feeds,
                                                   const std::vector<std::string>& fetches) {
    tf::Evaluator evaluator(graph);
    std::vector<std::vector<double>> outputs;
    for (const tf::Tensor& t : evaluator.run(feed_list(feeds), fetches)) outputs.push_back(t.to_doubles());
    return outputs;
}

std::vector<v180::numkit::ScaleRecord> reference_scales(const tf::GraphDef& graph,
                                                        const std::vector<std::vector<Feed>>& samples,
                                                        const std::vector<std::string>& fetches, Format format) {
    const std::vector<const tf::NodeDef*> nodes = needed_nodes(graph, samples.at(0), fetches);
    std::vector<std::string> tensors;
    for (const tf::NodeDef* node : nodes) {
        const int outputs = output_count(*node);
        for (int port = 0; port < outputs; ++port) tensors.push_back(port == 0 ? node->name() : node->name() + ":" + std::to_string(port));
    }
    std::map<std::string, double> maxima;
    tf::Evaluator evaluator(graph);
    for (const auto& sample : samples) {
        const std::vector<tf::Tensor> values = evaluator.run(feed_list(sample), tensors);
        for (size_t i = 0; i < tensors.size(); ++i) {
            const double top = largest_magnitude(values[i].to_doubles());
            double& slot = maxima[tensors[i]];
            slot = std::max(slot, top);
            // The node's own record covers every one of its outputs.
            const std::string node = tf::parse_tensor_ref(tensors[i]).node;
            maxima[node] = std::max(maxima[node], top);
        }
    }
    for (const tf::NodeDef* node : nodes) {
        const std::string& type = node->op();
        if (type != "FusedBatchNorm" && type != "FusedBatchNormV2" && type != "FusedBatchNormV3") continue;
        std::vector<std::vector<double>> v;  // scale, offset, mean, variance
        for (int k = 1; k <= 4; ++k) v.push_back(evaluator.run({}, node->input(k)).to_doubles());
        const double epsilon = tf::get_attr_float(*node, "epsilon");
        double multiplier = 0, addend = 0;
        for (size_t c = 0; c < v[0].size(); ++c) {
            const double m = v[0][c] / std::sqrt(v[3][c] + epsilon);
            multiplier = std::max(multiplier, std::abs(m));
            addend = std::max(addend, std::abs(v[1][c] - v[2][c] * m));
        }
        maxima[tf::parse_tensor_ref(node->input(1)).node] = multiplier;
        maxima[tf::parse_tensor_ref(node->input(2)).node] = addend;
    }
    std::vector<v180::numkit::ScaleRecord> records;
    for (const auto& [name, top] : maxima) {
        const double max = top > 0 && std::isfinite(top) ? top : 1.0;
        records.push_back({name, static_cast<int64_t>(records.size()), max / largest_code(format), max, format});
    }
    return records;
}

std::optional<Run> compile_and_run(const TempDir& dir, const std::string& settings, const std::vector<Feed>& feeds,
                                   const BoundaryFormats& formats) {
    dir.write("interpreted.yaml", settings + "OUTPUT_TYPE: raw\nOUTPUT_FILE: interpreted.bin\n");
    const CliResult result = run_velkor("run -c interpreted.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    if (result.exit_code != 0) return std::nullopt;
    const Container c = read_container(dir / "interpreted.bin");
    std::vector<std::vector<double>> inputs;
    for (const auto& record : c.info.at("input_ops")) {
        const auto feed = std::find_if(feeds.begin(), feeds.end(), [&](const Feed& f) { return f.name == record.at("op_name"); });
        if (feed == feeds.end()) {
            ADD_FAILURE() << "no values for input " << record.at("op_name");
            return std::nullopt;
        }
        inputs.push_back(feed->values);
    }
    return run_container(c, inputs, formats);
}

Gap largest_gap(const std::vector<double>& got, const std::vector<double>& want) {
    Gap gap;
    if (got.size() != want.size()) return {std::numeric_limits<double>::infinity(), 0};
    for (size_t i = 0; i < got.size(); ++i) {
        double d = std::fabs(got[i] - want[i]);
        if (std::isnan(got[i]) || std::isnan(want[i])) d = std::isnan(got[i]) && std::isnan(want[i]) ? 0 : INFINITY;
        if (std::isinf(got[i]) && got[i] == want[i]) d = 0;
        if (d > gap.largest) gap = {d, i};
    }
    return gap;
}

double largest_magnitude(const std::vector<double>& values) {
    double top = 0;
    for (double v : values)
        if (std::isfinite(v)) top = std::max(top, std::fabs(v));
    return top;
}

}  // namespace velkor::testing
