// The README's recipe for encrypted models, run as written: the model it makes compiles to what
// the plain model compiles to.
#include <regex>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/readme.h"
#include "velkor/common/fileio.h"

namespace velkor::testing {
namespace {

TEST(EncryptedModelRecipe, TheReadmeCommandsMakeAModelThatCompilesAsThePlainOne) {
    if (!have_openssl()) GTEST_SKIP() << "no openssl command";
    TempDir dir;
    const std::string fault = prepare_encrypted_model(dir.path());
    ASSERT_EQ(fault, "");
    // The compile's time stamp differs between two compiles of one model.
    const auto unstamped = [&](const char* file) {
        return std::regex_replace(read_file_bytes((dir / file).string()), std::regex("\\(\\d{14}\\)"), "(stamp)");
    };
    for (const char* kind : {"c_code", "raw"}) {
        SCOPED_TRACE(kind);
        const std::string type = std::string(" --set OUTPUT_TYPE=") + kind;
        const auto sealed = run_velkor("run -c encrypted.yaml --set OUTPUT_FILE=sealed.out" + type, dir.path());
        ASSERT_EQ(sealed.exit_code, 0) << sealed.output;
        const auto plain =
            run_velkor(std::string("run -c encrypted.yaml --set OUTPUT_FILE=plain.out") + kPlainModelSettings + type,
                       dir.path());
        ASSERT_EQ(plain.exit_code, 0) << plain.output;
        EXPECT_EQ(unstamped("sealed.out"), unstamped("plain.out"));
    }
}

}  // namespace
}  // namespace velkor::testing
