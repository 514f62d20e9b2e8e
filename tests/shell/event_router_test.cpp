/*
 * Checks that the router holds events for each name until the current document listens for that
 * name. It then delivers them once and in order, forgets listeners when a new document starts, and
 * keeps only the newest events beyond its capacity.
 */
#include "shell/event_router.h"

#include <gtest/gtest.h>

namespace tallyfern {
namespace {

using Delivered = std::vector<std::pair<std::string, std::string>>;

class EventRouterTest : public ::testing::Test {
 protected:
  Delivered delivered;
  // The sink records each delivery in order; 3 is the capacity, so the five events emitted in the
  // last test leave "3", "4" and "5".
  EventRouter router{
      [this](const std::string& e, const std::string& p) { delivered.emplace_back(e, p); }, 3};
};

TEST_F(EventRouterTest, HoldsEventsUntilTheDocumentListensThenDeliversThemOnceInOrder) {
  router.emit("rt-event", "1");
  router.emit("other", "x");
  router.emit("rt-event", "2");
  EXPECT_TRUE(delivered.empty());

  router.document_listens("rt-event");
  EXPECT_EQ(delivered, (Delivered{{"rt-event", "1"}, {"rt-event", "2"}}));
  router.document_listens("rt-event");  // a second listener adds nothing
  router.emit("rt-event", "3");
  EXPECT_EQ(delivered, (Delivered{{"rt-event", "1"}, {"rt-event", "2"}, {"rt-event", "3"}}));
  EXPECT_EQ(router.held(), 1u);  // "other" waits for its own listener
}

TEST_F(EventRouterTest, ANewDocumentStartsWithoutListeners) {
  router.document_listens("rt-event");
  router.new_document();
  router.emit("rt-event", "after reload");
  EXPECT_TRUE(delivered.empty());
  router.document_listens("rt-event");
  EXPECT_EQ(delivered, (Delivered{{"rt-event", "after reload"}}));
}

TEST_F(EventRouterTest, KeepsOnlyTheNewestEventsBeyondItsCapacity) {
  for (const char* payload : {"1", "2", "3", "4", "5"}) router.emit("rt-event", payload);
  router.document_listens("rt-event");
  EXPECT_EQ(delivered, (Delivered{{"rt-event", "3"}, {"rt-event", "4"}, {"rt-event", "5"}}));
}

}  // namespace
}  // namespace tallyfern
