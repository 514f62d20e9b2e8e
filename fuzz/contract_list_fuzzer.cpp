// The contract list as list_contracts reads it, from three service replies: the user's own
// contracts, one agency's contracts and the agency list, given as one input cut at NUL bytes.
// Besides not crashing: each id comes out at most once, the seen set holds exactly the ids
// given out, every record keeps the id of a value that held it, and the records written for the
// page read back unchanged.

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/json_reading.h"
#include "api/records.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;

// The "data" elements of a contract list reply, read as fetch_contracts does.
std::vector<json> contract_values(std::string_view body) {
  const auto reply = tallyfern::decode_json_body(tallyfern::HttpResponse{200, std::string(body)});
  if (!reply) return {};
  const json* data = tallyfern::json_member(*reply, "data");
  if (data == nullptr || !data->is_array()) return {};
  return std::vector<json>(data->begin(), data->end());
}

// The agency names, read as fetch_agencies and list_contracts do.
std::map<std::string, std::string> agency_names(std::string_view body) {
  std::map<std::string, std::string> names;
  const auto reply = tallyfern::parse_reply_with_records(body);
  if (!reply) return names;
  const json* data = tallyfern::json_member(*reply, "data");
  if (data == nullptr || !data->is_array()) return names;
  const auto agencies = tallyfern::agency_deserialize(*data);
  FUZZ_CHECK(agencies.size() <= data->size());
  for (const auto& agency : agencies) {
    if (!agency.id.empty()) names[agency.id] = agency.name;
  }
  return names;
}

void check_contracts(const std::vector<tallyfern::ContractSummary>& contracts,
                     const std::vector<json>& values, const std::set<std::string>& seen) {
  FUZZ_CHECK(contracts.size() <= values.size());
  for (const auto& contract : contracts) {
    FUZZ_CHECK(seen.contains(contract.id));
    bool from_input = false;
    for (const json& value : values) {
      from_input = from_input || tallyfern::json_string_member(value, "id") == contract.id;
    }
    FUZZ_CHECK(from_input);

    const auto written = tallyfern::contract_summary_to_json(contract);
    FUZZ_CHECK(written.size() == 11);
    const auto read_back = nlohmann::ordered_json::parse(written.dump());
    FUZZ_CHECK(read_back == written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tallyfern::fuzz::split_parts(tallyfern::fuzz::as_text(data, size), 3);
  const std::vector<json> own = contract_values(parts[0]);
  const std::vector<json> agency = contract_values(parts[1]);
  const auto names = agency_names(parts[2]);

  std::set<std::string> seen;
  const auto own_contracts = tallyfern::contract_from_api(own, names, seen);
  check_contracts(own_contracts, own, seen);
  const std::size_t seen_after_own = seen.size();
  FUZZ_CHECK(seen_after_own == own_contracts.size());

  const auto agency_contracts = tallyfern::contract_from_api(agency, names, seen);
  check_contracts(agency_contracts, agency, seen);
  FUZZ_CHECK(seen.size() == seen_after_own + agency_contracts.size());

  std::set<std::string> ids;
  for (const auto* list : {&own_contracts, &agency_contracts}) {
    for (const auto& contract : *list) FUZZ_CHECK(ids.insert(contract.id).second);
  }

  // Reading the same lists again through the now full set gives nothing new.
  FUZZ_CHECK(tallyfern::contract_from_api(own, names, seen).empty());
  FUZZ_CHECK(tallyfern::contract_from_api(agency, names, seen).empty());
  return 0;
}
