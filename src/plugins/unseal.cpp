// The decryption module: the AES key of an encrypted model file unwrapped with RSA-OAEP
// (SHA-256, MGF1 with SHA-256), then the AES-CTR ciphertext opened, with the cryptography
// library linked here alone. Messages are the caller's; this says only which step refused.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "velkor/v122/unseal/unseal_module.h"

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
    explicit Secret(size_t size) : bytes_(size, '\0') {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.capacity()); }
    unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
    size_t size() const { return bytes_.size(); }
    void resize(size_t size) { bytes_.resize(size); }

private:
    std::string bytes_;
};

// Refuses to ask for a pass phrase: the key must be unencrypted, and a compile never prompts.
int no_pass_phrase(char*, int, int, void*) { return -1; }

const EVP_CIPHER* aes_ctr(size_t key_size) {
    switch (key_size) {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
    default: return nullptr;
    }
}

// Whether an allocation of the library's failed since the last call began. A step that fails for
// want of memory fails like one that meets a wrong key or a broken key text, and its error queue,
// which needs memory too, may say nothing: only the allocator knows. A plain flag, not one per
// thread: a module's thread-local block is itself allocated on first use, and one call runs at a
// time.
std::atomic<bool> allocation_failed{false};

// The library's allocator, as its own does it, with each failure noted.
void* noted_malloc(size_t size, const char*, int) {
    if (size == 0) return nullptr;
    void* block = std::malloc(size);
    if (!block) allocation_failed.store(true, std::memory_order_relaxed);
    return block;
}

void noted_free(void* block, const char*, int) { std::free(block); }

void* noted_realloc(void* block, size_t size, const char* file, int line) {
    if (!block) return noted_malloc(size, file, line);
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    void* grown = std::realloc(block, size);
    if (!grown) allocation_failed.store(true, std::memory_order_relaxed);
    return grown;
}

// The library takes an allocator only before its first allocation, which none of its start-up
// code makes: it is set as the module loads, before any use of the library in the process.
[[maybe_unused]] const bool allocations_noted = CRYPTO_set_mem_functions(noted_malloc, noted_realloc, noted_free) == 1;

// Whether the library's error queue says that memory ran out.
bool queue_says_no_memory() {
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        if (ERR_SYSTEM_ERROR(code) ? ERR_GET_REASON(code) == ENOMEM
                                   : ERR_GET_REASON(code) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE))
            return true;
    }
    return false;
}

int failed(VelkorUnseal* call, const char* where) {
    call->failure = where;
    return kUnsealFailed;
}

int unseal(VelkorUnseal* call) {
    // Without the system's configuration file: nothing here needs it, the same key opens the same
    // file on every machine, and the library's reading of it, short of memory, went on with a lock
    // it had failed to make and crashed. Its set-up fails only for want of resources.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return kUnsealNoMemory;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(call->pem, static_cast<int>(call->pem_size)));
    if (!bio) return kUnsealNoMemory;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!key) return kUnsealNoPrivateKey;
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return kUnsealNotRsa;
    call->key_bits = EVP_PKEY_get_bits(key.get());
    const size_t k = static_cast<size_t>(call->key_bits) / 8;
    if (k < 2 * kSha256Size + 2) return kUnsealKeyTooSmall;
    if (call->size < k + kCounterBlockSize) return kUnsealDataTooShort;

    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> unwrap(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!unwrap || EVP_PKEY_decrypt_init(unwrap.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(unwrap.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(unwrap.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(unwrap.get(), EVP_sha256()) <= 0)
        return failed(call, "RSA-OAEP decryption cannot be set up");
    Secret aes_key(k);
    size_t length = k;
    if (EVP_PKEY_decrypt(unwrap.get(), aes_key.data(), &length, call->data, k) <= 0) return kUnsealWrongKey;
    aes_key.resize(length);
    call->aes_key_size = length;
    const EVP_CIPHER* cipher = aes_ctr(length);
    if (!cipher) return kUnsealAesKeySize;

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, aes_key.data(), call->data + k) <= 0)
        return failed(call, "AES-CTR decryption cannot be set up");
    const size_t begin = k + kCounterBlockSize;
    const size_t total = call->size - begin;
    // The cipher takes int lengths: a large model goes through in pieces.
    constexpr size_t kPiece = size_t{1} << 30;
    for (size_t done = 0; done < total;) {
        const size_t piece = std::min(kPiece, total - done);
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), call->plaintext + done, &written, call->data + begin + done,
                              static_cast<int>(piece)) <= 0 ||
            static_cast<size_t>(written) != piece)
            return failed(call, "AES-CTR decryption failed");
        done += static_cast<size_t>(written);
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), call->plaintext + total, &tail) <= 0 || tail != 0)
        return failed(call, "AES-CTR decryption did not end cleanly");
    call->plaintext_size = total;
    return kUnsealDone;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int velkor_unseal(VelkorUnseal* call) {
    allocation_failed.store(false, std::memory_order_relaxed);
    ERR_clear_error();
    int status = kUnsealFailed;
    try {
        status = unseal(call);
    } catch (const std::bad_alloc&) {
        status = kUnsealNoMemory;
    } catch (...) {
        call->failure = "the decryption module met an exception";
    }
    // Where memory ran out, no other cause is told: a key text that does not parse, a key of the
    // wrong kind or size, one that does not unwrap, a step that cannot be set up, all may be that
    // (a key half read for want of memory tells no size). The queue may describe the key
    // otherwise: it is dropped.
    const bool short_of_memory = allocation_failed.load(std::memory_order_relaxed) || queue_says_no_memory();
    ERR_clear_error();
    if (short_of_memory && status != kUnsealDone) return kUnsealNoMemory;
    return status;
}
