/*
 * Checks, with no database server, the pieces that a TLS setting is built from: mode words, server
 * names, the system's CA folders and PEM texts. The first three tests pass in literals or folders
 * they fill themselves, and match the value or the error text that comes back. The last one has
 * the openssl command make real certificates, turns their text into PemFile objects and pairs a
 * certificate with a key. The folder test changes SSL_CERT_DIR for the whole process, so it puts
 * the variable back before it ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/mysql/tls.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "tls_pki.h"

namespace platform::mysql {
namespace {

using platform::testing::HasError;
using platform::testing::IsOk;
using platform::testing::IsOkAndHolds;
using ::testing::HasSubstr;

// Stream-buffer iterators copy every character, line ends included, so the result can be compared
// with the file's text. A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TlsFilesTest, ModesAreReadByTheirNames) {
  EXPECT_THAT(ParseTlsMode("disabled"), IsOkAndHolds(TlsMode::kDisabled));
  EXPECT_THAT(ParseTlsMode("required"), IsOkAndHolds(TlsMode::kRequired));
  EXPECT_THAT(ParseTlsMode("verify_ca"), IsOkAndHolds(TlsMode::kVerifyCa));
  EXPECT_THAT(ParseTlsMode("verify_identity"), IsOkAndHolds(TlsMode::kVerifyIdentity));
  // Case counts, and the error quotes the word as it was given.
  EXPECT_THAT(ParseTlsMode("VERIFY_CA"), HasError(HasSubstr("unknown mode \"VERIFY_CA\"")));
}

TEST(TlsFilesTest, ServerNamesAreHostNamesOrAddresses) {
  // The IPv6 forms pass although a colon is refused in a host name below, so an address has to be
  // recognised before the host name rules apply.
  for (const char* name : {"db.example", "localhost", "DB-1.Example.com", "127.0.0.1", "::1",
                           "2001:db8::7", "xn--bcher-kva.example"}) {
    EXPECT_THAT(CheckServerName(name), IsOk()) << name;
  }
  // One byte more than the 63 that a label may have.
  const std::string long_label(64, 'a');
  // The last name has 120 + 1 + 63 + 1 + 63 + 8 = 256 bytes. Its first label is too long as well,
  // yet the error must be the one about the whole name.
  const struct {
    std::string name;
    const char* why;
  } refused[] = {
      {"", "it is empty"},
      {"db.example:3306", "only letters, digits, hyphens and dots"},
      {"*.example", "only letters, digits, hyphens and dots"},
      {"db example", "only letters, digits, hyphens and dots"},
      {"db_1.example", "only letters, digits, hyphens and dots"},
      {"https://db.example", "only letters, digits, hyphens and dots"},
      {"db.example.", "an empty label"},
      {".example", "an empty label"},
      {"db..example", "an empty label"},
      {"-db.example", "begins or ends with a hyphen"},
      {long_label + ".example", "a label longer than 63 bytes"},
      {std::string(120, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".example",
       "longer than 253 bytes"},
  };
  for (const auto& [name, why] : refused) {
    EXPECT_THAT(CheckServerName(name), HasError(HasSubstr(why))) << name;
  }
  EXPECT_THAT(CheckServerName("db.example:3306"),
              HasError("\"db.example:3306\" is not a host name: only letters, digits, hyphens and "
                       "dots are allowed"));
}

TEST(TlsFilesTest, TheSystemFolderCountsWhereItHoldsHashedNames) {
  support::TempDir empty, plain, hashed;
  // Neither ca.pem nor ca.0 makes a folder count: the name needs the hash before the dot, as in
  // 9d66eef0.0 below.
  std::ofstream(plain.path() / "ca.pem") << "not looked at";
  std::ofstream(plain.path() / "ca.0") << "not a hash";
  std::ofstream(hashed.path() / "9d66eef0.0") << "a hashed name";
  const char* saved = std::getenv("SSL_CERT_DIR");
  // A copy, because setenv may overwrite or move the text that getenv points to.
  const std::string restore = saved != nullptr ? saved : "";
  // The last case is a colon-separated list: one folder with a hashed name is enough, even when it
  // is not the first.
  const struct {
    std::string folders;
    bool found;
  } cases[] = {
      {empty.path().string(), false},
      {plain.path().string(), false},
      {(empty.path() / "missing").string(), false},
      {hashed.path().string(), true},
      {empty.path().string() + ":" + hashed.path().string(), true},
  };
  for (const auto& c : cases) {
    ::setenv("SSL_CERT_DIR", c.folders.c_str(), 1);
    const std::optional<std::string> folder = SystemCaDirectory();
    EXPECT_EQ(folder.has_value(), c.found) << c.folders;
    // All of them, as OpenSSL looks in each.
    if (c.found) {
      EXPECT_EQ(*folder, c.folders);
    }
  }
  // A variable that was unset is removed again, since an empty value is not the same as none.
  if (saved != nullptr) {
    ::setenv("SSL_CERT_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_DIR");
  }
}

TEST(TlsFilesTest, FilesMustHoldWhatTheyAreFor) {
  support::TempDir dir;
  testing::TlsPki pki(dir.path());
  pki.MakeCa("ca");
  pki.Issue("client", "ca", "DNS:client.test");
  // Signed by the same CA as the client, so the mismatch tested below lies in the key alone.
  pki.Issue("other", "ca", "DNS:other.test");
  // An encrypted key would make OpenSSL ask for a passphrase on the terminal.
  ASSERT_EQ(std::system(("openssl pkey -in '" + pki.Path("client.key").string() +
                         "' -aes256 -passout pass:secret -out '" + pki.Path("locked.key").string() +
                         "' 2>/dev/null")
                            .c_str()),
            0);
  const std::string cert = ReadAll(pki.Path("client.crt"));
  const std::string key = ReadAll(pki.Path("client.key"));

  EXPECT_THAT(PemFile::Make("", PemKind::kCertificates), HasError(HasSubstr("no PEM certificate")));
  EXPECT_THAT(PemFile::Make(key, PemKind::kCertificates),
              HasError(HasSubstr("no PEM certificate")));
  EXPECT_THAT(PemFile::Make(cert, PemKind::kPrivateKey), HasError(HasSubstr("no PEM private key")));
  EXPECT_THAT(PemFile::Make(ReadAll(pki.Path("locked.key")), PemKind::kPrivateKey),
              HasError(HasSubstr("without a passphrase")));

  auto cert_file = PemFile::Make(cert, PemKind::kCertificates);
  auto key_file = PemFile::Make(key, PemKind::kPrivateKey);
  auto other_key = PemFile::Make(ReadAll(pki.Path("other.key")), PemKind::kPrivateKey);
  // The results are dereferenced from here on, so the test stops if one of them holds an error.
  ASSERT_TRUE(cert_file && key_file && other_key);
  // The connector opens the copy by its path, and reads the same bytes.
  EXPECT_EQ(ReadAll((*cert_file)->path()), cert);
  EXPECT_THAT(CheckKeyPair(**cert_file, **key_file), IsOk());
  EXPECT_THAT(CheckKeyPair(**cert_file, **other_key),
              HasError(HasSubstr("does not belong to the certificate")));
}

}  // namespace
}  // namespace platform::mysql
