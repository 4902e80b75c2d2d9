// The demo's command line.
#pragma once

#include <string>

namespace demo {

struct options {
  int domains = 2;
  int threads = 0;  // 0: the default of each domain (4 in domain 0, 3 in the others)
  double seconds = 3.0;
  std::string out_dir = ".";
  bool trace = true;
  bool prompt_resume = false;
  bool help = false;
};

constexpr int max_domains = 8;
constexpr int max_threads = 32;
constexpr double max_seconds = 60;

// Parses argv; on a bad option or value, fills `error` with what is wrong and
// returns false.
bool parse_options(int argc, char** argv, options& opts, std::string& error);

extern const char* const usage;

}  // namespace demo
