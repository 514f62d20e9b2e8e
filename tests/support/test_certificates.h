#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tallyfern::testing {

// A server certificate and its private key, in PEM.
struct IssuedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A throw-away certificate authority made in memory for one test, with server certificates
// issued on demand for given DNS names and IP addresses; no key material lives in the tree.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& common_name);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  std::string certificate_pem() const;
  IssuedCertificate issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const;
  // `subject_alt_names` in OpenSSL's form, e.g. "IP:127.0.0.1,DNS:localhost".
  IssuedCertificate issue(const std::string& subject_alt_names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh authority and one server certificate it signed.
struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
TestPki make_test_pki(const std::string& subject_alt_names);

}  // namespace tallyfern::testing
