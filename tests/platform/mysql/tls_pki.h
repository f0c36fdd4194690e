#pragma once

// Certificates made for a test with the openssl command: CAs and the
// certificates they sign, P-256 keys, valid for a day.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace platform::mysql::testing {

class TlsPki {
 public:
  explicit TlsPki(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Makes `<name>.crt` and `<name>.key` of a new CA.
  void MakeCa(const std::string& name) const {
    Run(
        fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout {0}.key -out {0}.crt -days 1 -subj '/CN=Test {0}'",
                    name));
  }

  // Issues `<name>.crt` and `<name>.key`, signed by CA `ca`, naming `alt_names`
  // ("DNS:localhost,IP:127.0.0.1").
  void Issue(const std::string& name, const std::string& ca, const std::string& alt_names) const {
    std::ofstream(dir_ / (name + ".ext"))
        << "subjectAltName=" << alt_names << "\nextendedKeyUsage=serverAuth,clientAuth\n";
    Run(fmt::format(
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}.key "
        "-out {0}.csr -subj '/CN={0}' && openssl x509 -req -in {0}.csr -CA {1}.crt -CAkey "
        "{1}.key -CAcreateserial -days 1 -extfile {0}.ext -out {0}.crt",
        name, ca));
  }

  std::filesystem::path Path(const std::string& file) const { return dir_ / file; }

 private:
  void Run(const std::string& command) const {
    const std::string line = fmt::format("cd '{}' && ({}) >/dev/null 2>&1", dir_.string(), command);
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::filesystem::path dir_;
};

}  // namespace platform::mysql::testing
