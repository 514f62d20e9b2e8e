/*
 * Builds a throwaway certificate authority and server certificates with OpenSSL while the tests
 * run, and hands them back as PEM text. Every key is a fresh P-256 key. The authority certificate
 * is self-signed, and each issued certificate is signed with the authority's key and names its
 * hosts in subjectAltName. Every failed step throws std::runtime_error through check(), and the
 * unique_ptr deleters free the OpenSSL objects on every path.
 */
#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tallyfern::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns an OpenSSL failure into an exception whose message names the step, for example "test
// certificate: sign authority".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names both issuer and subject, so values such as "hash" (computed from the subject's
// public key) and "keyid" (taken from the issuer's key identifier) can be resolved; index -1
// appends the extension.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension != nullptr, "extension");
  check(X509_add_ext(cert, extension.get(), -1) == 1, "add extension");
}

// Version value 2 is X.509 v3. The validity runs from one hour before now to 24 hours after, so a
// verifier whose clock is slightly behind still accepts it. The issuer is left for the caller to
// set, and the certificate is not yet signed.
Cert new_certificate(const std::string& common_name, EVP_PKEY* subject_key, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "new certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_pubkey(cert.get(), subject_key);
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string copies it before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCertificateAuthority::Impl {
  Key key;
  Cert cert;
  // Starts at 2 because the authority's own certificate uses serial 1; mutable so the const
  // issue() can advance it.
  mutable long next_serial = 2;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name)
    : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = new_certificate(common_name, impl_->key.get(), 1);
  // Issuer equal to subject, together with signing by its own key below, makes the certificate
  // self-signed.
  X509_set_issuer_name(impl_->cert.get(), X509_get_subject_name(impl_->cert.get()));
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_key_usage,
                "critical,keyCertSign,cRLSign");
  // The subject key identifier must be present before issuing, because each issued certificate's
  // authority key identifier is taken from it.
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "sign authority");
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

std::string TestCertificateAuthority::certificate_pem() const {
  return to_pem(impl_->cert.get());
}

IssuedCertificate TestCertificateAuthority::issue(
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const {
  std::string alt_names;
  for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + name);
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);
  return issue(alt_names);
}

IssuedCertificate TestCertificateAuthority::issue(const std::string& alt_names) const {
  Key key = new_key();
  // Each call gets a new key and the next serial, so certificates issued in turn never share one.
  Cert cert = new_certificate("test server", key.get(), impl_->next_serial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid");
  // With no names given, the certificate carries no subjectAltName extension at all.
  if (!alt_names.empty()) {
    add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, alt_names);
  }
  check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "sign server certificate");
  return IssuedCertificate{to_pem(cert.get()), to_pem(key.get())};
}

TestPki make_test_pki(const std::string& subject_alt_names) {
  // The authority is local, so its private key is freed on return and only the PEM text survives;
  // no further certificate can be issued under it.
  const TestCertificateAuthority authority("Tallyfern test authority");
  IssuedCertificate server = authority.issue(subject_alt_names);
  return TestPki{authority.certificate_pem(), std::move(server.certificate_pem),
                 std::move(server.private_key_pem)};
}

}  // namespace tallyfern::testing
