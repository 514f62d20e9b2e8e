/*
 * Turns parsed service replies into contract, agency, interval-result and week-total records, and
 * writes contracts and week totals back out as ordered JSON. Contract and week readers fill a
 * missing or mistyped field with a default, while interval results fail on a bad shape. An object
 * that named a key twice arrives as a binary value: agency_of skips it and
 * interval_result_from_json reports it.
 */
#include "api/records.h"

#include <array>
#include <string_view>

#include "api/json_reading.h"

namespace tallyfern {

using nlohmann::json;

namespace {

// Used when the field is absent or not a string; an empty string from the reply is kept.
constexpr std::string_view kDefaultTitle = "Hourly engagement";
constexpr std::string_view kDefaultCurrency = "USD";
constexpr std::string_view kDefaultStatus = "active";

// The first of `keys` whose value is a string; an empty string counts and wins.
template <std::size_t N>
std::optional<std::string> first_string(const json& value,
                                        const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (auto text = json_string_member(value, key)) return text;
  }
  return std::nullopt;
}

// Prefers a name inside the contract's own "agency" object (name, then display_name, then slug),
// then the lookup by agency_id; an empty id is never looked up, and with neither source the name
// is empty.
std::string agency_name_of(const json& contract, const std::string& agency_id,
                           const std::map<std::string, std::string>& agency_names) {
  if (const json* agency = json_member(contract, "agency"); agency && agency->is_object()) {
    if (auto name = first_string(*agency,
                                 std::array<std::string_view, 3>{"name", "display_name", "slug"})) {
      return *name;
    }
  }
  if (!agency_id.empty()) {
    if (auto it = agency_names.find(agency_id); it != agency_names.end()) return it->second;
  }
  return {};
}

ContractSummary contract_summary_of(const json& value, std::string id,
                                    const std::map<std::string, std::string>& agency_names) {
  ContractSummary contract;
  contract.id = std::move(id);
  // Keys are tried in this order, so "gig_title":"" beside "title":"Design" gives an empty title.
  contract.title = first_string(value, std::array<std::string_view, 4>{"gig_title", "title", "gig",
                                                                       "buyer_name"})
                       .value_or(std::string(kDefaultTitle));
  // A float, text or out-of-range rate becomes 0, as does a missing one.
  contract.rate_cents = json_i64_member(value, "rate_cents").value_or(0);
  contract.currency = json_string_member(value, "currency").value_or(std::string(kDefaultCurrency));
  contract.status = json_string_member(value, "status").value_or(std::string(kDefaultStatus));
  contract.agency_id = json_string_member(value, "agency_id").value_or("");
  contract.agency_name = agency_name_of(value, contract.agency_id, agency_names);
  contract.weekly_hour_cap = json_i64_member(value, "weekly_hour_cap").value_or(0);
  const json* card = json_member(value, "card_on_file");
  contract.card_on_file = card != nullptr && card->is_boolean() && card->get<bool>();
  const json* manual = json_member(value, "is_manual_track");
  // The reverse of card_on_file: only an explicit JSON false clears it, so a missing key or the
  // text "no" both give true.
  contract.is_manual_track = !(manual != nullptr && manual->is_boolean() && !manual->get<bool>());
  contract.current_week_id = json_string_member(value, "current_week_id").value_or("");
  return contract;
}

// A record read by field name: either an object with these keys or an array in field order.
std::optional<Agency> agency_of(const json& value) {
  // Extra keys are ignored, but all three named keys must hold strings.
  if (value.is_object()) {
    auto id = json_string_member(value, "id");
    auto name = json_string_member(value, "name");
    auto role = json_string_member(value, "my_role");
    if (!id || !name || !role) return std::nullopt;
    return Agency{*id, *name, *role};
  }
  if (value.is_array() && value.size() == 3 && value[0].is_string() && value[1].is_string() &&
      value[2].is_string()) {
    return Agency{value[0].get<std::string>(), value[1].get<std::string>(),
                  value[2].get<std::string>()};
  }
  return std::nullopt;
}

Result<std::optional<std::string>> optional_text(const json& value) {
  // A null "error" and a missing one both mean no error; any other type fails the whole result.
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return fail("invalid type for `error`: expected a string or null");
}

}  // namespace

