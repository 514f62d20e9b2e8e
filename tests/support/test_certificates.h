#pragma once

#include <string>
#include <vector>

namespace tallyfern::testing {

// A private certificate authority and one server certificate it signed, all in PEM, made fresh
// for a test so no key material lives in the source tree.
struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// `subject_alt_names` in OpenSSL's form, e.g. "IP:127.0.0.1,DNS:localhost".
TestPki make_test_pki(const std::string& subject_alt_names);

}  // namespace tallyfern::testing
