// Reading the model file: the digest is of the file's bytes, and a road that records none
// reads the same graph without it.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/cli.h"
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

}  // namespace
}  // namespace velkor::v122::graphpolish
