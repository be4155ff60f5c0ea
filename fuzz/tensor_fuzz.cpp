// The tensor codec: a TensorProto decodes to a tensor, or fails by the promise; a decoded
// tensor encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>

#include <algorithm>

#include <google/protobuf/stubs/logging.h>

#include "fuzz_promise.h"
#include "velkor/common/checked.h"
#include "velkor/tf/tensor.h"

namespace {

// The codec fills whatever shape a tensor declares, up to its 4 GiB cap: that is its job. Past
// this size a declaration only measures the machine's memory, so the harness leaves it out.
constexpr int64_t kLargestDecoded = int64_t{64} << 20;

bool small_enough(const velkor::tf::TensorProto& proto) {
    const velkor::Shape shape = velkor::tf::shape_from_proto(proto.tensor_shape());
    const auto count = velkor::checked_product(shape);
    const int64_t element = std::max<int64_t>(velkor::tf::dtype_size(proto.dtype()), sizeof(std::string));
    const auto bytes = count ? velkor::checked_mul(*count, element) : std::nullopt;
    return bytes && *bytes <= kLargestDecoded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velkor::tf;
    TensorProto proto;
    if (!proto.ParseFromArray(data, static_cast<int>(size)) || !small_enough(proto)) return 0;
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
