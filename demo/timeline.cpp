#include "timeline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace demo {

// Static, so that it fits a plain function pointer; self carries the event_log to append to and
// has to point to a live one.
void event_log::hook(const vorn_thread_event_info* info, void* self) {
  auto* log = static_cast<event_log*>(self);
  std::lock_guard<std::mutex> guard(log->mutex_);
  log->events_.push_back(*info);
}

std::vector<vorn_thread_event_info> event_log::take() {
  std::lock_guard<std::mutex> guard(mutex_);
  // The return value is built before guard is released, so the move happens under the lock. It
  // leaves events_ empty, and later events start a new batch.
  return std::move(events_);
}

size_t event_log::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_.size();
}

namespace {

// Follows one thread's events.  Before its first event the thread's state is
// unknown; what the first event ends says what it was (a first SUSPENDED:
// it held the domain since the start).
struct lane_builder {
  lane out;
  bool known = false;
  state at = state::blocked;
  uint64_t since = 0;
  // Set by EXITED and not cleared, so that build_lanes does not stretch a finished thread's lane
  // to the end of the recording.
  bool ended = false;

  void enter(state next, uint64_t now) {
    close(now);
    known = true;
    at = next;
    since = now;
  }
  void close(uint64_t now) {
    // Empty intervals are dropped, including those that clamping squeezed to one instant. Clearing
    // known makes a second close do nothing and leaves a gap until the next enter.
    if (known && now > since) out.intervals.push_back({at, since, now});
    known = false;
  }
};

const char* colour_of(state s) {
  switch (s) {
    case state::holding: return "#2e9e4f";
    case state::waiting: return "#e8892b";
    case state::blocked: return "#c9ced6";
  }
  return "#000";
}

const char* name_of(state s) {
  switch (s) {
    case state::holding: return "holding the domain";
    case state::waiting: return "waiting for the domain's master lock";
    case state::blocked: return "in a blocking section (I/O, sleep, join)";
  }
  return "?";
}

std::string xml_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Passes four doubles whatever the format; snprintf ignores the ones it does not use. Conversions
// must be floating-point, so even whole numbers are written with %.0f. Output past 255 characters
// is cut, which is why labels are appended outside it.
std::string fmt(const char* format, double a, double b = 0, double c = 0, double d = 0) {
  char buf[256];
  (void)snprintf(buf, sizeof buf, format, a, b, c, d);
  return buf;
}

// What one pixel column of a lane covers: the width spent in each state,
// and how many intervals lie in it.
struct column {
  std::array<double, 3> covered{0, 0, 0};
  int pieces = 0;
};

// A stacked column's heights are drawn in steps of 1/share_steps of the lane.
constexpr int share_steps = 64;

// How a column is drawn: all in one state (`whole`; -1 for empty), or, where
// the thread changed state more than once in it, each state's share in
// steps.
struct column_look {
  int whole = -1;
  std::array<int, 3> steps{0, 0, 0};
  bool operator==(const column_look&) const = default;
};

column_look look_of(const column& c) {
  column_look look;
  const auto& v = c.covered;
  if (c.pieces <= 2) {
    if (v[0] + v[1] + v[2] >= 0.5) look.whole = v[0] >= v[1] && v[0] >= v[2] ? 0 : v[1] >= v[2] ? 1 : 2;
    return look;
  }
  // Rounded at each running total, so that the steps add up to the covered
  // share as closely as the steps allow.
  double total = 0;
  int drawn = 0;
  for (int s = 0; s < 3; s++) {
    total += v[s];
    int upto = std::min(share_steps, static_cast<int>(std::lround(total * share_steps)));
    look.steps[s] = upto - drawn;
    drawn = upto;
  }
  return look;
}

// A step of 1, 2 or 5 times a power of ten that gives about `ticks` ticks.
double axis_step(double span, int ticks) {
  // For a span of 3 s and 10 ticks raw is 0.3: p falls to 0.1, steps of 0.1 and 0.2 are too small,
  // and 0.5 is returned, giving seven ticks from 0 to 3.
  double raw = span / ticks;
  double p = 1;
  while (p * 10 <= raw) p *= 10;
  while (p > raw) p /= 10;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (p * m >= raw) return p * m;
  return p * 10;
}

}  // namespace

