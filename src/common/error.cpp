/*
 * Builds the two errors that carry fixed user-facing text, renders an error for debugging, and
 * searches a cause chain for a kind.
 */
#include "common/error.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace tallyfern {

namespace {
constexpr const char* kPairingExpiredText =
    "this device is no longer signed in — the pairing expired or was revoked. Sign in again to "
    "keep tracking; your recorded time is saved and will sync.";
constexpr const char* kContractBlockedText = "contract not accepting this time right now";
}  // namespace

Error Error::pairing_expired() {
  return Error(kPairingExpiredText, ErrorKind::PairingExpired);
}

Error Error::contract_blocked() {
  return Error(kContractBlockedText, ErrorKind::ContractBlocked);
}

std::string Error::debug_text() const {
  // Only the two kinds with fixed text print their name; every other kind, Plain included, falls
  // through to its message as a JSON string, quoted and escaped.
  switch (kind_) {
    case ErrorKind::PairingExpired: return "PairingExpired";
    case ErrorKind::ContractBlocked: return "ContractBlocked";
    case ErrorKind::Plain:
    case ErrorKind::ServiceUnreached:
    case ErrorKind::ServiceUnavailable:
    case ErrorKind::SignInFailed:
    case ErrorKind::Withdrawn: break;
  }
  return compact_json_text(nlohmann::json(message_));
}

bool has_kind(const Error& error, ErrorKind kind) {
  // Follows cause() until null, so a kind set on any wrapped error counts.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

}  // namespace tallyfern
