#include "support/private_keys.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/cli.h"

namespace velkor::testing {

std::vector<PrivateKey> make_private_keys(int each, const std::string& kinds_named) {
    if (std::system("command -v openssl >/dev/null 2>&1 && command -v ssh-keygen >/dev/null 2>&1") != 0) return {};
    const struct {
        const char* kind;
        const char* commands;  // writing the key to k, in a folder of its own
    } kinds[] = {
        {"RSA in PKCS#8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k"},
        {"RSA in PKCS#1", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out p && openssl rsa -in p -traditional -out k"},
        {"encrypted PKCS#8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass pass:secret -out k"},
        {"EC in SEC1", "openssl ecparam -name prime256v1 -genkey -noout -out k"},
        {"EC in PKCS#8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k"},
        {"Ed25519", "openssl genpkey -algorithm ED25519 -out k"},
        {"OpenSSH RSA", "ssh-keygen -q -t rsa -b 2048 -N '' -C '' -f k"},
        {"OpenSSH Ed25519", "ssh-keygen -q -t ed25519 -N '' -C '' -f k"},
        {"OpenSSH ECDSA", "ssh-keygen -q -t ecdsa -N '' -C '' -f k"},
    };
    std::vector<PrivateKey> keys;
    for (const auto& kind : kinds)
        for (int i = 0; i < each && std::string(kind.kind).find(kinds_named) != std::string::npos; ++i) {
            TempDir dir;
            const std::string command = "cd '" + dir.path().string() + "' && (" + kind.commands + ") >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) throw std::runtime_error(std::string("cannot make a key: ") + kind.kind);
            std::ifstream in(dir / "k");
            std::ostringstream text;
            text << in.rdbuf();
            keys.push_back({kind.kind, text.str()});
        }
    return keys;
}

std::vector<std::string> body_lines(const std::string& key) {
    std::vector<std::string> lines;
    std::istringstream in(key);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find("-----") == std::string::npos) lines.push_back(line);
    return lines;
}

}  // namespace velkor::testing
