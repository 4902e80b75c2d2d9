// The demo's timeline and trace drawn from a running process: reads the
// lines that scripts/trace-live has bpftrace print for the library's static
// probes, turns them into the events the hooks would have reported, and
// writes timeline.svg and trace.json as the demo does.
//
//   vorn_trace_live LINES OUT_DIR
//
// A line is `KIND NS DOMAIN THREAD CAUSE HELD WAITERS COMM`, KIND one of
// S (thread_start), R (wait), A (acquire), U (release), E (thread_end) and
// T (stall); NS is the tracer's CLOCK_MONOTONIC.  Other lines are bpftrace's
// own: "vorn-trace-live attached NS" says when every probe was attached,
// and events before it, seen while the tracer was still attaching the rest,
// are left out; a "Lost N events" is counted and reported.  Lanes are named
// by the thread's OS name, as ps -L shows it.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "timeline.hpp"

namespace {

bool event_of(char kind, vorn_thread_event* event) {
  switch (kind) {
    case 'S': *event = VORN_THREAD_STARTED; return true;
    case 'R': *event = VORN_THREAD_READY; return true;
    case 'A': *event = VORN_THREAD_RESUMED; return true;
    case 'U': *event = VORN_THREAD_SUSPENDED; return true;
    case 'E': *event = VORN_THREAD_EXITED; return true;
    case 'T': *event = VORN_THREAD_STALLED; return true;
    default: return false;
  }
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "vorn_trace_live: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorn_trace_live LINES OUT_DIR\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "vorn_trace_live: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<vorn_thread_event_info> events;
  std::map<int64_t, std::string> names;
  unsigned long long lost = 0;
  uint64_t attached_ns = 0;
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long n = 0;
    if (std::sscanf(line.c_str(), "Lost %llu events", &n) == 1) {
      lost += n;
      continue;
    }
    if (std::sscanf(line.c_str(), "vorn-trace-live attached %llu", &n) == 1) {
      attached_ns = n;
      continue;
    }
    std::istringstream fields(line);
    std::string kind;
    vorn_thread_event_info e{};
    int cause = 0;
    if (!(fields >> kind >> e.timestamp_ns >> e.domain_id >> e.thread_id >> cause >> e.held_ns >> e.waiters) ||
        kind.size() != 1 || !event_of(kind[0], &e.event))
      continue;
    e.cause = static_cast<vorn_thread_event_cause>(cause);
    std::string comm;
    std::getline(fields >> std::ws, comm);
    // The tick thread reports a stall: its name is not the stalled thread's.
    if (!comm.empty() && e.event != VORN_THREAD_STALLED && e.event != VORN_THREAD_EXITED)
      names[e.thread_id] = comm;
    events.push_back(e);
  }
  std::erase_if(events, [attached_ns](const auto& e) { return e.timestamp_ns < attached_ns; });
  if (events.empty()) {
    std::fprintf(stderr, "vorn_trace_live: no event of the library was seen\n");
    return 1;
  }
  // The tracer's buffers are per CPU: lines arrive in time order per CPU only.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ns < b.timestamp_ns; });
  uint64_t start_ns = attached_ns != 0 ? attached_ns : events.front().timestamp_ns;
  uint64_t end_ns = events.back().timestamp_ns;
  std::vector<demo::lane> lanes = demo::build_lanes(events, start_ns, end_ns, names);
  std::string dir = argv[2];
  bool ok = write_file(dir + "/timeline.svg", demo::timeline_svg(lanes, start_ns, end_ns)) &&
            write_file(dir + "/trace.json", demo::trace_json(lanes, start_ns));
  if (!ok) return 1;
  std::printf("%zu events from %zu threads over %.1f s: wrote %s/timeline.svg and %s/trace.json\n", events.size(),
              lanes.size(), static_cast<double>(end_ns - start_ns) / 1e9, dir.c_str(), dir.c_str());
  if (lost != 0) std::printf("the tracer lost %llu events: some intervals are longer than they were\n", lost);
  return 0;
}
