#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "api/http_client.h"
#include "api/records.h"
#include "common/error.h"
#include "queue/queue.h"

// Every request the program makes to the service, besides the token exchange (api_client.h).
// All of them follow the authorised-call rule of ApiClient::send_authorised. Identifiers are
// put into URLs as they are, without percent-encoding.
namespace tallyfern {

// The host name of the service's web site, where a fresh pairing code is made.
inline constexpr std::string_view kServiceWebHost = "tallyfern.com";

// GET /v1/hourly?role=seller&status=active&actionable=1 (own contracts), or with
// &agency_id={id} in place of &actionable=1 (an agency's contracts). The elements of "data" as
// they are; a missing "data" or one that is not an array gives an empty list.
Result<std::vector<nlohmann::json>> fetch_contracts(ApiClient& client,
                                                    const std::optional<std::string>& agency_id);

// GET /v1/agencies/mine, its "data" read as Agency records. Callers treat any failure as
// "no agencies".
Result<std::vector<Agency>> fetch_agencies(ApiClient& client);

// GET /v1/hourly/{contract_id}/week-usage.
Result<WeekTotals> fetch_week_totals(ApiClient& client, const std::string& contract_id);

// POST /v1/hourly/{contract_id}/card/request with {}; a refusal gives server_error_message.
Result<void> send_card_request(ApiClient& client, const std::string& contract_id);

// POST /v1/hourly/{contract_id}/manual-track-requests with {"reason": ""}, built by
// manual_track_request; a refusal gives server_error_message.
Result<void> send_manual_track_request(ApiClient& client, const std::string& contract_id);

// The manual-time request to `url` with the bearer `token`.
HttpRequest manual_track_request(const std::string& url, const std::string& token);

// The multipart upload of one screenshot to `url` with the bearer `token`: one part named
// "file", file name "screenshot.png", a fresh random boundary for every request. The body is
// 245 bytes longer than the PNG, and its length is announced.
HttpRequest upload_screenshot(std::span<const std::uint8_t> png, const std::string& url,
                              const std::string& token);

// Four random 64-bit numbers in lower-case hexadecimal, joined by "-": 67 characters.
std::string multipart_boundary();

// POST /v1/files?folder=tracker with the screenshot; gives the service's reference of the file.
// `still_wanted` is asked right before the upload goes out (see ApiClient::send_authorised). A
// failure status of 408, 425, 429 or 5xx is ServiceUnavailable.
Result<std::string> upload_screenshot_file(ApiClient& client, std::span<const std::uint8_t> png,
                                           const ApiClient::SendCheck& still_wanted = {});

// The reference picked from an upload reply, if it holds one.
std::optional<std::string> file_ref_from_upload_reply(const nlohmann::json& reply);

// The reference of the uploaded file from the final reply to an upload (status and body).
Result<std::string> file_ref_from_upload_response(const HttpResponse& response);

// The body of an interval post: {"intervals": [one interval], "source": ...}, keys sorted.
nlohmann::json interval_request_body(const PendingInterval& row,
                                     const std::optional<std::string>& screenshot_ref);

// How the service answered for a posted interval: accepted (empty text) or refused for good
// (the refusal's text). Either way the interval has been dealt with.
struct IntervalAnswer {
  std::string error_text;
};

// POST /v1/hourly/{row.contract_id}/intervals. An error means the interval was not delivered
// and must stay queued; a 409 error carries ContractBlocked under the service's text, and a 408,
// 425, 429 or 5xx is ServiceUnavailable. `still_wanted` is asked right before the post goes out
// (see ApiClient::send_authorised).
Result<IntervalAnswer> post_interval(ApiClient& client, const PendingInterval& row,
                                     const std::optional<std::string>& screenshot_ref,
                                     const ApiClient::SendCheck& still_wanted = {});

// Judges the final reply to an interval post (status and body) as post_interval does.
Result<IntervalAnswer> interval_answer_from_response(const HttpResponse& response);

// The user text for a refused request.
std::string server_error_message(int status, std::string_view body);

// The user text for a failed pairing.
std::string pair_error_message(const Error& error);

}  // namespace tallyfern
