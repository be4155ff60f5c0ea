// Checks shared by the rewrite tests: a graph's nodes at a glance, and that a rewritten graph
// computes what the original did.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tf/golden_cases.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph.h"

namespace velkor::v122::graphpolish::testing {

// "name<-in1,in2" per node, in order.
inline std::vector<std::string> summary(const tf::GraphDef& g) {
    std::vector<std::string> out;
    for (const auto& n : g.node()) {
        std::string line = n.name() + "<-";
        for (int i = 0; i < n.input_size(); ++i) line += (i ? "," : "") + n.input(i);
        out.push_back(line);
    }
    return out;
}

inline const tf::NodeDef& find_node(const tf::GraphDef& g, const std::string& name) {
    for (const auto& n : g.node())
        if (n.name() == name) return n;
    throw std::out_of_range("no node " + name);
}

// The function library, which the schema keeps as an unknown field: one function named "f".
inline const std::string kLibrary("\x12\x05\x0a\x03\x0a\x01\x66", 7);

// The graph with a version record and a function library.
inline tf::GraphDef with_records(const tf::GraphDef& g) {
    tf::GraphDef out = tf::parse_graph_def(tf::serialize_graph_def(g) + kLibrary);
    out.mutable_versions()->set_producer(27);
    return out;
}

inline void expect_records(const tf::GraphDef& g) {
    EXPECT_EQ(g.versions().producer(), 27);
    EXPECT_NE(tf::serialize_graph_def(g).find(kLibrary), std::string::npos) << "the function library is lost";
}

// Feeds every input the reference runner's values and compares the fetched tensors: same type
// and shape, each element within 1e-5 of the original tensor's largest magnitude.
inline void expect_same_outputs(const tf::GraphDef& original, const tf::GraphDef& rewritten, const ShapeMap& inputs,
                                const std::vector<std::string>& fetches) {
    tf::FeedList feeds;
    for (const auto& [name, shape] : inputs)
        feeds.emplace_back(name, tf::Tensor::from_doubles(tf::DT_FLOAT, shape,
                                                          tf::golden::golden_input(42, tf::num_elements(shape))));
    const auto expected = tf::Evaluator(original).run(feeds, fetches);
    const auto actual = tf::Evaluator(rewritten).run(feeds, fetches);
    for (size_t i = 0; i < fetches.size(); ++i) {
        SCOPED_TRACE(fetches[i]);
        ASSERT_EQ(actual[i].dtype(), expected[i].dtype());
        ASSERT_EQ(actual[i].shape(), expected[i].shape());
        const auto want = expected[i].to_doubles(), got = actual[i].to_doubles();
        double scale = 0;
        for (double v : want) scale = std::max(scale, std::fabs(v));
        size_t off = 0;
        for (size_t k = 0; k < want.size(); ++k)
            if (std::fabs(got[k] - want[k]) > 1e-5 * scale) ++off;
        EXPECT_EQ(off, 0u) << "of " << want.size() << " elements, largest magnitude " << scale;
    }
}

}  // namespace velkor::v122::graphpolish::testing
