// Writes the bundled example: a small frozen graph and its scale records.
//
//   make_example_model <directory>
#include <iostream>

#include "example_model.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_example_model <directory>\n";
        return 2;
    }
    try {
        velkor::examples::write_example_model(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cout << "example model and scale records written to " << argv[1] << "\n";
    return 0;
}
