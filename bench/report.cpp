// The benchmark report: gathers the samples of every repetition, prints the
// table, writes results.json and draws the chart.
//
//   vorn_bench_report gbench FILE CPUS
//       turns a Google Benchmark JSON file of vorn_compare_bench, run on CPUS
//       pinned CPUs, into sample lines on standard output;
//   vorn_bench_report table SAMPLES OUT_DIR [--missing cpython|ruby]... [--quick]
//       reads the sample lines in SAMPLES (one JSON object a line, with
//       "figure", "impl" and "value" or "samples"), prints the table and
//       writes OUT_DIR/results.json and OUT_DIR/chart.svg.
//
// A figure is the median of its repetitions, shown with their range; a ratio
// is ours over the baseline measured in the same runs: the ratio of the
// medians, or for a paired figure the median of each repetition's own ratio,
// with their range.  Targets are judged on
// the medians; with --quick (tiny sizes) no target is judged.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// The hand-over panel in chart_svg passes this list to panel_data next to its own series list
// `four`. bar_panel pairs bars with series by index, so both must keep the order ours, raw,
// CPython, Ruby, or bars get the wrong name and colour.
const std::vector<std::string> kImpls = {"ours", "raw", "cpython", "ruby"};

// --- statistics ------------------------------------------------------------------

struct summary {
  // Starts as the median of the repetitions, but build_rows may replace it: with a quantile of the
  // pooled samples for a latency figure, or with a total for the late and sample counts. min, max
  // and n keep describing the per-repetition values.
  double median = 0, min = 0, max = 0;
  size_t n = 0;
};

// Takes the vector by value because it sorts it. The caller's order must survive, since
// ratios_by_run matches repetitions by position.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // Must come before the position is computed: size() is unsigned, so size() - 1 would wrap round
  // on an empty vector.
  if (v.empty()) return NAN;
  // Interpolates linearly between the two nearest ranks. For {1, 2, 4, 8} and q = 0.5 the position
  // is 1.5, so the result lies halfway between v[1] = 2 and v[2] = 4, which is 3. With q = 1 the
  // position is the last index, and the min below keeps hi from running past the end.
  double pos = q * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(std::floor(pos));
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// An empty optional means "no data", which the tables show as a blank and the JSON as null. That
// keeps it apart from a measured zero.
std::optional<summary> summarize(const std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  summary s;
  s.median = quantile(v, 0.5);
  s.min = *std::min_element(v.begin(), v.end());
  s.max = *std::max_element(v.begin(), v.end());
  s.n = v.size();
  return s;
}

// --- samples -----------------------------------------------------------------------

// Values by figure and implementation, one per repetition.
using value_table = std::map<std::string, std::map<std::string, std::vector<double>>>;

// One scheduler tick, in milliseconds like the latency samples. The same 50 also stands as a
// literal in the title of io_wakeup_late, in the guide line of the I/O wake-up panel and in the
// chart's caption, so a change here has to be made there too.
constexpr double kTickMs = 50.0;

// A latency figure arrives as the samples of one run; each run gives one
// value of each derived figure, and the pooled samples give the headline.
void add_latency(value_table& values, const std::string& base, const std::string& impl,
                 const std::vector<double>& samples) {
  // Without this, quantile would put NAN into the table and max_element would return the end
  // iterator, which must not be dereferenced.
  if (samples.empty()) return;
  // The suffixes added here have to match the ids in figures() and scheduling_figures(), since
  // build_rows looks values up by the exact id. A derived figure whose id is in neither list is
  // gathered but gets no row.
  values[base + "_median"][impl].push_back(quantile(samples, 0.5));
  values[base + "_p99"][impl].push_back(quantile(samples, 0.99));
  values[base + "_p90"][impl].push_back(quantile(samples, 0.9));
  values[base + "_max"][impl].push_back(*std::max_element(samples.begin(), samples.end()));
  // The comparison is strict: of the samples 10, 50 and 51 one is late, because a wake-up after
  // exactly one tick still counts as in time.
  double late = static_cast<double>(
      std::count_if(samples.begin(), samples.end(), [](double x) { return x > kTickMs; }));
  values[base + "_late"][impl].push_back(late);
  values[base + "_count"][impl].push_back(static_cast<double>(samples.size()));
}

// Holds the input twice for latency figures: `values` has one number per run and gives the range,
// while `pooled` has the raw samples of all runs together and gives the headline. use_pooled joins
// the two.
struct gathered {
  value_table values;
  // Pooled latency samples by figure and implementation.
  std::map<std::string, std::map<std::string, std::vector<double>>> pooled;
  // The implementations that reported a figure as not available (a
  // scheduling policy that the library lacks), by figure.
  std::map<std::string, std::set<std::string>> unavailable;
};

// Values are appended in the order of the lines, and this order is what ties the i-th value of one
// implementation to the i-th of another in ratios_by_run. The lines of each implementation must
// therefore follow the order of the repetitions. A file with no usable line gives an empty result.
gathered read_samples(const std::string& path) {
  gathered g;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Lets other output be mixed in with the samples: a line that does not start with a brace is
    // passed over before it is parsed.
    if (line.empty() || line[0] != '{') continue;
    // The last argument turns off exceptions, so a malformed line comes back as a discarded value
    // and is skipped on the next line instead of ending the report.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("figure") || !j.contains("impl")) continue;
    std::string figure = j["figure"], impl = j["impl"];
    if (j.value("unavailable", false)) {
      // A latency figure's derived rows are not available either.
      for (const char* suffix : {"", "_median", "_p90", "_p99", "_max"}) g.unavailable[figure + suffix].insert(impl);
    } else if (j.contains("samples")) {
      // One line holds the samples of one whole run. add_latency reduces them to a single value
      // per derived figure, then the same samples join the pool. Splitting a run over several
      // lines would therefore count as several repetitions.
      std::vector<double> s = j["samples"].get<std::vector<double>>();
      add_latency(g.values, figure, impl, s);
      auto& pool = g.pooled[figure][impl];
      pool.insert(pool.end(), s.begin(), s.end());
    } else if (j.contains("value") && j["value"].is_number()) {
      // A plain figure: each line is one repetition. A value that is not a number, such as null,
      // fails the test above and leaves no trace.
      g.values[figure][impl].push_back(j["value"].get<double>());
    }
  }
  return g;
}

// --- figures and targets ----------------------------------------------------------------

enum class target_kind { none, ratio_at_most, at_most, at_least };