std::string label_of(const std::map<int64_t, std::string>& labels, int64_t thread_id) {
  auto name = labels.find(thread_id);
  return name != labels.end() ? name->second : "thread " + std::to_string(thread_id);
}

std::vector<lane> build_lanes(const std::vector<vorn_thread_event_info>& events, uint64_t start_ns,
                              uint64_t end_ns, const std::map<int64_t, std::string>& labels) {
  // The ordered key is what sorts the lanes. A thread id seen in two domains gets two lanes.
  std::map<std::pair<int, int64_t>, lane_builder> builders;
  // Events of one thread must come in time order, since each change of state closes the interval
  // opened before it.
  for (const auto& e : events) {
    lane_builder& b = builders[{e.domain_id, e.thread_id}];
    b.out.thread_id = e.thread_id;
    b.out.domain_id = e.domain_id;
    uint64_t now = std::clamp(e.timestamp_ns, start_ns, end_ns);
    switch (e.event) {
      case VORN_THREAD_READY: b.enter(state::waiting, now); break;
      case VORN_THREAD_RESUMED:
        // Waiting is back-filled only while the lane has no interval: with start_ns 10 and a first
        // RESUMED at 25, it covers 10 to 25. After that, an unknown state stays a gap.
        if (!b.known && b.out.intervals.empty()) b.enter(state::waiting, start_ns);
        b.enter(state::holding, now);
        break;
      case VORN_THREAD_SUSPENDED:
        if (!b.known && b.out.intervals.empty()) b.enter(state::holding, start_ns);
        if (e.cause == VORN_THREAD_CAUSE_END) {
          b.close(now);
        } else {
          // A yield's READY follows at once and ends this.
          b.enter(state::blocked, now);
        }
        break;
      case VORN_THREAD_EXITED:
        b.close(now);
        b.ended = true;
        break;
      case VORN_THREAD_STALLED: b.out.stalls.push_back(now); break;
      default: break;
    }
  }
  std::vector<lane> lanes;
  for (auto& [key, b] : builders) {
    if (!b.ended) b.close(end_ns);
    b.out.label = label_of(labels, b.out.thread_id);
    lanes.push_back(std::move(b.out));
  }
  return lanes;
}

