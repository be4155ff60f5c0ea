#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/error.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {
namespace {

std::vector<float> values_of(const tf::Tensor& t) { return {t.view<float>().begin(), t.view<float>().end()}; }

std::string error_of(const std::string& text, const std::vector<Shape>& shapes) {
    try {
        parse_features(text, "feats.txt", shapes);
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(BinpointFeatures, LinesBecomeSamples) {
    // Two inputs per sample; blanks around fields and lines, and a Windows line end, are not read.
    const Samples samples = parse_features(" 0.5, -2 ,3,\r\n1.5,2.5,\n+4,5e-1,.25,\n7,8,", "feats.txt", {{1, 3}, {2}});
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0][0].shape(), (Shape{1, 3}));
    EXPECT_EQ(samples[0][0].dtype(), tf::DT_FLOAT);
    EXPECT_EQ(values_of(samples[0][0]), (std::vector<float>{0.5f, -2, 3}));
    EXPECT_EQ(values_of(samples[0][1]), (std::vector<float>{1.5f, 2.5f}));
    EXPECT_EQ(values_of(samples[1][0]), (std::vector<float>{4, 0.5f, 0.25f}));
    EXPECT_EQ(values_of(samples[1][1]), (std::vector<float>{7, 8}));
    // Whatever follows the last "," is not read.
    EXPECT_EQ(values_of(parse_features("1,2,9", "f", {{2}})[0][0]), (std::vector<float>{1, 2}));
}

TEST(BinpointFeatures, BadFilesNameTheLine) {
    const struct { std::string text; std::vector<Shape> shapes; std::string error; } cases[] = {
        {"0.5,-2,3\n", {{3}}, "[ERROR] feats.txt line 1: 3 values, but the last one (\"3\") has no comma after it; each value, the last one too, ends with a comma"},
        {"1,2,3,\n\n", {{3}}, "[ERROR] feats.txt line 2: 0 values ended by a comma, but tensor 0 of a sample has shape [3] (3 values)"},
        {"1,2,\n", {{3}}, "[ERROR] feats.txt line 1: 2 values ended by a comma, but tensor 0 of a sample has shape [3] (3 values)"},
        {"1,2\n", {{3}}, "[ERROR] feats.txt line 1: 1 value ended by a comma and \"2\" after the last one, which is not read, but tensor 0 of a sample has shape [3] (3 values)"},
        {"1,x,3,\n", {{3}}, "[ERROR] feats.txt line 1: field 2 \"x\" is not a finite float32 number"},
        {"1,nan,3,\n", {{3}}, "[ERROR] feats.txt line 1: field 2 \"nan\" is not a finite float32 number"},
        {"1,,3,\n", {{3}}, "[ERROR] feats.txt line 1: field 2 \"\" is not a finite float32 number"},
        {"1e39,\n", {{1}}, "[ERROR] feats.txt line 1: field 1 \"1e39\" is not a finite float32 number"},
        {"1,\n2,3,\n4,\n", {{1}, {2}}, "[ERROR] feats.txt line 3: the last sample has 1 of its 2 lines"},
        {"", {{1}}, "[ERROR] feats.txt holds no calibration sample"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text, c.shapes), c.error) << c.text;

    testing::TempDir dir;
    EXPECT_THROW(read_features((dir / "missing.txt").string(), {{1}}), Error);
    const auto path = dir.write("one.txt", "3,\n");
    EXPECT_EQ(values_of(read_features(path.string(), {{1}})[0][0]), (std::vector<float>{3}));
}

}  // namespace
}  // namespace velkor::v120::binpoint