// The tables below fill this struct by position, so a new field belongs at the end with a default
// value. The trailing `false, true, 1.2` of a memory figure, for example, reads as below_peers,
// paired and ratio_cap.
struct figure_def {
  std::string id;
  std::string title;
  std::string unit;
  // Whether the figure is compared with "raw". When false, build_rows takes no ratio of medians,
  // even if samples for "raw" exist.
  bool has_baseline;
  target_kind kind;
  // Read according to `kind`: a multiple of the raw median for ratio_at_most, a bound in the
  // figure's own unit for at_most and at_least, and not used for none.
  double target;
  // The hand-over by a blocking wake must also stay below both peers.
  bool below_peers = false;
  // The ratio is taken in each repetition (ours and the baseline run one
  // after the other), and its median judged.
  bool paired = false;
  // With at_most: the ratio must not pass this either (0: no such bound).
  double ratio_cap = 0;
};

const std::vector<figure_def>& figures() {
  // Static because each row keeps a pointer to its definition: the vector has to outlive the rows.
  // The order here is also the order of the rows in the table and in results.json.
  static const std::vector<figure_def> defs = {
      {"handover_yield_4", "hand-over by yield, 4 CPUs", "us", true, target_kind::ratio_at_most, 1.1},
      {"handover_yield_1", "hand-over by yield, 1 CPU", "us", true, target_kind::ratio_at_most, 1.1},
      {"handover_wake_4", "hand-over by a blocking wake, 4 CPUs", "us", true, target_kind::ratio_at_most, 1.1,
       true},
      {"handover_wake_1", "hand-over by a blocking wake, 1 CPU", "us", true, target_kind::ratio_at_most, 1.7,
       true},
      {"csw_wake_4", "context switches per blocking-wake hand-over, 4 CPUs", "count", true, target_kind::none,
       0},
      {"csw_wake_1", "context switches per blocking-wake hand-over, 1 CPU", "count", true, target_kind::none,
       0},
      {"csw_yield_1", "context switches per yield hand-over, 1 CPU", "count", true, target_kind::none, 0},
      {"blocking_section", "blocking section enter + leave (raw: mutex lock + unlock)", "ns", true,
       target_kind::ratio_at_most, 8},
      {"blocking_section_floor", "blocking section's locks and atomics alone, no calls", "ns", false,
       target_kind::none, 0},
      {"create_join", "thread create + join", "us", true, target_kind::ratio_at_most, 1.1},
      {"io_wakeup_median", "I/O wake-up under a compute-bound thread, median", "ms", false,
       target_kind::at_most, 27},
      {"io_wakeup_p99", "I/O wake-up, 99th percentile", "ms", false, target_kind::at_most, 52},
      {"io_wakeup_max", "I/O wake-up, maximum", "ms", false, target_kind::none, 0},
      {"io_wakeup_late", "I/O wake-ups past one tick (50 ms)", "samples", false, target_kind::none, 0},
      {"io_wakeup_count", "I/O wake-up samples", "samples", false, target_kind::none, 0},
      {"io_wakeup_read_max", "I/O wake-up, longest time from the write to the return of read", "ms", false,
       target_kind::none, 0},
      {"fairness", "fairness of 8 compute-bound threads, Jain index", "index", false, target_kind::at_least,
       0.995},
      {"fairness_turns", "fairness, Jain index of the turns each thread got", "index", false,
       target_kind::none, 0},
      {"scaling_compute_2", "compute scaling, 2 domains (raw: threads)", "fraction of D", true,
       target_kind::at_least, 0.9},
      {"scaling_compute_4", "compute scaling, 4 domains (raw: threads)", "fraction of D", true,
       target_kind::at_least, 0.9},
      {"scaling_compute_8", "compute scaling, 8 domains (raw: threads)", "fraction of D", true,
       target_kind::at_least, 0.9},
      {"scaling_alloc_2", "allocating scaling, 2 domains", "fraction of D", false, target_kind::none, 0},
      {"scaling_alloc_4", "allocating scaling, 4 domains", "fraction of D", false, target_kind::none, 0},
      {"scaling_alloc_8", "allocating scaling, 8 domains", "fraction of D", false, target_kind::none, 0},
      {"idle_cpu", "idle process, CPU of wall-clock time", "%", false, target_kind::at_most, 0.2},
      {"idle_wakeups", "idle process, wake-ups", "per s", false, target_kind::none, 0},
      {"many_create_rate", "10k parked threads: creation rate", "threads/s", true, target_kind::none, 0},
      {"many_rss_per_thread_small", "resident memory per parked thread, 1k threads", "KiB", true,
       target_kind::at_most, 10, false, true, 1.2},
      {"many_rss_per_thread", "resident memory per parked thread, 10k threads", "KiB", true, target_kind::at_most,
       10, false, true, 1.2},
      {"many_gc_small", "collection time per parked thread, 1k threads", "us", false, target_kind::at_most,
       0.3},
      {"many_gc_large", "collection time per parked thread, 10k threads", "us", false, target_kind::at_most,
       0.3},
      {"many_gc_flatness", "collection time per thread, 10k over 1k", "ratio", false, target_kind::at_most,
       1.25},
      {"many_rss_after_join", "resident memory after all are joined, of start", "%", true,
       target_kind::at_most, 110, false, true},
      {"many_release_join_ms", "10k parked threads: released and joined", "ms", true, target_kind::ratio_at_most,
       1.2, false, true},
  };
  return defs;
}

