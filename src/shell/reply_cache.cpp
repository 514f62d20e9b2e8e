#include "shell/reply_cache.h"

#include <utility>

#include "shell/bridge_protocol.h"

namespace tallyfern {

std::string ReplyCache::reply_text(const std::string& call_key,
                                   std::optional<std::uint64_t> page_holds,
                                   std::shared_ptr<const std::string> value_text) {
  auto found = entries_.find(call_key);
  if (found != entries_.end() &&
      (found->second.value_text == value_text || *found->second.value_text == *value_text)) {
    if (page_holds == found->second.tag) return same_reply_text(found->second.tag);
    return value_reply_text(found->second.tag, *value_text);
  }
  if (found == entries_.end()) {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    found = entries_.emplace(call_key, Entry{}).first;
  }
  found->second.tag = next_tag_++;
  found->second.value_text = std::move(value_text);
  return value_reply_text(found->second.tag, *found->second.value_text);
}

std::string reply_cache_key(const std::string& name, const std::string& canonical_arguments) {
  // Even two calls that ended up with one key could not get a wrong value: a "same" marker is
  // only sent when the text is equal to the one whose tag the page names.
  std::string key;
  key.reserve(name.size() + 1 + canonical_arguments.size());
  key.append(name).push_back('\0');
  key.append(canonical_arguments);
  return key;
}

}  // namespace tallyfern
