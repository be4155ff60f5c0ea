// Model-file decryption. An encrypted model file is the file's own AES key wrapped with RSA-OAEP
// (SHA-256, MGF1 with SHA-256) for the configured key pair, as many bytes as the RSA modulus,
// then the 16-byte initial counter block, then the AES-CTR ciphertext of the GraphDef bytes.
#pragma once

#include <string>

namespace velkor::v122::unseal {

// The GraphDef bytes of an encrypted model file, opened with the RSA private key of the setting
// MODEL_DECRYPT_KEY (unencrypted PEM text, or the path of a file holding it). The key is read
// anew at each call and never shown; the result stays in memory. Errors are "[ERROR] " texts
// that name `model_file`: a file too short to hold a wrapped key and a counter block, a file
// encrypted for another key (or not encrypted), a wrapped AES key of unsupported size, and a
// setting that holds no usable RSA private key.
std::string decrypt_encrypted_data(const std::string& encrypted_data, const std::string& model_file);

}  // namespace velkor::v122::unseal
