// A scripted stand-in for vrel_cached, for client tests: it listens on a
// socket in a fresh directory, serves one connection per script, in order,
// on its own thread, sends each scripted reply byte for byte (with memfds,
// sealed after Found, or another kind of descriptor beside it), after a
// delay if asked, and records what the client sent.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

// A fresh directory below the working directory, removed with its contents
// when the object goes. Paths in it are relative and short, so they fit in a
// socket address wherever the build tree lies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class FakeDaemon {
 public:
  enum class After {
    Close,           // close the connection after the reply
    ReadResult,      // read the client's result message, then close
    ReadResultThenLinger,  // read the result message, then wait for the client to close
    Hang,            // send no reply; wait for the client to close
  };

  // What the first descriptor sent beside a reply is; the others are plain
  // memfds.
  enum class Descriptor {
    Auto,           // a sealed memfd after Found, a plain one after anything else
    SealedMemfd,    // F_SEAL_WRITE, F_SEAL_SHRINK, F_SEAL_GROW and F_SEAL_SEAL
    UnsealedMemfd,  // one that its sender could still rewrite
    Fifo,
    Directory,
  };

  struct Script {
    Script(std::vector<unsigned char> reply = {}, int reply_fds = 0, After after = After::Close,
           std::string module_content = {}, Descriptor descriptor = Descriptor::Auto,
           std::chrono::milliseconds delay = {})
        : reply(std::move(reply)),
          reply_fds(reply_fds),
          after(after),
          module_content(std::move(module_content)),
          descriptor(descriptor),
          delay(delay) {}

    std::vector<unsigned char> reply;  // empty: close without a reply
    int reply_fds;                     // descriptors sent beside the reply
    After after;
    std::string module_content;  // written into the first memfd (file offset left at its end)
    Descriptor descriptor;
    std::chrono::milliseconds delay;  // waited after the request, before the reply
    int given = -1;  // when set: this descriptor (the caller's, not closed) goes first instead
  };

  struct Seen {
    bool connected = false;
    std::size_t request_size = 0;
    std::vector<unsigned char> request;
    int request_fds = 0;
    struct stat request_file {};  // of the descriptor that came with the request
    struct stat sent_file {};     // of the first descriptor sent
    bool result_read = false;
    std::vector<unsigned char> result;  // empty: the client closed
    int result_fds = 0;
    std::string module_after;  // contents of the first memfd once the result came
  };

  explicit FakeDaemon(Script script) : FakeDaemon(std::vector<Script>{std::move(script)}) {}
  explicit FakeDaemon(std::vector<Script> scripts);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // Waits until every connection is over (or the next was not made in
  // time) and everything the daemon held is closed; returns what it saw on
  // the first.
  const Seen& finish();
  // The same, for every script in order.
  const std::vector<Seen>& finish_all();

 private:
  void serve();
  void serve_one(const Script& script, Seen& seen);

  std::vector<Script> scripts_;
  TempDir dir_;
  std::string socket_path_;
  int listener_ = -1;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace velmora::test
