// The page's side of the bridge, run in the engine the page runs in, against a native side the
// test plays: it reads what the page posts and answers each message when it chooses, with reply
// texts written as the shell writes them.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge_protocol.h"
#include "shell/gtk_handles.h"

namespace tallyfern {
namespace {

using nlohmann::json;

// Stands in for WebKit's channel: each text the page posts is kept, and its promise waits for
// the answer the test gives it.
constexpr const char* kChannel = R"JS(
  globalThis.window = globalThis;
  globalThis.posted = [];
  globalThis.waiting = [];
  globalThis.answer = (index, text) => waiting[index](text);
  window.webkit = { messageHandlers: { tallyfern: { postMessage(text) {
    posted.push(text);
    return new Promise((resolve) => waiting.push(resolve));
  } } } };
)JS";

class PageInEngine {
 public:
  PageInEngine() : context_(gtk::adopt(jsc_context_new())) {
    run(kChannel);
    run(std::string(bridge_script()));
  }

  // Runs page code. Whatever it settles has settled when this returns: the engine runs the
  // promises' reactions before it hands control back.
  void run(const std::string& script) {
    gtk::adopt(jsc_context_evaluate(context_.get(), script.c_str(), -1));
    expect_no_exception(script);
  }

  // The value of a page expression, through JSON (null for undefined, or when it throws).
  json value(const std::string& expression) {
    const std::string script = "JSON.stringify((" + expression + ") ?? null)";
    gtk::Object<JSCValue> result =
        gtk::adopt(jsc_context_evaluate(context_.get(), script.c_str(), -1));
    if (!expect_no_exception(expression)) return nullptr;
    const gtk::Text text(jsc_value_to_string(result.get()));
    return json::parse(text.get());
  }

  // The texts the page has posted, in order.
  std::vector<std::string> posted() { return value("posted").get<std::vector<std::string>>(); }

  // Answers the message the page posted at `index`.
  void answer(std::size_t index, const std::string& reply_text) {
    gtk::Object<JSCValue> answer = gtk::adopt(jsc_context_get_value(context_.get(), "answer"));
    gtk::adopt(jsc_value_function_call(answer.get(), G_TYPE_UINT, static_cast<guint>(index),
                                       G_TYPE_STRING, reply_text.c_str(), G_TYPE_NONE));
    expect_no_exception(reply_text);
  }

 private:
  bool expect_no_exception(const std::string& what) {
    JSCException* exception = jsc_context_get_exception(context_.get());
    if (exception == nullptr) return true;
    const gtk::Text report(jsc_exception_report(exception));
    ADD_FAILURE() << report.get() << " in: " << what;
    jsc_context_clear_exception(context_.get());
    return false;
  }

  gtk::Object<JSCContext> context_;
};

// How many distinct calls the page's cache of replies holds before it starts over.
constexpr int kPageCacheLimit = 64;

// A call that changes something (one manual entry added), made twice: the second one says the
// page holds the first one's reply and is still on its way while enough other calls settle to
// empty the page's cache. The native side must see it once however the reply names that value,
// and the page must get the value the reply stands for.
TEST(BridgeScript, ACallOnItsWayWhileTheCacheStartsOverIsSentOnce) {
  struct Case {
    const char* what;
    std::string first_value;  // the first reply's value, kept under tag 1
    std::string later_reply;  // the reply to the second call
    json outcome;             // {"value": V} or {"error": E}
    const char* kept;         // what of `first` the page gets back as the very same objects
  };
  const Case cases[] = {
      {"unchanged",
       R"({"entry":"e1","seconds":600})",
       same_reply_text(1),
       {{"value", {{"entry", "e1"}, {"seconds", 600}}}},
       "again === first"},
      {"a list patched from the held one",
       R"([{"id":"a"},{"id":"b"}])",
       patch_reply_text(2, 1, {-1, 0, 1}, {R"({"id":"c"})"}),
       {{"value", json::parse(R"([{"id":"c"},{"id":"a"},{"id":"b"}])")}},
       "Object.isFrozen(again) && again[1] === first[0] && again[2] === first[1]"},
      {"a tag the call never said it holds",
       R"({"entry":"e1","seconds":600})",
       same_reply_text(9),
       {{"error", "malformed reply"}},
       "true"},
  };
  struct Path {
    const char* what;
    bool together;
    const char* call;  // the page's function that makes one call and gives its value
  };
  const Path paths[] = {
      {"alone", false, "(cmd, args) => window.__TALLYFERN__.invoke(cmd, args)"},
      {"together", true,
       "(cmd, args) => window.__TALLYFERN__.invokeAll([[cmd, args]]).then(([answer]) => {"
       "  if ('error' in answer) throw answer.error;"
       "  return answer.value;"
       "})"},
  };

  for (const Path& path : paths) {
    for (const Case& step : cases) {
      SCOPED_TRACE(std::string(path.what) + ": " + step.what);
      const auto reply = [&](const std::string& text) {
        return path.together ? replies_together_text({text}) : text;
      };
      PageInEngine page;
      page.run(std::string("globalThis.call = ") + path.call + ";" + R"JS(
        globalThis.outcomes = {};
        globalThis.keep = (name, promise) => promise.then(
          (value) => { outcomes[name] = { value }; }, (error) => { outcomes[name] = { error }; });
        keep("first", call("add_manual_time", { entry: "e1" }));
      )JS");
      page.answer(0, reply(value_reply_text(1, step.first_value)));
      page.run(R"JS(keep("again", call("add_manual_time", { entry: "e1" }));)JS");
      // While that call is on its way, as many other calls settle as the cache holds.
      page.run("for (let n = 0; n < " + std::to_string(kPageCacheLimit) +
               "; n += 1) window.__TALLYFERN__.invoke('status', { n });");
      for (int n = 0; n < kPageCacheLimit; ++n) {
        page.answer(2 + n, value_reply_text(100 + n, "null"));
      }
      page.answer(1, reply(step.later_reply));

      const std::vector<std::string> posted = page.posted();
      EXPECT_EQ(posted.size(), 2u + kPageCacheLimit);
      // Each time the native side saw the entry, with the tag the page said it holds.
      std::vector<std::optional<std::uint64_t>> entry_calls;
      for (const std::string& text : posted) {
        Result<BridgeCalls> calls = parse_bridge_calls(text);
        ASSERT_TRUE(calls) << text;
        for (const BridgeRequest& request : calls->requests) {
          if (request.name == "add_manual_time") entry_calls.push_back(request.page_holds);
        }
      }
      EXPECT_EQ(entry_calls, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 1}));
      EXPECT_EQ(page.value("outcomes.again"), step.outcome);
      EXPECT_EQ(page.value(std::string("((first, again) => ") + step.kept +
                           ")(outcomes.first.value, outcomes.again && outcomes.again.value)"),
                true);
    }
  }
}

}  // namespace
}  // namespace tallyfern
