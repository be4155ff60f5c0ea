// The rule that tells key material by its form, held to both corpora it tells apart: the body
// lines of keys of every kind, made fresh, and the names and paths users write (every node of the
// shared graphs, and names and paths of other exporters and folders).
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shared_models.h"
#include "support/cli.h"
#include "support/private_keys.h"
#include "velkor/common/key_material.h"
#include "velkor/common/shown.h"
#include "velkor/tf/graph.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// Whether `line` is one the form rule answers for: as wide as a stretch, or closed by padding.
bool told_by_form(const std::string& line) {
    const bool padded = line.ends_with('=');
    return line.size() >= kRandomStretch || (padded && line.size() >= kPaddedRun && line.size() % 4 == 0);
}

// Every line of a key's body, wherever it stands: alone, in a path, in a name, after a key of the
// configuration. A last line too short for the rule and unpadded (RSA in PKCS#8 ends in 16 to 28
// characters, a third of them unpadded) is described once the key is known, as every 16
// characters of the body are, across its line breaks too.
TEST(KeyMaterial, EveryLineOfAKeysBodyIsConcealedWhereverItStands) {
    const std::vector<testing::PrivateKey> keys = testing::make_private_keys(2);
    if (keys.empty()) GTEST_SKIP() << "no openssl or ssh-keygen";
    std::set<std::string> kinds_told;
    for (const testing::PrivateKey& key : keys) {
        SCOPED_TRACE(key.kind);
        const std::vector<std::string> lines = testing::body_lines(key.text);
        std::string body;
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            body += line;
            if (!told_by_form(line)) {
                EXPECT_EQ(&line, &lines.back()) << "only a last line is short";
                EXPECT_FALSE(concealed(line)) << "a piece is shown before its key is known";
                continue;
            }
            kinds_told.insert(key.kind);
            // Where a tool's token would stand too: between joints, in a store path.
            for (const std::string& text : {line, "/home/me/keys/" + line + "/model.pb", "conv1/" + line + "/weights", "MODEL_FILE: " + line,
                                            "/tmp/tmp." + line + "/model.pb", "/nix/store/" + line + "-velkor-models/DNN_S.pb"})
                EXPECT_TRUE(concealed(text)) << text;
        }
        const KnownKeyMaterial known(key.text);
        for (const std::string& line : lines) EXPECT_TRUE(concealed(line) || line.size() < kKnownPiece) << line;
        for (size_t at = 0; at + kKnownPiece <= body.size(); ++at) {
            const std::string piece = body.substr(at, kKnownPiece);
            ASSERT_TRUE(concealed(piece) && concealed("in_" + piece + "_out") && shown(piece).find(piece) == std::string::npos) << piece;
        }
    }
    EXPECT_EQ(kinds_told.size(), 9u);
}

// Random base64 of the shortest stretch the rule answers for is described: none of a fixed sample
// (3 in 10^8 escape it); a run closed by padding is, from 16 characters on.
TEST(KeyMaterial, RandomBase64IsConcealedFromTheShortestStretchOn) {
    static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937_64 random(20240611);
    const auto drawn = [&](size_t n) {
        std::string text(n, 'A');
        for (char& c : text) c = kBase64[random() % 64];
        return text;
    };
    int shown_stretches = 0;
    for (int i = 0; i < 100000; ++i) shown_stretches += !concealed(drawn(kRandomStretch));
    EXPECT_EQ(shown_stretches, 0);
    for (const std::string& padded : {drawn(14) + "==", drawn(15) + "=", drawn(30) + "=="}) EXPECT_TRUE(concealed(padded)) << padded;
    // Shorter than the stretch, or padded to no whole group of four: no form to tell.
    for (const std::string& shorter : {drawn(kRandomStretch - 1), drawn(16) + "="}) EXPECT_FALSE(concealed(shorter)) << shorter;
}

