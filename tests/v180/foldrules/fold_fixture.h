// Op lists built from small graphs the way the compile driver builds them, shaped and folded
// up to the fusion step, and the fusion step run with rules of the test's choice.
#pragma once

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v122/meshweave.h"
#include "velkor/v180/foldrules.h"
#include "velkor/v180/runwright.h"

namespace velkor::v180::foldrules {

using OpList = std::vector<OpsBase*>;
using v150::layerset::Value;

class FoldTest : public ::testing::Test {
protected:
    // The op list of `graph`'s nodes that `outputs` need, each op shaped and folded in list
    // order. Ops of a family this build does not compile yet stay unshaped, like everything
    // that reads them.
    void load(const tf::GraphDef& graph, const std::vector<std::string>& outputs, const ShapeMap& inputs) {
        // The ops share the nodes' attributes: the graph stays as long as they do.
        const tf::GraphDef& kept = graphs.emplace_back(graph);
        v122::meshweave::GGOpsGraph built(kept.node(), outputs, driver.op_context(), driver.arena());
        list = built.ops();
        for (OpsBase* op : list) {
            if (auto* input = dynamic_cast<v150::layerset::OpsPlaceholder*>(op)) {
                for (const auto& [name, shape] : inputs)
                    if (name == op->name()) input->gen_shape(shape);
                continue;
            }
            try {
                if (op->gen_shape()) op->prepare_content();
            } catch (const Error& e) {
                if (std::string(e.what()).find("not supported by this build yet") == std::string::npos) throw;
            }
        }
    }
    void load(const tf::GraphBuilder& b, const std::vector<std::string>& outputs, const ShapeMap& inputs) {
        load(b.graph(), outputs, inputs);
    }

    // The driver's fusion step with `rules` over the loaded list; what it printed.
    std::string fuse(const std::vector<const FoldBase*>& rules) {
        driver.fold_rules = rules;
        ::testing::internal::CaptureStdout();
        try {
            driver._fuse_ops(list);
        } catch (...) {
            printed = ::testing::internal::GetCapturedStdout();
            throw;
        }
        printed = ::testing::internal::GetCapturedStdout();
        return printed;
    }
    std::string fuse(const FoldBase& rule) { return fuse(std::vector<const FoldBase*>{&rule}); }

    // The error text of a fusion step that must fail.
    std::string fuse_error(const FoldBase& rule) {
        try {
            fuse(rule);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    OpsBase* op(const std::string& name) const {
        for (OpsBase* o : list)
            if (o->name() == name) return o;
        throw std::out_of_range("no op " + name + " in the list");
    }
    static std::vector<std::string> names(const OpList& ops) {
        std::vector<std::string> result;
        for (const OpsBase* o : ops) result.push_back(o->name());
        return result;
    }
    // Every link of the list, as text: "consumer <- producer, producer" per op.
    std::vector<std::string> links() const {
        std::vector<std::string> result;
        for (const OpsBase* o : list) {
            std::string line = o->name() + " <-";
            for (const OpsBase* in : o->input_ops()) line += " " + in->name();
            line += " ->";
            for (const OpsBase* out : o->output_ops()) line += " " + out->name();
            result.push_back(line);
        }
        return result;
    }

    ConfigScope scope{Config{}};
    std::deque<tf::GraphDef> graphs;  // every graph loaded, for as long as its ops
    runwright::OpsManager driver;
    OpList list;
    std::string printed;
};

// NHWC convolution attributes.
inline tf::NodeBuilder& conv_attrs(tf::NodeBuilder& node, const char* padding, std::vector<int64_t> strides = {1, 1, 1, 1}) {
    return node.attr("T", tf::DT_FLOAT)
        .attr("strides", strides)
        .attr("padding", padding)
        .attr("data_format", "NHWC")
        .attr("dilations", {1, 1, 1, 1});
}

// 0.01, 0.02, ... for `count` weights, signs alternating in threes.
inline std::vector<double> weights(int64_t count) {
    std::vector<double> v;
    for (int64_t i = 0; i < count; ++i) v.push_back(((i % 7) - 3) / 64.0 + (i % 3 == 0 ? 0.01 : -0.005));
    return v;
}

}  // namespace velkor::v180::foldrules
