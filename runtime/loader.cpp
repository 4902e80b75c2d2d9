// Loading libraries of primitives and finding primitives by name.
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// Handles of the loaded libraries, in load order.  Under loaded_mutex.
std::mutex loaded_mutex;
std::vector<void*>* loaded = new std::vector<void*>();

}  // namespace

extern "C" {

void* vorn_load_library(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    // glibc keeps the loader error per thread.
    const char* reason = dlerror();  // NOLINT(concurrency-mt-unsafe)
    std::string text = std::string("vorn_load_library: ") + (reason != nullptr ? reason : path);
    vorn_failwith(text.c_str());
  }
  std::lock_guard<std::mutex> guard(loaded_mutex);
  loaded->push_back(handle);
  return handle;
}

void* vorn_find_primitive(const char* name) {
  {
    std::lock_guard<std::mutex> guard(loaded_mutex);
    // The latest library wins, as it does for the host's own lookups.
    for (auto it = loaded->rbegin(); it != loaded->rend(); ++it) {
      if (void* symbol = dlsym(*it, name)) return symbol;
    }
  }
  return dlsym(RTLD_DEFAULT, name);
}

}  // extern "C"