std::string timeline_svg(const std::vector<lane>& lanes, uint64_t start_ns, uint64_t end_ns) {
  constexpr double label_w = 230, plot_w = 940, right_pad = 64;
  constexpr int columns_n = static_cast<int>(plot_w);
  constexpr double lane_h = 16, lane_gap = 6, group_gap = 30, top = 78;
  const double width = label_w + plot_w + right_pad;
  const double span_s = static_cast<double>(end_ns - start_ns) / 1e9;
  auto x_of = [&](uint64_t t) {
    return label_w + plot_w * static_cast<double>(t - start_ns) / static_cast<double>(end_ns - start_ns);
  };

  // Lane positions, a gap and a heading before each domain.
  std::vector<double> lane_y;
  std::vector<std::pair<int, double>> headings;
  double y = top;
  int domain = -1;
  for (const auto& l : lanes) {
    if (l.domain_id != domain) {
      domain = l.domain_id;
      if (!headings.empty()) y += group_gap - lane_gap;
      headings.push_back({domain, y + 12});
      y += 22;
    }
    lane_y.push_back(y);
    y += lane_h + lane_gap;
  }
  const double axis_y = y + 6;
  const double height = axis_y + 62;

  std::string svg;
  svg += fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" ",
             width, height, width, height);
  svg += "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
  svg += fmt("<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", width, height);
  svg += "<text x=\"16\" y=\"26\" font-size=\"17\" font-weight=\"bold\">Who holds each domain</text>\n";
  svg += fmt("<text x=\"16\" y=\"46\" fill=\"#555\">One lane per thread, grouped by domain; %.2f s of run time. "
             "Only a green thread runs host code in its domain; where it changes state within a pixel, "
             "the pixel shows each state's share.</text>\n",
             span_s);

  // Legend, above the lanes.
  double lx = label_w;
  auto legend_item = [&](const std::string& swatch, const char* text) {
    svg += swatch;
    svg += fmt("<text x=\"%.0f\" y=\"66\">", lx + 20);
    svg += text;
    svg += "</text>\n";
    lx += 20 + 7.0 * static_cast<double>(std::strlen(text)) + 28;
  };
  for (state s : {state::holding, state::waiting, state::blocked}) {
    legend_item(fmt("<rect x=\"%.0f\" y=\"56\" width=\"14\" height=\"12\" fill=\"", lx) + colour_of(s) + "\"/>",
                name_of(s));
  }
  bool any_stall = false;
  for (const auto& l : lanes) any_stall = any_stall || !l.stalls.empty();
  if (any_stall) legend_item(fmt("<path d=\"M %.1f 57 l 12 0 l -6 9 z\" fill=\"#c62828\"/>", lx), "stall reported");

  // Grid lines and the time axis.
  double step = axis_step(span_s, 10);
  svg += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n", label_w, axis_y,
             label_w + plot_w, axis_y);
  for (double t = 0; t <= span_s + 1e-9; t += step) {
    double x = label_w + plot_w * t / span_s;
    svg += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e4e6ea\"/>", x, top - 4, x, axis_y);
    svg += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>", x, axis_y, x, axis_y + 5);
    svg += fmt(step < 0.1 ? "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.2f s</text>\n"
                          : "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.1f s</text>\n",
               x, axis_y + 19, t);
  }
  svg += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#555\">time since the start of the "
             "recording</text>\n",
             label_w + plot_w / 2, axis_y + 40);

  svg += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#555\">share held</text>\n", width - 8, top - 8);
  for (const auto& [d, hy] : headings) {
    svg += fmt("<text x=\"16\" y=\"%.1f\" font-weight=\"bold\" font-size=\"13\">domain %.0f</text>", hy,
               static_cast<double>(d));
    svg += fmt("<line x1=\"16\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#999\"/>\n", hy + 4,
               label_w + plot_w, hy + 4);
  }

  for (size_t i = 0; i < lanes.size(); i++) {
    const lane& l = lanes[i];
    double ly = lane_y[i];
    svg += "<g class=\"lane\" data-thread=\"" + std::to_string(l.thread_id) + "\" data-domain=\"" +
           std::to_string(l.domain_id) + "\">\n";
    svg += fmt("<text x=\"26\" y=\"%.1f\">", ly + lane_h - 4) + xml_escaped(l.label) + "</text>";
    svg += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#777\">", label_w - 10, ly + lane_h - 4);
    svg += "thread " + std::to_string(l.thread_id) + "</text>\n";
    svg += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f6f7f9\"/>\n", label_w, ly,
               plot_w, lane_h);
    // Drawn a pixel column at a time.  A column in which the thread changes
    // state at most once takes the state it spent most of the column in, so
    // that long turns keep their sharp edges.  A column in which it changes
    // more often shows each state's share of the column, stacked from the
    // lane's foot (holding, waiting, blocked): a thread that changes hands
    // every few microseconds shows how much of the time it held the domain,
    // not only the state it was mostly in.  Runs of equal columns become one
    // rectangle per colour.
    std::vector<column> columns(columns_n);
    for (const interval& iv : l.intervals) {
      double x0 = x_of(iv.begin_ns) - label_w, x1 = x_of(iv.end_ns) - label_w;
      for (int c = std::max(0, static_cast<int>(x0)); c < columns_n && c < x1; c++) {
        double covered = std::min(x1, c + 1.0) - std::max(x0, static_cast<double>(c));
        if (covered <= 0) continue;
        columns[c].covered[static_cast<int>(iv.what)] += covered;
        columns[c].pieces++;
      }
    }
    int run_start = 0;
    column_look run_look;
    auto flush = [&](int end) {
      if (end <= run_start) return;
      double x = label_w + run_start, w = end - run_start;
      if (run_look.whole >= 0) {
        svg += fmt("<rect x=\"%.0f\" y=\"%.1f\" width=\"%.0f\" height=\"%.1f\" fill=\"", x, ly, w, lane_h);
        svg += colour_of(static_cast<state>(run_look.whole));
        svg += "\"/>\n";
        return;
      }
      double foot = ly + lane_h;
      for (int s = 0; s < 3; s++) {
        if (run_look.steps[s] == 0) continue;
        double h = lane_h * run_look.steps[s] / share_steps;
        foot -= h;
        svg += fmt("<rect x=\"%.0f\" y=\"%.2f\" width=\"%.0f\" height=\"%.2f\" fill=\"", x, foot, w, h);
        svg += colour_of(static_cast<state>(s));
        svg += "\"/>\n";
      }
    };
    double held = 0;
    for (int c = 0; c < columns_n; c++) {
      held += columns[c].covered[0];
      column_look look = look_of(columns[c]);
      if (c == 0 || !(look == run_look)) {
        if (c > 0) flush(c);
        run_start = c;
        run_look = look;
      }
    }
    flush(columns_n);
    svg += fmt("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#2e7d3f\">", width - 8, ly + lane_h - 4);
    double share = 100.0 * held / columns_n;
    svg += share > 0 && share < 0.5 ? std::string("&lt;1%</text>\n") : fmt("%.0f%%</text>\n", share);
    for (uint64_t t : l.stalls) {
      double x = x_of(t);
      svg += fmt("<path d=\"M %.1f %.1f l -5 -7 l 10 0 z\" fill=\"#c62828\"><title>stalled</title></path>\n", x,
                 ly);
    }
    svg += "</g>\n";
  }
  svg += "</svg>\n";
  return svg;
}