// The scheduling figures: a thread of domain 0 doing short blocking calls
// beside compute-bound threads of the same domain.  The library runs them
// under three schedulings (its defaults, the prompt-resume policy, a 5 ms
// tick); the targets are the prompt-resume policy's.
const std::vector<figure_def>& scheduling_figures() {
  // Some ids, such as io_wakeup_median, also appear in figures(). Both tables then read the same
  // gathered values, but each judges its own implementation against its own target: 27 ms for
  // "ours" there, 0.1 ms for "ours_prompt" here.
  static const std::vector<figure_def> defs = {
      {"convoy_1_4", "convoy: round trip to an echo process beside 1 compute thread, 4 CPUs", "ms", true,
       target_kind::at_most, 0.1},
      {"convoy_4_4", "convoy: round trip beside 4 compute threads, 4 CPUs", "ms", true,
       target_kind::at_most, 0.35},
      {"convoy_1_1", "convoy: round trip beside 1 compute thread, 1 CPU", "ms", true,
       target_kind::ratio_at_most, 20},
      {"convoy_4_1", "convoy: round trip beside 4 compute threads, 1 CPU", "ms", true,
       target_kind::at_most, 0.35},
      {"reqresp_1_median", "request/response beside 1 compute thread, median", "ms", false,
       target_kind::at_most, 0.2},
      {"reqresp_1_p99", "request/response beside 1 compute thread, 99th percentile", "ms", false,
       target_kind::at_most, 0.5},
      {"reqresp_rate_1", "request/response: 1 compute thread's work rate, of alone", "fraction", false,
       target_kind::at_least, 0.95},
      {"reqresp_4_median", "request/response beside 4 compute threads, median", "ms", false,
       target_kind::at_most, 0.2},
      {"reqresp_4_p99", "request/response beside 4 compute threads, 99th percentile", "ms", false,
       target_kind::at_most, 3},
      {"reqresp_rate_4", "request/response: 4 compute threads' work rate, of alone", "fraction", false,
       target_kind::at_least, 0.95},
      {"io_wakeup_median", "I/O wake-up after 10-30 ms of quiet beside a compute thread, median", "ms", false,
       target_kind::at_most, 0.1},
      {"io_wakeup_p90", "I/O wake-up, 90th percentile", "ms", false, target_kind::at_most, 0.2},
      {"convoy_rate_1_4", "convoy beside 1 compute thread, 4 CPUs: its work rate, of alone", "fraction", false,
       target_kind::at_least, 0.8},
      {"convoy_rate_4_4", "convoy beside 4, 4 CPUs: their work rate, of alone", "fraction", false,
       target_kind::at_least, 0.85},
      {"convoy_rate_4_1", "convoy beside 4, 1 CPU: their work rate, of alone", "fraction", false,
       target_kind::at_least, 0.85},
      {"convoy_jain_4_4", "convoy beside 4, 4 CPUs: Jain index of their work", "index", false,
       target_kind::at_least, 0.99},
      {"chain_held_8_0", "2 compute threads beside 8 looping on empty sections: domain held, of the time",
       "fraction", false, target_kind::at_least, 0.9},
      {"chain_held_8_50", "the same beside 8 looping on 50 us calls", "fraction", false, target_kind::at_least,
       0.9},
      {"chain_held_32_0", "the same beside 32 looping on empty sections", "fraction", false,
       target_kind::at_least, 0.9},
      {"chain_held_32_50", "the same beside 32 looping on 50 us calls", "fraction", false, target_kind::at_least,
       0.9},
      {"chain_rate_8_0", "beside 8 on empty sections: the compute threads' rate, of the policy off", "fraction",
       false, target_kind::at_least, 0.6},
      {"chain_rate_8_50", "beside 8 on 50 us calls: their rate, of the policy off", "fraction", false,
       target_kind::at_least, 0.6},
      {"chain_rate_32_0", "beside 32 on empty sections: their rate, of the policy off", "fraction", false,
       target_kind::at_least, 0.6},
      {"chain_rate_32_50", "beside 32 on 50 us calls: their rate, of the policy off", "fraction", false,
       target_kind::at_least, 0.6},
      {"starvation_looper", "empty blocking sections in a loop beside 2 compute threads: looper's held share",
       "fraction", false, target_kind::at_most, 0.334},
      {"starvation_compute_min", "the same: the lesser compute thread's held share", "fraction", false,
       target_kind::at_least, 0.25},
      {"starvation_compute_max", "the same: the greater compute thread's held share", "fraction", false,
       target_kind::none, 0},
  };
  return defs;
}

// The scheduling figures' columns: the impl of each and its heading.
const std::vector<std::pair<std::string, std::string>> kSchedulingColumns = {
    {"ours", "ours, 50 ms tick"},
    {"ours_prompt", "ours, prompt resume"},
    {"ours_tick5", "ours, 5 ms tick"},
    {"raw", "raw"},
    {"cpython", "CPython"},
    {"ruby", "Ruby"}};

std::string format_number(double v) {
  char buf[64];
  // The range is chosen by the absolute value, so that a number keeps about three significant
  // digits or more: 1234.5 loses its decimals, 110 becomes "110.0", 1.1 becomes "1.10" and 0.9
  // becomes "0.900". Below 0.01 the format changes to two significant digits, which may come out
  // in exponent form.
  double a = std::fabs(v);
  if (a == 0)
    std::snprintf(buf, sizeof buf, "0");
  else if (a >= 1000)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (a >= 100)
    std::snprintf(buf, sizeof buf, "%.1f", v);
  else if (a >= 1)
    std::snprintf(buf, sizeof buf, "%.2f", v);
  else if (a >= 0.01)
    std::snprintf(buf, sizeof buf, "%.3f", v);
  else
    std::snprintf(buf, sizeof buf, "%.2g", v);
  return buf;
}

std::string format_summary(const std::optional<summary>& s) {
  if (!s) return "";
  // With one repetition, or with equal ones, a range would add nothing, so the number stands
  // alone. Otherwise the text looks like "2.50 [2.00-10.00]".
  if (s->n == 1 || s->min == s->max) return format_number(s->median);
  return format_number(s->median) + " [" + format_number(s->min) + "-" + format_number(s->max) + "]";
}

std::string target_text(const figure_def& f) {
  std::string t;
  // Builds the text from the same fields that build_rows judges, so the two switches must stay in
  // step. A 10 KiB bound with a ratio cap of 1.2 reads "<= 10.00 KiB, <= 1.20x raw". A figure
  // without a target returns at once, with no cap or peer text.
  switch (f.kind) {
    case target_kind::none:
      return "";
    case target_kind::ratio_at_most:
      t = "<= " + format_number(f.target) + "x raw";
      break;
    case target_kind::at_most:
      t = "<= " + format_number(f.target) + " " + f.unit;
      break;
    case target_kind::at_least:
      t = ">= " + format_number(f.target);
      break;
  }
  if (f.ratio_cap > 0) t += ", <= " + format_number(f.ratio_cap) + "x raw";
  if (f.below_peers) t += ", below both peers";
  return t;
}

json summary_json(const std::optional<summary>& s) {
  // Becomes a JSON null, so a reader of results.json finds the key present but without a value.
  if (!s) return nullptr;
  return json{{"median", s->median}, {"min", s->min}, {"max", s->max}, {"n", s->n}};
}

// One line of a table with its verdict. build_rows fills it completely; the printing, JSON and
// chart code only reads it.
struct row {
  // Not owned: it points into the vector of definitions given to build_rows, which must stay alive
  // and unmoved as long as the row does.
  const figure_def* def;
  std::map<std::string, std::optional<summary>> by_impl;
  // What the table prints and the target is judged on: the median of paired_ratios where those
  // exist, otherwise the ratio of the two medians.
  std::optional<double> ratio;
  std::optional<summary> paired_ratios;  // a paired figure's ratio in each repetition
  // Has three states: empty means not judged (no target, a --quick run, or a needed figure
  // absent), and is shown as a blank, not as a miss.
  std::optional<bool> met;
};

