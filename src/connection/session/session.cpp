#include "connection/session/session.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "cache/cached_binary.hpp"
#include "cache/key.hpp"
#include "connection/session/peer.hpp"
#include "connection/session/response.hpp"
#include "connection/log_limits/session_warning.hpp"
#include "connection/socket/message.hpp"
#include "connection/session/taken_reply.hpp"
#include "fd.hpp"
#include "log.hpp"

namespace velmora::connection {
namespace {

constexpr const char* kTarget = "Velmora::connection";

using cache::BinaryState;
using cache::CachedBinary;
using cache::Key;
using cache::ModTime;
using cache::SharedBinary;
using cache::SharedCache;
using socket::MessageTag;

// Whether the client file may be mapped for execution, as the loader will:
// one private PROT_EXEC page at offset 0, unmapped at once and never read.
// Fails for a descriptor open for writing only, a directory, a pipe or a
// file on a noexec mount; the system's reason is not kept.
Result<void> check_executable_mapping(int fd) {
  constexpr std::size_t kPage = 4096;
  void* page = ::mmap(nullptr, kPage, PROT_EXEC, MAP_PRIVATE, fd, 0);
  if (page == MAP_FAILED) return fail("Could not map file as executable");
  ::munmap(page, kPage);
  return {};
}

bool is_finalized(const CachedBinary& binary) {
  return binary.published_state() == BinaryState::Finalized;
}

bool is_unfilled(const CachedBinary& binary) {
  return binary.published_state() == BinaryState::Uninitialized;
}

// Whether a session could claim the entry now: it is unfilled, not
// poisoned, and no filling holds its lock. Only a moment's view: the claim
// itself still decides.
bool open_to_claim(RwLock<CachedBinary>& entry) {
  if (entry.is_poisoned() || !is_unfilled(entry.unlocked())) return false;
  return entry.try_read().has_value();
}

// How a filling that this session claimed ended without an error.
enum class Filling {
  Finalized,     // the client filled the file and it is sealed
  ClientFailed,  // the client reported InitFailed
};

// One request's worth of state. Members are destroyed in reverse order, which
// is the order in which a session lets go of things: the entry, the client
// file, the connection (shut down, then closed), and last the cache share.
class Session {
 public:
  Session(socket::Connection connection, SharedCache cache, SessionOptions options)
      : cache_(std::move(cache)), connection_(std::move(connection)), options_(options) {}
  // However the session ends, its slot is no longer silent before the
  // connection closes: no other user's admission may shut down a socket
  // number that another descriptor could take.
  ~Session() {
    if (options_.slot) (void)options_.slot->requested();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<void> run();
  // Lets go of the entry and the client file, then gives the slot back:
  // at once if it counts against no limit (the connection is still open
  // then), else once the peer has taken the reply, with the connection,
  // which UnreadReplies closes after the slot.
  void finish() noexcept;

 private:
  Result<bool> receive_request();
  Result<ModTime> examine_client_file();
  Result<void> find_copy(ModTime modified);
  Result<void> look_up(ModTime modified);
  Result<Filling> fill(CachedBinary& binary);
  Result<void> commit();
  Result<void> discard(Filling outcome);
  Result<void> give_up(Error failure);
  Result<void> answer();
  Result<void> send(Response response);

  SharedCache cache_;
  socket::Connection connection_;
  SessionOptions options_;
  Fd client_file_;
  Key key_;
  SharedBinary entry_;
};

Result<void> Session::run() {
  // A silent connection ended to make room for another user's ends here,
  // without a word: its place went to that user.
  if (!VELMORA_TRY(receive_request())) return {};
  const ModTime modified = VELMORA_TRY(examine_client_file());

  // First, a lookup that changes nothing but the order of use. An entry
  // that nobody could claim now (finished, being filled, given up after a
  // failed filling, or poisoned) is answered from, behind its filling,
  // without reading any credentials.
  VELMORA_TRY(find_copy(modified));
  // No copy to hand out: the preparation may make one for a later request,
  // whoever asks. The answer to this one is the same either way.
  if (options_.preparation && (!entry_ || !is_finalized(entry_->unlocked())))
    options_.preparation->request(client_file_.get(),
                                  options_.slot ? options_.slot->uid() : peer_uid(connection_.fd()).value_or(0));
  if (entry_ && !open_to_claim(*entry_)) return answer();

  // Then the credentials, which matter only now that a copy would have to be
  // made. A client that is not root is refused and leaves the index as it
  // was: it never creates, claims, replaces or removes an entry. The
  // listener read the uid to admit the connection; a session started
  // without a slot reads it itself.
  const uid_t uid = options_.slot ? options_.slot->uid() : VELMORA_TRY(peer_uid(connection_.fd()));
  VELMORA_LOG(log::Level::Debug, kTarget, "Validating connection from client UID: " + std::to_string(uid));
  if (uid != 0) {
    warn_session(SessionWarning::NotAllowedToInitialize, uid, [&] {
      return "Client with UID " + std::to_string(uid) + " not allowed to initialize a new module file";
    });
    return send(Response::NoFile{});
  }
  if (!entry_) VELMORA_TRY(look_up(modified));

  // The claim: the one session that takes the entry's lock for writing
  // without waiting, and finds it unfilled, is its initializer. The lock is
  // held through New, the client's whole filling and finalize, and released
  // at the end of this block, before the cache's mutex is taken again. An
  // Invalid entry is never claimed: it is one whose filling failed, about to
  // leave the index.
  std::optional<Result<Filling>> filling;
  {
    auto writer = entry_->try_write();
    if (writer && !writer->poisoned() && is_unfilled(**writer)) {
      filling = fill(**writer);
      // A filling that failed gives its module file up while the lock is
      // still held: no session that claims the entry after this one, before
      // it leaves the index, can be handed that file (its first client may
      // still write to it).
      if (!*filling || **filling == Filling::ClientFailed) {
        (*writer)->invalidate();
        count(options_.counters, &Counters::fill_failures);
      }
    }
  }

  // A lost claim (busy, poisoned, Finalized or Invalid) answers from the
  // entry's state once whoever holds the lock lets go: Found or NoFile.
  if (!filling) return answer();
  if (!*filling) return give_up(std::move(*filling).error());
  if (**filling == Filling::Finalized) {
    // A sealed copy that the index let go of meanwhile (the count limit
    // evicted it, or the key was replaced) is a filling lost all the same.
    Result<void> committed = commit();
    if (!committed) count(options_.counters, &Counters::fill_failures);
    return committed;
  }
  return discard(**filling);
}

void Session::finish() noexcept {
  entry_.reset();
  client_file_.reset();
  if (!options_.slot) return;
  if (!options_.slot->counted()) {
    options_.slot->release();
    return;
  }
  if (options_.unread_replies) {
    options_.unread_replies->hold(std::move(connection_), std::move(*options_.slot));
    return;
  }
  // No shared set: this thread watches its own reply.
  UnreadReplies alone;
  alone.hold(std::move(connection_), std::move(*options_.slot));
}

// Reads the descriptor message, within the request's time limit; the
// client file is owned from here on. False: the connection was ended
// meanwhile to make room for another user's (UserLimit::admit).
Result<bool> Session::receive_request() {
  connection_.set_receive_timeout(options_.request_timeout);
  auto request = socket::read_descriptor_message(connection_);
  if (options_.slot && !options_.slot->requested()) return false;
  if (!request) return fail("Received invalid request", std::move(request).error());
  if (request->tag != MessageTag::Request)
    return fail("Unexpected Request tag: got " + std::string(socket::to_string(request->tag)) +
                ", expected " + std::string(socket::to_string(MessageTag::Request)));
  // Only a descriptor that really arrived is ever taken as the client file.
  if (!request->fd)
    return fail("Received invalid request", Error("No file descriptor received with request"));
  client_file_ = std::move(request->fd);
  return true;
}

// Checks the client file and reads its key and its modification and change
// times, with no lock held.
Result<ModTime> Session::examine_client_file() {
  VELMORA_TRY(check_executable_mapping(client_file_.get()));
  struct stat status {};
  if (::fstat(client_file_.get(), &status) != 0) return fail_errno();
  key_ = Key{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  VELMORA_LOG(log::Level::Debug, kTarget, "Received request for key: " + cache::to_string(key_));
  return ModTime::of(status);
}

// Finds the key's usable entry, if there is one, under the cache's mutex.
Result<void> Session::find_copy(ModTime modified) {
  auto cache = cache_->lock();
  if (cache.poisoned()) return fail("Could not lock cache");
  entry_ = cache->find(key_, modified);
  return {};
}

// Finds or creates the key's entry under the cache's mutex, and lets go of
// the mutex before the entry's lock is touched.
Result<void> Session::look_up(ModTime modified) {
  auto cache = cache_->lock();
  if (cache.poisoned()) return fail("Could not lock cache");
  entry_ = VELMORA_TRY(cache->get_after_miss(key_, modified));
  return {};
}

// The initializer's part, with the entry's lock held for writing by the
// caller, for a root peer: it is handed the module file, and its answer
// decides the entry's fate. Every error here is a failed filling (see run()).
Result<Filling> Session::fill(CachedBinary& binary) {
  const int module_file = VELMORA_TRY(binary.file_descriptor());
  VELMORA_TRY(send(Response::New{module_file}));

  // A client that neither answers nor closes must not keep the entry's lock
  // for ever: the wait for its answer is bounded, and running out of time is
  // a failed read like any other. The bound replaces the request's; zero
  // leaves the read unbounded.
  connection_.set_receive_timeout(options_.result_timeout);
  const socket::ResultMessage result = VELMORA_TRY(socket::read_result_message(connection_));

  switch (result.tag) {
    case MessageTag::InitSuccessful:
      if (!result.reloc_list_offset)
        return fail("Did not receive reloc file offset after successful initialization");
      VELMORA_TRY(binary.finalize(*result.reloc_list_offset));
      return Filling::Finalized;
    case MessageTag::InitFailed:
      return Filling::ClientFailed;
    default:
      return fail("Unexpected message: " + std::string(socket::to_string(result.tag)));
  }
}

// Has the cache count the entry that this session finalized.
Result<void> Session::commit() {
  auto cache = cache_->lock();
  if (cache.poisoned()) return fail("Could not lock cache");
  return cache->finished(key_, entry_);
}

// Takes an entry whose filling failed out of the index, unless the key has
// meanwhile come to name another entry.
Result<void> Session::discard(Filling outcome) {
  {
    auto cache = cache_->lock();
    if (cache.poisoned()) return fail("Could not lock cache");
    VELMORA_TRY(cache->remove_if_same(key_, entry_));
  }
  VELMORA_CHECK(outcome == Filling::ClientFailed, "discard of a filling that did not fail");
  return fail("Client could not randomize library");
}

// Takes the entry of a filling that failed out of the index, unless the key
// has meanwhile come to name another entry, and ends with the filling's own
// error, whatever the removal says.
Result<void> Session::give_up(Error failure) {
  {
    auto cache = cache_->lock();
    if (!cache.poisoned()) (void)cache->remove_if_same(key_, entry_);
  }
  return fail(std::move(failure));
}

// Answers from the entry's state, waiting behind an initializer if there is
// one; the reply goes out while the lock for reading is held.
Result<void> Session::answer() {
  auto reader = entry_->read();
  if (reader.poisoned()) return fail("Could not lock cached file for reading");
  if (!is_finalized(*reader)) return send(Response::NoFile{});
  const int copy = VELMORA_TRY(reader->file_descriptor());
  const std::uint64_t reloc_list_offset = VELMORA_TRY(reader->reloc_list_offset());
  return send(Response::Found{copy, reloc_list_offset});
}

// Sends a reply; a Found or NoFile that went out is counted.
Result<void> Session::send(Response response) {
  VELMORA_TRY(response.send(connection_));
  if (response.is<Response::Found>()) count(options_.counters, &Counters::hits);
  if (response.is<Response::NoFile>()) count(options_.counters, &Counters::nofile);
  return {};
}

}  // namespace

Result<void> handle_connection(socket::Connection connection, cache::SharedCache cache,
                               SessionOptions options) {
  // Everything the session holds is let go of inside this call, not when the
  // caller's arguments die.
  auto session = std::make_optional<Session>(std::move(connection), std::move(cache), options);
  Result<void> result = session->run();
  session->finish();
  session.reset();
  return result;
}

}  // namespace velmora::connection
