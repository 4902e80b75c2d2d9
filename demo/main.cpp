// The demo: who holds each domain.  Domain 0 runs compute-bound threads that
// only poll, a thread that reads a pipe fed by a child process, and two
// foreign threads that register, run host code between blocking sections and
// unregister; every other domain runs threads that allocate and yield; the
// collector moves their values throughout.  While they run, a progress line;
// at the end, the library's contention figures as a table, and the events its
// hooks reported as timeline.svg and trace.json.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"
#include "timeline.hpp"
#include "vorn/host.hpp"
#include "vorn/thread.h"
#include "vorn/thread_events.h"
#include "vorn/vorn.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The library's watching interface, found in the loaded library.
struct watch_interface {
  decltype(&vorn_thread_event_hook_add) hook_add;
  decltype(&vorn_thread_event_hook_remove) hook_remove;
  decltype(&vorn_thread_event_clock) now;
  decltype(&vorn_thread_contention_enable) contention_enable;
  decltype(&vorn_thread_contention_read) contention_read;
  decltype(&vorn_thread_stall_report) stall_report;
  // Used only by foreign(): a result of 1 from the register function means success, and the
  // unregister call comes only after that.
  int (*c_thread_register)(void);
  int (*c_thread_unregister)(void);
};
// Filled once by find_interface, before main starts any other thread, and only read afterwards, so
// it needs no lock.
watch_interface lib;

// Looks the name up at run time and casts the address to F, which the caller must match to the
// primitive's real signature. A missing name ends the process with status 1, so callers never
// receive null.
template <typename F>
F find(const char* name) {
  void* p = vorn_find_primitive(name);
  if (p == nullptr) {
    std::fprintf(stderr, "vorn_demo: the thread library has no %s\n", name);
    std::exit(1);
  }
  return reinterpret_cast<F>(p);
}

// Must run after the thread library is loaded and before the first use of lib. Each cast takes its
// type from the field it fills, so the two cannot disagree.
void find_interface() {
  lib.hook_add = find<decltype(lib.hook_add)>("vorn_thread_event_hook_add");
  lib.hook_remove = find<decltype(lib.hook_remove)>("vorn_thread_event_hook_remove");
  lib.now = find<decltype(lib.now)>("vorn_thread_event_clock");
  lib.contention_enable = find<decltype(lib.contention_enable)>("vorn_thread_contention_enable");
  lib.contention_read = find<decltype(lib.contention_read)>("vorn_thread_contention_read");
  lib.stall_report = find<decltype(lib.stall_report)>("vorn_thread_stall_report");
  lib.c_thread_register = find<decltype(lib.c_thread_register)>("vorn_c_thread_register");
  lib.c_thread_unregister = find<decltype(lib.c_thread_unregister)>("vorn_c_thread_unregister");
}

// --- what the run shares ------------------------------------------------------

clock_type::time_point deadline;
// main sets the deadline before it starts the workers, and nobody changes it later, so they read
// it without a lock.
bool past_deadline() { return clock_type::now() >= deadline; }

// Atomic because the progress line reads them while workers add to them, and allocators in
// different domains do not share a master lock.
std::atomic<long> compute_rounds{0};
std::atomic<long> pipe_bytes{0};
std::atomic<long> foreign_rounds{0};
std::atomic<long> allocator_rounds{0};

std::mutex labels_mutex;
std::map<int64_t, std::string> labels;  // under labels_mutex: thread id -> lane name

// Names the calling thread: its lane, its row in the table, and its OS
// thread name for ps -L, top -H and gdb.
void name_self(const std::string& label, const char* os_name) {
  int64_t id = vorn::thread::id(vorn::thread::self());
  {
    // The lock covers the map insertion alone and is released before the call into the library
    // below.
    std::lock_guard<std::mutex> guard(labels_mutex);
    labels[id] = label;
  }
  vorn::thread::set_name(os_name);
}

struct domain_figures {
  vorn_domain_contention domain{};
  std::vector<vorn_thread_contention> threads;
};
std::mutex figures_mutex;
std::map<int, domain_figures> figures;  // under figures_mutex

