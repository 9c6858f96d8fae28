/*
 * Loads the PEM files for a TLS channel and checks them with OpenSSL. load_tls takes them in
 * order, the CA certificates, the client certificate, then its key, and returns at the first
 * problem with a message that names the setting and the file. OpenSSL only parses the material to
 * check it: what ends up in ChannelSecurity is the text as it was read.
 */
#include "prox_client/channel_security.h"

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/debug_text.h"
#include "common/text_file.h"

namespace prox_client::transfer {
namespace {

using common::unexpected;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads from the string's own buffer without copying it, so `pem` must outlive the result.
Bio memory_bio(const std::string& pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// A key with a passphrase cannot be used (nobody is there to type it): OpenSSL must not ask.
int no_passphrase(char*, int, int, void*) {
  // A null callback in its place would bring up OpenSSL's own prompt on the terminal.
  return 0;
}

std::string where(std::string_view key, const std::string& file) {
  return "`node." + std::string(key) + "` " + common::quoted_debug(file);
}

// `label` names the file in the error.
common::Result<std::string, std::string> read(const std::string& label, const std::string& file) {
  auto text = common::read_text_file(file.c_str());
  if (!text) return unexpected(label + " cannot be read: " + text.error());
  return std::move(text).value();
}

// The certificates of a PEM text, the first of them, or nothing when it holds none.
std::pair<Cert, int> certificates(const std::string& pem) {
  Bio bio = memory_bio(pem);
  Cert first;
  int count = 0;
  // Each call hands over a new X509 to be freed here: the first goes to the caller, the others are
  // only counted.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)) {
    if (count++ == 0)
      first.reset(cert);
    else
      X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return {std::move(first), count};
}

}  // namespace

common::Result<LoadedTls, std::string> load_tls(const TlsFiles& files) {
  LoadedTls loaded;
  ChannelSecurity& s = loaded.security;
  s.tls = true;
  s.server_name = files.server_name;

  std::string ca_file = files.ca_file;
  std::string ca_label = where("report_ca_file", ca_file);
  if (ca_file.empty()) {
    // The system's trust store, where OpenSSL (and so every other program here) finds it;
    // SSL_CERT_FILE moves it, as it does for them.
    const char* env = std::getenv(X509_get_default_cert_file_env());
    // A variable set to an empty text counts as unset, and the default path is used.
    ca_file = env && *env ? env : X509_get_default_cert_file();
    ca_label = "the system's trust store " + common::quoted_debug(ca_file) +
               " (`node.report_ca_file` is unset)";
  }
  auto roots = read(ca_label, ca_file);
  if (!roots) return unexpected(roots.error());
  if (certificates(*roots).second == 0) return unexpected(ca_label + " holds no PEM certificate");
  s.root_certs = std::move(roots).value();

  // Without a client certificate the result is complete here, and key_file is not read.
  if (files.cert_file.empty()) return loaded;
  auto chain = read(where("report_cert_file", files.cert_file), files.cert_file);
  if (!chain) return unexpected(chain.error());
  auto [cert, count] = certificates(*chain);
  if (count == 0)
    return unexpected(where("report_cert_file", files.cert_file) + " holds no PEM certificate");

  auto key_text = read(where("report_key_file", files.key_file), files.key_file);
  if (!key_text) return unexpected(key_text.error());
  Bio bio = memory_bio(*key_text);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  // The error queue belongs to the thread: an entry left in it could be taken for the failure of a
  // later OpenSSL call.
  ERR_clear_error();
  if (!key)
    return unexpected(where("report_key_file", files.key_file) +
                      " holds no PEM private key without a passphrase");
  // Only the first certificate is compared with the key, so the file must begin with the node's
  // own and list any intermediates after it.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return unexpected(where("report_key_file", files.key_file) + " is not the key of " +
                      where("report_cert_file", files.cert_file));
  }
  struct stat st {};
  // Only the read bit for others counts: 0644 gives a warning, 0640 does not. If stat fails, the
  // warning is left out and loading goes on.
  if (::stat(files.key_file.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
    char mode[8];
    // The mask leaves at most four octal digits, which fit in the buffer with their terminator.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    loaded.warnings.push_back(where("report_key_file", files.key_file) +
                              " can be read by every user (mode " + mode +
                              "): make it readable by the node's user only (chmod o-r)");
  }
  // Set only after the checks have passed, so the chain and the key are either both filled or both
  // empty.
  s.cert_chain = std::move(chain).value();
  s.private_key = std::move(key_text).value();
  return loaded;
}

}  // namespace prox_client::transfer