// The names and paths users write are shown: every node of the shared graphs, scoped names as
// newer exporters write them, long paths of words, capitals and digits, a folder named by a digest
// or made by mktemp, and names with one letter wrong.
TEST(KeyMaterial, EveryNameAndPathIsShown) {
    const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    const std::vector<std::string> written = {
        "StatefulPartitionedCall/sequential/dense/BiasAdd/ReadVariableOp/resource",
        "StatefulPartitionedCall/sequential/conv2d/Conv2D/ReadVariableOp",
        "StatefulPartitionedCall/model/batch_normalization/FusedBatchNormV3",
        "PartitionedCall/StatefulPartitionedCall/sequential/flatten/Reshape",
        "sequential/lstm/PartitionedCall/TensorArrayV2Stack/TensorListStack",
        "StatefulPartitionedCall/sequential/gru/while/body/_1/sequential/gru/while/gru_cell/MatMul",
        "keras_layer/StatefulPartitionedCall/StatefulPartitionedCall/MobilenetV2/expanded_conv_3/depthwise/depthwise",
        "MobilenetV2/expanded_conv_16/project/BatchNorm/FusedBatchNormV3",
        "InceptionV3/Mixed_5b/Branch_1/Conv2d_0b_5x5/BatchNorm/FusedBatchNorm",
        "bert/encoder/layer_11/attention/self/query/MatMul",
        "StatefulPartitionedCall/EfficientNetB0/top_activation/Sigmoid",
        // One letter wrong in names of the shared graphs.
        "LSTM-Layer/lstm/rnn/TensorArrayUnstack/TensorArrayScatter/TensorArrayScatterV4",
        "LSTM-Layer/lstm/rnn/TensorArrayUnstack/TensorArrayScatxer/TensorArrayScatterV3",
        "rnn/MultiRNNCellZeroState/GRUCellZeroState/Cnst",
        "/home/me/Models/KeywordSpotting/Experiments/Run2/Checkpoints/Frozen/dnn.pb",
        "/home/alice/Projects/SpeechCommands/TrainedModels/DepthwiseSeparable/Version3/frozen_graph.pb",
        "/srv/NeuralNetworks/WakeWord/ReleaseCandidate4/Quantized/output/model.c",
        "/mnt/Data2024/Experiments/LearningRate0001/BatchSize64/Final/dnn.pb",
        "/Users/Bob/Documents/MachineLearning/KeywordSpotting/Models/CNN/frozen.pb",
        "/opt/Velkor/Examples/HelloWorld/Configurations/DefaultSettings/cfg.yaml",
        "/usr/lib/x86_64-linux-gnu/libstdc++/include/c++/12/bits/stl_algobase.h",
        "/var/lib/docker/overlay2/blobs/sha256/" + digest + "/model.pb",
        "blobs/sha256/" + digest + "/model.pb",
        "/home/me/.cache/hub/models/snapshots/3F1C2D4E5A6B7C8D9E0F1A2B3C4D5E6F7A8B9C0D/model.pb",
        "/tmp/tmp.Xa3kQ9zLp2/model.pb",
        // A digest alone, as a node's name: no rule tells it from a key of as many hexadecimal digits.
        digest, "3F1C2D4E5A6B7C8D9E0F1A2B3C4D5E6F7A8B9C0D",
        "/tmp/tmpab3k_9zq/KeywordSpotting/Experiments/Run2/dnn.pb",
        // One character, however often: random characters are many different ones.
        std::string(100, 'n'), std::string(200, 'x'), std::string(60, 'K'),
    };
    for (const std::string& text : written) EXPECT_FALSE(concealed(text)) << text;

    const fs::path models = testing::models_dir();
    if (models.empty()) GTEST_SKIP() << "the shared models folder is absent";
    size_t graphs = 0;
    std::set<std::string> names;
    for (const fs::path& file : shared_models::model_files(models)) {
        ++graphs;
        const tf::GraphDef graph = tf::read_graph_def(file.string());
        for (const auto& node : graph.node()) names.insert(node.name());
    }
    EXPECT_EQ(graphs, 21u);
    EXPECT_GT(names.size(), 500u);
    for (const std::string& name : names) EXPECT_FALSE(concealed(name)) << name;
}

