// The rule that tells key material by its form, held to both corpora it tells apart: the body
// lines of keys of every kind, made fresh, and the names and paths users write (every node of the
// shared graphs, and names and paths of other exporters and folders).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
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

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHex = "0123456789abcdef", kSmallAndDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kCapitalsAndDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kLettersAndDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kPythonTemporary = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Texts drawn afresh with a fixed seed.
class Drawn {
public:
    explicit Drawn(uint64_t seed) : random_(seed) {}
    // `n` characters of `alphabet`.
    std::string operator()(std::string_view alphabet, size_t n) {
        std::string text(n, ' ');
        for (char& c : text) c = alphabet[random_() % alphabet.size()];
        return text;
    }
    // A number from `low` to `high`, written with `width` digits at least.
    std::string number(int low, int high, size_t width = 0) {
        std::string text = std::to_string(low + static_cast<int>(random_() % static_cast<uint64_t>(high - low + 1)));
        return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
    }
    std::string one_of(std::initializer_list<std::string_view> texts) { return std::string(texts.begin()[random_() % texts.size()]); }

private:
    std::mt19937_64 random_;
};

struct PathKind {
    const char* kind;
    std::function<std::string()> path;
};

// Every path of each kind, `each` of them drawn, is shown.
void expect_every_path_shown(const std::vector<PathKind>& kinds, int each) {
    for (const PathKind& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        int described = 0;
        for (int i = 0; i < each; ++i) {
            const std::string path = kind.path();
            if (concealed(path) && ++described <= 3) ADD_FAILURE() << path;
        }
        EXPECT_EQ(described, 0);
    }
}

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
            // Where a tool's token would stand too: between joints, in a store path, beside a
            // folder named by a token of one case or a temporary folder's name, and after a piece
            // of itself named so; after a short written prefix in one name; where "=" joins a name
            // to a value, and with a letter, a digit, a sign, a bracket or a joint after its padding.
            for (const std::string& text :
                 {line, "/home/me/keys/" + line + "/model.pb", "conv1/" + line + "/weights", "MODEL_FILE: " + line, "/tmp/tmp." + line + "/model.pb",
                  "/nix/store/" + line + "-velkor-models/DNN_S.pb", "/tmp/tmp40kkmbxc/" + line + "/xgtjkmakir7sdek74e5u6wmu0000gn/m.pb",
                  "/private/var/folders/14/2_7twwfbwj8g6dm2u1lu9x430000gn/T/" + line + "/dnn.pb", "/data/kws/split=" + line + "/m.pb",
                  "key=" + line, line + "0", "/keys/" + line + "v2/m.pb", "/tmp/.tmpQ3xZp1/" + line + "/KwsModel.pb",
                  "/runs/" + line + "+65/m.pb", "/runs/bias=" + line + "[64,64]-eval/m.pb", "/runs/" + line + "_auto/m.pb",
                  "/tmp/.tmp" + line + "/m.pb",
                  "/tmp/tmp" + line.substr(0, 8) + "/" + line + "/m.pb"})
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
// (a few in 10^8 escape it), alone or beside a folder named by a token of one case, and all but
// the rare one joined to a written name that makes a folder of one case with a piece of it. A run
// closed by padding is, from 16 characters on, whole or after a short written prefix, whatever
// follows its padding, but for the few whose last characters look written.
TEST(KeyMaterial, RandomBase64IsConcealedFromTheShortestStretchOn) {
    Drawn drawn(20240611);
    int shown_stretches = 0, shown_joined = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::string stretch = drawn(kBase64, kRandomStretch);
        shown_stretches += !concealed(stretch) + !concealed("/tmp/tmp40kkmbxc/" + stretch + "/xgtjkmakir7sdek74e5u6wmu0000gn/m.pb");
        shown_joined += !concealed("/home/me/my_keyword_spotting_model_" + stretch + "/m.pb");
    }
    EXPECT_EQ(shown_stretches, 0);
    EXPECT_LE(shown_joined, 2) << "of 100,000: a piece of one case long enough to end a stretch comes about once in 10^6";
    // Whole, or after a short written prefix in one name.
    for (const std::string& padded :
         {drawn(kBase64, 14) + "==", drawn(kBase64, 15) + "=", drawn(kBase64, 30) + "==", std::string("/tmp/.tmp8VpgQfUtFxeO4udJ2KWPfg==/m.pb")})
        EXPECT_TRUE(concealed(padded)) << padded;
    int shown_values = 0;
    for (int i = 0; i < 100000; ++i) shown_values += !concealed(drawn(kBase64, 15) + "=x") + !concealed("/" + drawn(kBase64, 22) + "==0/m.pb");
    EXPECT_LE(shown_values, 30) << "of 200,000, some 5 in 10^5 end in characters that look written";
    // So do they where a sign, a bracket or nothing follows the padding.
    Drawn other(20250901);
    int shown_overrides = 0;
    for (int i = 0; i < 100000; ++i)
        shown_overrides += !concealed("/" + other(kBase64, 22) + "==/m.pb") + !concealed(other(kBase64, 15) + "=+1") +
                           !concealed("/tmp/.tmp" + other(kBase64, 22) + "==/m.pb");
    EXPECT_LE(shown_overrides, 45) << "of 300,000";
    // Shorter than the stretch, or padded to no whole group of four: no form to tell.
    for (const std::string& shorter : {drawn(kBase64, kRandomStretch - 1), drawn(kBase64, 16) + "="}) EXPECT_FALSE(concealed(shorter)) << shorter;
}

