// The demo's record of who held each domain: the events the library's hooks
// report, turned into one lane of intervals per thread, and written out as an
// SVG picture and as a trace in the Trace Event Format.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/thread_events.h"

namespace demo {

// Every event the hooks report, in the order they arrive.  The hook runs on
// the library's hand-over paths, so it only copies the event under a lock.
class event_log {
 public:
  static void hook(const vorn_thread_event_info* info, void* self);
  std::vector<vorn_thread_event_info> take();
  size_t size();

 private:
  std::mutex mutex_;
  std::vector<vorn_thread_event_info> events_;  // under mutex_
};

enum class state { holding, waiting, blocked };

struct interval {
  state what;
  uint64_t begin_ns;
  uint64_t end_ns;
};

struct lane {
  int64_t thread_id;
  int domain_id;
  std::string label;
  std::vector<interval> intervals;
  std::vector<uint64_t> stalls;  // times the thread was reported stalled
};

// The name of thread `thread_id`: its entry in `labels`, or "thread <id>".
std::string label_of(const std::map<int64_t, std::string>& labels, int64_t thread_id);

// The lanes of all threads seen between `start_ns` and `end_ns`, ordered by
// domain, then by thread id, each named by label_of.
std::vector<lane> build_lanes(const std::vector<vorn_thread_event_info>& events, uint64_t start_ns,
                              uint64_t end_ns, const std::map<int64_t, std::string>& labels);

// The picture: a lane per thread grouped by domain, coloured by state, with a
// time axis and a legend.
std::string timeline_svg(const std::vector<lane>& lanes, uint64_t start_ns, uint64_t end_ns);

// The same as a Trace Event Format document (Perfetto, chrome://tracing): a
// process per domain, a thread per lane, a complete event per interval.
std::string trace_json(const std::vector<lane>& lanes, uint64_t start_ns);

}  // namespace demo
