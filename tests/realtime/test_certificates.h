#pragma once

#include <memory>
#include <string>
#include <vector>

#include "realtime/fake_websocket_server.h"

namespace tallyfern::testing {

// A throw-away certificate authority made in memory for one test, with server certificates
// issued on demand for given DNS names and IP addresses.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& common_name);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  std::string certificate_pem() const;
  ServerTls issue(const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ip_addresses) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyfern::testing
