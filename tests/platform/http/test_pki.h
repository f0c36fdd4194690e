#pragma once

// Certificates made for a test with the openssl command: a CA and leaf
// certificates it signs, P-256 keys, valid for a day.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace http_test {

class TestPki {
 public:
  // Makes `<name>.crt` and `<name>.key` files of a new CA in `dir`.
  explicit TestPki(std::filesystem::path dir, std::string name = "ca")
      : dir_(std::move(dir)), ca_(std::move(name)) {
    Run(
        fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout {0}.key -out {0}.crt -days 1 -subj '/CN=Test {0}'",
                    ca_));
  }

  std::filesystem::path ca_cert() const { return dir_ / (ca_ + ".crt"); }

  // Issues `<name>.crt` and `<name>.key` for localhost and 127.0.0.1 (or
  // the names in `sans`), for servers and clients alike; `cn` tells
  // certificates apart.
  void Issue(const std::string& name, const std::string& cn,
             const std::string& sans = "DNS:localhost,IP:127.0.0.1") const {
    std::ofstream(dir_ / (name + ".ext"))
        << "subjectAltName=" << sans << "\nextendedKeyUsage=serverAuth,clientAuth\n";
    Run(fmt::format(
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}.key "
        "-out {0}.csr -subj '/CN={1}' && openssl x509 -req -in {0}.csr -CA {2}.crt -CAkey "
        "{2}.key -CAcreateserial -days 1 -extfile {0}.ext -out {0}.crt",
        name, cn, ca_));
  }

 private:
  void Run(const std::string& command) const {
    const std::string line = fmt::format("cd '{}' && ({}) >/dev/null 2>&1", dir_.string(), command);
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::filesystem::path dir_;
  std::string ca_;
};

}  // namespace http_test
