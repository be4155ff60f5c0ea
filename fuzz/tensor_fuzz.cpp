// The tensor codec: a TensorProto decodes to a tensor, or fails by the promise; a decoded
// tensor encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>

#include "fuzz_promise.h"
#include "velkor/tf/tensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velkor::tf;
    TensorProto proto;
    if (!proto.ParseFromArray(data, static_cast<int>(size))) return 0;
    velkor::fuzz::run_guarded([&] {
        const Tensor tensor = MakeNdarray(proto, "fuzz");
        const Tensor again = MakeNdarray(make_tensor_proto(tensor), "fuzz");
        if (!(again == tensor)) {
            std::fprintf(stderr, "round trip changed %s\n", describe(tensor).c_str());
            std::abort();
        }
        if (tensor.dtype() != DT_STRING) tensor.to_doubles();
    });
    return 0;
}