// Ours over the baseline in each repetition: the i-th value of each came
// from the same repetition.  None unless both have a value in every one.
std::optional<summary> ratios_by_run(const std::vector<double>& ours, const std::vector<double>& raw) {
  // Unequal counts mean that some repetition lacks one side, and nothing tells which one, so no
  // pairing is attempted.
  if (ours.empty() || ours.size() != raw.size()) return std::nullopt;
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); i++) {
    // One zero baseline drops the whole set, since leaving out a single repetition would make the
    // range look complete when it is not.
    if (raw[i] == 0) return std::nullopt;
    ratios.push_back(ours[i] / raw[i]);
  }
  // The median of the ratios can differ from the ratio of the medians. With ours {2, 9} and raw
  // {1, 3} the ratios are 2 and 3, median 2.5, while the medians 5.5 and 2 would give 2.75.
  return summarize(ratios);
}

// The pooled samples give the headline of a latency figure; the runs give
// its range.
void use_pooled(row& r, const gathered& g) {
  // Maps a derived figure to the pool it comes from and the quantile to take. A latency figure
  // that is not listed here keeps the median of its per-run values as its headline, so a new one
  // needs an entry here as well as a definition.
  static const std::map<std::string, std::pair<std::string, double>> pooled_quantiles = {
      {"io_wakeup_median", {"io_wakeup", 0.5}}, {"io_wakeup_p99", {"io_wakeup", 0.99}},
      {"io_wakeup_max", {"io_wakeup", 1.0}},    {"io_wakeup_read_max", {"io_wakeup_read", 1.0}},
      {"io_wakeup_p90", {"io_wakeup", 0.9}},
      {"reqresp_1_median", {"reqresp_1", 0.5}}, {"reqresp_1_p99", {"reqresp_1", 0.99}},
      {"reqresp_4_median", {"reqresp_4", 0.5}}, {"reqresp_4_p99", {"reqresp_4", 0.99}}};
  auto q = pooled_quantiles.find(r.def->id);
  if (q == pooled_quantiles.end()) return;
  auto fig = g.pooled.find(q->second.first);
  if (fig == g.pooled.end()) return;
  for (auto& [impl, samples] : fig->second) {
    auto& s = r.by_impl[impl];
    // An implementation whose sample lists were all empty has a pool but no per-run value.
    // Skipping it keeps the NAN of an empty quantile out of the row.
    if (!s) continue;
    // Replaces the headline and leaves min, max and n as they are. Runs {1, 2, 3} and {10} have
    // medians 2 and 10; the pool {1, 2, 3, 10} gives 2.5, shown with the range 2 to 10 of the
    // runs.
    s->median = quantile(samples, q->second.second);
  }
}

// The rows of `defs` that have figures; targets are judged on the `judged`
// implementation.
std::vector<row> build_rows(const gathered& g, bool judge, const std::vector<figure_def>& defs = figures(),
                            const std::string& judged = "ours") {
  // The steps for each figure depend on their order: summaries first, then the pooled headlines
  // and totals that overwrite the medians, then the ratio, then the verdict. Judging earlier would
  // use medians that the table does not show.
  std::vector<row> rows;
  for (const figure_def& f : defs) {
    row r{&f, {}, std::nullopt, std::nullopt, std::nullopt};
    auto it = g.values.find(f.id);
    if (it != g.values.end())
      for (auto& [impl, v] : it->second) r.by_impl[impl] = summarize(v);
    use_pooled(r, g);
    // A late count is a total over all runs.
    if (f.id == "io_wakeup_late" || f.id == "io_wakeup_count") {
      if (it != g.values.end())
        for (auto& [impl, v] : it->second) {
          double total = 0;
          for (double x : v) total += x;
          // The summary exists here, because a key enters the value table together with its first
          // value. Only the headline turns into the sum: counts of 2, 0 and 3 over three runs show
          // 5 with the range 0 to 3.
          r.by_impl[impl]->median = total;
        }
    }
    // operator[] adds an empty entry when the implementation has no figure. For this reason a
    // later test must look at the optional and not at whether the key exists.
    auto ours = r.by_impl[judged];
    auto raw = r.by_impl["raw"];
    // A raw median of zero leaves the ratio empty instead of dividing by it; a ratio_at_most
    // target then stays unjudged.
    if (ours && raw && f.has_baseline && raw->median != 0) r.ratio = ours->median / raw->median;
    if (f.paired && it != g.values.end() && it->second.count(judged) && it->second.count("raw")) {
      // Replaces the ratio of medians set just above. If the repetitions cannot be paired, that
      // earlier ratio stays and paired_ratios remains empty, so the table shows a single number
      // without a range.
      r.paired_ratios = ratios_by_run(it->second.at(judged), it->second.at("raw"));
      if (r.paired_ratios) r.ratio = r.paired_ratios->median;
    }
    if (judge && ours) {
      switch (f.kind) {
        case target_kind::none:
          break;
        case target_kind::ratio_at_most:
          if (r.ratio) r.met = *r.ratio <= f.target;
          break;
        case target_kind::at_most:
          // Where a cap is set, both bounds must hold: for 10 KiB and a cap of 1.2, a median of 9
          // at a ratio of 1.3 is a miss. A missing ratio also counts as a miss here, while under
          // ratio_at_most it leaves the verdict open.
          r.met = ours->median <= f.target && (f.ratio_cap == 0 || (r.ratio && *r.ratio <= f.ratio_cap));
          break;
        case target_kind::at_least:
          r.met = ours->median >= f.target;
          break;
      }
      // r.met is tested for holding a verdict, not for being true. A peer without figures is
      // passed over, and a tie with a peer is a miss.
      if (f.below_peers && r.met)
        for (const char* peer : {"cpython", "ruby"}) {
          auto p = r.by_impl[peer];
          if (p && !(ours->median < p->median)) r.met = false;
        }
    }
    // A figure that some implementation reported as unavailable keeps its row even without
    // numbers, so that the scheduling table can say so. Figures that nobody reported are dropped.
    bool any = g.unavailable.count(f.id) != 0;
    for (auto& [impl, s] : r.by_impl) any = any || s.has_value();
    if (any) rows.push_back(r);
  }
  return rows;
}

// --- output --------------------------------------------------------------------------

