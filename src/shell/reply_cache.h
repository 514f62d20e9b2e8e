#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tallyfern {

// Remembers the last successful reply of each distinct call the page makes, so that a reply the
// page already holds crosses the bridge as a short "same as tag N" marker instead of the whole
// value again, and a changed list that keeps elements the page holds crosses as a patch of it.
// The page polls `status` and `recent_screenshots` every second, and the second one carries up
// to six screenshots as data URLs: unchanged, they would otherwise be copied into the web
// process and parsed there again every second; and a new block's screenshot would bring the
// five still shown along with it.
//
// Not thread-safe: the shell uses it on the main thread only.
class ReplyCache {
 public:
  // The reply text to send for the successful value `value_text` of the call `call_key`, when
  // the page says it holds the value tagged `page_holds` for that call (if any). An answer
  // kept between calls arrives as the very same text, which is recognised without reading it.
  std::string reply_text(const std::string& call_key, std::optional<std::uint64_t> page_holds,
                         std::shared_ptr<const std::string> value_text);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t tag;
    std::shared_ptr<const std::string> value_text;
  };

  // Calls differ only by their arguments; a page makes a handful of distinct ones. Past this
  // many the cache starts over rather than grow with, say, every deleted screenshot's id.
  static constexpr std::size_t kMaxEntries = 64;

  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t next_tag_ = 1;
};

// The key that tells calls apart: the name and the arguments' canonical JSON text.
std::string reply_cache_key(const std::string& name, const std::string& canonical_arguments);

}  // namespace tallyfern
