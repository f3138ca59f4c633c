// Event-handler lists: priority order, removal during a walk, and events
// that have no list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sys/eventhandler.h"

namespace {

typedef void (*test_event_fn)(void *arg, int v);
EVENTHANDLER_DECLARE(test_event, test_event_fn);
EVENTHANDLER_DECLARE(other_event, test_event_fn);

std::vector<std::string> calls;
eventhandler_tag self_tag;

void record(void *arg, int v) { calls.push_back(static_cast<const char *>(arg) + std::to_string(v)); }
void leave(void *arg, int v) {
  record(arg, v);
  EVENTHANDLER_DEREGISTER(test_event, self_tag);
}

class EventHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!eventhandler_lists_initted) eventhandler_init(nullptr);
    calls.clear();
  }
  // The entries name this case's strings: none outlives it.
  void TearDown() override { EVENTHANDLER_DEREGISTER(test_event, nullptr); }
};

// Before start-up the lists do not exist yet. Earlier cases of this process
// have started them, so the announcement is made in a process of its own.
TEST(EventHandlerEarly, AnnouncingBeforeStartUpCallsNothing) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (eventhandler_lists_initted) {
          fprintf(stderr, "lists started\n");
          _exit(1);
        }
        if (eventhandler_find_list("test_event") != nullptr) {
          fprintf(stderr, "a list was found\n");
          _exit(1);
        }
        EVENTHANDLER_INVOKE(test_event, 1);  // must not crash or call anything
        fprintf(stderr, "%zu calls\n", calls.size());
        _exit(0);
      },
      testing::ExitedWithCode(0), "^0 calls\n$");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(EventHandler, PriorityThenRegistrationOrder) {
  char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
  struct {
    char *name;
    int priority;
  } regs[] = {{a, EVENTHANDLER_PRI_ANY}, {b, EVENTHANDLER_PRI_ANY}, {c, EVENTHANDLER_PRI_FIRST},
              {d, EVENTHANDLER_PRI_LAST}};
  std::vector<eventhandler_tag> tags;
  for (auto &r : regs) tags.push_back(EVENTHANDLER_REGISTER(test_event, record, r.name, r.priority));
  EVENTHANDLER_INVOKE(test_event, 5);
  EXPECT_EQ(calls, (std::vector<std::string>{"c5", "a5", "b5", "d5"}));

  // Removing one outside a walk frees it at once.
  EVENTHANDLER_DEREGISTER(test_event, tags[0]);
  calls.clear();
  EVENTHANDLER_INVOKE(test_event, 6);
  EXPECT_EQ(calls, (std::vector<std::string>{"c6", "b6", "d6"}));
  // All at once.
  struct eventhandler_list *l = eventhandler_find_list("test_event");
  ASSERT_NE(l, nullptr);
  eventhandler_deregister(l, nullptr);
  calls.clear();
  EVENTHANDLER_INVOKE(test_event, 7);
  EXPECT_TRUE(calls.empty());
  l = eventhandler_find_list("test_event");
  ASSERT_NE(l, nullptr);  // lists are never freed
  EXPECT_TRUE(l->el_entries.empty());
  mtx_unlock(&l->el_lock);
}

TEST_F(EventHandler, SelfRemovalDuringAWalk) {
  char a[] = "a", s[] = "s", z[] = "z";
  EVENTHANDLER_REGISTER(test_event, record, a, 1);
  self_tag = EVENTHANDLER_REGISTER(test_event, leave, s, 2);
  EVENTHANDLER_REGISTER(test_event, record, z, 3);
  EVENTHANDLER_INVOKE(test_event, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "s1", "z1"}));
  // The dead entry was pruned when the walk ended.
  struct eventhandler_list *l = eventhandler_find_list("test_event");
  int n = 0;
  for (eventhandler_entry *e = l->el_entries.first(); e != nullptr; e = l->el_entries.next(e)) {
    EXPECT_NE(e, self_tag);
    n++;
  }
  EXPECT_EQ(n, 2);
  mtx_unlock(&l->el_lock);
  calls.clear();
  EVENTHANDLER_INVOKE(test_event, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a2", "z2"}));
}

// A callback that removes a later one: that one is skipped in this walk.
eventhandler_tag later_tag;
void drop_later(void *arg, int v) {
  record(arg, v);
  EVENTHANDLER_DEREGISTER(test_event, later_tag);
}

TEST_F(EventHandler, EntryRemovedByAnEarlierCallbackIsSkipped) {
  char a[] = "a", b[] = "b";
  EVENTHANDLER_REGISTER(test_event, drop_later, a, 1);
  later_tag = EVENTHANDLER_REGISTER(test_event, record, b, 2);
  EVENTHANDLER_INVOKE(test_event, 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"a3"}));
  // An event nobody registered for.
  calls.clear();
  EVENTHANDLER_INVOKE(other_event, 1);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
