// Encrypted model files made with the openssl command line and throw-away keys.
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v122/unseal.h"

namespace velkor::v122::unseal {
namespace {

// `text` as a double-quoted YAML scalar, whatever it holds.
std::string quoted_yaml(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
        else out += c;
    }
    return out + "\"";
}

namespace fs = std::filesystem;

std::string unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

class Unseal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem");
        openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem");
    }
    static void TearDownTestSuite() { delete dir_; }

    static void openssl(const std::string& args) {
        const std::string command = "cd '" + dir_->path().string() + "' && openssl " + args + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static std::string read(const std::string& name) { return read_file_bytes((dir_->path() / name).string()); }

    // The file layout: the AES key wrapped for `key_file`, the counter block, the ciphertext.
    static std::string encrypt(const std::string& plain, const std::string& aes_key_hex, const std::string& nonce_hex,
                               const std::string& key_file = "key.pem") {
        dir_->write("plain.bin", plain);
        dir_->write("aes.bin", unhex(aes_key_hex));
        openssl("pkeyutl -encrypt -inkey " + key_file +
                " -in aes.bin -out wrapped.bin -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                "-pkeyopt rsa_mgf1_md:sha256");
        const std::string cipher = fmt::format("aes-{}-ctr", aes_key_hex.size() * 4);
        if (aes_key_hex.size() == 32 || aes_key_hex.size() == 48 || aes_key_hex.size() == 64)
            openssl("enc -" + cipher + " -K " + aes_key_hex + " -iv " + nonce_hex + " -in plain.bin -out ct.bin");
        else
            dir_->write("ct.bin", plain);  // no such cipher: the unwrapping step must refuse first
        return read("wrapped.bin") + unhex(nonce_hex) + read("ct.bin");
    }

    // Decrypts with MODEL_DECRYPT_KEY set to `key`; standard output must stay empty.
    static std::string decrypt(const std::string& data, const std::string& key, const std::string& model_file = "m.pb") {
        Config cfg;
        cfg.set("CONFIG_DIR", dir_->path().string());
        cfg.set("MODEL_DECRYPT_KEY", quoted_yaml(key));
        ConfigScope scope(std::move(cfg));
        ::testing::internal::CaptureStdout();
        try {
            std::string plain = decrypt_encrypted_data(data, model_file);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
            return plain;
        } catch (...) {
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
            throw;
        }
    }

    static testing::TempDir* dir_;
};

testing::TempDir* Unseal::dir_ = nullptr;

TEST_F(Unseal, DecryptsToTheBytesThatWereEncrypted) {
    tf::GraphBuilder b;
    auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8});
    b.constant("w", tf::DT_FLOAT, {8, 4}, {0.5});
    b.op("MatMul", "y", {x, "w"}).attr("T", tf::DT_FLOAT);
    const std::string graph = b.bytes();
    const std::string pem = read("key.pem");

    struct Case {
        const char* what;
        std::string plain, aes_key_hex, nonce_hex, key;
    };
    const Case cases[] = {
        {"AES-256, key file by a relative path", graph, std::string(64, 'a'), "0123456789abcdef0123456789abcdef", "key.pem"},
        // The counter carries across all 16 bytes: ...fe ff..ff is followed by ...ff 00..00.
        {"AES-128, PEM text with line breaks around it", graph, "000102030405060708090a0b0c0d0e0f",
         "00000000000000feffffffffffffffff", "\n" + pem + "\n"},
        {"AES-192, counter wrapping to zero", std::string(100, 'z'), std::string(48, '7'), std::string(32, 'f'),
         (dir_->path() / "key.pem").string()},
        {"nothing after the counter block", "", std::string(64, '1'), std::string(32, '0'), "key.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = encrypt(c.plain, c.aes_key_hex, c.nonce_hex);
        EXPECT_EQ(data.size(), c.plain.size() + 256 + 16);
        EXPECT_EQ(decrypt(data, c.key), c.plain);
    }
}

TEST_F(Unseal, FailuresNameTheModelFileAndNeverTheKey) {
    openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
    openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass pass:secret -out locked.pem");
    const std::string plain = "graph bytes";
    const std::string good = encrypt(plain, std::string(64, 'a'), std::string(32, '0'));
    const std::string odd_key = encrypt(plain, std::string(40, 'b'), std::string(32, '0'));
    const std::string pem = read("key.pem");
    const std::string pem_body_line = pem.substr(pem.find('\n') + 1, 64);

    struct Case {
        const char* what;
        std::string data, key, message;
    };
    const Case cases[] = {
        {"another key pair", good, "other.pem", "[ERROR] model file m.pb cannot be decrypted with MODEL_DECRYPT_KEY"},
        {"a plain model", plain + std::string(300, '\0'), "key.pem",
         "[ERROR] model file m.pb cannot be decrypted with MODEL_DECRYPT_KEY"},
        {"one byte short of a counter block", good.substr(0, 256 + 15), "key.pem",
         "[ERROR] model file m.pb is too short for an encrypted model: 271 bytes, less than the 272"},
        {"shorter than the wrapped key", good.substr(0, 10), "key.pem", "[ERROR] model file m.pb is too short"},
        {"a 20-byte AES key", odd_key, "key.pem",
         "[ERROR] model file m.pb holds an AES key of 20 bytes; only 16, 24 and 32 bytes are supported"},
        {"no key set", good, "", "[ERROR] model file m.pb is encrypted and MODEL_DECRYPT_KEY is not set"},
        {"neither PEM nor a file", good, pem_body_line, "[ERROR] MODEL_DECRYPT_KEY is neither PEM text nor the path"},
        {"a damaged PEM", good, "-----BEGIN PRIVATE KEY-----\n" + pem_body_line + "\n-----END PRIVATE KEY-----\n",
         "[ERROR] MODEL_DECRYPT_KEY holds no unencrypted PEM private key; model file m.pb"},
        {"a key with a pass phrase", good, "locked.pem", "[ERROR] MODEL_DECRYPT_KEY holds no unencrypted PEM private key"},
        {"not an RSA key", good, "ec.pem", "[ERROR] MODEL_DECRYPT_KEY is not an RSA private key; model file m.pb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            decrypt(c.data, c.key);
            ADD_FAILURE() << "decrypted";
        } catch (const Error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            EXPECT_NE(message.find("m.pb"), std::string::npos) << message;
            EXPECT_EQ(message.find(pem_body_line.substr(0, 16)), std::string::npos) << message;
            EXPECT_EQ(message.find("BEGIN"), std::string::npos) << message;
        }
    }
}

TEST(UnsealConfig, AMalformedKeySettingIsNotEchoed) {
    Config cfg;
    try {
        cfg.set("MODEL_DECRYPT_KEY", "[MIIEvQIBADANBgkqhkiG9w0BAQEFAASC");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).find("MIIE"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("MODEL_DECRYPT_KEY"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velkor::v122::unseal
