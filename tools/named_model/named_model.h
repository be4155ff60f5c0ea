// Generated models whose configuration names many of their nodes, for measuring how the checks
// and uses of those names grow with their count: each check a model and a configuration that
// lists `names` nodes under its keys, with the scale records the layer roads read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velkor::tools {

struct NamedCheck {
    std::string name;                      // as the options take it
    std::string keys;                      // the keys its configuration lists the names under
    std::vector<std::string> generations;  // the roads that compile it
};

// identity_chain: input [1, 8] -> `names` Identity ops -> one MatMul, EXCLUDE_COMPRESS_OPS listing
//   every Identity (none of them a weight: each is told, with a warning);
// inputs: `names` inputs [1, 8], each through its own Relu to an output of its own, with INPUT_OPS,
//   OUTPUT_OPS, INPUT_DATA, FP32_IN_OPS, FP16_OUT_OPS, USER_INPUT_NAMES and USER_OUTPUT_NAMES naming
//   every one; on v100, which compiles INPUT_DATA into the model, each output adds one such input
//   to a model input x, and the keys are INPUT_OPS, OUTPUT_OPS, INPUT_DATA and USER_OUTPUT_NAMES;
// relu_chain: `names` Relu ops, each read through an Identity, DEBUG_TIME_OPS naming every eighth
//   Relu and the Identities before the others;
// fc_chain: `names` MatMul layers [8, 8], COMPRESS_ENABLE, each weight in EXCLUDE_COMPRESS_OPS,
//   PRUNE_OPS_RATIO and WEIGHT_MIN_MAX;
// conv_chain: `names` 1x1 Conv2D layers, CONV2D_COMPRESS_ENABLE, each weight in
//   EXCLUDE_CONV2D_COMPRESS_OPS;
// bn_chain: `names` 1x1 Conv2D layers each with a FusedBatchNorm, FUSE_BN, each batch norm in
//   EXCLUDE_FUSE_BN_OPS;
// mean_chain: `names` Mean reductions (v100), each in MEAN_SHRINK_OPS.
const std::vector<NamedCheck>& named_checks();

struct NamedOptions {
    std::string check = "identity_chain";
    int64_t names = 1000;
    std::string generation = "v180";
};

struct NamedFiles {
    std::filesystem::path model, scales, config;  // scales: empty on v100
    std::filesystem::path floor;                  // the configuration without the check's keys
};

// Writes <stem>.pb, <stem>.yaml, <stem>_floor.yaml and on the layer roads <stem>_scales.json into
// `dir`, the stem <check>_<generation>_<names>; each configuration writes its output beside them.
NamedFiles write_named_model(const std::filesystem::path& dir, const NamedOptions& options);

}  // namespace velkor::tools