// The names and paths users write are shown: every node of the shared graphs, scoped names as
// newer exporters write them, long paths of words, capitals and digits, a folder named by a digest
// or made by mktemp, overrides' folders, and names with one letter wrong.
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
        // "=" joins a name to its value; tokens of one case side by side.
        "/home/me/kws/lightning_logs/version_4/checkpoints/epoch=28-step=37093/KeywordSpotting.pb", "/data/kws/split=eu/month=test/kws_model.pb",
        "/data/exp/batch=32/m.pb", "/private/var/folders/14/2_7twwfbwj8g6dm2u1lu9x430000gn/T/tmpz6ada7dp/dnn.pb",
        "/tmp/tmp40kkmbxc/xgtjkmakir7sdek74e5u6wmu0000gn/m.pb",
        // Overrides' folders: "=" before a sign, a bracket, a joint, a "%" or nothing.
        "/Users/mlx/kws/runs/bias=+65/model_frozen.pb", "/root/kws/runs/pitch=-0.47_nightly/kws.yaml", "/root/kws/outputs/layers=[64,64]-eval/config.yml",
        "/home/dsci/tinyml-kws/outputs/strides=(3,3)/config.yml", "/home/dsci/tinyml-kws/outputs/layers=_auto/config.yml",
        "/home/dsci/tinyml-kws/outputs/strides=%5B1%5D-best/frozen_graph.pb", "/Users/mlx/kws/exp/note=/final/run15=/wakeword_v3.pb", "/Users/mlx/kws/exp/note=",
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
    Drawn drawn(20250301);
    constexpr std::string_view kNixBase32 = "0123456789abcdfghijklmnpqrsvwxyz";
    expect_every_path_shown(
        {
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
        },
        200);
}