void print_cells(const std::vector<std::vector<std::string>>& cells) {
  // The first line is the header and sets the number of columns: cells must not be empty, and no
  // later line may be longer than the header. Widths count bytes, so columns line up for text of
  // one-byte characters.
  std::vector<size_t> width(cells[0].size(), 0);
  for (auto& line : cells)
    for (size_t i = 0; i < line.size(); i++) width[i] = std::max(width[i], line[i].size());
  for (size_t l = 0; l < cells.size(); l++) {
    std::string out = "|";
    for (size_t i = 0; i < cells[l].size(); i++)
      out += " " + cells[l][i] + std::string(width[i] - cells[l][i].size(), ' ') + " |";
    std::cout << out << "\n";
    if (l == 0) {
      out = "|";
      // The rule under the header makes the output a Markdown table. The 2 covers the spaces on
      // either side of each cell.
      for (size_t w : width) out += std::string(w + 2, '-') + "|";
      std::cout << out << "\n";
    }
  }
}

void print_table(const std::vector<row>& rows, const std::set<std::string>& missing) {
  std::vector<std::vector<std::string>> cells = {
      {"figure", "unit", "ours", "raw", "CPython", "Ruby", "ratio", "target", "met"}};
  for (const row& r : rows) {
    auto cell = [&](const std::string& impl) -> std::string {
      // Being listed as missing wins over any samples that were read for that peer. Other names
      // given with --missing have no effect in this table.
      if (missing.count(impl) && (impl == "cpython" || impl == "ruby")) return "not installed";
      auto it = r.by_impl.find(impl);
      return it == r.by_impl.end() ? "" : format_summary(it->second);
    };
    std::string ratio = r.paired_ratios ? format_summary(r.paired_ratios) : r.ratio ? format_number(*r.ratio) : "";
    // The order must follow the header above; print_cells pairs them by position.
    cells.push_back({r.def->title, r.def->unit, cell("ours"), cell("raw"), cell("cpython"), cell("ruby"), ratio,
                     target_text(*r.def),
                     r.met ? (*r.met ? "yes" : "NO") : ""});
  }
  print_cells(cells);
}

// A scheduling figure's cell: its summary, or why there is none.
std::string scheduling_cell(const row& r, const std::string& impl, const std::set<std::string>& missing,
                            const gathered& g) {
  auto it = r.by_impl.find(impl);
  // Numbers come first here: a peer named with --missing still shows its figures if the samples
  // have some. The reasons for a blank are looked at only after that.
  if (it != r.by_impl.end() && it->second) return format_summary(it->second);
  if ((impl == "cpython" || impl == "ruby") && missing.count(impl)) return "not installed";
  auto u = g.unavailable.find(r.def->id);
  if (u != g.unavailable.end() && u->second.count(impl)) return "not available";
  return "";
}

void print_scheduling_table(const std::vector<row>& rows, const std::set<std::string>& missing,
                            const gathered& g) {
  std::vector<std::vector<std::string>> cells = {{"figure", "unit"}};
  for (auto& [impl, heading] : kSchedulingColumns) cells[0].push_back(heading);
  // These three headings follow the implementation columns, so each line below has to add its
  // ratio, target and verdict in this order after the same loop over kSchedulingColumns.
  for (const char* heading : {"ratio", "target (prompt resume)", "met"}) cells[0].push_back(heading);
  for (const row& r : rows) {
    std::vector<std::string> line = {r.def->title, r.def->unit};
    for (auto& column : kSchedulingColumns) line.push_back(scheduling_cell(r, column.first, missing, g));
    line.push_back(r.ratio ? format_number(*r.ratio) : "");
    line.push_back(target_text(*r.def));
    line.push_back(r.met ? (*r.met ? "yes" : "NO") : "");
    cells.push_back(line);
  }
  print_cells(cells);
}

// The scheduling figures in results.json: each column under its own key,
// "not installed" or "not available" where it has no figure for that reason.
json scheduling_json(const std::vector<row>& rows, const std::set<std::string>& missing, const gathered& g) {
  // Needs an entry for each implementation in kSchedulingColumns, because the lookup with at()
  // throws for a column that has none.
  static const std::map<std::string, std::string> keys = {
      {"ours", "ours"},    {"ours_prompt", "prompt_resume"}, {"ours_tick5", "tick_5ms"},
      {"raw", "baseline"}, {"cpython", "cpython"},           {"ruby", "ruby"}};
  json out = json::array();
  for (const row& r : rows) {
    json entry = {{"figure", r.def->title}, {"unit", r.def->unit}};
    for (auto& column : kSchedulingColumns) {
      auto it = r.by_impl.find(column.first);
      std::string text = scheduling_cell(r, column.first, missing, g);
      // A column holds one of three things: an object with the summary, a string with the reason
      // for its absence, or null when there is neither. A reader has to check the type before
      // taking the median.
      entry[keys.at(column.first)] = it != r.by_impl.end() && it->second ? summary_json(it->second)
                                     : text.empty()                      ? json(nullptr)
                                                                         : json(text);
    }
    entry["ratio"] = r.ratio ? json(*r.ratio) : json(nullptr);
    entry["target"] = r.def->kind == target_kind::none ? json(nullptr) : json(target_text(*r.def));
    // Names the column that the target and the verdict belong to. Entries from results_json have
    // no such key, which also tells the two kinds apart in the shared array.
    entry["target_of"] = "prompt_resume";
    entry["met"] = r.met ? json(*r.met) : json(nullptr);
    out.push_back(entry);
  }
  return out;
}

json results_json(const std::vector<row>& rows, const std::set<std::string>& missing) {
  json out = json::array();
  for (const row& r : rows) {
    auto impl_json = [&](const std::string& impl) -> json {
      // Converts to a JSON string, so a peer's key holds text instead of an object or null when it
      // was not installed.
      if (missing.count(impl)) return "not installed";
      auto it = r.by_impl.find(impl);
      return it == r.by_impl.end() ? json(nullptr) : summary_json(it->second);
    };
    json target = r.def->kind == target_kind::none ? json(nullptr) : json(target_text(*r.def));
    out.push_back({{"figure", r.def->title},
                   {"unit", r.def->unit},
                   {"ours", impl_json("ours")},
                   {"baseline", impl_json("raw")},
                   {"cpython", impl_json("cpython")},
                   {"ruby", impl_json("ruby")},
                   {"ratio", r.ratio ? json(*r.ratio) : json(nullptr)},
                   {"ratio_by_run", r.paired_ratios ? summary_json(r.paired_ratios) : json(nullptr)},
                   {"target", target},
                   {"met", r.met ? json(*r.met) : json(nullptr)}});
  }
  return out;
}

// --- chart ------------------------------------------------------------------------------

const std::map<std::string, std::string> kColours = {
    {"ours", "#1f77b4"},       {"raw", "#7f7f7f"},         {"cpython", "#2ca02c"},   {"ruby", "#d62728"},
    {"ours alloc", "#9ecae1"}, {"ours_prompt", "#9467bd"}, {"ours_tick5", "#aec7e8"}};

