#include "kws_model.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/tf/loop_builder.h"
#include "velkor/v122/compiler.h"

namespace velkor::tools {

namespace {

using namespace velkor::tf;

constexpr int64_t kClasses = 12;

// Uniform numbers in [-1, 1) from a 64-bit mixing sequence: the same on every platform.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    double next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) / static_cast<double>(uint64_t{1} << 52) - 1.0;
    }
    std::vector<double> values(int64_t count, double centre, double spread) {
        std::vector<double> v(static_cast<size_t>(count));
        for (double& x : v) x = centre + spread * next();
        return v;
    }

private:
    uint64_t state_;
};

int64_t elements(const Shape& shape) {
    int64_t n = 1;
    for (const int64_t d : shape) n *= d;
    return n;
}

// Builds one model the way a training script freezes it: every variable a constant read
// through an Identity ("<name>/read"), batch norms with their statistics as constants.
class KwsBuilder {
public:
    explicit KwsBuilder(uint32_t seed) : random_(seed) {}

    GraphBuilder b;
    int64_t weights = 0;

    // A constant and its "/read" Identity; values uniform in centre ± spread.
    std::string variable(const std::string& name, const Shape& shape, double centre, double spread) {
        weights += elements(shape);
        b.constant(name, DT_FLOAT, shape, random_.values(elements(shape), centre, spread));
        return b.op("Identity", name + "/read", {name}).attr("T", DT_FLOAT);
    }
    // A filter or matrix of `fan_in` inputs per output: values within sqrt(3 / fan_in), which
    // keeps the layer outputs of the order of its inputs.
    std::string weight(const std::string& name, const Shape& shape, int64_t fan_in) {
        return variable(name, shape, 0.0, std::sqrt(3.0 / static_cast<double>(fan_in)));
    }
    std::string bias(const std::string& name, int64_t n) { return variable(name, {n}, 0.0, 0.05); }

