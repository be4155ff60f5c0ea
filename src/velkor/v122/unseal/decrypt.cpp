#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/run_files.h"
#include "velkor/v122/unseal.h"

namespace velkor::v122::unseal {

namespace {

constexpr size_t kCounterBlockSize = 16;
constexpr size_t kSha256Size = 32;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Bytes that hold key material: wiped before they are freed.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
    Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    Secret& operator=(Secret&&) = delete;
    ~Secret() { wipe(); }
    std::string& bytes() { return bytes_; }

private:
    void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.capacity()); }
    std::string bytes_;
};

// Says what failed and for which model file; the key itself never appears, and OpenSSL's own
// error queue, which may describe it, is dropped.
[[noreturn]] void fail(const std::string& what) {
    ERR_clear_error();
    error("{}", what);
}

// Refuses to ask for a pass phrase: the key must be unencrypted, and a compile never prompts.
int no_pass_phrase(char*, int, int, void*) { return -1; }

std::unique_ptr<EVP_PKEY, PkeyFree> load_private_key(const std::string& model_file) {
    const std::string& setting = config().get_string("MODEL_DECRYPT_KEY");
    if (setting.empty()) fail(fmt::format("model file {} is encrypted and MODEL_DECRYPT_KEY is not set", model_file));
    Secret pem;
    if (setting.find("-----BEGIN") != std::string::npos) {
        pem.bytes() = setting;
    } else {
        // Not even the path is shown: a mangled key would stand in its place.
        const std::string path = config().resolve(setting);
        const std::optional<std::string> fault = input_file_fault(path, key_file_bound());
        try {
            if (!fault) pem.bytes() = read_file_bytes(path, key_file_bound());
        } catch (const Error&) {
        }
        if (fault || pem.bytes().empty())
            fail(fmt::format("MODEL_DECRYPT_KEY is neither PEM text nor the path of a readable key file: {}; model "
                             "file {} cannot be decrypted",
                             fault.value_or("it cannot be read or is empty"), model_file));
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.bytes().data(), static_cast<int>(pem.bytes().size())));
    if (!bio) bug("no memory for the model decryption key");
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!key)
        fail(fmt::format("MODEL_DECRYPT_KEY holds no unencrypted PEM private key; model file {} cannot be decrypted",
                         model_file));
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        fail(fmt::format("MODEL_DECRYPT_KEY is not an RSA private key; model file {} cannot be decrypted", model_file));
    return key;
}

Secret unwrap_aes_key(EVP_PKEY* key, const unsigned char* wrapped, size_t size, const std::string& model_file) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        bug("RSA-OAEP decryption cannot be set up");
    Secret aes_key(std::string(size, '\0'));
    size_t length = size;
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(aes_key.bytes().data()), &length, wrapped, size) <= 0)
        fail(fmt::format("model file {} cannot be decrypted with MODEL_DECRYPT_KEY: it was encrypted for another key, "
                         "or it is not an encrypted model",
                         model_file));
    aes_key.bytes().resize(length);
    return aes_key;
}

const EVP_CIPHER* aes_ctr(size_t key_size) {
    switch (key_size) {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
    default: return nullptr;
    }
}

}  // namespace

std::string decrypt_encrypted_data(const std::string& encrypted_data, const std::string& model_file) {
    const auto key = load_private_key(model_file);
    const size_t k = static_cast<size_t>(EVP_PKEY_get_bits(key.get())) / 8;
    if (k < 2 * kSha256Size + 2)
        fail(fmt::format("MODEL_DECRYPT_KEY is a {}-bit RSA key, too small to unwrap with OAEP and SHA-256; model "
                         "file {} cannot be decrypted",
                         EVP_PKEY_get_bits(key.get()), model_file));
    if (encrypted_data.size() < k + kCounterBlockSize)
        fail(fmt::format("model file {} is too short for an encrypted model: {} bytes, less than the {} of a wrapped "
                         "key and a counter block",
                         model_file, encrypted_data.size(), k + kCounterBlockSize));

    const auto* bytes = reinterpret_cast<const unsigned char*>(encrypted_data.data());
    Secret aes_key = unwrap_aes_key(key.get(), bytes, k, model_file);
    const EVP_CIPHER* cipher = aes_ctr(aes_key.bytes().size());
    if (!cipher)
        fail(fmt::format("model file {} holds an AES key of {} bytes; only 16, 24 and 32 bytes are supported",
                         model_file, aes_key.bytes().size()));

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(aes_key.bytes().data()),
                           bytes + k) <= 0)
        bug("AES-CTR decryption cannot be set up");
    const size_t begin = k + kCounterBlockSize;
    std::string plaintext(encrypted_data.size() - begin, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    // The cipher takes int lengths: a large model goes through in pieces.
    constexpr size_t kPiece = size_t{1} << 30;
    for (size_t done = 0; done < plaintext.size();) {
        const size_t piece = std::min(kPiece, plaintext.size() - done);
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), out + done, &written, bytes + begin + done, static_cast<int>(piece)) <= 0 ||
            static_cast<size_t>(written) != piece)
            bug("AES-CTR decryption failed");
        done += static_cast<size_t>(written);
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out + plaintext.size(), &tail) <= 0 || tail != 0)
        bug("AES-CTR decryption did not end cleanly");
    return plaintext;
}

}  // namespace velkor::v122::unseal
