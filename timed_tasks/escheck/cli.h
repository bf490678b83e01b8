// The command line: the job takes no arguments besides --help and --version.
//
// Thread contract: none; called once from main.
#pragma once

#include <optional>

namespace escheck {

// Exit statuses of the job.
inline constexpr int EXIT_RUN_OK = 0;
inline constexpr int EXIT_RUN_FAILED = 1;  // search client not created, or the day not fully read
inline constexpr int EXIT_USAGE = 2;       // bad arguments or settings; no peer contacted

// HandleCommandLine answers --help and --version and refuses anything else.
// It returns the exit status when the process should end now, and nullopt
// when the run should go ahead.
std::optional<int> HandleCommandLine(int argc, char** argv);

}  // namespace escheck
