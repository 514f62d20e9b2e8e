#include "shell/reply_cache.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/bridge_protocol.h"

namespace tallyfern {

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the string whose text starts at `at` ends: at the first quote that no backslash escapes,
// or at the end of `text` when there is none. A screenshot's element is almost all one string,
// so the quotes are looked for with memchr instead of reading the text a byte at a time.
std::size_t string_end(std::string_view text, std::size_t at) {
  const std::size_t content = at;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '"', text.size() - at);
    if (found == nullptr) break;
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > content && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    at = quote + 1;
  }
  return text.size();
}

// The elements of a JSON array as spans of its text, or nothing when the text is not an array.
// Only the nesting and the strings are followed: the values are replies this program wrote, and
// a text this cannot read is simply sent whole.
std::optional<std::vector<std::string_view>> array_elements(std::string_view text) {
  std::size_t at = 0;
  const auto skip_space = [&] {
    while (at < text.size() && is_json_space(text[at])) ++at;
  };
  skip_space();
  if (at == text.size() || text[at] != '[') return std::nullopt;
  ++at;
  std::vector<std::string_view> elements;
  skip_space();
  if (at < text.size() && text[at] == ']') {
    ++at;
    skip_space();
    if (at != text.size()) return std::nullopt;
    return elements;
  }
  while (at < text.size()) {
    const std::size_t start = at;
    int depth = 0;
    for (; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '"') {
        at = string_end(text, at + 1);  // its closing quote, or the end of an unfinished text
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (at >= text.size()) return std::nullopt;
    std::size_t end = at;
    while (end > start && is_json_space(text[end - 1])) --end;
    if (end == start) return std::nullopt;
    elements.push_back(text.substr(start, end - start));
    if (text[at++] == ']') {
      skip_space();
      if (at != text.size()) return std::nullopt;
      return elements;
    }
    skip_space();
  }
  return std::nullopt;
}

// A changed list whose elements the page partly holds already (a new screenshot in front of
// five that are still shown) travels as a patch of the list the page holds. Nothing when no
// element is reused, or when the patch would not be shorter than the list itself.
std::optional<std::string> list_patch_text(std::uint64_t held_tag, std::string_view held_text,
                                           std::uint64_t tag, std::string_view value_text) {
  const auto held = array_elements(held_text);
  if (!held || held->empty()) return std::nullopt;
  const auto elements = array_elements(value_text);
  if (!elements) return std::nullopt;

  // Compared, not hashed: the lists are short, and a hash would read every byte of every
  // screenshot, where a comparison of two different ones stops at their lengths or first bytes.
  std::vector<std::int64_t> sources;
  std::vector<std::string_view> fresh;
  sources.reserve(elements->size());
  for (const std::string_view element : *elements) {
    if (const auto found = std::ranges::find(*held, element); found != held->end()) {
      sources.push_back(static_cast<std::int64_t>(found - held->begin()));
    } else {
      sources.push_back(-1);
      fresh.push_back(element);
    }
  }
  if (fresh.size() == elements->size()) return std::nullopt;
  std::string text = patch_reply_text(tag, held_tag, sources, fresh);
  if (text.size() >= value_reply_text(tag, "").size() + value_text.size()) return std::nullopt;
  return text;
}

}  // namespace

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
  Entry& entry = found->second;
  const std::uint64_t tag = next_tag_++;
  std::optional<std::string> patch;
  if (entry.value_text && page_holds == entry.tag) {
    patch = list_patch_text(entry.tag, *entry.value_text, tag, *value_text);
  }
  entry.tag = tag;
  entry.value_text = std::move(value_text);
  if (patch) return std::move(*patch);
  return value_reply_text(tag, *entry.value_text);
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
