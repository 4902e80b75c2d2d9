// Loading libraries of primitives.
#include <gtest/gtest.h>

#include <string>

#include "support/support.hpp"

namespace {

// Checks that a library's primitives resolve by name only after it is loaded, and that a failed
// load arrives as a C++ exception carrying a Failure value.
TEST(Loader, FindsThePrimitivesOfALoadedLibrary) {
  vorn_test::start_runtime();
  EXPECT_EQ(vorn_find_primitive("vorn_thread_initialize"), nullptr);
  EXPECT_NE(vorn_load_library(VORN_THREADS_LIBRARY), nullptr);
  EXPECT_NE(vorn_find_primitive("vorn_thread_initialize"), nullptr);
  EXPECT_NE(vorn_find_primitive("vorn_alloc"), nullptr) << "the process's own symbols are found too";
  EXPECT_EQ(vorn_find_primitive("no_such_primitive_anywhere"), nullptr);
}

TEST(Loader, BadPathRaisesAFailureWithTheReason) {
  vorn_test::start_runtime();
  try {
    vorn_load_library("/nonexistent/libnothing.so");
    FAIL() << "loaded";
  } catch (const vorn_exception& e) {
    value exn = e.exn();
    ASSERT_EQ(vorn_exception_constructor(exn), vorn_exn_failure());
    std::string text = String_val(Field(exn, 1));
    // A match at position 0 makes this a prefix test; the system's reason may follow anywhere
    // after it, so the next check searches the whole text.
    EXPECT_EQ(text.rfind("vorn_load_library: /nonexistent/libnothing.so", 0), 0u) << text;
    EXPECT_NE(text.find("No such file"), std::string::npos) << text;
  }
}

}  // namespace
