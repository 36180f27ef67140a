// Runs vrel_client, vrel_cached or another program and catches what it prints.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace velmora::test {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `program` with `args`; its standard output goes to `stdout_path`
// when one is given (and `out` stays empty).
Outcome run_program(const char* program, std::vector<std::string> args, const char* stdout_path = nullptr);

// Runs `program` with `args` and its standard output on a pipe whose
// reading end is closed (`out` stays empty).
Outcome run_program_to_closed_pipe(const char* program, std::vector<std::string> args);

// Runs the built vrel_client with `args`; its standard output goes to
// `stdout_path` when one is given (and `out` stays empty).
Outcome vrel_client(std::vector<std::string> args, const char* stdout_path = nullptr);

// A vrel_client command line it refuses, and the complaint it names.
struct UsageCase {
  std::vector<std::string> args;
  const char* complaint;
};

// Runs vrel_client with each case's arguments and expects exit status 2,
// "vrel_client: COMPLAINT" and the pointer to --help on standard error,
// and nothing on standard output.
void expect_usage_errors(std::span<const UsageCase> cases);

// Runs the built vrel_cached with `args`; for those that make it exit.
Outcome vrel_cached(std::vector<std::string> args);

}  // namespace velmora::test