nlohmann::ordered_json contract_summary_to_json(const ContractSummary& c) {
  nlohmann::ordered_json out;
  out["id"] = c.id;
  out["title"] = c.title;
  out["rate_cents"] = c.rate_cents;
  out["currency"] = c.currency;
  out["status"] = c.status;
  out["agency_id"] = c.agency_id;
  out["agency_name"] = c.agency_name;
  out["weekly_hour_cap"] = c.weekly_hour_cap;
  out["card_on_file"] = c.card_on_file;
  out["is_manual_track"] = c.is_manual_track;
  out["current_week_id"] = c.current_week_id;
  return out;
}

std::vector<ContractSummary> contract_from_api(
    const std::vector<json>& values, const std::map<std::string, std::string>& agency_names,
    std::set<std::string>& seen) {
  std::vector<ContractSummary> contracts;
  for (const json& value : values) {
    auto id = json_string_member(value, "id");
    if (!id) continue;
    // `seen` outlives the call, so the first occurrence wins across pages: with seen holding "b",
    // ids "a","b","a" give one record, "a". The id is inserted before it is moved into the record.
    if (!seen.insert(*id).second) continue;
    contracts.push_back(contract_summary_of(value, std::move(*id), agency_names));
  }
  return contracts;
}

std::vector<Agency> agency_deserialize(const json& data) {
  std::vector<Agency> agencies;
  if (!data.is_array()) return agencies;
  for (const json& element : data) {
    if (auto agency = agency_of(element)) agencies.push_back(std::move(*agency));
  }
  return agencies;
}

Result<IntervalResult> interval_result_from_json(const json& value) {
  // Checked first because a binary value is neither object nor array and would otherwise get the
  // generic shape error.
  if (is_duplicate_key_object(value)) return fail("interval result: a field is given twice");
  IntervalResult result;
  if (value.is_object()) {
    auto id = json_string_member(value, "client_interval_id");
    if (!id) return fail("interval result: missing or invalid field `client_interval_id`");
    result.client_interval_id = std::move(*id);
    if (const json* error = json_member(value, "error")) {
      auto text = optional_text(*error);
      if (!text) return fail("interval result: " + text.error().message());
      result.error = std::move(*text);
    }
    if (const json* log = json_member(value, "log")) result.log = *log;
    return result;
  }
  if (value.is_array() && value.size() == 3) {
    // The array form is [client_interval_id, error, log]; log may be any value.
    if (!value[0].is_string()) return fail("interval result: invalid field `client_interval_id`");
    result.client_interval_id = value[0].get<std::string>();
    auto text = optional_text(value[1]);
    if (!text) return fail("interval result: " + text.error().message());
    result.error = std::move(*text);
    result.log = value[2];
    return result;
  }
  return fail("interval result: expected an object or an array of three elements");
}

WeekTotals week_totals_from_api(const json& reply) {
  WeekTotals totals;
  // Reply keys differ from the field names: logged_minutes feeds week_minutes, effective_cap_hours
  // feeds cap_hours.
  totals.week_minutes = json_i64_member(reply, "logged_minutes").value_or(0);
  totals.today_minutes = json_i64_member(reply, "today_minutes").value_or(0);
  totals.cap_hours = json_i64_member(reply, "effective_cap_hours").value_or(0);
  // -1 marks unknown, keeping a true 0 remaining distinct from a missing or non-integer value.
  totals.remaining_minutes = json_i64_member(reply, "remaining_minutes").value_or(-1);
  return totals;
}

nlohmann::ordered_json week_totals_to_json(const WeekTotals& totals) {
  nlohmann::ordered_json out;
  // Keys are the field names, so week_totals_from_api would read back only today_minutes and
  // remaining_minutes.
  out["week_minutes"] = totals.week_minutes;
  out["today_minutes"] = totals.today_minutes;
  out["cap_hours"] = totals.cap_hours;
  out["remaining_minutes"] = totals.remaining_minutes;
  return out;
}

}  // namespace tallyfern
