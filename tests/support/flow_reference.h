// A reference for graphs with TensorFlow's control flow, which the evaluator does not run: while
// loops (frames and their iterations), conditionals (dead tensors through Switch and Merge) and
// tensor arrays. Every other node is computed by the evaluator's kernels, so where a graph has
// no control flow the two give the same bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/real_models.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/tensor.h"

namespace velkor::testing {

class FlowReference {
public:
    // A frame turning more often than this is taken for a loop that does not end: refused rather
    // than left to hang the test.
    static constexpr int64_t kMaxIterations = 10000;

    explicit FlowReference(tf::GraphDef graph, int64_t max_iterations = kMaxIterations);
    // It indexes its own copy of the graph, which must stay where it is.
    FlowReference(const FlowReference&) = delete;
    FlowReference& operator=(const FlowReference&) = delete;

    // The fetched tensors ("node" or "node:port") as a TensorFlow session computes them with these
    // feeds; a fed tensor replaces the output it names. Error naming the node for an op type it
    // cannot run, a frame turning more than `max_iterations` times, a fetched tensor that is dead
    // (its branch was not taken) or inside a loop, one never computed, or a kernel's refusal.
    std::vector<tf::Tensor> run(const tf::FeedList& feeds, const std::vector<std::string>& fetches) const;
    tf::Tensor run(const tf::FeedList& feeds, const std::string& fetch) const;

private:
    class Run;
    tf::GraphDef graph_;
    tf::ConstGraphIndex index_;
    int64_t max_iterations_;
};

// `output` of a frozen graph cut at `input` as the compiler cuts it (what only fed the input
// stripped, the input a placeholder of the fed value's shape, constants folded), with `value`
// fed to the input.
tf::Tensor cut_model_output(tf::GraphDef graph, const std::string& input, const tf::Tensor& value, const std::string& output);
// The same for a shared real model, read from the models folder and cut at its input node, up to
// `output` (its configured output when empty).
tf::Tensor real_model_output(const RealModel& model, const tf::Tensor& value, const std::string& output = "");

}  // namespace velkor::testing
