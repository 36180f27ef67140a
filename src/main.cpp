// vrel_cached: serves prepared copies of shared libraries over /run/vrel_cache.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "connection/service/listener_signals.hpp"
#include "connection/listener/server.hpp"
#include "log.hpp"

namespace {

constexpr const char* kHelp =
    "Usage: vrel_cached [--help | --version | --check-config [FILE]]\n"
    "\n"
    "Keeps one in-memory cache of prepared copies of shared libraries and hands\n"
    "them to local processes over the Unix socket /run/vrel_cache. Runs in the\n"
    "foreground and logs to standard error.\n"
    "\n"
    "  --help                 print this text and exit\n"
    "  --version              print the version and exit\n"
    "  --check-config [FILE]  read FILE (by default the configuration file) as a\n"
    "                         start or a reload would; exit 0 when it is fit,\n"
    "                         else 1 with the reason on standard error\n"
    "\n"
    "Configuration: /etc/kestrune/vrel_cached.conf (max_cache_size,\n"
    "max_cache_entries, max_connections_per_user, max_copy_age, prepare,\n"
    "prepare_min_size).\n"
    "Log filter: VELMORA_LOG (default warn).\n"
    "SIGUSR1 writes one statistics line to standard error; SIGHUP reads the\n"
    "configuration again and applies it, keeping the cached copies.\n";

// Descriptors 0, 1 and 2 that are closed get /dev/null, so that neither the
// listener nor a client's socket takes one of them and receives log lines.
// Whether all three are open now.
bool open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number, which is `fd`: the ones below are open.
    if (::open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

// --check-config: 0 when `path` reads as a configuration, else 1 after the
// reason. Nothing is printed for a fit file, so that a reload that runs the
// check first adds no line to the journal.
int check_config(const char* path, bool journal) {
  auto read = velmora::read_config_file(path);
  if (read) return 0;
  std::fprintf(stderr, "%sCould not read config file %s: %s\n", journal ? "<3>" : "", path,
               read.error().message().c_str());
  return 1;
}

// The line a failed start ends with.
std::string exit_report(const velmora::Error& error, bool journal) {
  return (journal ? "<3>Error: " : "Error: ") + error.diagnostic() + "\n";
}

// How long a failed start waits for standard error to take what is queued.
constexpr std::chrono::milliseconds kExitPatience{1000};

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;

  if (!open_standard_descriptors()) return 1;

  // What is written beside the records carries the journal's priority too
  // when standard error is its stream.
  const bool journal = log::is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  // --help, --version and --check-config answer without starting, the first
  // of them that is given; other arguments are ignored.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--check-config") {
      const bool file_given = i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--");
      return check_config(file_given ? argv[i + 1] : kConfigPath, journal);
    }
    if (argument == "--help") {
      std::fputs(kHelp, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argument == "--version") {
      std::fputs("vrel_cached " VELMORA_VERSION "\n", stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }

  std::signal(SIGPIPE, SIG_IGN);
  // The preparation reaps its workers with waitpid: an ignored SIGCHLD,
  // inherited through exec, would have the kernel reap them first.
  std::signal(SIGCHLD, SIG_DFL);
  // SIGUSR1 (statistics) and SIGHUP (reload) are read by the listener
  // through a signalfd; blocked here, before any thread exists, they are
  // blocked in every thread.
  const sigset_t signals = connection::listener_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // An ignored disposition inherited through exec would not matter while
  // they are blocked, but the default is what the signalfd expects.
  for (int signal_number : connection::kListenerSignals) std::signal(signal_number, SIG_DFL);

  std::vector<std::string> warnings;
  auto filter = log::Filter::parse(log::filter_text_from_env(std::getenv("VELMORA_LOG")), &warnings);
  auto installed = log::install(std::move(filter));
  // Without the logger's writer, these lines and the report are written
  // directly, as the process's last act.
  for (const auto& warning : warnings) {
    const std::string line = (journal ? "<4>" : "") + warning + "\n";
    installed ? log::write_text(line) : (void)std::fputs(line.c_str(), stderr);
  }
  if (!installed) {
    std::fputs(exit_report(installed.error(), journal).c_str(), stderr);
    return 1;
  }

  connection::ServerSetup setup;
  // The installed worker; VELMORA_PREPARE_WORKER, set by whoever starts the
  // daemon (never by a client), names another, as the tests do.
  const char* worker = std::getenv("VELMORA_PREPARE_WORKER");
  setup.worker_path = worker && *worker ? worker : VELMORA_WORKER_PATH;
  setup.signals = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (setup.signals < 0)
    VELMORA_LOG(log::Level::Warn, "Velmora",
                "Could not watch for SIGUSR1 and SIGHUP: " + Error::last_os_error().message());

  Config config;
  if (auto read = read_config_file(kConfigPath)) {
    config = *read;
  } else {
    VELMORA_LOG(log::Level::Warn, "Velmora",
                std::string("Could not read config file ") + kConfigPath + ": " + read.error().message());
  }

  auto served = connection::start_server(config, setup);
  if (!served) {
    // After the lines logged before it, through the same queue, so that a
    // stalled reader of standard error holds the exit up for a second at
    // most (the report is then lost with whatever else is queued).
    log::write_text(exit_report(served.error(), journal));
    log::flush(kExitPatience);
    return 1;
  }
  return 0;
}