// Read by each domain's first thread once its workers are done, before the
// domain stops.
void keep_figures(int domain) {
  domain_figures f;
  // The first read has no room for rows and gives only the thread count; a negative result leaves
  // the domain out of the table.
  long n = lib.contention_read(domain, &f.domain, nullptr, 0);
  if (n < 0) return;
  // Eight spare rows allow for threads that appear between the two reads. With a count of 5 the
  // buffer holds 13: a second result of 6 trims it to 6, and one of 15 keeps the 13 rows that
  // fitted.
  f.threads.resize(static_cast<size_t>(n) + 8);
  n = lib.contention_read(domain, &f.domain, f.threads.data(), f.threads.size());
  f.threads.resize(std::min(static_cast<size_t>(n), f.threads.size()));
  std::sort(f.threads.begin(), f.threads.end(),
            [](const auto& a, const auto& b) { return a.thread_id < b.thread_id; });
  std::lock_guard<std::mutex> guard(figures_mutex);
  figures[domain] = std::move(f);
}

void sleep_ms(long ms) {
  // Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns.
  timespec t = {ms / 1000, (ms % 1000) * 1000000};
  // A signal can cut the sleep short; nanosleep then stores the time left in t, so the retry
  // sleeps only the remainder.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// --- the workers ------------------------------------------------------------------

// Builds a list of n cells on the heap, polling as it goes, and checks it.
// The list lives only in a stack frame, so every collection moves it.
bool build_and_check(long n, bool poll) {
  vorn::Frame<1> list;
  for (long i = 0; i < n; i++) {
    // Each new cell goes in front: field 0 holds the number, field 1 the list so far. Going
    // through the frame's slot keeps the list reachable, and its address current, when an
    // allocation collects.
    list[0] = vorn_alloc_3(0, Val_long(i), list[0], Val_unit);
    if (poll) vorn_poll();
  }
  // The numbers must run down to 0. For n = 3 the cells read 2, 1, 0 and expected ends at -1; a
  // list cut short leaves it at 0 or more, and an extra cell fails the comparison. An n of 0
  // passes at once.
  long expected = n - 1;
  // The bare local is enough here because the walk neither allocates nor polls, so no collection
  // by this thread can move the cell under it.
  for (value cell = list[0]; cell != Val_unit; cell = Field(cell, 1), expected--) {
    if (Long_val(Field(cell, 0)) != expected) return false;
  }
  return expected == -1;
}

// Set by any worker whose list fails its check and never cleared; main turns it into the verdict
// line and exit status 1.
std::atomic<bool> corrupted{false};

// The deadline is tested only between lists, so a thread may run past it by one list of 2000
// cells.
value compute(int index) {
  std::string label = "compute " + std::to_string(index);
  name_self(label, ("compute-" + std::to_string(index)).c_str());
  while (!past_deadline()) {
    if (!build_and_check(2000, true)) corrupted = true;
    compute_rounds++;
  }
  return Val_unit;
}

// Has no deadline test: it runs until read reports the end of the pipe or an error, which is why
// main stops the feeder before joining it.
value pipe_reader(int fd) {
  name_self("pipe reader", "pipe-reader");
  char buf[64];
  for (;;) {
    ssize_t got;
    {
      // Only the read is outside the domain, so other threads of domain 0 can run while it waits.
      // The buffer is plain stack memory, not a host value, and may be filled there.
      vorn::BlockingSection outside;
      got = read(fd, buf, sizeof buf);
    }
    if (got <= 0) break;
    pipe_bytes += got;
    if (!build_and_check(50, false)) corrupted = true;
  }
  return Val_unit;
}

// A thread the library did not create: registers, runs host code in rounds
// with a blocking sleep between them, and unregisters.
void foreign(int index) {
  if (lib.c_thread_register() != 1) {
    std::fprintf(stderr, "vorn_demo: foreign thread %d could not register\n", index);
    return;
  }
  // Registration leaves the thread outside the domain, as if in a blocking section. It must enter
  // before name_self, which already uses the library's thread values.
  vorn_leave_blocking_section();
  name_self("foreign " + std::to_string(index), ("foreign-" + std::to_string(index)).c_str());
  while (!past_deadline()) {
    if (!build_and_check(3000, true)) corrupted = true;
    foreign_rounds++;
    // Lives to the end of the loop body, so the sleep happens outside and the domain is taken back
    // before the next round builds its list.
    vorn::BlockingSection outside;
    sleep_ms(25);
  }
  // Mirrors the entry: the domain is given up first, then the registration.
  vorn_enter_blocking_section();
  lib.c_thread_unregister();
}

// Builds its lists without polling and offers the domain to its siblings by the explicit yield
// after each one.
value allocator(int index) {
  name_self("allocator " + std::to_string(index), ("alloc-" + std::to_string(index)).c_str());
  while (!past_deadline()) {
    if (!build_and_check(1500, false)) corrupted = true;
    allocator_rounds++;
    vorn::thread::yield();
  }
  return Val_unit;
}

// The first thread of a domain other than 0.
value other_domain(int workers) {
  int id = vorn_state->id;
  name_self("first thread", ("domain-" + std::to_string(id)).c_str());
  // The size is fixed at compile time, so workers must not exceed max_threads. The slots keep the
  // earlier descriptors reachable while later threads are created.
  vorn::Frame<demo::max_threads> threads;
  for (int i = 0; i < workers; i++)
    threads[i] = vorn::thread::create(vorn::closure([i](value) { return allocator(i); }));
  for (int i = 0; i < workers; i++) vorn::thread::join(threads[i]);
  keep_figures(id);
  return Val_unit;
}

// A child process that writes a byte into the pipe every 20 ms until it is
// told to stop or nobody reads.  Forked before the runtime starts.
pid_t start_feeder(int write_fd, int read_fd) {
  // On failure the parent's path below still closes the write end and returns the negative pid,
  // which main tests.
  pid_t pid = fork();
  if (pid == 0) {
    // If the child kept its own read end, the pipe would always have a reader and its writes would
    // not fail once the demo had gone.
    close(read_fd);
    for (int i = 0; i < 100000; i++) {
      if (write(write_fd, "x", 1) != 1) break;
      sleep_ms(20);
    }
    // Leaves without running exit handlers or flushing stdio buffers inherited from the parent.
    _exit(0);
  }
  // The parent's copy must go too, or the reader would never see the end of the pipe after the
  // feeder dies.
  close(write_fd);
  return pid;
}

// --- output ------------------------------------------------------------------------

double ms_of(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

void print_table(const std::map<int64_t, std::string>& names) {
  std::lock_guard<std::mutex> guard(figures_mutex);
  if (vorn::thread::prompt_resume())
    std::printf("\nscheduling: prompt resume on: a thread back from a blocking section asks for its domain\n");
  else
    std::printf("\nscheduling: prompt resume off: a thread back from a blocking section waits for a tick "
                "(--prompt-resume to compare)\n");
  for (const auto& [domain, f] : figures) {
    std::printf("\ndomain %d: the master lock was held %.1f%% of %.2f s\n", domain, 100.0 * f.domain.held_share,
                static_cast<double>(f.domain.wall_ns) / 1e9);
    std::printf("  %-16s %10s %7s %10s %9s %9s   %s\n", "thread", "held ms", "share", "waited ms", "took lock",
                "blocking", "wait after blocking ms: median / p99 / max");
    for (const auto& t : f.threads) {
      // The id tells apart threads that share a label, since every domain but 0 has its own
      // "allocator 0".
      std::string label = demo::label_of(names, t.thread_id) + " #" + std::to_string(t.thread_id);
      std::printf("  %-16s %10.1f %6.1f%% %10.1f %9llu %9llu   ", label.c_str(), ms_of(t.held_ns),
                  100.0 * t.held_share, ms_of(t.waiting_ns), static_cast<unsigned long long>(t.handovers),
                  static_cast<unsigned long long>(t.blocking_sections));
      if (t.blocking_sections == 0) {
        std::printf("-\n");
      } else {
        std::printf("%.2f / %.2f / %.2f\n", ms_of(t.wait_after_blocking_median_ns),
                    ms_of(t.wait_after_blocking_p99_ns), ms_of(t.wait_after_blocking_max_ns));
      }
    }
  }
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing before the test brings out errors from the final flush; a failed open is caught by the
  // same test.
  out.close();
  if (!out) {
    std::fprintf(stderr, "vorn_demo: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

bool make_out_dir(const std::string& dir) {
  // An existing name is accepted for now, and stat then decides whether it is a directory. Only
  // the last path component is created.
  if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    std::fprintf(stderr, "vorn_demo: --out %s is not a directory\n", dir.c_str());
    return false;
  }
  std::fprintf(stderr, "vorn_demo: cannot make the directory %s: %s\n", dir.c_str(), std::strerror(errno));
  return false;
}

// One line, rewritten in place on a terminal; a plain line a second otherwise.
class progress {
 public:
  progress(double seconds, bool events, bool others)
      : seconds_(seconds), events_(events), others_(others), tty_(isatty(STDOUT_FILENO) == 1) {}
  // The last call, with `final`, always prints.
  void show(double elapsed, size_t events, bool final = false) {
    // Off a terminal, calls that come too soon are dropped: a line at 0.1 s sets the next for 1.1
    // s.
    if (!tty_ && !final && elapsed < next_plain_) return;
    next_plain_ = elapsed + 1.0;
    char head[64];
    (void)snprintf(head, sizeof head, "[%4.1f s of %.1f s]", std::min(elapsed, seconds_), seconds_);
    std::string line = head;
    if (events_) line += " events " + std::to_string(events) + " |";
    line += " collections " + std::to_string(vorn_gc_count()) + " | compute rounds " +
            std::to_string(compute_rounds.load()) + " | pipe bytes " + std::to_string(pipe_bytes.load()) +
            " | foreign rounds " + std::to_string(foreign_rounds.load());
    if (others_) line += " | allocator rounds " + std::to_string(allocator_rounds.load());
    if (final && !tty_ && line == last_) return;
    last_ = line;
    // On a terminal the carriage return goes back over the old line and the escape sequence erases
    // what a longer one left behind.
    std::printf("%s%s%s", tty_ ? "\r" : "", line.c_str(), tty_ ? "\033[K" : "\n");
    std::fflush(stdout);
  }
  void done() {
    if (tty_) std::printf("\n");
  }

 private:
  std::string last_;
  double seconds_;
  bool events_;
  bool others_;
  bool tty_;
  double next_plain_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  demo::options opts;
  std::string error;
  if (!demo::parse_options(argc, argv, opts, error)) {
    std::fprintf(stderr, "vorn_demo: %s\n(vorn_demo --help lists the options)\n", error.c_str());
    return 2;
  }
  if (opts.help) {
    std::fputs(demo::usage, stdout);
    return 0;
  }
  if (opts.trace && !make_out_dir(opts.out_dir)) return 1;
  // Zero selects the defaults, 4 compute threads and 3 allocating threads per domain; any other
  // number is used for both.
  const int compute_threads = opts.threads != 0 ? opts.threads : 4;
  const int allocating_threads = opts.threads != 0 ? opts.threads : 3;

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    std::perror("vorn_demo: pipe");
    return 1;
  }
  // fork copies only the calling thread, so it comes while the process has no runtime threads
  // whose locks the child could inherit.
  pid_t feeder = start_feeder(pipe_fds[1], pipe_fds[0]);
  if (feeder < 0) {
    std::perror("vorn_demo: fork");
    return 1;
  }

  vorn_runtime_init(nullptr);
  vorn::thread::load(VORN_THREADS_LIBRARY);
  if (opts.prompt_resume) vorn::thread::set_prompt_resume(true);
  find_interface();
  name_self("main", "demo-main");

  demo::event_log log;
  for (int d = 0; d < opts.domains; d++) lib.contention_enable(d);
  lib.stall_report(4, 1);
  // Installed before the workers start so that their first events are logged; 0 means no hook and
  // is tested before removal.
  int hook = opts.trace ? lib.hook_add(VORN_THREAD_EVENTS_ALL, demo::event_log::hook, &log) : 0;
  const uint64_t start_ns = lib.now();
  deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                     std::chrono::duration<double>(opts.seconds));

  std::printf("vorn demo: %d domain(s) for %.1f s: domain 0 runs %d compute threads, a pipe reader and two "
              "foreign threads",
              opts.domains, opts.seconds, compute_threads);
  if (opts.domains > 1) std::printf("; the others run %d allocating threads each", allocating_threads);
  std::printf("\n");
  std::fflush(stdout);

  // The extra slot is for the pipe reader, stored right after the compute threads.
  vorn::Frame<demo::max_threads + 1> threads;
  for (int i = 0; i < compute_threads; i++)
    threads[i] = vorn::thread::create(vorn::closure([i](value) { return compute(i); }));
  threads[compute_threads] =
      vorn::thread::create(vorn::closure([fd = pipe_fds[0]](value) { return pipe_reader(fd); }));
  std::vector<std::thread> foreigners;
  std::vector<vorn_domain_handle*> domains;
  {
    vorn::BlockingSection outside;
    for (int k = 0; k < 2; k++) foreigners.emplace_back(foreign, k);
  }
  for (int d = 1; d < opts.domains; d++)
    domains.push_back(
        vorn_domain_spawn(vorn::closure([allocating_threads](value) { return other_domain(allocating_threads); })));

  progress bar(opts.seconds, opts.trace, opts.domains > 1);
  auto started = clock_type::now();
  auto next_collection = started;
  while (!past_deadline()) {
    {
      // main sleeps outside domain 0; otherwise its workers could not run during the wait.
      vorn::BlockingSection outside;
      sleep_ms(100);
    }
    auto now = clock_type::now();
    if (now >= next_collection) {
      vorn_gc_collect();
      // Counted from this pass rather than from the planned time, so a late pass does not cause a
      // burst of collections.
      next_collection = now + std::chrono::milliseconds(500);
    }
    bar.show(std::chrono::duration<double>(now - started).count(), log.size());
  }
  bar.show(opts.seconds, log.size(), true);
  bar.done();

  // The feeder stops; the reader sees the end of the pipe.
  kill(feeder, SIGTERM);
  // The bound includes the pipe reader's slot.
  for (int i = 0; i <= compute_threads; i++) vorn::thread::join(threads[i]);
  {
    // A plain C++ join does not give up the domain, and the foreign threads need it to finish
    // their rounds, so holding it here would deadlock.
    vorn::BlockingSection outside;
    for (auto& f : foreigners) f.join();
    int status;
    waitpid(feeder, &status, 0);
  }
  for (vorn_domain_handle* d : domains) vorn_domain_join(d);
  keep_figures(0);
  const uint64_t end_ns = lib.now();
  if (hook != 0) lib.hook_remove(hook);

  std::map<int64_t, std::string> names;
  {
    std::lock_guard<std::mutex> guard(labels_mutex);
    names = labels;
  }
  std::printf("%lu collections; the values of every thread %s\n", static_cast<unsigned long>(vorn_gc_count()),
              corrupted ? "were CORRUPTED" : "came through intact");
  print_table(names);

  int rc = corrupted ? 1 : 0;
  if (opts.trace) {
    std::vector<vorn_thread_event_info> events = log.take();
    std::vector<demo::lane> lanes = demo::build_lanes(events, start_ns, end_ns, names);
    // realpath returns an allocated string, or null on failure, when the path is used as given;
    // free accepts either.
    char* dir = realpath(opts.out_dir.c_str(), nullptr);
    std::string out_dir = dir != nullptr ? dir : opts.out_dir;
    std::free(dir);
    std::string svg_path = out_dir + "/timeline.svg";
    std::string json_path = out_dir + "/trace.json";
    bool ok = write_file(svg_path, demo::timeline_svg(lanes, start_ns, end_ns)) &&
              write_file(json_path, demo::trace_json(lanes, start_ns));
    if (!ok) rc = 1;
    else
      std::printf("\n%zu events from %zu threads: wrote %s and %s\n", events.size(), lanes.size(),
                  svg_path.c_str(), json_path.c_str());
  }
  vorn::thread::cleanup();
  std::fflush(stdout);
  return rc;
}
