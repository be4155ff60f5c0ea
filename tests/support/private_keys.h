// Private keys of every kind a user may hold, made by the system's tools as a user makes them.
#pragma once

#include <string>
#include <vector>

namespace velkor::testing {

struct PrivateKey {
    std::string kind;  // "RSA in PKCS#1", "OpenSSH Ed25519", ...
    std::string text;  // the PEM or OpenSSH text, armour lines and all
};

// Fresh keys, `each` of every kind whose name holds `kinds`: RSA (2048 bits) in PKCS#1 and PKCS#8,
// encrypted PKCS#8, EC (P-256) in SEC1 and PKCS#8, Ed25519, OpenSSH RSA, Ed25519 and ECDSA. Empty
// when openssl or ssh-keygen is missing; throws when one fails.
std::vector<PrivateKey> make_private_keys(int each, const std::string& kinds = "");

// The lines of a key's body: every line but its armour lines.
std::vector<std::string> body_lines(const std::string& key);

}  // namespace velkor::testing
