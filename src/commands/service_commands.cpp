#include "commands/service_commands.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "api/endpoints.h"
#include "api/records.h"
#include "common/text.h"
#include "main/device_token.h"

namespace tallyfern {

namespace {

constexpr const char* kNotPaired = "not paired";

// Only these roles may log time on an agency's contracts, compared exactly.
bool runs_agency(const Agency& agency) {
  return !agency.id.empty() && (agency.my_role == "owner" || agency.my_role == "admin");
}

// The contracts of every agency the user runs, after the own ones; an agency whose list cannot
// be read is left out rather than failing the whole command.
std::vector<nlohmann::json> all_contract_values(ApiClient& client, std::vector<nlohmann::json> own,
                                                const std::vector<Agency>& agencies) {
  for (const Agency& agency : agencies) {
    if (!runs_agency(agency)) continue;
    auto values = fetch_contracts(client, agency.id);
    if (!values) continue;
    own.insert(own.end(), std::make_move_iterator(values->begin()),
               std::make_move_iterator(values->end()));
  }
  return own;
}

std::map<std::string, std::string> agency_names(const std::vector<Agency>& agencies) {
  std::map<std::string, std::string> names;
  for (const Agency& agency : agencies) {
    if (!agency.id.empty()) names[agency.id] = agency.name;
  }
  return names;
}

// Both maps are written together, the manual-time map locked first: the one fixed order every
// holder of two of these locks follows.
void remember_contract_flags(AppState& state, const std::vector<ContractSummary>& contracts) {
  state.manual_track_by_contract.update([&](std::map<std::string, std::optional<bool>>& manual) {
    state.card_on_file_by_contract.update([&](std::map<std::string, bool>& cards) {
      for (const ContractSummary& contract : contracts) {
        manual[contract.id] = contract.is_manual_track;
        cards[contract.id] = contract.card_on_file;
      }
    });
  });
}

}  // namespace

Reply pair(AppState& state, const PairArguments& args) {
  const std::string token = trim_unicode_whitespace(args.token);
  const std::string api_base =
      state.current_settings.read([](const Settings& settings) { return settings.api_base; });

  std::shared_ptr<ApiClient> client = api_client_new(api_base, token);
  // The exchange only proves the token; the first request that needs access fetches its own.
  if (auto grant = client->exchange_device_token(); !grant) {
    return fail(pair_error_message(grant.error()));
  }
  if (auto written = write_device_token(state.data_dir, token); !written) {
    return fail(written.error().message());
  }
  // The exchange just accepted this token, so the sign-in is good now: the page's banner must not
  // keep calling a freshly paired device signed out until the sync loop's next pass says so.
  const std::string expiry = client->device_expiry();
  set_api_client(state, std::move(client));
  state.tracker_status.update([&](TrackerStatus& status) {
    status.pairing_expired = false;
    status.pairing_expires_at = expiry;
  });
  return null_reply();
}

Reply list_contracts(AppState& state) {
  std::shared_ptr<ApiClient> client = current_api_client(state);
  if (!client) return fail(kNotPaired);

  auto own = fetch_contracts(*client, std::nullopt);
  if (!own) return fail(own.error().message());

  auto agencies = fetch_agencies(*client);
  const std::vector<Agency> known_agencies =
      agencies ? std::move(*agencies) : std::vector<Agency>{};

  const std::vector<nlohmann::json> values =
      all_contract_values(*client, std::move(*own), known_agencies);
  std::set<std::string> seen;
  const std::vector<ContractSummary> contracts =
      contract_from_api(values, agency_names(known_agencies), seen);

  remember_contract_flags(state, contracts);

  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const ContractSummary& contract : contracts) {
    reply.push_back(contract_summary_to_json(contract));
  }
  return reply;
}

Reply week_totals(AppState& state, const ContractArguments& args) {
  std::shared_ptr<ApiClient> client = current_api_client(state);
  if (!client) return fail(kNotPaired);
  auto totals = fetch_week_totals(*client, args.contract_id);
  if (!totals) return fail(totals.error().message());
  return week_totals_to_json(*totals);
}

Reply request_card(AppState& state, const ContractArguments& args) {
  std::shared_ptr<ApiClient> client = current_api_client(state);
  if (!client) return fail(kNotPaired);
  if (auto sent = send_card_request(*client, args.contract_id); !sent) {
    return fail(sent.error().message());
  }
  return null_reply();
}

Reply request_manual_track(AppState& state, const ContractArguments& args) {
  std::shared_ptr<ApiClient> client = current_api_client(state);
  if (!client) return fail(kNotPaired);
  if (auto sent = send_manual_track_request(*client, args.contract_id); !sent) {
    return fail(sent.error().message());
  }
  return null_reply();
}

}  // namespace tallyfern
