// Writes every golden case as a graph file and prints "name shape fetches" per case, for
// regenerate.sh. Not part of the build.
#include <iostream>

#include "../golden_cases.h"

int main(int argc, char** argv) {
    using namespace velkor::tf;
    if (argc != 2) {
        std::cerr << "usage: write_graphs DIR\n";
        return 2;
    }
    for (const auto& c : golden::golden_cases()) {
        GraphBuilder b;
        b.placeholder("x", DT_FLOAT, c.input_shape);
        c.build(b);
        b.write(std::string(argv[1]) + "/" + c.name + ".pb");
        std::string shape, fetches;
        for (const int64_t d : c.input_shape) shape += (shape.empty() ? "" : ",") + std::to_string(d);
        for (const auto& f : c.fetches) fetches += (fetches.empty() ? "" : ",") + f;
        std::cout << c.name << " " << shape << " " << fetches << "\n";
    }
}
