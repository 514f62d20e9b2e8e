#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tallyfern {

// What callers recognise by type, anywhere in a chain of causes.
enum class ErrorKind {
  Plain,
  PairingExpired,
  ContractBlocked,
  // A request the service never answered: no network, a name that does not resolve, a refused
  // or reset connection, a failed TLS handshake, a connection closed without a reply, silence.
  // Such a failure may say nothing about the request itself. Its message is shown like a plain
  // one, as are those of the kinds below.
  ServiceUnreached,
  // An answer that the service cannot take the request right now (every 5xx, 408, 425, 429):
  // like ServiceUnreached, it may say nothing about the request itself.
  ServiceUnavailable,
  // The request never went out because no access token could be had (the device-token exchange
  // failed for a reason other than PairingExpired, which stays as it came).
  SignInFailed,
  // The request never went out because its caller withdrew it at the last moment.
  Withdrawn,
};

// An error value: one message (what a user sees), an optional kind and an optional cause.
// Copies share the cause chain, which is never modified after construction.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Plain)
      : message_(std::move(message)), kind_(kind) {}

  // A context message over a cause: the message is shown, the cause is kept for type tests.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  // The same, the context being of a kind of its own.
  Error(std::string message, ErrorKind kind, Error cause)
      : message_(std::move(message)),
        kind_(kind),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  static Error pairing_expired();
  static Error contract_blocked();

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // "PairingExpired", "ContractBlocked", or the quoted message for any other error.
  std::string debug_text() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Plain;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("enqueue: {}", ...)` reads better than
// spelling out std::unexpected every time.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Walks the error and its causes, outermost first.
bool has_kind(const Error& error, ErrorKind kind);

}  // namespace tallyfern
