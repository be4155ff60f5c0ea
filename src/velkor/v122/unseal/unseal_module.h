// What the decryption module exports: the cryptography of an encrypted model file, in a shared
// module of its own, so that the cryptography library and its tables load only in a process that
// decrypts.
#pragma once

#include <cstddef>

extern "C" {

// The outcomes, in the order the steps check them.
enum VelkorUnsealStatus {
    kUnsealDone = 0,
    kUnsealNoPrivateKey,  // the PEM text holds no unencrypted private key
    kUnsealNotRsa,
    kUnsealKeyTooSmall,   // `key_bits` too few for OAEP with SHA-256
    kUnsealDataTooShort,  // shorter than a wrapped key and a counter block (`key_bits` set)
    kUnsealWrongKey,      // the wrapped AES key does not open with this key
    kUnsealAesKeySize,    // `aes_key_size` is not 16, 24 or 32
    kUnsealFailed,        // the library failed where it cannot: `failure` says where
    kUnsealNoMemory,      // an allocation failed, in the module or in the library under it
};

struct VelkorUnseal {
    const char* pem;  // the RSA private key, PEM text
    size_t pem_size;
    const unsigned char* data;  // the encrypted file
    size_t size;
    unsigned char* plaintext;  // room for `size` bytes
    size_t plaintext_size;     // out: the bytes written
    int key_bits;              // out: the RSA modulus, once the key is read
    size_t aes_key_size;       // out: once unwrapped
    const char* failure;       // out: with kUnsealFailed
};

// Opens `call->data` with `call->pem`; returns a VelkorUnsealStatus. A step that fails where an
// allocation failed gives kUnsealNoMemory, whatever it would blame otherwise. Key material is wiped
// before it is freed; the library's error queue is cleared.
int velkor_unseal(VelkorUnseal* call);
using VelkorUnsealFunction = decltype(&velkor_unseal);
}

// The module's file name.
inline constexpr const char* kVelkorUnsealModule = "libvelkor_unseal.so";

// The stack the module is loaded and called on, whatever the process's stack limit: how deep the
// crypto library's frames go depends on the processor (its road for AVX-512 IFMA went 7 KiB deeper
// than the one without) and on its version. The load and a call took 13 KiB at most on the roads
// seen, a twentieth of this.
inline constexpr size_t kUnsealStackSize = size_t{256} << 10;