// What bar_panel needs to know of a bar besides its value. Names and colours go into the SVG
// unescaped, so they must not hold markup characters such as & or <.
struct series {
  std::string name;    // legend entry
  std::string colour;  // fill
};

// One panel: groups of bars, one bar per series, each a median with its range;
// on a logarithmic axis of whole decades with `log_scale`, for figures that
// span several.
void bar_panel(std::ostringstream& svg, double x0, double y0, double w, double h, const std::string& title,
               const std::string& unit, const std::vector<std::string>& groups, const std::vector<series>& ss,
               const std::vector<std::vector<std::optional<summary>>>& data, std::optional<double> guide,
               bool log_scale = false) {
  // Scaled to the medians: a range that reaches past the top is cut there.
  double top = 0;
  // data is indexed first by group and then by series, so it needs one inner vector per entry of
  // `groups`, each with one optional per entry of `ss`. An empty optional takes up its slot
  // without drawing a bar.
  for (auto& g : data)
    for (auto& s : g)
      if (s) top = std::max(top, s->median);
  // Counting the guide in keeps its line inside the plot even when all bars are far below it.
  if (guide) top = std::max(top, *guide);
  if (top <= 0) top = 1;
  // Leaves headroom above the tallest bar or the guide.
  top *= 1.15;
  // Rounded up to a round number, so that the ticks are round.
  double magnitude = std::pow(10.0, std::floor(std::log10(top)));
  // top / magnitude lies between 1 and 10, so the last step fits if no earlier one does. A guide
  // of 50 with lower bars gives 57.5, magnitude 10 and step 6: the axis ends at 60 and its ticks
  // fall on 0, 15, 30, 45 and 60.
  for (double step : {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0}) {
    if (top <= step * magnitude) {
      top = step * magnitude;
      break;
    }
  }
  // The logarithmic axis: from the decade below the least median to the
  // decade above the greatest.
  double bottom_decade = 0, top_decade = 1;
  if (log_scale) {
    // Starting from top keeps the logarithm finite when no median is positive. Zeros are left out,
    // as they have no place on a logarithmic axis.
    double least = top;
    for (auto& g : data)
      for (auto& s : g)
        if (s && s->median > 0) least = std::min(least, s->median);
    bottom_decade = std::floor(std::log10(least));
    // At least one decade is kept, because height divides by the difference. Medians from 0.03 to
    // 20 give a top of 25; 25 / 1.15 is about 21.7, so the axis runs from 10^-2 to 10^2.
    top_decade = std::max(bottom_decade + 1, std::ceil(std::log10(top / 1.15)));
  }
  // The height of a value, as a fraction of the plot's.
  auto height = [&](double v) {
    if (!log_scale) return v / top;
    // Zero has no logarithm, so it sits on the axis. The clamp below does the same for a range
    // that starts under the bottom decade, and stops one that passes the top decade.
    if (v <= 0) return 0.0;
    double f = (std::log10(v) - bottom_decade) / (top_decade - bottom_decade);
    return std::clamp(f, 0.0, 1.0);
  };
  // Of the panel, 50 px on the left hold the tick labels and 10 px on the right stay free; 60 px
  // at the bottom hold the group names and the legend, and 30 px at the top the title. A panel of
  // 420 by 340 leaves a plot of 360 by 250.
  double left = x0 + 50, bottom = y0 + h - 60, plot_h = h - 90, plot_w = w - 60;
  svg << "<text x='" << x0 + w / 2 << "' y='" << y0 + 18 << "' text-anchor='middle' font-weight='bold'>"
      << title << "</text>\n";
  svg << "<text x='" << x0 + 12 << "' y='" << y0 + h / 2 << "' transform='rotate(-90 " << x0 + 12 << " "
      << y0 + h / 2 << ")' text-anchor='middle' font-size='11'>" << unit << "</text>\n";
  svg << "<line x1='" << left << "' y1='" << bottom << "' x2='" << left + plot_w << "' y2='" << bottom
      << "' stroke='black'/>\n<line x1='" << left << "' y1='" << bottom << "' x2='" << left << "' y2='"
      << bottom - plot_h << "' stroke='black'/>\n";
  // One tick per decade on the logarithmic axis, otherwise four equal steps. The loop includes
  // both ends, so there is one more label than steps.
  int ticks = log_scale ? static_cast<int>(top_decade - bottom_decade) : 4;
  for (int t = 0; t <= ticks; t++) {
    // SVG's y grows downwards, so heights are subtracted from the bottom line, here and for the
    // bars.
    double v = log_scale ? std::pow(10.0, bottom_decade + t) : top * t / 4, y = bottom - plot_h * t / ticks;
    svg << "<text x='" << left - 4 << "' y='" << y + 4 << "' text-anchor='end' font-size='10'>"
        << format_number(v) << "</text>\n<line x1='" << left << "' y1='" << y << "' x2='" << left + plot_w
        << "' y2='" << y << "' stroke='#eee'/>\n";
  }
  double group_w = plot_w / static_cast<double>(groups.size());
  // The bars share 80% of a group's width, leaving 10% free on each side. With four groups and
  // four series in a 360 px plot a group is 90 px and a slot 18 px, of which the bar fills 90%.
  double bar_w = group_w * 0.8 / static_cast<double>(ss.size());
  for (size_t gi = 0; gi < groups.size(); gi++) {
    double gx = left + group_w * static_cast<double>(gi) + group_w * 0.1;
    svg << "<text x='" << gx + group_w * 0.4 << "' y='" << bottom + 14
        << "' text-anchor='middle' font-size='10'>" << groups[gi] << "</text>\n";
    for (size_t si = 0; si < ss.size(); si++) {
      const auto& s = data[gi][si];
      if (!s) continue;
      double x = gx + bar_w * static_cast<double>(si);
      double bh = plot_h * height(s->median);
      svg << "<rect x='" << x << "' y='" << bottom - bh << "' width='" << bar_w * 0.9 << "' height='" << bh
          << "' fill='" << ss[si].colour << "'><title>" << ss[si].name << ": " << format_summary(s) << " "
          << unit << "</title></rect>\n";
      // The line for the range stands at 0.45 of the slot, the middle of a bar that is 0.9 of it
      // wide.
      double ylo = bottom - plot_h * height(s->min), yhi = bottom - plot_h * height(s->max),
             cx = x + bar_w * 0.45;
      svg << "<line x1='" << cx << "' y1='" << ylo << "' x2='" << cx << "' y2='" << yhi
          << "' stroke='black' stroke-width='1'/>\n";
    }
  }
  if (guide) {
    double y = bottom - plot_h * height(*guide);
    svg << "<line x1='" << left << "' y1='" << y << "' x2='" << left + plot_w << "' y2='" << y
        << "' stroke='orange' stroke-dasharray='4 3'/>\n";
  }
  // The legend in a row under the axis, clear of the bars; each entry as wide
  // as its name (about 6 px a character at this size), wrapping to a new row
  // at the plot's edge.
  double lx = left, ly = bottom + 36;
  // In the convoy panel the first two names take 122 and 140 px; the third needs 116 more, which
  // passes the 360 px of the plot, so it starts the second row, where the other four fit. A third
  // row would reach below the 60 px margin of the panel.
  for (const series& e : ss) {
    double w = 14 + 6.0 * static_cast<double>(e.name.size()) + 12;
    // The first condition stops an entry wider than the whole plot from wrapping when it already
    // starts a row.
    if (lx > left && lx + w > left + plot_w) {
      lx = left;
      ly += 14;
    }
    svg << "<rect x='" << lx << "' y='" << ly - 9 << "' width='10' height='10' fill='" << e.colour
        << "'/><text x='" << lx + 14 << "' y='" << ly << "' font-size='10'>" << e.name << "</text>\n";
    lx += w;
  }
}

