// The driver registry lists what is registered, in order, and names it when a generation has
// no driver; the scale-record writer writes the JSON document of the records.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/error_of.h"
#include "velkor/common/fileio.h"
#include "velkor/kit/drivecontract.h"

namespace velkor::kit::drivecontract {
namespace {

class NoRoad : public CompileDriver {
public:
    void process_ops(const ArrayMap&) override {}
    std::unique_ptr<Parcel> pack_into_parcel() override { return std::make_unique<Parcel>(); }
    std::vector<ScaleRecord> quant_ops(const ArrayMap&) override { return {}; }
};

TEST(DriverRegistry, ListsWhatIsRegisteredInOrder) {
    EXPECT_EQ(testing::error_of([] { make_driver("v180"); }),
              "[ERROR] GENERATION v180 names no compile driver: this velkor has none");
    int made = 0;
    register_driver("gen-b", [&] { ++made; return std::make_unique<NoRoad>(); });
    register_driver("gen-a", [] { return std::make_unique<NoRoad>(); });
    // Registering again replaces the factory, not the place.
    register_driver("gen-b", [&] { made += 10; return std::make_unique<NoRoad>(); });
    register_driver("gen-c", [] { return std::make_unique<NoRoad>(); });
    EXPECT_EQ(registered_generations(), (std::vector<std::string>{"gen-b", "gen-a", "gen-c"}));
    EXPECT_NE(make_driver("gen-b"), nullptr);
    EXPECT_EQ(made, 10);
    EXPECT_EQ(testing::error_of([] { make_driver("bogus"); }),
              "[ERROR] GENERATION bogus names no compile driver (gen-b, gen-a or gen-c)");
    EXPECT_EQ(generations_text({"v180"}), "v180");
    EXPECT_EQ(generations_text({"v180", "v150"}), "v180 or v150");
    EXPECT_EQ(generations_text({}), "");
}

TEST(DriverRegistry, ScaleRecordsAreWrittenAsAJsonList) {
    testing::TempDir dir;
    const std::string path = (dir / "scales.json").string();
    write_scale_file(path, {{"conv1", 5, 0.5, 63.5, Format::Int8}, {"out", 7, 0.25, 8191.75, Format::Int16}});
    EXPECT_EQ(read_file_bytes(path),
              "[\n"
              "  {\n    \"name\": \"conv1\",\n    \"id\": 5,\n    \"scale\": 0.5,\n    \"max\": 63.5,\n    \"format\": \"int8\"\n  },\n"
              "  {\n    \"name\": \"out\",\n    \"id\": 7,\n    \"scale\": 0.25,\n    \"max\": 8191.75,\n    \"format\": \"int16\"\n  }\n"
              "]\n");
}

// The text is written directly where no name needs escaping: it must be what the document's
// dump writes, number for number.
TEST(DriverRegistry, ScaleFilesAreTheDocumentsDump) {
    const auto dumped = [](const std::vector<ScaleRecord>& records) {
        nlohmann::ordered_json doc = nlohmann::ordered_json::array();
        for (const auto& r : records)
            doc.push_back({{"name", r.name}, {"id", r.id}, {"scale", r.scale}, {"max", r.max},
                           {"format", v180::numkit::format_name(r.format)}});
        return doc.dump(2) + "\n";
    };
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<ScaleRecord> plain;
    int64_t id = -3;
    for (const double value : {1.640697930895071e-05, 0.0001, 0.00012, 1e-5, 100000.0, 1e15, 1e16, 123456789012345680.0,
                               1e22, 5e-324, 1.7976931348623157e308, -0.0, 0.0, -2.5, 1.0 / 3, 8191.75, inf, -inf,
                               std::nan("")})
        plain.push_back({"layer_" + std::to_string(id), id++, value, -value, Format::Int16});
    plain.push_back({"fc1/W/read", INT64_MAX, 0.5, 63.5, Format::Int8});
    plain.push_back({"a ~!@#$%^&*()_+-=[]{}|;':,./<>?`", INT64_MIN, 1, 2, Format::Fp16});
    testing::TempDir dir;
    const std::string path = (dir / "scales.json").string();
    for (const auto& records : std::vector<std::vector<ScaleRecord>>{
             {}, plain, {{"quote\"d", 1, 0.5, 1, Format::Int8}}, {{"back\\slash", 1, 0.5, 1, Format::Int8}},
             {{"line\nbreak", 1, 0.5, 1, Format::Int8}}, {{"caf\xc3\xa9", 1, 0.5, 1, Format::Int8}},
             {{"del\x7f", 1, 0.5, 1, Format::Int8}}}) {
        write_scale_file(path, records);
        EXPECT_EQ(read_file_bytes(path), dumped(records));
    }
}

}  // namespace
}  // namespace velkor::kit::drivecontract
