#include "example_model.h"

#include "velkor/tf/graph_builder.h"
#include "velkor/v180/ops.h"

namespace velkor::examples {

void write_example_model(const std::filesystem::path& dir) {
    using namespace velkor::tf;
    std::filesystem::create_directories(dir);
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
    b.op("Identity", "output", {input}).attr("T", DT_FLOAT);
    b.write((dir / "example_model.pb").string());

    // One scale per tensor: the values of the example lie in [-4, 4).
    const double scale = 4.0 / 32768;
    v180::ops::write_scale_file((dir / "scales.json").string(),
                                {{"input", 0, scale, 4.0, "int16"}, {"output", 1, scale, 4.0, "int16"}});
}

}  // namespace velkor::examples
