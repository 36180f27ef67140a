// vrel_client as a program, against the scripted stand-in daemon: what it
// prints, the exit statuses, that query declines a module file at once, and
// that fill copies the prepared bytes and reports the offset.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <velmora/client.h>

#include "support/fake_daemon.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"

namespace velmora::test {
namespace {

using After = FakeDaemon::After;
using Bytes = std::vector<unsigned char>;

// Most rows give the whole complaint. The offset 18446744073709551616 is 2^64, one more than an
// unsigned 64-bit number can hold, so it must be refused and not wrap to 0; -1 must likewise not
// be taken as the largest value.
TEST(VrelClient, UsageErrorsExitWithTwo) {
  const UsageCase cases[] = {
      {{}, "no command given"},
      {{"list"}, "unknown command 'list'"},
      {{"query"}, "query needs at least one FILE"},
      {{"query", "a", "--offset", "1"}, "--from and --offset belong to fill"},
      {{"fill", "a", "--offset", "1"}, "fill needs --from PREPARED"},
      {{"fill", "a", "--from", "b"}, "fill needs --offset N"},
      {{"fill", "a", "b", "--from", "c", "--offset", "1"}, "fill takes exactly one FILE"},
      {{"fill", "a", "--from", "b", "--offset", "-1"}, "--offset wants an unsigned 64-bit number, got '-1'"},
      {{"fill", "a", "--from", "b", "--offset", "18446744073709551616"}, "--offset wants an unsigned 64-bit number"},
      {{"--timeout=0", "query", "a"}, "--timeout wants a positive number of milliseconds, got '0'"},
      {{"--socket"}, "option --socket needs a value"},
      {{"--verbose", "query", "a"}, "unknown option --verbose"},
  };
  expect_usage_errors(cases);

  // A command followed by --help asks for the help text and ends with 0, although query without a
  // FILE is otherwise a usage error. Two phrases are looked for, so the rest of the text may
  // change freely.
  Outcome help = vrel_client({"query", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
  EXPECT_NE(help.out.find("declines at once"), std::string::npos);
}

TEST(VrelClient, HelpAndVersionAreWrittenOrFail) {
  Outcome version = vrel_client({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("vrel_client ") + VELMORA_PROJECT_VERSION + " (velmora_client " +
                             VELMORA_VERSION_STRING + ")\n");
  EXPECT_EQ(version.err, "");

  // Output that cannot be written is a failure, not a silent success.
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    // Each write to /dev/full fails with ENOSPC. Buffered output may meet that error as late as
    // the final flush, so the exit status has to take the flush into account too.
    Outcome full = vrel_client({option}, "/dev/full");
    EXPECT_EQ(full.status, 4);
    EXPECT_EQ(full.err, "vrel_client: writing standard output: No space left on device\n");
  }
}

TEST(VrelClient, QueryReportsEachReplyAndDeclinesAModuleFile) {
  struct Case {
    const char* name;
    // A script holds the reply's bytes, the number of descriptors sent with it, what the daemon
    // does afterwards and what the module file holds beforehand.
    FakeDaemon::Script script;
    int status;
    std::string out;    // after "FILE: "
    std::string err;    // after "vrel_client: FILE: "; empty: none
    Bytes result;       // what the daemon read after its reply (New only)
  };
  // The reply's first byte is its kind: 2 New, 3 Found, 4 NoFile. Found goes on with the offset as
  // eight bytes, lowest first: 0x00 0x10 and six zeros make 0x1000, printed as 4096. The 5 bytes
  // reported are the length of "12345". An empty script closes without a reply, and a NoFile with
  // a descriptor attached is malformed; both are daemon faults, status 3.
  const Case cases[] = {
      {"Found", {{3, 0x00, 0x10, 0, 0, 0, 0, 0, 0}, 1, After::Close, "12345"}, 0,
       "cached copy, relocation list offset 4096, 5 bytes\n", "", {}},
      {"NoFile", {{4}}, 1, "no cached copy\n", "", {}},
      {"New is declined", {{2}, 1, After::ReadResult}, 1,
       "no cached copy (declined the module file offered to fill)\n", "", {6}},
      {"closed without a reply", {}, 3, "",
       "daemon closed the connection (as it does when it stops or restarts, when a limit of its is reached, "
       "or when it cannot map the file for execution)\n",
       {}},
      {"malformed reply", {{4}, 1}, 3, "", "malformed NoFile reply: 1 data bytes, 1 descriptor\n", {}},
  };
  TempDir dir;
  const std::string file = dir.file("libdemo.so");
  // The content is no ELF file, and query still gets its answer: it needs a regular file to ask
  // about, not a loadable one.
  write_file(file, "library");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(c.script);
    Outcome run = vrel_client({"--socket", daemon.socket_path(), "query", file});
    const auto& seen = daemon.finish();
    EXPECT_EQ(run.status, c.status) << run.err;
    // An empty expectation means nothing at all is printed, not even the "FILE: " prefix, so a
    // failed query leaves standard output empty.
    EXPECT_EQ(run.out, c.out.empty() ? "" : file + ": " + c.out);
    EXPECT_EQ(run.err, c.err.empty() ? "" : "vrel_client: " + file + ": " + c.err);
    EXPECT_EQ(seen.request_fds, 1);
    // The New row alone has the daemon read on after its reply. It must then receive the single
    // byte 6, which declines the module file.
    if (c.script.after == After::ReadResult) {
      EXPECT_EQ(seen.result, c.result);
    }
  }
}

TEST(VrelClient, QueryOfSeveralFilesExitsWithTheHighestStatus) {
  TempDir dir;
  const std::string file = dir.file("libdemo.so");
  write_file(file, "library");
  const std::string missing = dir.file("missing.so");
  // One script serves one connection, so the missing file must fail before anything is sent; the
  // answer is then left for the second file. Statuses 4 and 0 give 4.
  FakeDaemon daemon({{3, 0, 0, 0, 0, 0, 0, 0, 0}, 1});
  Outcome run = vrel_client({"--socket=" + daemon.socket_path(), "--timeout", "2000", "query", missing, file});
  daemon.finish();
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out, file + ": cached copy, relocation list offset 0, 0 bytes\n");
  EXPECT_EQ(run.err, "vrel_client: " + missing + ": No such file or directory\n");

  // The system's error text is the same as for a missing file, but it comes from connecting:
  // status 3 and the "connect" prefix tell the two apart.
  Outcome unreachable = vrel_client({"--socket", dir.file("no-daemon"), "query", file});
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_EQ(unreachable.err,
            "vrel_client: " + file + ": connect " + dir.file("no-daemon") + ": No such file or directory\n");
}

// A directory or a FIFO is no library file: a local fault (4), found
// without blocking on the FIFO and without asking the daemon.
TEST(VrelClient, QueryOfWhatIsNoRegularFileExitsWithFour) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& file : {dir.path(), fifo}) {
    SCOPED_TRACE(file);
    // No daemon listens at this socket, so asking it first would show as status 3 instead of 4.
    Outcome run = vrel_client({"--socket", dir.file("no-daemon"), "query", file});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vrel_client: " + file + ": not a regular file\n");
  }
}