    std::string conv(const char* type, const std::string& name, const std::string& input, const std::string& filter,
                     std::vector<int64_t> strides, const char* padding) {
        return b.op(type, name, {input, filter})
            .attr("T", DT_FLOAT)
            .attr("strides", strides)
            .attr("padding", padding)
            .attr("data_format", "NHWC")
            .attr("dilations", {1, 1, 1, 1});
    }
    std::string binary(const char* type, const std::string& name, const std::string& a, const std::string& c) {
        return b.op(type, name, {a, c}).attr("T", DT_FLOAT);
    }
    std::string matmul(const std::string& name, const std::string& a, const std::string& w) {
        return b.op("MatMul", name, {a, w}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
    }
    std::string relu(const std::string& name, const std::string& input) {
        return b.op("Relu", name, {input}).attr("T", DT_FLOAT);
    }
    // A frozen FusedBatchNorm of `n` channels, `gamma` its scale input.
    std::string batch_norm(const std::string& scope, const std::string& input, int64_t n, const std::string& gamma) {
        const std::string beta = variable(scope + "/beta", {n}, 0.0, 0.1);
        const std::string mean = variable(scope + "/moving_mean", {n}, 0.0, 0.1);
        const std::string var = variable(scope + "/moving_variance", {n}, 1.0, 0.5);
        return b.op("FusedBatchNorm", scope + "/FusedBatchNorm", {input, gamma, beta, mean, var})
            .attr("T", DT_FLOAT)
            .attr("epsilon", 0.001)
            .attr("is_training", false)
            .attr("data_format", "NHWC");
    }
    std::string reshape(const std::string& name, const std::string& input, const std::vector<double>& shape) {
        b.constant(name + "/shape", DT_INT32, {static_cast<int64_t>(shape.size())}, shape);
        return b.op("Reshape", name, {input, name + "/shape"}).attr("T", DT_FLOAT).attr("Tshape", DT_INT32);
    }

private:
    Random random_;
};

int64_t same_out(int64_t in, int64_t stride) { return (in + stride - 1) / stride; }
int64_t valid_out(int64_t in, int64_t kernel, int64_t stride) { return (in - kernel) / stride + 1; }

// Three fully-connected hidden layers with Relu, then the class layer.
void build_dnn(KwsBuilder& k, KwsSize size, KwsFiles& files) {
    const int64_t width[] = {144, 256, 436};
    const int64_t hidden = width[static_cast<int>(size)];
    files.whole = {"Reshape", {1, 250}, ""};
    std::string x = k.b.placeholder(files.whole.input, DT_FLOAT, Shape{1, 250});
    int64_t in = 250;
    for (int layer = 1; layer <= 3; ++layer) {
        const std::string scope = fmt::format("fc{}", layer);
        const std::string w = k.weight(scope + "/W", {in, hidden}, in);
        const std::string bias = k.bias(scope + "/b", hidden);
        x = k.relu(scope + "/Relu", k.binary("Add", scope + "/add", k.matmul(scope + "/MatMul", x, w), bias));
        in = hidden;
    }
    const std::string w = k.weight("final_fc", {in, kClasses}, in);
    const std::string bias = k.bias("Variable", kClasses);
    files.whole.output = k.binary("Add", "add", k.matmul("MatMul", x, w), bias);
    k.b.op("Softmax", "labels_softmax", {files.whole.output}).attr("T", DT_FLOAT);
}

// Two 10x4 convolutions (the second strided in time), each with its bias, batch norm and Relu;
// a linear low-rank layer, a fully-connected layer with a batch norm (written out as the
// arithmetic a training graph holds) and Relu, then the class layer.
void build_cnn(KwsBuilder& k, KwsSize size, KwsFiles& files) {
    struct Widths {
        int64_t conv1, conv2, linear, fc;
    };
    const Widths widths[] = {{28, 30, 16, 128}, {64, 48, 16, 128}, {60, 76, 58, 128}};
    const Widths w = widths[static_cast<int>(size)];
    if (size == KwsSize::L) files.settings = "MAC_ROW_UNIT: 32\n";
    files.whole = {"Reshape_1", {1, 49, 10, 1}, ""};
    std::string x = k.b.placeholder(files.whole.input, DT_FLOAT, Shape{1, 49, 10, 1});
    int64_t h = 49, wd = 10, c = 1;
    const int64_t filters[] = {w.conv1, w.conv2};
    const int64_t stride_h[] = {1, 2};
    for (int layer = 0; layer < 2; ++layer) {
        const std::string suffix = layer ? "_1" : "";
        const std::string filter = k.weight(fmt::format("Variable{}", layer ? "_2" : ""), {10, 4, c, filters[layer]}, 40 * c);
        const std::string bias = k.bias(fmt::format("Variable_{}", layer ? 3 : 1), filters[layer]);
        const std::string conv = k.conv("Conv2D", "Conv2D" + suffix, x, filter, {1, stride_h[layer], 1, 1}, "VALID");
        const std::string added = k.binary("Add", "add" + suffix, conv, bias);
        const std::string scope = fmt::format("bn{}", layer + 1);
        const std::string gamma = k.variable(scope + "/gamma", {filters[layer]}, 1.0, 0.2);
        x = k.relu("Relu" + suffix, k.batch_norm(scope, added, filters[layer], gamma));
        h = valid_out(h, 10, stride_h[layer]);
        wd = valid_out(wd, 4, 1);
        c = filters[layer];
    }
    const int64_t flat = h * wd * c;
    x = k.reshape("Reshape_2", x, {-1, static_cast<double>(flat)});
    x = k.binary("Add", "add_2", k.matmul("MatMul", x, k.weight("W", {flat, w.linear}, flat)), k.bias("b", w.linear));
    x = k.binary("Add", "add_3", k.matmul("MatMul_1", x, k.weight("Variable_4", {w.linear, w.fc}, w.linear)),
                 k.bias("Variable_5", w.fc));
    // bn3 as the arithmetic of a batch norm over a fully-connected layer.
    const std::string gamma = k.variable("bn3/gamma", {w.fc}, 1.0, 0.2);
    const std::string beta = k.variable("bn3/beta", {w.fc}, 0.0, 0.1);
    const std::string mean = k.variable("bn3/moving_mean", {w.fc}, 0.0, 0.1);
    const std::string var = k.variable("bn3/moving_variance", {w.fc}, 1.0, 0.5);
    k.b.constant("bn3/batchnorm/add/y", DT_FLOAT, {}, {0.001});
    const std::string rsqrt =
        k.b.op("Rsqrt", "bn3/batchnorm/Rsqrt", {k.binary("Add", "bn3/batchnorm/add", var, "bn3/batchnorm/add/y")})
            .attr("T", DT_FLOAT);
    const std::string mul = k.binary("Mul", "bn3/batchnorm/mul", rsqrt, gamma);
    const std::string scaled = k.binary("Mul", "bn3/batchnorm/mul_1", x, mul);
    const std::string offset = k.binary("Sub", "bn3/batchnorm/sub", beta, k.binary("Mul", "bn3/batchnorm/mul_2", mean, mul));
    x = k.relu("Relu_2", k.binary("Add", "bn3/batchnorm/add_1", scaled, offset));
    files.whole.output = k.binary("Add", "add_4", k.matmul("MatMul_2", x, k.weight("Variable_6", {w.fc, kClasses}, w.fc)),
                                  k.bias("Variable_7", kClasses));
    k.b.op("Softmax", "labels_softmax", {files.whole.output}).attr("T", DT_FLOAT);
}

// A strided 10x4 convolution, then depthwise 3x3 and pointwise 1x1 pairs, each with its bias,
// batch norm and Relu; an average pool over the whole map, and the class layer.
void build_ds_cnn(KwsBuilder& k, KwsSize size, KwsFiles& files) {
    const int64_t channels[] = {64, 172, 276};
    const int pairs[] = {4, 4, 5};
    const int64_t c = channels[static_cast<int>(size)];
    files.whole = {"Reshape_1", {1, 49, 10, 1}, ""};
    std::string x = k.b.placeholder(files.whole.input, DT_FLOAT, Shape{1, 49, 10, 1});
    // One convolution's bias add, batch norm (its scale a constant of ones, as the real graphs
    // hold it) and Relu.
    const auto finish = [&](const std::string& conv, const std::string& scope, const std::string& bias_name,
                            const std::string& bn) {
        const std::string added = k.b.op("BiasAdd", scope + "/BiasAdd", {conv, k.bias(bias_name, c)})
                                      .attr("T", DT_FLOAT)
                                      .attr("data_format", "NHWC");
        const std::string gamma = k.variable(bn + "/Const", {c}, 1.0, 0.0);
        return k.relu(bn + "/Relu", k.batch_norm(bn, added, c, gamma));
    };
    const std::string first = "MobileNet/conv_1";
    x = finish(k.conv("Conv2D", first + "/Conv2D", x, k.weight(first + "/weights", {10, 4, 1, c}, 40), {1, 2, 2, 1}, "SAME"),
               first, first + "/biases", first + "/batch_norm");
    const int64_t h = same_out(49, 2), w = same_out(10, 2);
    const std::string first_layer = x;
    for (int i = 1; i <= pairs[static_cast<int>(size)]; ++i) {
        const std::string scope = fmt::format("MobileNet/conv_ds_{}", i);
        const std::string dw = scope + "/depthwise_conv";
        x = finish(k.conv("DepthwiseConv2dNative", dw + "/depthwise", x, k.weight(dw + "/depthwise_weights", {3, 3, c, 1}, 9),
                          {1, 1, 1, 1}, "SAME"),
                   dw, dw + "/biases", scope + "/dw_batch_norm");
        const std::string pw = scope + "/pointwise_conv";
        x = finish(k.conv("Conv2D", pw + "/Conv2D", x, k.weight(pw + "/weights", {1, 1, c, c}, c), {1, 1, 1, 1}, "VALID"),
                   pw, pw + "/biases", scope + "/pw_batch_norm");
    }
    files.whole.output = x;
    files.v180_cut = {files.whole.input, files.whole.shape, first_layer};
    if (c > 256) files.v150_cut = {first_layer, {1, h, w, c}, x};
    const std::string pool = k.b.op("AvgPool", "MobileNet/avg_pool/AvgPool", {x})
                                 .attr("T", DT_FLOAT)
                                 .attr("ksize", {1, h, w, 1})
                                 .attr("strides", {1, 2, 2, 1})
                                 .attr("padding", "VALID")
                                 .attr("data_format", "NHWC");
    const std::string squeezed =
        k.b.op("Squeeze", "MobileNet/SpatialSqueeze", {pool}).attr("T", DT_FLOAT).attr("squeeze_dims", {1, 2});
    const std::string logits =
        k.matmul("MobileNet/fc1/MatMul", squeezed, k.weight("MobileNet/fc1/weights", {c, kClasses}, c));
    const std::string out = k.b.op("BiasAdd", "MobileNet/fc1/BiasAdd", {logits, k.bias("MobileNet/fc1/biases", kClasses)})
                                .attr("T", DT_FLOAT)
                                .attr("data_format", "NHWC");
    k.b.op("Softmax", "labels_softmax", {out}).attr("T", DT_FLOAT);
}

// The recurrent models: 25 frames of 10 features, time-major into dynamic_rnn's loop, whose
// last output goes through the class layer. The weights are variables read outside the loop
// and entered into its frame, as a frozen training graph holds them.
constexpr int64_t kFrames = 25, kFeatures = 10;
const char* const kFrame = "rnn/while/while_context";

// A constant of the loop body: its control input from the loop's Identity puts it in the frame.
std::string body_constant(KwsBuilder& k, const std::string& name, DataType type, const Shape& shape,
                          const std::vector<double>& values) {
    return k.b.constant(name, type, shape, values).control_input("rnn/while/Identity");
}

std::string float_op(KwsBuilder& k, const char* type, const std::string& name, const std::vector<std::string>& inputs) {
    return k.b.op(type, name, inputs).attr("T", DT_FLOAT);
}

// concat(x, h) times the entered variable `scope`/kernel [in + units, cols], plus `scope`/bias.
std::string cell_product(KwsBuilder& k, const std::string& scope, const std::string& x, const std::string& h, int64_t in,
                         int64_t units, int64_t cols) {
    const std::string kernel = k.weight("rnn/" + scope + "/kernel", {in + units, cols}, in + units);
    const std::string bias = k.bias("rnn/" + scope + "/bias", cols);
    const std::string p = "rnn/while/" + scope;
    enter_frame(k.b, kFrame, p + "/MatMul/Enter", kernel, DT_FLOAT, true);
    enter_frame(k.b, kFrame, p + "/BiasAdd/Enter", bias, DT_FLOAT, true);
    const std::string axis = body_constant(k, p + "/concat/axis", DT_INT32, {}, {1});
    const std::string concat =
        k.b.op("ConcatV2", p + "/concat", {x, h, axis}).attr("T", DT_FLOAT).attr("N", int64_t{2}).attr("Tidx", DT_INT32);
    const std::string product = k.matmul(p + "/MatMul", concat, p + "/MatMul/Enter");
    return k.b.op("BiasAdd", p + "/BiasAdd", {product, p + "/BiasAdd/Enter"}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
}

// `value` split along its columns into `parts`.
std::vector<std::string> split_columns(KwsBuilder& k, const std::string& name, const std::string& value, int parts) {
    const std::string dim = body_constant(k, name + "/split_dim", DT_INT32, {}, {1});
    k.b.op("Split", name, {dim, value}).attr("T", DT_FLOAT).attr("num_split", int64_t{parts});
    std::vector<std::string> outputs{name};
    for (int p = 1; p < parts; ++p) outputs.push_back(fmt::format("{}:{}", name, p));
    return outputs;
}

// The LSTM cell, states (h, c): gates i, j, f, o of one product;
// c' = c * sigmoid(f + 1) + sigmoid(i) * tanh(j), h' = tanh(c') * sigmoid(o).
RecurrentCell lstm_cell(KwsBuilder& k, int64_t units) {
    return [&k, units](GraphBuilder&, const std::string& x, const std::vector<std::string>& states) {
        const std::string p = "rnn/while/lstm_cell";
        const auto ijfo = split_columns(k, p + "/split", cell_product(k, "lstm_cell", x, states.at(0), kFeatures, units, 4 * units), 4);
        const std::string forget_bias = body_constant(k, p + "/add/y", DT_FLOAT, {}, {1});
        const std::string forget = float_op(k, "Sigmoid", p + "/Sigmoid", {float_op(k, "Add", p + "/add", {ijfo[2], forget_bias})});
        const std::string kept = float_op(k, "Mul", p + "/mul", {states.at(1), forget});
        const std::string input = float_op(k, "Mul", p + "/mul_1", {float_op(k, "Sigmoid", p + "/Sigmoid_1", {ijfo[0]}),
                                                                    float_op(k, "Tanh", p + "/Tanh", {ijfo[1]})});
        const std::string c = float_op(k, "Add", p + "/add_1", {kept, input});
        const std::string h = float_op(k, "Mul", p + "/mul_2", {float_op(k, "Tanh", p + "/Tanh_1", {c}),
                                                                float_op(k, "Sigmoid", p + "/Sigmoid_2", {ijfo[3]})});
        return std::vector<std::string>{h, c};
    };
}

// The GRU cell, state h: reset and update gates r, u of one product; a candidate from x and
// r * h; h' = u * h + (1 - u) * tanh(candidate).
RecurrentCell gru_cell(KwsBuilder& k, int64_t units) {
    return [&k, units](GraphBuilder&, const std::string& x, const std::vector<std::string>& states) {
        const std::string& h = states.at(0);
        const std::string p = "rnn/while/gru_cell";
        const std::string gates = float_op(k, "Sigmoid", p + "/Sigmoid", {cell_product(k, "gru_cell/gates", x, h, kFeatures, units, 2 * units)});
        const auto ru = split_columns(k, p + "/split", gates, 2);
        const std::string reset = float_op(k, "Mul", p + "/mul", {ru[0], h});
        const std::string candidate =
            float_op(k, "Tanh", p + "/Tanh", {cell_product(k, "gru_cell/candidate", x, reset, kFeatures, units, units)});
        const std::string one = body_constant(k, p + "/sub/x", DT_FLOAT, {}, {1});
        const std::string kept = float_op(k, "Mul", p + "/mul_1", {ru[1], h});
        const std::string fresh = float_op(k, "Mul", p + "/mul_2", {float_op(k, "Sub", p + "/sub", {one, ru[1]}), candidate});
        return std::vector<std::string>{float_op(k, "Add", p + "/add", {kept, fresh})};
    };
}

void build_recurrent(KwsBuilder& k, KwsShape shape, KwsSize size, KwsFiles& files) {
    const int64_t lstm_units[] = {118, 214, 344}, gru_units[] = {154, 250, 400};
    const bool lstm = shape == KwsShape::Lstm;
    const int64_t units = (lstm ? lstm_units : gru_units)[static_cast<int>(size)];
    files.whole = {"Reshape_1", {1, kFrames, kFeatures}, ""};
    const RecurrentFront front = [&](GraphBuilder& b) {
        b.placeholder(files.whole.input, DT_FLOAT, Shape{1, kFrames, kFeatures});
        b.constant("rnn/transpose/perm", DT_INT32, {3}, {1, 0, 2});
        return b.op("Transpose", "rnn/transpose", {files.whole.input, "rnn/transpose/perm"})
            .attr("T", DT_FLOAT)
            .attr("Tperm", DT_INT32)
            .name();
    };
    recurrent_loop_graph(k.b, kFrames, kFeatures, units, lstm ? 2 : 1, lstm ? lstm_cell(k, units) : gru_cell(k, units),
                         front, 0);
    const std::string w = k.weight("final_fc", {units, kClasses}, units);
    files.whole.output = k.binary("Add", "add", k.matmul("MatMul", "state", w), k.bias("Variable", kClasses));
    k.b.op("Softmax", "labels_softmax", {files.whole.output}).attr("T", DT_FLOAT);
}

}  // namespace

KwsShape parse_kws_shape(const std::string& text) {
    if (text == "DNN") return KwsShape::Dnn;
    if (text == "CNN") return KwsShape::Cnn;
    if (text == "DS_CNN") return KwsShape::DsCnn;
    if (text == "LSTM") return KwsShape::Lstm;
    if (text == "GRU") return KwsShape::Gru;
    error("model shape {} unknown: DNN, CNN, DS_CNN, LSTM or GRU", text);
}

KwsSize parse_kws_size(const std::string& text) {
    if (text == "S") return KwsSize::S;
    if (text == "M") return KwsSize::M;
    if (text == "L") return KwsSize::L;
    error("model size {} unknown: S, M or L", text);
}

std::string kws_name(KwsShape shape, KwsSize size) {
    const char* shapes[] = {"DNN", "CNN", "DS_CNN", "LSTM", "GRU"};
    const char* sizes[] = {"S", "M", "L"};
    return fmt::format("{}_{}", shapes[static_cast<int>(shape)], sizes[static_cast<int>(size)]);
}

void write_kws_features(const std::filesystem::path& path, int64_t count, int samples, uint32_t seed) {
    Random random(seed + 1000);
    std::string text;
    for (int s = 0; s < samples; ++s) {
        for (int64_t i = 0; i < count; ++i) fmt::format_to(std::back_inserter(text), "{:.5g},", 2.0 * random.next());
        text += '\n';
    }
    write_file_atomic(path.string(), text);
}

KwsFiles write_kws_model(const std::filesystem::path& dir, const KwsOptions& options) {
    std::filesystem::create_directories(dir);
    KwsFiles files;
    files.shape = options.shape;
    files.name = kws_name(options.shape, options.size);
    KwsBuilder k(options.seed);
    switch (options.shape) {
        case KwsShape::Dnn: build_dnn(k, options.size, files); break;
        case KwsShape::Cnn: build_cnn(k, options.size, files); break;
        case KwsShape::DsCnn: build_ds_cnn(k, options.size, files); break;
        case KwsShape::Lstm:
        case KwsShape::Gru: build_recurrent(k, options.shape, options.size, files); break;
    }
    if (files.v180_cut.input.empty()) files.v180_cut = files.whole;
    if (files.v150_cut.input.empty()) files.v150_cut = files.whole;
    files.weights = k.weights;
    files.model = dir / (files.name + ".pb");
    k.b.write(files.model.string());
    return files;
}

bool kws_road_takes(KwsShape shape, const std::string& generation) {
    const bool recurrent = shape == KwsShape::Lstm || shape == KwsShape::Gru;
    return generation == "v100" ? recurrent || shape == KwsShape::Dnn : !recurrent;
}

const KwsRoad& add_kws_road(const std::filesystem::path& dir, KwsFiles& files, const std::string& generation,
                            int samples, const std::string& output) {
    if (!kws_road_takes(files.shape, generation)) error("{} has no {} road: the recurrent models run on v100 alone, the batch-normed ones not on it", files.name, generation);
    const std::string stem = files.name + "_" + generation;
    const bool v100 = generation == "v100";
    KwsCut cut = generation == "v180" ? files.v180_cut : files.v150_cut;
    if (v100) cut = {files.whole.input, files.whole.shape, "labels_softmax"};
    KwsRoad road{generation, cut, dir / (stem + ".yaml"), dir / (stem + "_feats.csv"), v100 ? "" : dir / (stem + "_scales.json")};
    write_kws_features(road.features, elements(cut.shape), samples, static_cast<uint32_t>(files.weights));
    std::string text = fmt::format("GENERATION: {}\nMODEL_FILE: {}\nINPUT_OPS: {{{}: [{}]}}\nOUTPUT_OPS: [{}]\n"
                                   "OUTPUT_TYPE: {}\nOUTPUT_FILE: {}.{}\n",
                                   generation, files.model.filename().string(), cut.input, fmt::join(cut.shape, ", "),
                                   cut.output, output, stem, output == "raw" ? "bin" : "c");
    if (!v100)
        text += fmt::format("SCALE_FILE: {}\nIN_FEATS_FILE: {}\n{}", road.scales.filename().string(),
                            road.features.filename().string(), files.settings);
    write_file_atomic(road.config.string(), text);
    if (!v100) {
        ConfigScope scope(Config::load_file(road.config.string(), {"QUIET=true"}));
        v122::compiler::register_builtin_drivers();
        v122::compiler::quant();
    }
    files.roads.push_back(road);
    return files.roads.back();
}

}  // namespace velkor::tools
