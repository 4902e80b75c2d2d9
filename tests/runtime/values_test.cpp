// Boxed floats and list cells: what they hold survives the collector's moves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/support.hpp"
#include "vorn/host.hpp"

namespace {

TEST(Values, BoxedFloatsKeepTheirExactBitsAcrossACollection) {
  vorn_test::start_runtime();
  const double cases[] = {0.0,
                          -0.0,
                          1.5,
                          -1e300,
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  vorn::Frame<kCases> boxed;
  for (size_t i = 0; i < kCases; i++) boxed[i] = vorn_copy_double(cases[i]);
  vorn_gc_collect();
  for (size_t i = 0; i < kCases; i++) {
    ASSERT_TRUE(Is_double(boxed[i]));
    EXPECT_FALSE(Is_cons(boxed[i]));
    double d = Double_val(boxed[i]);
    EXPECT_EQ(std::memcmp(&d, &cases[i], sizeof d), 0) << cases[i];
  }
  EXPECT_FALSE(Is_double(Val_long(1)));
}

// Every cell's allocation collects: the head and the rest given to it must be
// kept and updated by the allocation itself.
TEST(Values, ListCellsKeepTheirHeadAndTailWhenTheirAllocationCollects) {
  vorn_runtime_config config{};
  config.gc_torture = 1;
  vorn_test::start_runtime(&config);
  constexpr int kCells = 50;
  vorn::Frame<1> list;
  list[0] = Val_emptylist;
  for (int i = 0; i < kCells; i++) {
    value head = vorn_copy_string(std::to_string(i).c_str());
    list[0] = vorn_alloc_cons(head, list[0]);
  }
  vorn_gc_collect();
  int expected = kCells - 1;
  value cell = list[0];
  for (; Is_cons(cell); cell = Tail_val(cell), expected--)
    EXPECT_STREQ(String_val(Head_val(cell)), std::to_string(expected).c_str());
  EXPECT_EQ(cell, Val_emptylist);
  EXPECT_EQ(expected, -1);
}

}  // namespace
