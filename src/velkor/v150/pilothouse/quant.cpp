// The calibration road of a v150 compile: that of generation v180, on the graph as this driver
// reads and rewrites it and with this driver's fusion rules, so that the ops its rewrites make
// (the padding of a SAME depthwise convolution) have their records too.
#include "velkor/common/config.h"
#include "velkor/v150/pilothouse.h"
#include "velkor/v180/runwright.h"

namespace velkor::v150::pilothouse {

namespace {

class Calibration : public v180::runwright::OpsManager {
public:
    Calibration() { fold_rules = fold_rules_for(config().get_bool("FUSE_BIASADD")); }

protected:
    v122::graphpolish::ModelReading model_reading() const override {
        return model_reading_v150(v180::runwright::OpsManager::model_reading());
    }
    tf::GraphDef rewrite_graph(tf::GraphDef graph) const override { return rewrite_graph_v150(std::move(graph)); }
};

}  // namespace

std::vector<v180::numkit::ScaleRecord> OpsManager::quant_ops(const ArrayMap& input_data) {
    return Calibration().quant_ops(input_data);
}

}  // namespace velkor::v150::pilothouse
