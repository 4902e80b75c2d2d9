// Initializes the statically linked library in domain 0 and looks at its
// table: the installed internal headers and archive fit together.
#include <cstdio>

#include "threads.h"

int main() {
  vorn_runtime_init(nullptr);
  vorn_thread_initialize(Val_unit);
  vorn_thread_t main_thread = thread_table[0].active_thread;
  bool ok = threads_initialized.load() && main_thread != nullptr && main_thread->next == main_thread &&
            Long_val(vorn_thread_id(vorn_thread_self(Val_unit))) == 0;
  vorn_thread_cleanup(Val_unit);
  if (!ok)
    (void)std::fprintf(stderr, "whitebox: domain 0's thread table is not as initialization leaves it\n");
  return ok ? 0 : 1;
}