// A figure without a row and a row without this implementation give the same empty result, so a
// panel is drawn with a gap when figures were not measured.
std::optional<summary> find(const std::vector<row>& rows, const std::string& id, const std::string& impl) {
  for (const row& r : rows)
    if (r.def->id == id) {
      auto it = r.by_impl.find(impl);
      if (it != r.by_impl.end()) return it->second;
    }
  return std::nullopt;
}

// A panel's bars: for each figure of `ids`, a group of the summaries of
// `impls`.
std::vector<std::vector<std::optional<summary>>> panel_data(const std::vector<row>& rows,
                                                            const std::vector<std::string>& ids,
                                                            const std::vector<std::string>& impls) {
  std::vector<std::vector<std::optional<summary>>> data;
  for (auto& id : ids) {
    // One group per id, with one slot per implementation even when it has no data: dropping empty
    // ones would shift later bars to the wrong series.
    data.emplace_back();
    for (auto& impl : impls) data.back().push_back(find(rows, id, impl));
  }
  return data;
}

// The chart's second row: the short blocking calls beside compute threads,
// the library under each scheduling beside the others.
void scheduling_panels(std::ostringstream& svg, const std::vector<row>& rows, double y0, double pw,
                       double ph) {
  std::vector<series> all = {{"ours, 50 ms tick", kColours.at("ours")},
                             {"ours, prompt resume", kColours.at("ours_prompt")},
                             {"ours, 5 ms tick", kColours.at("ours_tick5")},
                             {"bare threads", kColours.at("raw")},
                             {"CPython", kColours.at("cpython")},
                             {"Ruby", kColours.at("ruby")}};
  {
    // Three lists run in parallel here: the group names follow the figure ids, and the
    // implementations follow the series in `all`. Reordering one means reordering its partner.
    std::vector<std::string> groups = {"1 beside, 4 CPUs", "4 beside, 4 CPUs", "1 beside, 1 CPU",
                                       "4 beside, 1 CPU"};
    auto data = panel_data(rows, {"convoy_1_4", "convoy_4_4", "convoy_1_1", "convoy_4_1"},
                           {"ours", "ours_prompt", "ours_tick5", "raw", "cpython", "ruby"});
    bar_panel(svg, 0, y0, pw, ph, "Convoy: round trip beside compute threads", "milliseconds (log)", groups,
              all, data, std::nullopt, true);
  }
  {
    std::vector<std::string> groups = {"median, 1 beside", "p99, 1 beside", "median, 4 beside",
                                       "p99, 4 beside"};
    // Leaves out all[2], the 5 ms tick, and the implementation list below leaves out "ours_tick5"
    // to match.
    std::vector<series> ss = {all[0], all[1], all[3], all[4], all[5]};
    auto data = panel_data(rows, {"reqresp_1_median", "reqresp_1_p99", "reqresp_4_median", "reqresp_4_p99"},
                           {"ours", "ours_prompt", "raw", "cpython", "ruby"});
    bar_panel(svg, pw, y0, pw, ph, "Request/response beside compute threads", "milliseconds (log)", groups,
              ss, data, std::nullopt, true);
  }
  {
    std::vector<std::string> groups = {"looper", "lesser compute", "greater compute"};
    std::vector<series> ss = {all[0], all[1]};
    auto data = panel_data(rows, {"starvation_looper", "starvation_compute_min", "starvation_compute_max"},
                           {"ours", "ours_prompt"});
    // The guide marks a third: the looper and two compute threads make three contenders, and an
    // equal share for each would be 1/3.
    bar_panel(svg, 2 * pw, y0, pw, ph, "Looping blocking sections: held shares", "fraction of the time",
              groups, ss, data, 1.0 / 3);
  }
}

