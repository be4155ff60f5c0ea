// Times whole compiles of the bundled example, in process: model reading to packed output.
// Usage: bench_compile [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "example_model.h"
#include "velkor/common/config.h"
#include "velkor/v150/pack.h"
#include "velkor/v180/runwright.h"

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const auto dir = std::filesystem::temp_directory_path() / "velkor-bench-compile";
    velkor::examples::write_example_model(dir);

    velkor::Config::install(velkor::examples::example_config(dir));

    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        {
            velkor::v180::runwright::OpsManager driver;
            driver.process_ops();
            const auto parcel = driver.pack_into_parcel();
            velkor::v150::pack::PackFactory::get_packager("c_code")->package(*parcel);
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("example compile (read, prepare, place, encode, pack C source): median %.3f ms, min %.3f ms over %d runs\n",
                times[times.size() / 2], times.front(), repeats);
    std::filesystem::remove_all(dir);
    return 0;
}
