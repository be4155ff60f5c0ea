// Writes the bundled example: a small frozen graph and its scale records.
//
//   make_example_model <directory>
#include <filesystem>
#include <iostream>

#include "velkor/tf/graph_builder.h"
#include "velkor/v180/ops.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_example_model <directory>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    try {
        using namespace velkor::tf;
        GraphBuilder b;
        auto input = b.placeholder("input", DT_FLOAT, velkor::Shape{1, 8, 8, 4});
        b.op("Identity", "output", {input}).attr("T", DT_FLOAT);
        b.write((dir / "example_model.pb").string());

        // One scale per tensor: the values of the example lie in [-4, 4).
        const double scale = 4.0 / 32768;
        velkor::v180::ops::write_scale_file((dir / "scales.json").string(),
                                            {{"input", 0, scale, 4.0, "int16"}, {"output", 1, scale, 4.0, "int16"}});
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cout << "example model and scale records written to " << dir.string() << "\n";
    return 0;
}
