// escheck: checks yesterday's bidding documents against the search index and
// asks the indexing service to index the ones it lacks.

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "timed_tasks/escheck/cli.h"
#include "timed_tasks/escheck/id_find.h"
#include "timed_tasks/escheck/memory_settings.h"
#include "timed_tasks/escheck/operator_files/run_report.h"
#include "timed_tasks/escheck/settings.h"
#include "timed_tasks/escheck/setup_check.h"
#include "toolbelt/log.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/own_descriptors.h"
#include "toolbelt/stop_signal.h"

int main(int argc, char** argv) {
  // Before anything is opened: the descriptors a caller may name as
  // /dev/fd/N are those it handed over.
  toolbelt::NoteStartDescriptors();
  const bool allocatorSet = escheck::SetUpAllocator();  // before any other thread
  auto parsed = escheck::ParseCommandLine(argc, argv);
  if (const int* exitNow = std::get_if<int>(&parsed)) return *exitNow;
  const auto& options = std::get<escheck::RunOptions>(parsed);
  if (options.LogFormat == "json") toolbelt::SetLogFormat(toolbelt::LogFormat::Json);
  // How the log is written so that a reader that stops reading never holds
  // the run; it needs /proc/self/fd, which the next step closes to other
  // users.
  toolbelt::PrepareLogDescriptors();
  // The process holds passwords: no core dump of it, and no other process
  // of the same user reads its memory.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    toolbelt::Log("warning: the process could not be made undumpable:", std::strerror(errno));
  }
  if (!allocatorSet) {
    toolbelt::Log("warning: the allocator's settings could not be made; running with its defaults");
  }

  // A peer that closes its end while we write must fail that write, not end
  // the process: the HTTP client is told to use no signals of its own.
  std::signal(SIGPIPE, SIG_IGN);
  toolbelt::mongodb::InitDriver();  // before any other thread exists
  // SIGTERM and SIGINT stop the run at its next safe point; from here on
  // every thread starts with them blocked.
  // Said after everything that a stop wakes has been woken.
  auto saySo = [](int sig) {
    toolbelt::Log(toolbelt::Severity::Warning,
                  "stop requested (" + escheck::SignalName(sig) +
                      "): no further request is sent; the run ends at its next safe point");
  };
  if (auto st = toolbelt::InstallStopSignals(saySo); !st) {
    toolbelt::Log(toolbelt::Severity::Error, "escheck:", st.Err().Message);
    std::_Exit(escheck::EXIT_RUN_FAILED);  // as every run ends: nothing torn down
  }

  auto settings = escheck::LoadSettings(escheck::ProcessEnv(), escheck::ProcessEnvNames());
  if (!settings) {
    toolbelt::Log(toolbelt::Severity::Error, "escheck:", settings.Err().Message);
    return escheck::EXIT_USAGE;
  }
  if (!options.LogFormat && settings->LogFormat == "json") {
    toolbelt::SetLogFormat(toolbelt::LogFormat::Json);
  }
  for (const auto& warning : settings->Warnings) toolbelt::Log(warning);
  if (options.CatchUpDays && settings->StateFile.empty()) {
    toolbelt::Log("escheck: --catch-up needs the setting StateFile (ESCHECK_STATE_FILE)");
    return escheck::EXIT_USAGE;
  }

  if ((options.Orphans || options.DeleteOrphans || options.Counts) &&
      settings->IndexTimeField.empty()) {
    const char* option = options.Counts          ? "--counts"
                         : options.DeleteOrphans ? "--delete-orphans"
                                                 : "--orphans";
    toolbelt::Log(toolbelt::Severity::Error, "escheck:", option,
                  "needs the setting IndexTimeField (ESCHECK_INDEX_TIME_FIELD)");
    return escheck::EXIT_USAGE;
  }

  int status = escheck::EXIT_RUN_FAILED;
  try {
    status = options.CheckSetup ? escheck::CheckSetup(*settings, options)
                                : escheck::findIDHWY(*settings, options);
  } catch (const std::bad_alloc&) {
    // The phases end their days cleanly when memory runs out; this is for
    // what is left (a log line, the dispatch's own payload). Said without
    // allocating, and never as an abort.
    static const char LINE[] =
        "escheck: out of memory: the run ends here, without its report, metrics or state\n";
    [[maybe_unused]] const ssize_t n = ::write(2, LINE, sizeof(LINE) - 1);
  }

  // End at once: the datagram reader, reply handlers and the clients'
  // background threads are not waited for, and nothing is torn down under
  // them or said to a peer; the exit closes the sockets.
  std::_Exit(status);
}
