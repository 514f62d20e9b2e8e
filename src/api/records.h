#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace tallyfern {

// An hourly contract as the page sees it.
struct ContractSummary {
  std::string id;
  std::string title;
  std::int64_t rate_cents = 0;
  std::string currency;
  std::string status;
  std::string agency_id;
  std::string agency_name;
  std::int64_t weekly_hour_cap = 0;
  bool card_on_file = false;
  bool is_manual_track = true;
  std::string current_week_id;

  bool operator==(const ContractSummary&) const = default;
};

// The eleven keys in field order.
nlohmann::ordered_json contract_summary_to_json(const ContractSummary& contract);

// Turns the contract values of one or more list replies into records, in order. Values without
// a string "id" are skipped, and so is every id already in `seen` (the first occurrence wins);
// `agency_names` (agency id to name, non-empty ids only) fills in a missing agency name.
std::vector<ContractSummary> contract_from_api(
    const std::vector<nlohmann::json>& values,
    const std::map<std::string, std::string>& agency_names, std::set<std::string>& seen);

// One agency the user belongs to.
struct Agency {
  std::string id;
  std::string name;
  std::string my_role;

  bool operator==(const Agency&) const = default;
};

// Reads the "data" array of the agencies reply (parsed by parse_reply_with_records); elements
// that are not readable agencies are skipped one by one.
std::vector<Agency> agency_deserialize(const nlohmann::json& data);

// The service's verdict on one posted interval.
struct IntervalResult {
  std::string client_interval_id;
  std::optional<std::string> error;
  nlohmann::json log;  // read, not used
};

// Reads an object (by field name) or an array of exactly three elements in field order.
Result<IntervalResult> interval_result_from_json(const nlohmann::json& value);

// The weekly usage of a contract.
struct WeekTotals {
  std::int64_t week_minutes = 0;
  std::int64_t today_minutes = 0;
  std::int64_t cap_hours = 0;
  std::int64_t remaining_minutes = -1;  // -1: unknown

  bool operator==(const WeekTotals&) const = default;
};

WeekTotals week_totals_from_api(const nlohmann::json& reply);

// The four keys in field order.
nlohmann::ordered_json week_totals_to_json(const WeekTotals& totals);

}  // namespace tallyfern
