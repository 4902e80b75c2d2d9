/*
 * Turns the argument vector into an options struct and holds the help text. parse_options walks
 * the arguments once and writes values straight into the caller's struct, passing numbers to two
 * helpers that store nothing unless the whole string is valid. The first problem stops the walk,
 * leaving options accepted before it already set. A repeated option takes its last value.
 */
#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace demo {

// Limits and defaults are spelled out as text here, so a change to max_domains, max_threads,
// max_seconds or the struct's defaults has to be repeated in these lines.
const char* const usage =
    "usage: vorn_demo [options]\n"
    "\n"
    "Runs threads in several domains under the thread library and shows who held\n"
    "each domain: a progress line while it runs, then a table of contention\n"
    "figures, timeline.svg and trace.json (Trace Event Format, for Perfetto or\n"
    "chrome://tracing).\n"
    "\n"
    "Domain 0 runs compute-bound threads, a thread reading a pipe fed by a child\n"
    "process and two foreign threads; every other domain runs threads that\n"
    "allocate and yield.\n"
    "\n"
    "options:\n"
    "  --domains N    domains to run, 1 to 8 (default 2)\n"
    "  --threads N    worker threads in each domain, 1 to 32 (default 4 compute\n"
    "                 threads in domain 0, 3 allocating threads elsewhere)\n"
    "  --seconds S    how long the workers run, more than 0 and at most 60\n"
    "                 (default 3)\n"
    "  --out DIR      where timeline.svg and trace.json go (default: the current\n"
    "                 directory; made if missing)\n"
    "  --no-trace     record no events and write neither file; the table is\n"
    "                 still printed\n"
    "  --prompt-resume\n"
    "                 turn the prompt-resume policy on: a thread back from a\n"
    "                 blocking section gets its domain back within a short slice\n"
    "                 instead of waiting for ticks (compare the table's waits\n"
    "                 after blocking sections with and without it)\n"
    "  --help         this text\n";

namespace {

bool parse_int(const std::string& name, const std::string& text, int lo, int hi, int& out, std::string& error) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // strtol reports overflow through errno but does not clear it, hence the reset above. An empty
  // string would look like a complete 0, so it is tested separately; '4x' stops at the x and is
  // refused.
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
    error = name + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
            ", not '" + text + "'";
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool parse_seconds(const std::string& text, double& out, std::string& error) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod also accepts 'nan' and 'inf'. A NaN makes both comparisons false, so isfinite is what
  // keeps it out.
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0 || v > max_seconds) {
    error = "--seconds must be a number of seconds, more than 0 and at most 60, not '" + text + "'";
    return false;
  }
  out = v;
  return true;
}

}  // namespace

bool parse_options(int argc, char** argv, options& opts, std::string& error) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    std::string name = arg, val;
    bool has_value = false;
    size_t eq = arg.find('=');
    // Splits at the first '=' only: '--out=a=b' gives the name --out and the value a=b.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      val = arg.substr(eq + 1);
      has_value = true;
    }
    // Fetches the value from after the '=' or from the next argument. The second case advances the
    // loop's own i, so that the value is not read again as an option.
    auto value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      val = argv[++i];
      return true;
    };
    if (name == "--help" || name == "-h") {
      opts.help = true;
    } else if (name == "--no-trace" && !has_value) {
      // A flag written with '=value' skips this branch and ends up as an unknown option.
      opts.trace = false;
    } else if (name == "--prompt-resume" && !has_value) {
      opts.prompt_resume = true;
    } else if (name == "--domains") {
      if (!value() || !parse_int(name, val, 1, max_domains, opts.domains, error)) return false;
    } else if (name == "--threads") {
      if (!value() || !parse_int(name, val, 1, max_threads, opts.threads, error)) return false;
    } else if (name == "--seconds") {
      if (!value() || !parse_seconds(val, opts.seconds, error)) return false;
    } else if (name == "--out") {
      if (!value()) return false;
      if (val.empty()) {
        error = "--out needs a directory, not an empty name";
        return false;
      }
      opts.out_dir = val;
    } else {
      error = "unknown option '" + arg + "'";
      return false;
    }
  }
  return true;
}

}  // namespace demo