std::string trace_json(const std::vector<lane>& lanes, uint64_t start_ns) {
  using nlohmann::json;
  // An explicit array, so that an empty list of lanes gives [] and not null.
  json events = json::array();
  // Trace Event Format times are in microseconds; the fraction keeps the nanoseconds.
  auto us = [&](uint64_t t) { return static_cast<double>(t - start_ns) / 1000.0; };
  int domain = -1;
  for (const auto& l : lanes) {
    if (l.domain_id != domain) {
      domain = l.domain_id;
      events.push_back({{"ph", "M"},
                        {"name", "process_name"},
                        {"pid", domain},
                        {"args", {{"name", "domain " + std::to_string(domain)}}}});
    }
    events.push_back({{"ph", "M"},
                      {"name", "thread_name"},
                      {"pid", l.domain_id},
                      {"tid", l.thread_id},
                      {"args", {{"name", l.label}}}});
    for (const interval& iv : l.intervals) {
      events.push_back({{"ph", "X"},
                        {"name", iv.what == state::holding   ? "holding"
                                 : iv.what == state::waiting ? "waiting"
                                                             : "blocked"},
                        {"cat", "domain"},
                        {"pid", l.domain_id},
                        {"tid", l.thread_id},
                        {"ts", us(iv.begin_ns)},
                        {"dur", us(iv.end_ns) - us(iv.begin_ns)}});
    }
    for (uint64_t t : l.stalls) {
      // Scope t ties the instant mark to its own thread, not to the whole process.
      events.push_back({{"ph", "i"},
                        {"name", "stalled"},
                        {"s", "t"},
                        {"pid", l.domain_id},
                        {"tid", l.thread_id},
                        {"ts", us(t)}});
    }
  }
  json doc = {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
  return doc.dump() + "\n";
}

}  // namespace demo
