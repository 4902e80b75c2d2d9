// The registry of live status events: insertion in front, and removal of the
// first, a middle and the last link, each leaving the others linked both ways.
#include <gtest/gtest.h>

#include <vector>

#include "st_event_registry.h"

namespace {

// The registered events from the first, read through a probe linked in front
// and taken out again; the back links are checked on the way.
using link = st_event_registry_link;

std::vector<link*> listed() {
  link probe{};
  st_event_registry_add(&probe);
  EXPECT_EQ(probe.prev, nullptr);
  std::vector<link*> links;
  link* prev = &probe;
  for (link* l = probe.next; l != nullptr && links.size() < 10000; l = l->next) {
    EXPECT_EQ(l->prev, prev);
    links.push_back(l);
    prev = l;
  }
  st_event_registry_remove(&probe);
  return links;
}

struct removal {
  const char* name;
  int which;  // of the three events made, in the order made: 2 is the first listed
};

void PrintTo(const removal& r, std::ostream* os) { *os << r.name; }

class EventRegistry : public testing::TestWithParam<removal> {};

// Events made by earlier tests of the process stay listed after the three
// made here; in a process of its own the oldest of the three is the last.
TEST_P(EventRegistry, RemovalLeavesTheOthersInOrder) {
  const std::vector<link*> before = listed();
  link events[3]{};
  for (link& e : events) st_event_registry_add(&e);
  std::vector<link*> expected = {&events[2], &events[1], &events[0]};
  expected.insert(expected.end(), before.begin(), before.end());
  ASSERT_EQ(listed(), expected);

  link* removed = &events[GetParam().which];
  st_event_registry_remove(removed);
  std::erase(expected, removed);
  EXPECT_EQ(listed(), expected);
  // The one removed can come back, in front.
  st_event_registry_add(removed);
  expected.insert(expected.begin(), removed);
  EXPECT_EQ(listed(), expected);

  for (link& e : events) st_event_registry_remove(&e);
  EXPECT_EQ(listed(), before);
}

INSTANTIATE_TEST_SUITE_P(Places, EventRegistry,
                         testing::Values(removal{"First", 2}, removal{"Middle", 1}, removal{"Last", 0}),
                         [](const testing::TestParamInfo<removal>& info) { return info.param.name; });

}  // namespace
