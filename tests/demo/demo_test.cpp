// The demo as a user runs it: a one-second run prints the table and writes a
// trace that parses, with events for every thread, and a timeline that is
// well-formed XML with one lane per thread; bad options are refused with a
// message and a non-zero exit.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct run_result {
  int status = -1;  // the exit status, or -1 if the demo did not exit normally
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A fresh directory for one test's files.
std::string scratch_dir() {
  char pattern[] = "/tmp/vorn-demo-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  EXPECT_NE(dir, nullptr);
  return dir != nullptr ? dir : "/tmp";
}

run_result run_demo(const std::vector<std::string>& args, const std::string& dir) {
  std::string cmd = quoted(VORN_DEMO_BINARY);
  for (const auto& a : args) cmd.append(" ").append(quoted(a));
  cmd.append(" >").append(quoted(dir + "/stdout"));
  cmd.append(" 2>").append(quoted(dir + "/stderr")).append(" </dev/null");
  int raw = std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): the test's only thread
  run_result r;
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  r.out = slurp(dir + "/stdout");
  r.err = slurp(dir + "/stderr");
  return r;
}

// --- a small XML check ------------------------------------------------------------

struct element {
  std::string name;
  std::map<std::string, std::string> attrs;
};

// Checks that `text` is one well-formed XML element (tags nest and close,
// attributes are quoted and unique, entities are known) and collects its
// elements in document order.  Returns the first fault, or "".
std::string parse_xml(const std::string& text, std::vector<element>& elements) {
  size_t i = 0;
  std::vector<std::string> open;
  bool root_seen = false;
  auto check_text = [&](size_t from, size_t to) -> std::string {
    for (size_t k = from; k < to; k++) {
      if (text[k] == '<') return "stray '<'";
      if (text[k] != '&') continue;
      size_t semi = text.find(';', k);
      if (semi == std::string::npos || semi > to) return "unterminated entity";
      std::string ent = text.substr(k + 1, semi - k - 1);
      if (ent != "lt" && ent != "gt" && ent != "amp" && ent != "quot" && ent != "apos" && ent[0] != '#')
        return "unknown entity &" + ent + ";";
    }
    return "";
  };
  while (i < text.size()) {
    size_t lt = text.find('<', i);
    if (lt == std::string::npos) {
      if (!open.empty()) return "text after the last tag inside <" + open.back() + ">";
      break;
    }
    std::string fault = check_text(i, lt);
    if (!fault.empty()) return fault;
    if (text.compare(lt, 4, "<!--") == 0 || text.compare(lt, 2, "<?") == 0) {
      size_t end = text.find(text[lt + 1] == '!' ? "-->" : "?>", lt);
      if (end == std::string::npos) return "unterminated comment or declaration";
      i = end + 2;
      continue;
    }
    size_t gt = text.find('>', lt);
    if (gt == std::string::npos) return "unterminated tag";
    std::string tag = text.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (!tag.empty() && tag[0] == '/') {
      std::string name = tag.substr(1);
      if (open.empty() || open.back() != name) return "</" + name + "> closes nothing open";
      open.pop_back();
      continue;
    }
    bool self_closing = !tag.empty() && tag.back() == '/';
    if (self_closing) tag.pop_back();
    size_t k = tag.find_first_of(" \t\n");
    element e;
    e.name = tag.substr(0, k);
    if (e.name.empty()) return "tag without a name";
    if (open.empty()) {
      if (root_seen) return "a second root element <" + e.name + ">";
      root_seen = true;
    }
    while (k != std::string::npos && k < tag.size()) {
      k = tag.find_first_not_of(" \t\n", k);
      if (k == std::string::npos) break;
      size_t eq = tag.find('=', k);
      if (eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"')
        return "unquoted attribute in <" + e.name + ">";
      size_t close = tag.find('"', eq + 2);
      if (close == std::string::npos) return "unterminated attribute in <" + e.name + ">";
      std::string key = tag.substr(k, eq - k);
      if (!e.attrs.emplace(key, tag.substr(eq + 2, close - eq - 2)).second)
        return "attribute " + key + " twice in <" + e.name + ">";
      fault = check_text(eq + 2 + (lt + 1), close + (lt + 1));
      if (!fault.empty()) return fault + " in an attribute";
      k = close + 1;
    }
    elements.push_back(e);
    if (!self_closing) open.push_back(e.name);
  }
  if (!open.empty()) return "<" + open.back() + "> never closed";
  if (!root_seen) return "no element";
  return "";
}

TEST(XmlCheck, FindsTheFaultsItLooksFor) {
  const std::pair<const char*, bool> cases[] = {
      {"<svg a=\"1\"><g><rect/></g></svg>", true},
      {"<svg><g></svg>", false},
      {"<svg a=1/>", false},
      {"<svg a=\"1\" a=\"2\"/>", false},
      {"<svg>&nbsp;</svg>", false},
      {"<svg/><svg/>", false},
  };
  for (const auto& [text, good] : cases) {
    std::vector<element> elements;
    EXPECT_EQ(parse_xml(text, elements).empty(), good) << text;
  }
}

// --- the demo -------------------------------------------------------------------------

TEST(Demo, OneSecondRunPrintsTheTableAndWritesTraceAndTimeline) {
  std::string dir = scratch_dir();
  run_result r = run_demo({"--seconds", "1", "--out", dir}, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("domain 0: the master lock was held"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("domain 1: the master lock was held"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("came through intact"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[ 1.0 s of 1.0 s]"), std::string::npos) << r.out;

  // The trace: a process per domain, a named thread per lane, and for every
  // thread intervals of its own.
  nlohmann::json trace = nlohmann::json::parse(slurp(dir + "/trace.json"));
  ASSERT_TRUE(trace.contains("traceEvents"));
  std::map<int64_t, std::string> thread_names;
  std::map<int64_t, int> intervals;
  std::set<int> processes;
  for (const auto& e : trace["traceEvents"]) {
    std::string ph = e.at("ph");
    if (ph == "M" && e.at("name") == "thread_name") thread_names[e.at("tid")] = e.at("args").at("name");
    if (ph == "M" && e.at("name") == "process_name") processes.insert(e.at("pid").get<int>());
    if (ph == "X") {
      EXPECT_GE(e.at("dur").get<double>(), 0.0);
      intervals[e.at("tid")]++;
    }
  }
  EXPECT_EQ(processes, (std::set<int>{0, 1}));
  // Domain 0: main, 4 compute threads, the pipe reader, 2 foreign threads;
  // domain 1: its first thread and 3 allocating threads.
  EXPECT_EQ(thread_names.size(), 12u);
  for (const auto& [tid, name] : thread_names) EXPECT_GT(intervals[tid], 0) << name;

  // The timeline: well-formed, one lane per thread of the trace.
  std::vector<element> elements;
  std::string svg = slurp(dir + "/timeline.svg");
  ASSERT_EQ(parse_xml(svg, elements), "");
  ASSERT_FALSE(elements.empty());
  EXPECT_EQ(elements[0].name, "svg");
  std::set<int64_t> lanes;
  for (const auto& e : elements) {
    auto cls = e.attrs.find("class");
    if (e.name == "g" && cls != e.attrs.end() && cls->second == "lane") {
      int64_t tid = std::stoll(e.attrs.at("data-thread"));
      EXPECT_TRUE(lanes.insert(tid).second) << "two lanes for thread " << tid;
      EXPECT_EQ(thread_names.count(tid), 1u) << "lane of thread " << tid << " not in the trace";
    }
  }
  EXPECT_EQ(lanes.size(), thread_names.size());
}

TEST(Demo, WithoutTraceWritesNoFilesButPrintsTheTable) {
  std::string dir = scratch_dir();
  run_result r = run_demo({"--seconds", "0.3", "--domains", "1", "--threads", "1", "--no-trace", "--out", dir}, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("domain 0: the master lock was held"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("domain 1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("scheduling: prompt resume off"), std::string::npos) << r.out;
  EXPECT_NE(access((dir + "/stdout").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir + "/timeline.svg").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir + "/trace.json").c_str(), F_OK), -1);
}

// The 99th percentile of the pipe reader's waits after its blocking
// sections, from its row of the table, in ms; -1 if there is no such row.
double pipe_reader_p99_ms(const std::string& out) {
  size_t row = out.find("pipe reader #");
  if (row == std::string::npos) return -1;
  std::string line = out.substr(row, out.find('\n', row) - row);
  size_t slash = line.find(" / ");
  if (slash == std::string::npos) return -1;
  return std::strtod(line.c_str() + slash + 3, nullptr);
}

// The pipe reader waits for ticks of four compute threads (a p99 of about
// 200 ms) unless the policy is on.  On, its longest waits come when the
// returning threads together (the reader and the two foreign threads) are
// over their share and wait for their turn: a few milliseconds, about ten
// under ThreadSanitizer, within half a tick interval.  Three seconds give
// the reader more than a hundred waits, so that the 99th percentile is not
// its one longest wait.
TEST(Demo, PromptResumeSaysSoAndShortensThePipeReadersWaits) {
  std::string dir = scratch_dir();
  run_result r = run_demo({"--seconds", "3", "--domains", "1", "--no-trace", "--prompt-resume"}, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("scheduling: prompt resume on"), std::string::npos) << r.out;
  double p99 = pipe_reader_p99_ms(r.out);
  EXPECT_GE(p99, 0) << r.out;
  EXPECT_LT(p99, 25) << r.out;
}

TEST(Demo, HelpListsEveryOption) {
  std::string dir = scratch_dir();
  run_result r = run_demo({"--help"}, dir);
  EXPECT_EQ(r.status, 0);
  for (const char* opt : {"--domains", "--threads", "--seconds", "--out", "--no-trace", "--prompt-resume", "--help"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(Demo, BadOptionsAreRefusedWithAMessage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--threads", "0"}, "--threads must be a whole number from 1 to 32, not '0'"},
      {{"--threads", "4x"}, "--threads must be a whole number from 1 to 32, not '4x'"},
      {{"--domains", "9"}, "--domains must be a whole number from 1 to 8, not '9'"},
      {{"--seconds", "-1"}, "--seconds must be a number of seconds, more than 0 and at most 60, not '-1'"},
      {{"--seconds=nan"}, "--seconds must be a number of seconds, more than 0 and at most 60, not 'nan'"},
      {{"--seconds"}, "--seconds needs a value"},
      {{"--out", ""}, "--out needs a directory, not an empty name"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--no-trace=yes"}, "unknown option '--no-trace=yes'"},
      {{"--prompt-resume=1"}, "unknown option '--prompt-resume=1'"},
  };
  std::string dir = scratch_dir();
  for (const auto& [args, message] : cases) {
    run_result r = run_demo(args, dir);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("vorn_demo: " + message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
  // An output directory that cannot be made.
  run_result r = run_demo({"--seconds", "0.1", "--out", "/proc/no-such-place/x"}, dir);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("vorn_demo: cannot make the directory /proc/no-such-place/x"), std::string::npos) << r.err;
}

}  // namespace
