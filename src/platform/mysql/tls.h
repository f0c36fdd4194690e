#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::mysql {

// How a connection uses TLS.
enum class TlsMode {
  kDisabled,        // plain TCP: no TLS option reaches the connector
  kRequired,        // encrypted; the server's certificate is not checked
  kVerifyCa,        // encrypted; the server's chain is checked against the CA
  kVerifyIdentity,  // as kVerifyCa, and the certificate must name the server
};

// "disabled", "required", "verify_ca", "verify_identity".
[[nodiscard]] Result<TlsMode> ParseTlsMode(std::string_view text);

// Checks a name for the server's certificate: a host name (letters, digits
// and hyphens in dot-separated labels of at most 63 bytes, 253 bytes in all)
// or an IP address, with nothing else around it (no port, no wildcard, no
// trailing dot). Errors say what is wrong; the caller names the key.
[[nodiscard]] Result<void> CheckServerName(std::string_view name);

// What a PEM file must hold.
enum class PemKind { kCertificates, kPrivateKey };

// PEM bytes read with the settings, kept in memory and opened by the
// connector through a path of their own (/proc/self/fd/N). The connector
// loads certificates and keys only from files, at every handshake; handing
// it this copy keeps file reads off the io threads, and a file rotated during
// a scrape never reaches it half-way. Immutable; shared by the connections of
// a scrape.
class PemFile {
 public:
  // Checks that `pem` holds at least one certificate (kCertificates) or one
  // private key (kPrivateKey), then copies it into memory. Errors say what is
  // wrong with the content; the caller names the file.
  [[nodiscard]] static Result<std::shared_ptr<const PemFile>> Make(std::string_view pem,
                                                                   PemKind kind);
  ~PemFile();
  PemFile(const PemFile&) = delete;
  PemFile& operator=(const PemFile&) = delete;

  // A path the connector can open for as long as this object lives.
  const std::string& path() const { return path_; }
  const std::string& pem() const { return pem_; }

 private:
  PemFile(int fd, std::string pem);

  int fd_;
  std::string pem_;
  std::string path_;
};

// Whether the private key belongs to the certificate (the first of `cert`).
[[nodiscard]] Result<void> CheckKeyPair(const PemFile& cert, const PemFile& key);

// The file of the system's trusted certificates that OpenSSL uses by default
// ($SSL_CERT_FILE when set).
std::string SystemCaFile();

// The folders of the system's trusted certificates under their hashed names
// (OpenSSL's default, or $SSL_CERT_DIR when set: folders separated by ':'),
// when one of them holds such a name; nullopt otherwise. From them OpenSSL
// reads only the issuers a chain needs.
std::optional<std::string> SystemCaDirectory();

// TLS of every connection to one server.
struct TlsSettings {
  TlsMode mode = TlsMode::kDisabled;
  // The CA certificates that verify the server's chain (the verifying modes
  // need them or `ca_directory`).
  std::shared_ptr<const PemFile> ca;
  // Without `ca`: the system's folders of hashed CA certificates
  // (SystemCaDirectory), read during the handshake.
  std::string ca_directory;
  // The client's certificate and its key, for accounts that require one.
  std::shared_ptr<const PemFile> cert;
  std::shared_ptr<const PemFile> key;
  // kVerifyIdentity: the name the certificate must hold (a DNS name, or an
  // address among its IP entries); empty: the host as the settings name it.
  std::string server_name;
};

}  // namespace platform::mysql
