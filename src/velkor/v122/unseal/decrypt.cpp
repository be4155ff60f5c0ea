#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/module.h"
#include "velkor/common/own_stack.h"
#include "velkor/v122/unseal.h"
#include "velkor/v122/unseal/unseal_module.h"

namespace velkor::v122::unseal {

namespace {

// The key's PEM text, from the setting or the file it names. Not even the path is shown: a
// mangled key would stand in its place.
void read_private_key(const std::string& model_file, const std::string& key_place, SecretBytes& pem) {
    const std::string& setting = config().get_string("MODEL_DECRYPT_KEY");
    if (setting.empty()) error("model file {} is encrypted and MODEL_DECRYPT_KEY is not set", model_file);
    if (holds_pem_text(setting)) {
        pem.bytes() = setting;
        return;
    }
    if (const std::optional<std::string> fault = read_key_file(config().resolve(setting), pem))
        error("MODEL_DECRYPT_KEY is neither PEM text nor the path of a readable key file: {}; model file {} cannot be "
              "decrypted{}",
              *fault, model_file, key_place);
}

// Loaded on first use, once per process, and kept.
VelkorUnsealFunction unseal_function(const std::string& model_file) {
    static const ModuleFunction loaded = load_module_function(kVelkorUnsealModule, "velkor_unseal");
    if (!loaded.address)
        error("model file {} is encrypted (MODEL_ENCRYPTED) and its decryption needs the module {}, which cannot be "
              "loaded: {}",
              model_file, kVelkorUnsealModule, loaded.why);
    return reinterpret_cast<VelkorUnsealFunction>(loaded.address);
}

}  // namespace

std::string decrypt_encrypted_data(const std::string& encrypted_data, const std::string& model_path) {
    // The model file as messages show it; where the key was given, as those about it end.
    const std::string model_file = shown_path(model_path);
    const std::string key_place = config().given_at("MODEL_DECRYPT_KEY");
    SecretBytes pem;
    std::string plaintext;
    VelkorUnseal call{};
    int status = kUnsealFailed;
    try {
        read_private_key(model_file, key_place, pem);
        plaintext.resize(encrypted_data.size());
        call = {pem.bytes().data(),
                pem.bytes().size(),
                reinterpret_cast<const unsigned char*>(encrypted_data.data()),
                encrypted_data.size(),
                reinterpret_cast<unsigned char*>(plaintext.data()),
                0,
                0,
                0,
                nullptr};
        // The module's load and its call, where the crypto library's frames lie, off the thread's stack.
        std::exception_ptr thrown;
        auto work = [&]() noexcept {
            try {
                status = unseal_function(model_file)(&call);
            } catch (...) {
                thrown = std::current_exception();
            }
        };
        if (const int fault = run_on_own_stack(kUnsealStackSize, work)) {
            if (fault == ENOMEM) throw std::bad_alloc();
            bug("the decryption module's stack cannot be entered: {}", std::strerror(fault));
        }
        if (thrown) std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
        status = kUnsealNoMemory;
    }
    switch (status) {
    case kUnsealDone: plaintext.resize(call.plaintext_size); return plaintext;
    case kUnsealNoMemory: error("out of memory while decrypting model file {}", model_file);
    case kUnsealNoPrivateKey:
        error("MODEL_DECRYPT_KEY holds no unencrypted PEM private key; model file {} cannot be decrypted{}", model_file, key_place);
    case kUnsealNotRsa:
        error("MODEL_DECRYPT_KEY is not an RSA private key; model file {} cannot be decrypted{}", model_file, key_place);
    case kUnsealKeyTooSmall:
        error("MODEL_DECRYPT_KEY is a {}-bit RSA key, too small to unwrap with OAEP and SHA-256; model file {} cannot be "
              "decrypted{}",
              call.key_bits, model_file, key_place);
    case kUnsealDataTooShort:
        error("model file {} is too short for an encrypted model: {} bytes, less than the {} of a wrapped key and a "
              "counter block{}",
              model_file, encrypted_data.size(), call.key_bits / 8 + 16, given_at(&config(), {"MODEL_FILE", "MODEL_ENCRYPTED"}));
    case kUnsealWrongKey:
        error("model file {} cannot be decrypted with MODEL_DECRYPT_KEY: it was encrypted for another key, or it is not "
              "an encrypted model{}",
              model_file, key_place);
    case kUnsealAesKeySize:
        error("model file {} holds an AES key of {} bytes; only 16, 24 and 32 bytes are supported{}", model_file,
              call.aes_key_size, given_at(&config(), {"MODEL_FILE"}));
    default: bug("{}", call.failure ? call.failure : "the decryption module failed");
    }
}

}  // namespace velkor::v122::unseal
