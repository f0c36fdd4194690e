/*
 * Validates the TLS settings of a connection and prepares the certificate material that the
 * connector opens by path. Text is checked first: the mode, the server name, then the PEM content.
 * PemFile::Make parses the PEM before copying it into an anonymous memory file, and the resulting
 * object owns that descriptor. CheckKeyPair parses the kept text again and compares the two
 * halves. OpenSSL's error queue is shared by all code on a thread, so the functions that parse PEM
 * for a caller empty it before they report.
 */
#include "platform/mysql/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/core/quote.h"
#include "platform/core/write_all.h"

namespace platform::mysql {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads the caller's bytes in place without copying them, so `pem` must outlive it.
Bio MemoryBio(std::string_view pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// Refuses every passphrase prompt: OpenSSL's default would read one from the
// terminal, blocking the thread.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Blocks of other kinds ahead of the certificate are skipped, and whatever follows it is not
// parsed. Null when there is none; the caller clears the error queue.
Certificate FirstCertificate(std::string_view pem) {
  Bio bio = MemoryBio(pem);
  return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr,
                     &X509_free);
}

Key FirstKey(std::string_view pem) {
  Bio bio = MemoryBio(pem);
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr,
             &EVP_PKEY_free);
}

}  // namespace

// Matches exactly, case included: "Required" is refused.
Result<TlsMode> ParseTlsMode(std::string_view text) {
  if (text == "disabled") return TlsMode::kDisabled;
  if (text == "required") return TlsMode::kRequired;
  if (text == "verify_ca") return TlsMode::kVerifyCa;
  if (text == "verify_identity") return TlsMode::kVerifyIdentity;
  return Fail("unknown mode {}: one of disabled, required, verify_ca, verify_identity is allowed",
              Quote(text));
}

Result<void> CheckServerName(std::string_view name) {
  // Addresses go first because the colons of "::1" would fail the label check below.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(name), ec);
  if (!ec) return {};
  const auto refuse = [&](std::string_view why) {
    return Fail("{} is not a host name: {}", Quote(name), why);
  };
  if (name.empty()) return refuse("it is empty");
  if (name.size() > 253) return refuse("longer than 253 bytes");
  size_t start = 0;
  // `<=` gives a trailing dot its own pass: in "db." the second label starts at 3, the size, and
  // is refused as empty. For "db" the start also becomes 3, past the size of 2, and the loop ends.
  while (start <= name.size()) {
    const size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty()) return refuse("an empty label");
    if (label.size() > 63) return refuse("a label longer than 63 bytes");
    if (label.front() == '-' || label.back() == '-') {
      return refuse("a label that begins or ends with a hyphen");
    }
    for (const char c : label) {
      const bool allowed =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!allowed) return refuse("only letters, digits, hyphens and dots are allowed");
    }
    start = end + 1;
  }
  return {};
}

Result<std::shared_ptr<const PemFile>> PemFile::Make(std::string_view pem, PemKind kind) {
  const bool readable =
      kind == PemKind::kCertificates ? FirstCertificate(pem) != nullptr : FirstKey(pem) != nullptr;
  // What OpenSSL left in its queue of errors would be taken for a later one's.
  ERR_clear_error();
  if (!readable) {
    return Fail("{}", kind == PemKind::kCertificates
                          ? "holds no PEM certificate"
                          : "holds no PEM private key that can be read without a passphrase");
  }
  // Without MFD_ALLOW_SEALING the seals below would be refused.
  const int fd = memfd_create("tablerow-tls", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Fail("keep a copy in memory: {}", std::strerror(errno));
  // The whole text is written, further certificates of a chain included. This has to precede
  // F_SEAL_WRITE, which blocks later writes.
  if (const WriteAllResult written = WriteAll(fd, pem); written.error != 0) {
    ::close(fd);
    return Fail("keep a copy in memory: {}", std::strerror(written.error));
  }
  // Sealed: nothing in the process can change the copy the connector reads.
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // std::make_shared cannot reach the private constructor.
  return std::shared_ptr<const PemFile>(new PemFile(fd, std::string(pem)));
}

PemFile::PemFile(int fd, std::string pem)
    : fd_(fd), pem_(std::move(pem)), path_("/proc/self/fd/" + std::to_string(fd)) {}

// Once closed, the number can be reused and path() could name another file, so users of the path
// must hold the shared pointer.
PemFile::~PemFile() { ::close(fd_); }

// Only the first certificate is compared, so the client's own must precede its issuers in the
// file.
Result<void> CheckKeyPair(const PemFile& cert, const PemFile& key) {
  Certificate certificate = FirstCertificate(cert.pem());
  Key private_key = FirstKey(key.pem());
  const bool match = certificate && private_key &&
                     X509_check_private_key(certificate.get(), private_key.get()) == 1;
  ERR_clear_error();
  if (!match) return Fail("the private key does not belong to the certificate");
  return {};
}

std::string SystemCaFile() {
  if (const char* file = std::getenv(X509_get_default_cert_file_env())) {
    // A variable that is set but empty counts as unset.
    if (*file != '\0') return file;
  }
  return X509_get_default_cert_file();
}

namespace {

// A name OpenSSL looks certificates up by: eight hex digits of the subject's
// hash, a dot, a number.
bool IsHashedName(std::string_view name) {
  // Ten is the shortest match, as in "0a1b2c3d.0"; without this bound, a name ending at the dot
  // would pass, since all_of accepts an empty range.
  if (name.size() < 10 || name[8] != '.') return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + 8, hex) &&
         std::all_of(name.begin() + 9, name.end(), digit);
}

}  // namespace

// One hashed name in any folder is enough, and the whole list is returned, not just the folder
// that matched.
std::optional<std::string> SystemCaDirectory() {
  std::string folders = X509_get_default_cert_dir();
  if (const char* set = std::getenv(X509_get_default_cert_dir_env())) {
    if (*set != '\0') folders = set;
  }
  std::string_view rest = folders;
  while (!rest.empty()) {
    const size_t colon = std::min(rest.find(':'), rest.size());
    const std::filesystem::path folder(rest.substr(0, colon));
    // Clamped because the last folder has no colon: for "/b" colon is 2, and removing 3 characters
    // would overrun the view.
    rest.remove_prefix(std::min(colon + 1, rest.size()));
    // A folder that is missing or cannot be read sets `ec` and is passed over; the next one starts
    // with a fresh code.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (IsHashedName(it->path().filename().native())) return folders;
    }
  }
  return std::nullopt;
}

}  // namespace platform::mysql
