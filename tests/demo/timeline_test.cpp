// The timeline's picture, read back from its rectangles: a thread that
// changes hands many times within a pixel column shows its held share in
// green within a few percent, and long turns are drawn as whole-height
// runs whose edges lie where the turns change.
#include "timeline.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* green = "#2e9e4f";
constexpr const char* orange = "#e8892b";
constexpr double plot_w = 940, lane_h = 16, label_w = 230;

struct drawn_rect {
  double x, y, width, height;
  std::string fill;
};

// The value of attribute `name` in the tag that starts at `tag`.
std::string attribute(const std::string& svg, size_t tag, const std::string& name) {
  size_t end = svg.find('>', tag);
  size_t at = svg.find(" " + name + "=\"", tag);
  if (at == std::string::npos || at > end) return "";
  at += name.size() + 3;
  return svg.substr(at, svg.find('"', at) - at);
}

// Each lane's rectangles, by thread id.  Read by scanning the tags, not with
// a regular expression: the library's matcher recurses once a character, and
// a long lane overflows the stack of an instrumented build.
std::map<long, std::vector<drawn_rect>> lane_rects(const std::string& svg) {
  std::map<long, std::vector<drawn_rect>> lanes;
  const std::string lane_tag = "<g class=\"lane\"";
  for (size_t g = svg.find(lane_tag); g != std::string::npos; g = svg.find(lane_tag, g + 1)) {
    auto& rects = lanes[std::stol(attribute(svg, g, "data-thread"))];
    size_t close = svg.find("</g>", g);
    for (size_t r = svg.find("<rect ", g); r != std::string::npos && r < close; r = svg.find("<rect ", r + 1)) {
      std::string fill = attribute(svg, r, "fill");
      if (fill.empty() || fill[0] != '#') continue;
      rects.push_back({std::stod(attribute(svg, r, "x")), std::stod(attribute(svg, r, "y")),
                       std::stod(attribute(svg, r, "width")), std::stod(attribute(svg, r, "height")), fill});
    }
  }
  return lanes;
}

double share_of(const std::vector<drawn_rect>& rects, const std::string& fill) {
  double area = 0;
  for (const auto& r : rects)
    if (r.fill == fill) area += r.width * r.height;
  return area / (plot_w * lane_h);
}

// Threads taking turns at holding domain 0, round and round for `span_ns`:
// thread i holds it for turns[i] ns of each round, and waits meanwhile.
std::vector<vorn_thread_event_info> rotation(const std::vector<uint64_t>& turns, uint64_t span_ns) {
  std::vector<vorn_thread_event_info> events;
  auto add = [&](vorn_thread_event e, int64_t thread, uint64_t t) {
    vorn_thread_event_info info{};
    info.event = e;
    info.cause = VORN_THREAD_CAUSE_YIELD;
    info.thread_id = thread;
    info.domain_id = 0;
    info.timestamp_ns = t;
    events.push_back(info);
  };
  for (size_t i = 0; i < turns.size(); i++) add(VORN_THREAD_READY, static_cast<int64_t>(i), 0);
  for (uint64_t t = 0; t < span_ns;) {
    for (size_t i = 0; i < turns.size() && t < span_ns; i++) {
      add(VORN_THREAD_RESUMED, static_cast<int64_t>(i), t);
      t += turns[i];
      add(VORN_THREAD_SUSPENDED, static_cast<int64_t>(i), t);
      add(VORN_THREAD_READY, static_cast<int64_t>(i), t);
    }
  }
  return events;
}

std::string picture(const std::vector<vorn_thread_event_info>& events, uint64_t span_ns) {
  return demo::timeline_svg(demo::build_lanes(events, 0, span_ns, {}), 0, span_ns);
}

TEST(Timeline, TurnsShorterThanAPixelShowEachThreadsHeldShare) {
  // Rounds of 20 µs, some 53 to a pixel column; uneven turns, 24 % to 50 %.
  const std::vector<uint64_t> turns = {4'800, 10'000, 5'200};
  const uint64_t span = 1'000'000'000;
  auto lanes = lane_rects(picture(rotation(turns, span), span));
  ASSERT_EQ(lanes.size(), turns.size());
  for (size_t i = 0; i < turns.size(); i++) {
    double held = static_cast<double>(turns[i]) / 20'000;
    EXPECT_NEAR(share_of(lanes[i], green), held, 0.02) << "thread " << i;
    EXPECT_NEAR(share_of(lanes[i], orange), 1 - held, 0.02) << "thread " << i;
  }
}

TEST(Timeline, LongTurnsAreWholeColumnsEdgedWhereTheTurnsChange) {
  // Turns of 103 ms and 151 ms, some 97 and 142 pixel columns each, whose
  // edges fall inside columns.
  const std::vector<uint64_t> turns = {103'000'000, 151'000'000};
  const uint64_t span = 1'000'000'000;
  auto lanes = lane_rects(picture(rotation(turns, span), span));
  ASSERT_EQ(lanes.size(), turns.size());
  for (size_t i = 0; i < turns.size(); i++) {
    std::vector<double> edges;  // where thread i's turns begin and end, in pixels
    uint64_t t = 0;
    while (t < span) {
      for (size_t j = 0; j < turns.size() && t < span; j++) {
        if (j == i) {
          edges.push_back(label_w + plot_w * static_cast<double>(t) / span);
          edges.push_back(label_w + plot_w * static_cast<double>(std::min(t + turns[j], span)) / span);
        }
        t += turns[j];
      }
    }
    std::vector<drawn_rect> held;
    for (const auto& r : lanes[i]) {
      if (r.fill == "#f6f7f9") continue;  // the lane's background
      EXPECT_EQ(r.height, lane_h) << "thread " << i << ": a stacked column at x " << r.x;
      if (r.fill == green) held.push_back(r);
    }
    ASSERT_EQ(held.size() * 2, edges.size()) << "thread " << i;
    for (size_t k = 0; k < held.size(); k++) {
      EXPECT_NEAR(held[k].x, edges[2 * k], 1.0) << "thread " << i << ", turn " << k;
      EXPECT_NEAR(held[k].x + held[k].width, edges[2 * k + 1], 1.0) << "thread " << i << ", turn " << k;
    }
  }
}

}  // namespace
