// The compile driver of generation v150: the shared compile road with encrypted models, the
// same-to-valid split of depthwise convolutions, half-precision data unless a scale file gives
// integer formats, the fusion list gated by FUSE_BIASADD, the weight cache and the choice among
// three DATA allocators.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velkor/kit/layerroad.h"

namespace velkor::v150::pilothouse {

using kit::layerroad::OpList;
using kit::layerroad::OpsBase;

// The fusion rules in the order they apply: the bias adds behind MatMul and Conv2D only with
// FUSE_BIASADD.
std::vector<const v180::foldrules::FoldBase*> fold_rules_for(bool fuse_biasadd);

// How a v150 compile reads its model: MODEL_FILE, decrypted with MODEL_DECRYPT_KEY when
// MODEL_ENCRYPTED is set.
v122::graphpolish::ModelReading model_reading_v150(v122::graphpolish::ModelReading reading);
// The rewrites after the training nodes are gone: SAME depthwise convolutions split into a Pad
// and a VALID one, batch norms folded (FUSE_BN), fully-connected weights split
// (COMPRESS_ENABLE).
tf::GraphDef rewrite_graph_v150(tf::GraphDef graph);

// The kind of DATA allocator the three totals choose: "NORMAL" only when strictly below both
// buddy totals, else the smaller buddy total, a tie to "BUDDY2".
std::string choose_allocator(int64_t normal_total, int64_t buddy_total, int64_t buddy2_total);

class OpsManager : public kit::layerroad::DriverBase {
public:
    OpsManager();

    std::unique_ptr<pack::Parcel> pack_into_parcel() override;
    // The v180 calibration road on the graph as this driver rewrites it and with its fusion
    // rules, so that every op this driver compiles has its record.
    std::vector<v180::numkit::ScaleRecord> quant_ops(const ArrayMap& input_data = {}) override;
    void close() override {}

    void ops_dump() const override;
    void print_mem_info() const override;

protected:
    v122::graphpolish::ModelReading model_reading() const override;
    tf::GraphDef rewrite_graph(tf::GraphDef graph) const override { return rewrite_graph_v150(std::move(graph)); }
    // Every op holds half-precision data (scale 1.0) unless SCALE_FILE gives it a format and a
    // scale.
    void set_formats() override;
    // A conversion op "<input>_copy" behind each input whose format differs from the data as fed.
    void insert_input_conversions() override;
    // Behind each output, under its name: a copy (half precision out) or a widening to float32,
    // from an integer format a conversion op.
    void append_output_conversions() override;
    void choose_weight_cache() override;
    // The placement sequence with "NORMAL", "BUDDY" and "BUDDY2"; the chosen layout stays.
    void choose_layout() override;
    memplan::AddrRegion static_region(const OpsBase& op, bool is_weight) const override;
    memplan::AddrRegion rodata_region(const OpsBase& op) const override;

private:
    // The ops that are no input, output, constant or reference.
    OpList other_ops() const;
};

// Makes the v150 driver the session's driver for "v150".
void register_driver();

}  // namespace velkor::v150::pilothouse
