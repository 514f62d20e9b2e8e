// The final reply to an interval post, as the sync loop judges it: input is the status in
// decimal, a NUL byte and the body. Besides not crashing: every status lands in its class
// (answered, held back as ContractBlocked, or not delivered), and every text shown to the user
// is valid UTF-8 and trimmed.

#include <string>

#include "api/api_client.h"
#include "api/endpoints.h"
#include "api/json_reading.h"
#include "api/records.h"
#include "fuzz_check.h"
#include "reply_input.h"

namespace {

bool is_final_refusal(int status) {
  return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 409 &&
         status != 425 && status != 429;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tallyfern::fuzz::is_trimmed;
  using tallyfern::fuzz::is_valid_utf8;

  const tallyfern::HttpResponse response =
      tallyfern::fuzz::reply_from_input(tallyfern::fuzz::as_text(data, size));
  const auto answer = tallyfern::interval_answer_from_response(response);
  const int status = response.status;

  if (tallyfern::is_success(status)) {
    if (!answer) {
      FUZZ_CHECK(!answer.error().message().empty());
      FUZZ_CHECK(!tallyfern::is_contract_blocked(answer.error()));
      return 0;
    }
    // Accepted: the text is the first result's `error`, as the record reader gives it.
    const auto reply = tallyfern::parse_reply_with_records(response.body);
    FUZZ_CHECK(reply.has_value());
    const auto* results = tallyfern::json_member(*reply, "results");
    FUZZ_CHECK(results != nullptr && results->is_array() && !results->empty());
    const auto result = tallyfern::interval_result_from_json(results->front());
    FUZZ_CHECK(result.has_value());
    FUZZ_CHECK(answer->error_text == result->error.value_or(""));
    FUZZ_CHECK(is_valid_utf8(answer->error_text));
    return 0;
  }

  const std::string expected_text = tallyfern::server_error_message(status, response.body);
  FUZZ_CHECK(is_trimmed(expected_text));
  FUZZ_CHECK(is_valid_utf8(expected_text));
  if (is_final_refusal(status)) {
    FUZZ_CHECK(answer.has_value());
    FUZZ_CHECK(answer->error_text == expected_text);
    return 0;
  }
  FUZZ_CHECK(!answer.has_value());
  FUZZ_CHECK(answer.error().message() == expected_text);
  FUZZ_CHECK(tallyfern::is_contract_blocked(answer.error()) == (status == 409));
  return 0;
}