// Paths that training and packaging tools write, 44 kinds drawn afresh with a fixed seed: "="
// joining a setting's name to its value (checkpoints, partitioned folders, sweeps, overrides whose
// values start with a sign, a bracket, a joint or nothing), a folder of one case beside other
// tokens (macOS's temporary folders, Python's within them), and the folders and files of
// trackers, caches, build tools and runners. Every one is shown.
TEST(KeyMaterial, PathsTrainingAndPackagingToolsWriteAreShown) {
    Drawn drawn(20250615);
    const auto home = [&] { return drawn.one_of({"/home/me", "/home/alice", "/Users/bob", "/root", "/home/ci"}); };
    const auto python_temporary = [&] { return "tmp" + drawn(kPythonTemporary, 8); };
    // A user's temporary folder on macOS: two characters, then 24 and the user's suffix.
    const auto macos_folder = [&] {
        return drawn(kPythonTemporary, 2) + "/" + drawn(kPythonTemporary, 24) + drawn.one_of({"0000gn", "0000gp", "0000gq"});
    };
    const auto stem = [&] { return drawn.one_of({"/dnn.pb", "/model.pb", "/m.pb", "/ds_cnn_small.pb", "/KeywordSpotting.pb", "/frozen_graph.pb"}); };
    const auto uuid = [&] {
        return drawn(kHex, 8) + "-" + drawn(kHex, 4) + "-4" + drawn(kHex, 3) + "-" + drawn("89ab", 1) + drawn(kHex, 3) + "-" + drawn(kHex, 12);
    };
    const auto date = [&](std::string_view joint) { return "2024" + std::string(joint) + drawn.number(1, 12, 2) + std::string(joint) + drawn.number(1, 28, 2); };
    const auto time = [&](std::string_view joint) {
        return drawn.number(0, 23, 2) + std::string(joint) + drawn.number(0, 59, 2) + std::string(joint) + drawn.number(0, 59, 2);
    };
    const auto setting = [&] {
        return drawn.one_of({"batch", "lr", "bs", "seed", "fold", "dropout", "epochs", "width", "depth", "units", "layers", "alpha", "optimizer", "arch",
                             "dataset", "learning_rate", "batch_size", "weight_decay", "momentum", "n_mels"}) +
               "=" + drawn.one_of({drawn.number(1, 512), "0.00" + drawn.number(1, 9), "adam", "sgd", "cnn", "true", "gsc_v2"});
    };
    const auto version = [&] { return "/kws/lightning_logs/version_" + drawn.number(0, 30) + "/checkpoints/epoch=" + drawn.number(0, 99); };
    const auto overrides = [&] {
        return home() + drawn.one_of({"/kws/runs/", "/kws/outputs/", "/tinyml-kws/outputs/", "/kws/multirun/", "/kws/exp/", "/speech/sweeps/"});
    };
    const auto override_name = [&] {
        return drawn.one_of({"bias", "pitch", "layers", "strides", "note", "gain", "offset", "shift", "kernel", "dilations", "tag", "scale", "lr", "pad"});
    };
    const auto leaf = [&] { return drawn.one_of({"/config.yml", "/kws.yaml", "/model_frozen.pb", "/frozen_graph.pb", "/dnn.pb"}); };
    expect_every_path_shown(
        {
            {"a Lightning checkpoint's folder", [&] { return home() + version() + "-step=" + drawn.number(1, 99999) + "/KeywordSpotting.pb"; }},
            {"a Lightning checkpoint", [&] { return home() + version() + "-val_loss=0." + drawn.number(1000, 9999) + ".pb"; }},
            {"a partitioned folder", [&] {
                 return "/data/kws/split=" + drawn.one_of({"train", "test", "val", "eu", "us", "dev", "holdout"}) + "/month=" +
                        drawn.one_of({"test", "01", "12", "jan", "2024-05", "may"}) + "/kws_model.pb";
             }},
            {"a partition by date", [&] {
                 return "/data/exports/date=" + date("-") + "/hour=" + drawn.number(0, 23, 2) + "/part=" + drawn.number(0, 9) + "/model.pb";
             }},
            {"a folder of settings", [&] {
                 std::string path = drawn.one_of({"/data/exp", "/srv/runs", "/mnt/sweeps/kws", "/home/me/exp"});
                 for (int i = std::stoi(drawn.number(1, 3)); i > 0; --i) path += "/" + setting();
                 return path + drawn.one_of({"/m.pb", "/dnn.pb", "/frozen_graph.pb"});
             }},
            {"a Hydra run", [&] { return home() + "/kws/outputs/" + date("-") + "/" + time("-") + "/model.pb"; }},
            {"a Hydra sweep", [&] {
                 return home() + "/kws/multirun/" + date("-") + "/" + time("-") + "/" + drawn.number(0, 40) + "/model.lr=0.0" + drawn.number(1, 9) +
                        ",trainer.max_epochs=" + drawn.number(5, 90) + "/model.pb";
             }},
            {"a Ray Tune trial", [&] {
                 const std::string stamp = date("-") + "_" + time("-");
                 return home() + "/ray_results/train_kws_" + stamp + "/train_kws_" + drawn(kHex, 5) + "_" + drawn.number(0, 99999, 5) + "_" +
                        drawn.number(0, 99) + "_batch_size=" + drawn.number(8, 256) + ",lr=0.00" + drawn.number(10, 99) + "_" + stamp + "/checkpoint_" +
                        drawn.number(0, 999, 6) + "/model.pb";
             }},
            {"a macOS temporary folder", [&] { return "/private/var/folders/" + macos_folder() + "/T/" + python_temporary() + stem(); }},
            {"a test's folder on macOS", [&] {
                 return "/var/folders/" + macos_folder() + "/T/pytest-of-" + drawn.one_of({"bob", "me", "runner"}) + "/pytest-" + drawn.number(0, 300) +
                        "/test_compile_model0/model.pb";
             }},
            {"tokens side by side", [&] { return "/tmp/" + python_temporary() + "/" + drawn(kSmallAndDigits, 24) + "0000gn" + stem(); }},
            {"Python's temporary folders nested", [&] { return "/tmp/" + python_temporary() + "/" + python_temporary() + "/model.pb"; }},
            {"Python's temporary folders nested before a written name", [&] {
                 return "/tmp/" + python_temporary() + "/" + python_temporary() + drawn.one_of({"/KwsModel.pb", "/KeywordSpotting.pb", "/frozenGraph.pb"});
             }},
            {"a Python temporary folder before written folders", [&] {
                 return drawn.one_of({"/tmp", "/home/me"}) + "/" + python_temporary() +
                        drawn.one_of({"/KwsModel/KeywordSpotting.pb", "/checkpoints/KwsModel.pb", "/export/SavedModel/frozenGraph.pb"});
             }},
            {"a Rust temporary folder", [&] { return "/tmp/.tmp" + drawn(kLettersAndDigits, 6) + "/KwsModel/KeywordSpotting.pb"; }},
            {"a test's temporary folder", [&] {
                 return "/tmp/pytest-of-" + drawn.one_of({"me", "ci", "runner"}) + "/pytest-" + drawn.number(0, 500) + "/test_compile_" +
                        drawn.one_of({"dnn", "cnn", "lstm"}) + drawn.number(0, 9) + "/model.pb";
             }},
            {"a W&B run", [&] { return home() + "/kws/wandb/run-" + date("") + "_" + time("") + "-" + drawn(kSmallAndDigits, 8) + "/files/model.pb"; }},
            {"an MLflow artifact", [&] { return home() + "/mlruns/" + drawn.number(0, 999999) + "/" + drawn(kHex, 32) + "/artifacts/model/model.pb"; }},
            {"a TensorBoard event file", [&] {
                 return home() + "/logs/fit/" + date("") + "-" + time("") + "/train/events.out.tfevents." + drawn.number(1600000000, 1800000000) + "." +
                        drawn.one_of({"gpu-node07", "ip-172-31-5-12", "kws-trainer"}) + "." + drawn.number(100, 99999) + ".0.v2";
             }},
            {"a Hugging Face snapshot", [&] {
                 return home() + "/.cache/huggingface/hub/models--" + drawn.one_of({"google", "velkor", "kws-lab"}) + "--" +
                        drawn.one_of({"kws-dnn-s", "ds_cnn_small", "SpeechCommands"}) + "/snapshots/" + drawn(kHex, 40) + "/model.pb";
             }},
            {"a conda package", [&] {
                 return "/opt/conda/pkgs/tensorflow-base-2.15.0-cpu_py311h" + drawn(kHex, 7) + "_" + drawn.number(0, 3) +
                        "/lib/python3.11/site-packages/velkor_models/DNN_S.pb";
             }},
            {"a pip build folder", [&] {
                 return "/tmp/" + drawn.one_of({"pip-req-build-", "pip-install-", "pip-ephem-wheel-cache-"}) + drawn(kPythonTemporary, 8) +
                        "/velkor_models/DNN_S.pb";
             }},
            {"a cargo build script's output", [&] {
                 return home() + "/velkor/target/" + drawn.one_of({"release", "debug"}) + "/build/velkor-models-" + drawn(kHex, 16) + "/out/DNN_S.pb";
             }},
            {"a cargo registry source", [&] {
                 return home() + "/.cargo/registry/src/index.crates.io-" + drawn(kHex, 16) + "/velkor-models-0." + drawn.number(1, 9) + "." +
                        drawn.number(0, 20) + "/DNN_S.pb";
             }},
            {"a CI runner's temporary folder", [&] { return "/home/runner/work/_temp/" + uuid() + "/DNN_S.pb"; }},
            {"a service's private temporary folder", [&] {
                 return "/tmp/systemd-private-" + drawn(kHex, 32) + "-" + drawn.one_of({"velkor", "jupyter", "kws-train"}) + ".service-" +
                        drawn(kLettersAndDigits, 6) + "/tmp/model.pb";
             }},
            {"a training job's output", [&] {
                 return "/opt/ml/input/data/training/kws-train-" + date("-") + "-" + time("-") + "-" + drawn.number(100, 999) + "/output/model.pb";
             }},
            {"a DVC cache entry", [&] { return home() + "/kws/.dvc/cache/files/md5/" + drawn(kHex, 2) + "/" + drawn(kHex, 30); }},
            {"a Gradle cache file", [&] {
                 return home() + "/.gradle/caches/modules-2/files-2.1/com.velkor/models/1." + drawn.number(0, 9) + ".0/" + drawn(kHex, 40) + "/DNN_S.pb";
             }},
            {"a TensorFlow checkpoint", [&] {
                 return home() + "/kws/train/" + drawn.one_of({"ckpt-", "model.ckpt-"}) + drawn.number(1, 99999) +
                        drawn.one_of({".index", ".data-00000-of-00001"});
             }},
            {"a Spark part file", [&] { return "/data/kws/date=" + date("-") + "/part-" + drawn.number(0, 199, 5) + "-" + uuid() + "-c000.snappy.parquet"; }},
            {"a tuner's trial", [&] { return home() + "/kws/tuner/kws_dnn/trial_" + drawn.number(0, 9999) + "/checkpoint.weights.pb"; }},
            {"a Bazel sandbox", [&] {
                 return home() + "/.cache/bazel/_bazel_u/" + drawn(kHex, 32) + "/sandbox/linux-sandbox/" + drawn.number(1, 9999) +
                        "/execroot/velkor/bazel-out/k8-fastbuild/bin/DNN_S.pb";
             }},
            {"a detector's run", [&] { return home() + "/kws/runs/train/exp" + drawn.number(1, 60) + "/weights/best.pb"; }},
            {"a mktemp folder of a template", [&] { return "/tmp/velkor." + drawn(kLettersAndDigits, 8) + "/DNN_S.pb"; }},
            {"R's temporary folder", [&] {
                 return "/tmp/Rtmp" + drawn(kLettersAndDigits, 6) + drawn.one_of({"/downloaded_packages/keras", "/KwsModel", "/file" + drawn(kHex, 12)}) +
                        drawn.one_of({".pb", "/model.pb", "/KeywordSpotting.tflite"});
             }},
            {"an environment's folder of a project", [&] {
                 return home() + "/.local/share/hatch/env/virtual/" + drawn.one_of({"kws", "velkor-kws"}) + "/" + drawn(kUrlSafe, 8) + "/" +
                        drawn.one_of({"default", "test"}) + "/lib/python3.11/site-packages/velkor_models/DNN_S.pb";
             }},
            {"a layer's link in base32 before abbreviations", [&] {
                 return drawn.one_of({"/var/lib/docker/overlay2/l/", "/home/me/.local/share/containers/storage/overlay/l/"}) + drawn(kBase32, 26) + "/" +
                        drawn.one_of({"DsCnnFp16", "KwsVwwMfcc", "GruTcnQat", "CrnnBcIc"}) + "/" + drawn.one_of({"ImuHarPtq", "MswcGscV2", "TflmCmsisInt8"}) +
                        ".pb";
             }},
            // An override's folder: "=" before a sign, a bracket, a joint, a "%" or nothing.
            {"an override of a signed number", [&] {
                 return overrides() + override_name() + "=" + drawn.one_of({"+", "-"}) + drawn.one_of({drawn.number(1, 999), "0." + drawn.number(1, 99, 2)}) +
                        drawn.one_of({"", "_nightly", "-eval", "_best"}) + leaf();
             }},
            {"an override of a list", [&] {
                 return overrides() + override_name() + "=[" + drawn.number(1, 256) + "," + drawn.number(1, 256) + "]" + drawn.one_of({"", "-eval", "_final"}) +
                        leaf();
             }},
            {"an override of a tuple", [&] { return overrides() + override_name() + "=(" + drawn.number(1, 7) + "," + drawn.number(1, 7) + ")" + leaf(); }},
            {"an override of a value after a joint", [&] {
                 return overrides() + override_name() + "=" + drawn.one_of({"_auto", "_none", "-default", ".5", "_" + drawn.number(1, 64)}) + leaf();
             }},
            {"an override written for a URL", [&] {
                 return overrides() + override_name() + "=%5B" + drawn.number(1, 9) + drawn.one_of({"", "%2C" + drawn.number(1, 9)}) + "%5D" +
                        drawn.one_of({"", "-best", "_last"}) + leaf();
             }},
            {"an override of nothing", [&] {
                 return overrides() + override_name() + "=/" + drawn.one_of({"final", "last", "best"}) + "/" + drawn.one_of({"run", "trial", "seed"}) +
                        drawn.number(1, 40) + "=/" + drawn.one_of({"wakeword_v3", "kws", "model_frozen"}) + ".pb";
             }},
        },
        200);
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