TEST(VrelClient, FillCopiesThePreparedBytesAndReportsTheOffset) {
  TempDir dir;
  const std::string file = dir.file("libdemo.so");
  write_file(file, "library");
  const std::string prepared = dir.file("libdemo.prepared");
  std::string bytes;
  // The pattern repeats every 251 bytes, a prime, so a block of a power-of-two size that is
  // skipped, doubled or misplaced changes the content: 4096 bytes, for example, shift it by 80.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  write_file(prepared, bytes);

  // After a filling, fill asks once more whether the copy was kept.
  const FakeDaemon::Script filled{{2}, 1, After::ReadResult, std::string(300000, 'x')};
  // 0x34 0x12, lowest byte first, is 0x1234, or 4660: the offset the test passes to fill.
  const FakeDaemon::Script kept{{3, 0x34, 0x12, 0, 0, 0, 0, 0, 0}, 1};
  const std::string not_kept = "vrel_client: " + file + ": the daemon took the copy of " + prepared +
                               " but did not keep it (is it larger than the daemon's max_cache_size?)\n";
  struct Case {
    const char* name;
    // One script for each connection, in order: the first answers the request, the second the
    // check after a filling.
    std::vector<FakeDaemon::Script> scripts;
    int status;
    std::string out;  // after "FILE: "; empty: nothing
    std::string err;
    Bytes second_result;  // what the second connection reported (a declined New)
  };
  // When the check finds no copy the status is 1; when it gets no answer it is 3, since whether
  // the copy was kept stays unknown. A second New must be declined (6), not filled again.
  const Case cases[] = {
      {"New, with bytes of a failed filling in the module file, then Found",
       {filled, kept},
       0,
       "cached " + prepared + " (200000 bytes), relocation list offset 4660\n",
       "",
       {}},
      {"New, then New again: the copy was not kept", {filled, {{2}, 1, After::ReadResult}}, 1, "", not_kept, {6}},
      {"New, then NoFile: the copy was not kept", {filled, {{4}}}, 1, "", not_kept, {}},
      {"New, then no answer to the check",
       {filled, {}},
       3,
       "",
       "vrel_client: " + file +
           ": asking whether the filled copy was kept: daemon closed the connection\n",
       {}},
      {"Found", {kept}, 0, "a copy is cached already (relocation list offset 4660, 0 bytes); nothing filled\n", "", {}},
      {"NoFile", {{{4}}}, 1, "not cached: the daemon offered no module file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(c.scripts);
    // The offset is given in hexadecimal and reported in decimal.
    Outcome run = vrel_client({"--socket", daemon.socket_path(), "fill", file, "--from", prepared, "--offset", "0x1234"});
    const auto& seen = daemon.finish_all();
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      // Compared as a prefix, since the NoFile row gives just the start of its line.
      EXPECT_EQ(run.out.rfind(file + ": " + c.out, 0), 0u) << run.out;
    }
    EXPECT_EQ(run.err, c.err);
    // The rows with two scripts are the ones in which a filling took place.
    if (c.scripts.size() == 2) {
      // The report of success is the byte 5 followed by the offset in eight bytes, lowest first.
      EXPECT_EQ(seen[0].result, (Bytes{5, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
      // The module file began with 300000 bytes of 'x', so equality with the 200000 prepared bytes
      // also proves that the old tail of 100000 is gone.
      EXPECT_TRUE(seen[0].module_after == bytes) << "module file holds " << seen[0].module_after.size() << " bytes";
      EXPECT_EQ(seen[1].request_fds, 1) << "no second request";
      EXPECT_EQ(seen[1].result, c.second_result);
    }
  }

  // The prepared copy is checked before the daemon is asked: a missing one
  // is a local error, not an unreachable daemon.
  Outcome missing = vrel_client({"--socket", dir.file("no-daemon"), "fill", file, "--from", dir.file("nope"), "--offset", "1"});
  EXPECT_EQ(missing.status, 4);
  // The complaint names the prepared copy, not the FILE to be filled.
  EXPECT_EQ(missing.err, "vrel_client: " + dir.file("nope") + ": No such file or directory\n");
}

}  // namespace
}  // namespace velmora::test