// Paths that tools name with tokens of their own, drawn afresh with a fixed seed and each placed
// as a MODEL_FILE would be: every one is shown. The tokens are of one case (hashes, ids, digests)
// or short and between joints of a name (a temporary folder's).
TEST(KeyMaterial, PathsToolsNameAreShown) {
    std::mt19937_64 random(20250301);
    const auto drawn = [&](std::string_view alphabet, size_t n) {
        std::string text(n, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        return text;
    };
    constexpr std::string_view kNixBase32 = "0123456789abcdfghijklmnpqrsvwxyz", kCapitalsAndDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr std::string_view kLettersAndDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::string_view kHex = "0123456789abcdef", kPythonTemporary = "abcdefghijklmnopqrstuvwxyz0123456789_";
    const struct {
        const char* kind;
        std::function<std::string()> path;
    } kinds[] = {
        {"a store path", [&] { return "/nix/store/" + drawn(kNixBase32, 32) + "-velkor-models/lib/velkor/DNN_S.pb"; }},
        {"a layer's link", [&] { return "/var/lib/docker/overlay2/l/" + drawn(kCapitalsAndDigits, 26) + "/assets/DNN_S.pb"; }},
        {"a mktemp folder", [&] { return "/tmp/tmp." + drawn(kLettersAndDigits, 10) + "/KeywordSpotting/Frozen/ds_cnn_small.pb"; }},
        // Kinds the rule was not shaped on.
        {"a layer", [&] { return "/var/lib/docker/overlay2/" + drawn(kHex, 64) + "/diff/models/DNN_S.pb"; }},
        {"a Python temporary folder", [&] { return "/tmp/tmp" + drawn(kPythonTemporary, 8) + "/KeywordSpotting/Experiments/Run2/dnn.pb"; }},
        {"a git object", [&] { return "/home/me/Models/.git/objects/" + drawn(kHex, 2) + "/" + drawn(kHex, 38); }},
        {"a UUID folder", [&] {
             return "/srv/runs/" + drawn(kHex, 8) + "-" + drawn(kHex, 4) + "-4" + drawn(kHex, 3) + "-" + drawn("89ab", 1) + drawn(kHex, 3) + "-" +
                    drawn(kHex, 12) + "/KeywordSpotting/Frozen/ds_cnn_small.pb";
         }},
        {"a Bazel output base", [&] { return "/home/u/.cache/bazel/_bazel_u/" + drawn(kHex, 32) + "/execroot/velkor/bazel-out/k8-opt/bin/DNN_S.pb"; }},
        {"a wheel in pip's cache", [&] {
             return "/home/u/.cache/pip/wheels/" + drawn(kHex, 2) + "/" + drawn(kHex, 2) + "/" + drawn(kHex, 2) + "/" + drawn(kHex, 56) +
                    "/velkor_models/DNN_S.pb";
         }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        int described = 0;
        for (int i = 0; i < 200; ++i) {
            const std::string path = kind.path();
            if (concealed(path) && ++described <= 3) ADD_FAILURE() << path;
        }
        EXPECT_EQ(described, 0);
    }
}

// A known key lives as long as its holder: once gone, its pieces are texts like any other.
TEST(KeyMaterial, AKnownKeyIsKnownWhileItsHolderLives) {
    const std::string key =
        "-----BEGIN ENCRYPTED PRIVATE KEY-----\n  MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n  BKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n"
        "-----END ENCRYPTED PRIVATE KEY-----\n";
    const std::string across = "AASCBKcwggSjAgEA";  // the end of one line and the start of the next
    EXPECT_FALSE(concealed(across));
    {
        const KnownKeyMaterial known(key);
        EXPECT_TRUE(concealed(across));
        EXPECT_TRUE(concealed("a/MIIEvQIBADANBgkq/b"));
        EXPECT_FALSE(concealed("MIIEvQIBADANBgk")) << "fewer than 16 characters";
        EXPECT_FALSE(concealed("ENCRYPTEDPRIVATEKEY")) << "the armour is no part of the body";
    }
    EXPECT_FALSE(concealed(across));
}

}  // namespace
}  // namespace velkor
