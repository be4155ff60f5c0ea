// Model and configuration checks, and model reading.
#include <filesystem>
#include <fstream>

#include "driver_fixture.h"

namespace velkor::v180::runwright {
namespace {

tf::GraphDef graph_of(const std::vector<std::pair<std::string, std::string>>& nodes) {
    tf::GraphBuilder b;
    for (const auto& [type, name] : nodes) b.op(type, name);
    return b.graph();
}

using ChecksTest = DriverTest;

TEST_F(ChecksTest, EveryUnsupportedTypeIsPrintedOnce) {
    const struct {
        std::vector<std::pair<std::string, std::string>> nodes;
        bool ok;
        std::string printed;
    } cases[] = {
        {{{"Placeholder", "x"}, {"Identity", "y"}, {"Const", "c"}}, true, ""},
        {{}, true, ""},
        {{{"Placeholder", "x"}, {"Zeta", "z1"}, {"Zeta", "z2"}},
         false,
         "[ERROR] Zeta is not supported!\n"},
        {{{"Zeta", "z"}, {"Alpha", "a"}, {"Identity", "i"}, {"Zeta", "z2"}},
         false,
         "[ERROR] Alpha is not supported!\n[ERROR] Zeta is not supported!\n"},
    };
    for (const auto& c : cases) {
        const tf::GraphDef graph = graph_of(c.nodes);
        Stdout out;
        EXPECT_EQ(driver.check_ops_type(graph.node()), c.ok);
        // The order of the lines is not fixed: compare them as a set.
        std::string text = out.text();
        std::vector<std::string> lines, expected;
        for (size_t pos; (pos = text.find('\n')) != std::string::npos; text.erase(0, pos + 1))
            lines.push_back(text.substr(0, pos));
        std::string want = c.printed;
        for (size_t pos; (pos = want.find('\n')) != std::string::npos; want.erase(0, pos + 1))
            expected.push_back(want.substr(0, pos));
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, expected);
        EXPECT_TRUE(text.empty());
    }
}

TEST_F(ChecksTest, PlaceholdersMustBeTheConfiguredInputs) {
    const std::string expected_line = "[ERROR] config INPUT_OPS error, expected input ops ['c'] are not in config file.\n";
    const struct {
        std::vector<std::pair<std::string, std::string>> nodes;
        std::string input_ops;
        bool ok;
        std::string printed;
    } cases[] = {
        {{{"Placeholder", "a"}, {"Placeholder", "b"}, {"Identity", "y"}}, "{b: [1], a: [1]}", true, ""},
        {{{"Placeholder", "a"}, {"Placeholder", "c"}}, "{a: [1]}", false, expected_line},
        // A configured name on a node of another type is no placeholder.
        {{{"Placeholder", "a"}, {"Identity", "y"}},
         "{a: [1], y: [1]}",
         false,
         "[ERROR] config INPUT_OPS error, input ops ['y'] in config file are not in pb file.\n"},
        {{{"Placeholder", "a"}, {"Placeholder", "c"}},
         "{a: [1], d: [2], e: [3]}",
         false,
         expected_line + "[ERROR] config INPUT_OPS error, input ops ['d', 'e'] in config file are not in pb file.\n"},
        {{}, "{}", true, ""},
        {{}, "{a: [1]}", false, "[ERROR] config INPUT_OPS error, input ops ['a'] in config file are not in pb file.\n"},
    };
    for (const auto& c : cases) {
        configure({{"INPUT_OPS", c.input_ops}});
        const tf::GraphDef graph = graph_of(c.nodes);
        Stdout out;
        EXPECT_EQ(driver.check_input_ops(graph.node(), config().get_shape_map("INPUT_OPS")), c.ok) << c.input_ops;
        EXPECT_EQ(out.text(), c.printed) << c.input_ops;
    }
}

TEST_F(ChecksTest, ExcludedInputsAreTheFirstSeparateOutputReadingEachInput) {
    TestOp* a = op("a");
    TestOp* b = op("b");
    TestOp* c = op("c");
    TestOp* a1 = op("a1");
    TestOp* a2 = op("a2");
    TestOp* ca = op("ca");  // reads a second
    link(a1, {a});
    link(a2, {a});
    link(ca, {c, a});
    EXPECT_EQ(names(driver.get_exclude_in_ops({a, b, a}, {a, ca, a1, a2})), (std::vector<std::string>{"a1", "a1"}));
    EXPECT_TRUE(driver.get_exclude_in_ops({c}, {a1}).empty());
}

using ReadModel = DriverTest;

TEST_F(ReadModel, InputsAreRecordedInFileOrderAndTheDigestIsOfTheBytes) {
    configure({{"INPUT_OPS", "{b: [1, 4], a: [1, 4]}"}, {"OUTPUT_OPS", "[y, y2]"}});
    const std::string path = write_model({"a", "b"}, {"y", "y2"});
    Stdout out;
    driver.parse_pb(path);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(driver.sorted_input_ops(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(driver.pb_md5().size(), 32u);
    EXPECT_EQ(driver.pb_md5().find_first_not_of("0123456789abcdef"), std::string::npos);
    // The rewritten graph keeps the output, the training-node pass leaves it as configured.
    bool has_output = false;
    for (const auto& node : driver.graph_def().node()) has_output |= node.name() == "y";
    EXPECT_TRUE(has_output);

    // Same graph, other bytes (a field the graph ignores): another digest.
    OpsManager other;
    std::ofstream((dir / "model.pb").string(), std::ios::binary | std::ios::app) << std::string("\x28\x00", 2);
    other.parse_pb(path);
    EXPECT_EQ(other.sorted_input_ops(), driver.sorted_input_ops());
    EXPECT_NE(other.pb_md5(), driver.pb_md5());
}

TEST_F(ReadModel, AnEmptyFileIsAnEmptyGraphWithTheEmptyDigest) {
    configure({});
    const auto path = dir.write("empty.pb", "");
    driver.parse_pb(path.string());
    EXPECT_EQ(driver.pb_md5(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(driver.sorted_input_ops().empty());
    EXPECT_EQ(driver.graph_def().node_size(), 0);

    OpsManager no_digest;
    no_digest.parse_pb(path.string(), false);
    EXPECT_EQ(no_digest.pb_md5(), "");
}

TEST_F(ReadModel, ReadAndConfigurationFailuresAreErrors) {
    configure({{"INPUT_OPS", "{a: [1, 4], zz: [1], yy: [1]}"}, {"OUTPUT_OPS", "[missing]"}});
    const std::string path = write_model({"a"}, {"y"});
    const std::string absent = (dir / "absent.pb").string();
    const struct {
        std::string file;
        std::string printed;
    } cases[] = {
        {absent, "[ERROR] MODEL_FILE can't be found: " + absent},
        {dir.path().string(), "[ERROR] cannot read MODEL_FILE " + dir.path().string() + ": it is a directory, not a regular file"},
        // The first missing input only; outputs are not looked at.
        {path, "[ERROR] config INPUT_OPS error, no input op called \"zz\""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text<Error>([&] { driver.parse_pb(c.file); }), c.printed) << c.file;

    configure({{"INPUT_OPS", "{a: [1, 4]}"}, {"OUTPUT_OPS", "[y, missing, gone]"}});
    EXPECT_EQ(error_text<Error>([&] { driver.parse_pb(path); }),
              "[ERROR] config OUTPUT_OPS error, no output op called \"missing\"");
}

TEST_F(ReadModel, BytesThatAreNoGraphAreErrors) {
    configure({});
    const auto junk = dir.write("junk.pb", "\xff\xff\xff\xff not a graph");
    EXPECT_THROW(driver.parse_pb(junk.string()), Error);
}

TEST_F(ReadModel, BatchNormsAreFoldedWhenConfiguredAndNotExcluded) {
    tf::GraphBuilder b;
    b.placeholder("a", tf::DT_FLOAT, Shape{1, 2, 2, 1});
    for (const std::string n : {"1", "2"}) {
        b.constant("w" + n, tf::DT_FLOAT, {1, 1, 1, 1}, {2});
        b.op("Conv2D", "c" + n, {"a", "w" + n}).attr("strides", {1, 1, 1, 1}).attr("padding", "VALID");
        std::vector<std::string> inputs{"c" + n};
        for (const char* p : {"gamma", "beta", "mean", "var"}) {
            b.constant(p + n, tf::DT_FLOAT, {1}, {1});
            inputs.push_back(p + n);
        }
        b.op("FusedBatchNorm", "bn" + n, inputs).attr("is_training", false);
    }
    const std::string path = (dir / "bn.pb").string();
    b.write(path);

    const struct {
        const char* fuse_bn;
        std::string printed;
        std::vector<std::string> batch_norms;  // what stays
    } cases[] = {
        {"false", "", {"bn1", "bn2"}},
        {"true", "FUSED_BN_OPS:\nbn1\n" + std::string(40, '-') + "\n", {"bn2"}},
    };
    for (const auto& c : cases) {
        configure({{"INPUT_OPS", "{a: [1, 2, 2, 1]}"}, {"OUTPUT_OPS", "[bn1, bn2]"}, {"FUSE_BN", c.fuse_bn},
                   {"EXCLUDE_FUSE_BN_OPS", "[bn2]"}});
        OpsManager reader;
        Stdout out;
        reader.parse_pb(path);
        EXPECT_EQ(out.text(), c.printed);
        std::vector<std::string> batch_norms;
        for (const auto& node : reader.graph_def().node())
            if (node.op() == "FusedBatchNorm") batch_norms.push_back(node.name());
        EXPECT_EQ(batch_norms, c.batch_norms);
    }
}

}  // namespace
}  // namespace velkor::v180::runwright
