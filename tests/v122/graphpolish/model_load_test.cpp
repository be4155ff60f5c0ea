// Reading the model file: the digest is of the file's bytes, and a road that records none
// reads the same graph without it.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {
namespace {

TEST(LoadModel, DigestsTheFileOnlyWhenAsked) {
    velkor::testing::TempDir dir;
    tf::GraphBuilder b;
    b.placeholder("x", tf::DT_FLOAT, Shape{1, 2});
    b.op("Relu", "r", {"x"});
    b.write((dir / "a.pb").string());
    b.op("Relu", "r2", {"r"});
    b.write((dir / "b.pb").string());

    ModelReading reading;
    reading.input_ops = {{"x", {1, 2}}};
    reading.output_ops = {"r"};
    const LoadedModel a = load_model((dir / "a.pb").string(), reading);
    EXPECT_EQ(a.md5.size(), 32u);
    EXPECT_EQ(a.md5.find_first_not_of("0123456789abcdef"), std::string::npos) << a.md5;
    EXPECT_NE(load_model((dir / "b.pb").string(), reading).md5, a.md5);

    reading.digest = false;
    const LoadedModel undigested = load_model((dir / "a.pb").string(), reading);
    EXPECT_EQ(undigested.md5, "");
    EXPECT_EQ(tf::serialize_graph_def(undigested.graph_def), tf::serialize_graph_def(a.graph_def));
}

TEST(LoadModel, RecordsTheMd5OfTheFileBytes) {
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");

    velkor::testing::TempDir dir;
    tf::GraphBuilder b;
    b.placeholder("x", tf::DT_FLOAT, Shape{1, 2});
    b.op("Relu", "r", {"x"});
    b.write((dir / "a.pb").string());
    std::ifstream file(dir / "a.pb", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ModelReading reading;
    reading.input_ops = {{"x", {1, 2}}};
    reading.output_ops = {"r"};
    EXPECT_EQ(load_model((dir / "a.pb").string(), reading).md5, md5_hex(bytes));
}

// The file is read in pieces: one that ends at a piece's end, or a byte either side of it, is
// read whole, its constant intact and its digest that of all its bytes.
TEST(LoadModel, ReadsFilesAcrossTheEndsOfItsPieces) {
    constexpr size_t kPiece = size_t{1} << 16;
    velkor::testing::TempDir dir;
    for (const size_t size : {2 * kPiece - 1, 2 * kPiece, 2 * kPiece + 1}) {
        // A constant of distinct values (stored as raw bytes) and a padded node name, made to
        // bring the file to `size` bytes exactly.
        const auto graph_bytes = [](size_t count, size_t pad) {
            std::vector<double> values(count);
            for (size_t i = 0; i < count; ++i) values[i] = static_cast<double>(i) * 0.5;
            tf::GraphBuilder b;
            b.placeholder("x", tf::DT_FLOAT, Shape{1, 2});
            b.constant("c", tf::DT_FLOAT, Shape{static_cast<int64_t>(count)}, values);
            b.op("Relu", "r" + std::string(pad, 'p'), {"x"});
            return b.bytes();
        };
        const size_t guess = size / 4 - 64;
        const size_t count = guess + (size - graph_bytes(guess, 0).size()) / 4;
        std::string bytes;
        size_t pad = 0;
        for (; pad < 16 && (bytes = graph_bytes(count, pad)).size() != size; ++pad) {}
        ASSERT_EQ(bytes.size(), size);
        const std::string path = (dir / ("m" + std::to_string(size) + ".pb")).string();
        {
            std::ofstream out(path, std::ios::binary);
            out << bytes;
        }
        ModelReading reading;
        reading.input_ops = {{"x", {1, 2}}};
        reading.output_ops = {"r" + std::string(pad, 'p'), "c"};
        const LoadedModel model = load_model(path, reading);
        EXPECT_EQ(model.md5, md5_hex(bytes)) << size;
        const tf::GraphDef whole = tf::parse_graph_def(bytes);
        const auto content = [](const tf::GraphDef& g) {
            for (const auto& node : g.node())
                if (node.name() == "c") return node.attr().at("value").tensor().tensor_content();
            return std::string("(none)");
        };
        EXPECT_EQ(content(model.graph_def), content(whole)) << size;
        EXPECT_GT(content(whole).size(), kPiece);
    }
}

}  // namespace
}  // namespace velkor::v122::graphpolish
