// Closures over C++ functions (see vorn/host.hpp).
#include "vorn/host.hpp"

#include <memory>

#include "internal.h"

namespace {

using host_function = std::function<value(value)>;

host_function*& function_of(value env) { return *static_cast<host_function**>(Data_custom_val(env)); }

// Runs while the world is stopped: deleting the function must not allocate on
// the heap.
void finalize_function(value env) { delete function_of(env); }

const custom_operations function_ops = {
    "vorn.host_function", finalize_function, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

value call_function(value env, value arg) {
  // The environment may move while the function runs; the function does not.
  host_function* fn = function_of(env);
  return (*fn)(arg);
}

}  // namespace

namespace vorn {

value closure(std::function<value(value)> fn) {
  auto owned = std::make_unique<host_function>(std::move(fn));
  value env = vorn_alloc_custom(&function_ops, sizeof(host_function*), 0, 1);
  function_of(env) = owned.release();
  return vorn_alloc_closure(call_function, env);
}

}  // namespace vorn