std::string chart_svg(const std::vector<row>& rows, const std::vector<row>& scheduling) {
  std::ostringstream svg;
  const double pw = 420, ph = 340;
  // The second row of panels takes up space only when there are scheduling rows. The extra 30 px
  // of the image hold the caption, giving a height of 370 or 710 px.
  double height = scheduling.empty() ? ph : 2 * ph;
  svg << "<svg xmlns='http://www.w3.org/2000/svg' width='" << 3 * pw << "' height='" << height + 30
      << "' font-family='sans-serif' font-size='12'>\n<rect width='100%' height='100%' fill='white'/>\n";
  std::vector<series> four = {{"ours", kColours.at("ours")},
                              {"raw", kColours.at("raw")},
                              {"CPython", kColours.at("cpython")},
                              {"Ruby", kColours.at("ruby")}};
  {
    std::vector<std::string> groups = {"yield, 4 CPUs", "yield, 1 CPU", "wake, 4 CPUs", "wake, 1 CPU"};
    auto data = panel_data(
        rows, {"handover_yield_4", "handover_yield_1", "handover_wake_4", "handover_wake_1"}, kImpls);
    bar_panel(svg, 0, 0, pw, ph, "Hand-over of the lock", "microseconds", groups, four, data, std::nullopt);
  }
  {
    std::vector<std::string> groups = {"median", "99th percentile", "maximum"};
    // Skips four[1], raw, since this panel's data has no column for it.
    std::vector<series> three = {four[0], four[2], four[3]};
    auto data =
        panel_data(rows, {"io_wakeup_median", "io_wakeup_p99", "io_wakeup_max"}, {"ours", "cpython", "ruby"});
    bar_panel(svg, pw, 0, pw, ph, "I/O wake-up under a compute-bound thread", "milliseconds", groups, three,
              data, 50.0);
  }
  {
    std::vector<std::string> groups = {"D = 2", "D = 4", "D = 8"};
    std::vector<series> ss = {{"computing", kColours.at("ours")},
                              {"allocating", kColours.at("ours alloc")},
                              {"bare threads", kColours.at("raw")},
                              {"CPython", kColours.at("cpython")},
                              {"Ruby", kColours.at("ruby")}};
    std::vector<std::vector<std::optional<summary>>> data;
    // Built by hand and not with panel_data, because one group mixes two figures: the allocating
    // bar comes from another id than the rest. The order must match `ss` above.
    for (const char* d : {"2", "4", "8"}) {
      data.push_back({find(rows, std::string("scaling_compute_") + d, "ours"),
                      find(rows, std::string("scaling_alloc_") + d, "ours"),
                      find(rows, std::string("scaling_compute_") + d, "raw"),
                      find(rows, std::string("scaling_compute_") + d, "cpython"),
                      find(rows, std::string("scaling_compute_") + d, "ruby")});
    }
    bar_panel(svg, 2 * pw, 0, pw, ph, "Scaling: ours over domains, the rest over threads", "fraction of D",
              groups, ss, data, 0.9);
  }
  if (!scheduling.empty()) scheduling_panels(svg, scheduling, ph, pw, ph);
  svg << "<text x='8' y='" << height + 20
      << "' font-size='10'>Bars: median of the repetitions; lines: their range. Dashed: the target (0.9 of "
         "D) "
         "and one tick (50 ms)"
      << (scheduling.empty() ? "" : "; for the held shares, a third") << ".</text>\n</svg>\n";
  return svg.str();
}

// --- Google Benchmark results -----------------------------------------------------------

int convert_gbench(const std::string& path, const std::string& cpus) {
  std::ifstream in(path);
  // Parsing without exceptions turns a file that cannot be read or is not JSON into a discarded
  // value, which is reported below with exit status 1.
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.contains("benchmarks")) {
    std::cerr << "vorn_bench_report: " << path << " is not a Google Benchmark JSON file\n";
    return 1;
  }
  for (const json& b : j["benchmarks"]) {
    // Passes over the aggregate entries that Google Benchmark adds for repeated runs, such as mean
    // and median. The report computes its own median, and would otherwise count them as further
    // repetitions.
    if (b.value("run_type", "iteration") != "iteration" || b.contains("error_occurred")) continue;
    std::string name = b.value("run_name", b.value("name", ""));
    auto slash = name.find('/');
    if (slash == std::string::npos) continue;
    // The first part of the name is the figure and the second the implementation; what follows is
    // cut off. "create_join/ours/real_time" gives "create_join" and "ours". A name without a slash
    // is ignored.
    std::string figure = name.substr(0, slash), impl = name.substr(slash + 1);
    auto cut = impl.find('/');
    if (cut != std::string::npos) impl = impl.substr(0, cut);
    std::string unit = b.value("time_unit", "ns");
    // Factor to nanoseconds. A unit that is none of the three is taken as seconds.
    double scale = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : 1e9;
    double ops = b.value("ops_per_iter", 1.0);
    // One iteration may perform many operations, so its time is divided by their number: 3 ms with
    // ops_per_iter 1000 is 3,000,000 / 1000 = 3000 ns, written as 3 us for a hand-over. Without
    // that counter one operation per iteration is assumed.
    double ns = b["real_time"].get<double>() * scale / ops;
    double csw = b.value("csw_per_op", 0.0);
    auto line = [&](const std::string& fig, double v) {
      // dump() without an indent keeps the object on one line, as read_samples requires.
      std::cout << json{{"figure", fig}, {"impl", impl}, {"value", v}}.dump() << "\n";
    };
    if (figure == "handover_yield" || figure == "handover_wake") {
      // The CPU count completes the id, as in handover_yield_4, so it must be given as the
      // definitions spell it. The division by 1e3 turns nanoseconds into the microseconds that
      // those definitions state as their unit.
      line(figure + "_" + cpus, ns / 1e3);
      line((figure == "handover_yield" ? "csw_yield_" : "csw_wake_") + cpus, csw);
    } else if (figure == "create_join") {
      line(figure, ns / 1e3);
    } else {
      // Other benchmarks stay in nanoseconds, the unit stated for the blocking-section figures. A
      // new benchmark shown in another unit needs its own branch above.
      line(figure, ns);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "gbench") return convert_gbench(args[1], args[2]);
  if (args.size() >= 3 && args[0] == "table") {
    std::set<std::string> missing;
    bool quick = false;
    // Options are read after the two paths, in any order, and unknown ones are passed over.
    // --missing consumes the next argument, whatever it is.
    for (size_t i = 3; i < args.size(); i++) {
      if (args[i] == "--missing" && i + 1 < args.size())
        missing.insert(args[++i]);
      else if (args[i] == "--quick")
        quick = true;
    }
    gathered g = read_samples(args[1]);
    std::vector<row> rows = build_rows(g, !quick);
    print_table(rows, missing);
    // Judged on the prompt-resume column, while the first table is judged on "ours". The rows of
    // both come from the same samples.
    std::vector<row> scheduling = build_rows(g, !quick, scheduling_figures(), "ours_prompt");
    json results = results_json(rows, missing);
    // The io_wakeup figures belong to both lists, so samples of io_wakeup alone are enough to make
    // this table and the chart's second row appear.
    if (!scheduling.empty()) {
      std::cout << "\nShort blocking calls beside compute threads (targets: with prompt resume)\n";
      print_scheduling_table(scheduling, missing, g);
      // Appended to the same array, after the main figures, so results.json is one flat list.
      for (json& entry : scheduling_json(scheduling, missing, g)) results.push_back(entry);
    }
    // The directory must exist, as ofstream does not create it. Each stream is a temporary that is
    // closed at the end of its statement, so both files are closed before the message below is
    // printed.
    std::ofstream(args[2] + "/results.json") << results.dump(2) << "\n";
    std::ofstream(args[2] + "/chart.svg") << chart_svg(rows, scheduling);
    std::cout << "\nwrote " << args[2] << "/results.json and " << args[2] << "/chart.svg\n";
    // A missed target does not change the exit status; a caller has to read "met" in results.json.
    // Status 1 stands for an unusable benchmark file and 2 for wrong usage.
    return 0;
  }
  std::cerr
      << "usage: vorn_bench_report gbench FILE CPUS | table SAMPLES OUT_DIR [--missing NAME]... [--quick]\n";
  return 2;
}
