// The C interface: thin wrappers that turn results into return codes and keep
// each thread's last message. No exception leaves these functions.
#include <string.h>

#include <cerrno>
#include <new>
#include <string>

#include <velmora/client.h>
#include <velmora/client.hpp>

namespace vc = velmora::client;

// An opaque handle carries a pending exchange across the C boundary: velmora_request allocates it
// for a New reply, and a report or velmora_release deletes it.
struct velmora_fill {
  vc::New exchange;
};

namespace {

// A successful call leaves the old text in place, so it describes a failure only right after one.
thread_local std::string last_error;

int failed(const vc::Error& error) {
  try {
    // Copying the text may allocate and throw; the caller then still gets the error code, with an
    // empty message.
    last_error = error.message();
  } catch (...) {
    last_error.clear();
  }
  int code = error.code().value();
  // Turns a positive errno into its negative, so ENOENT (2) returns -2; a code of zero or below
  // becomes -EIO, so a failure never reads as success.
  return code > 0 ? -code : -EIO;
}

int out_of_memory() {
  last_error.clear();
  return -ENOMEM;
}

void clear_reply(velmora_reply* out) {
  out->kind = static_cast<velmora_reply_kind>(0);
  // -1 because 0 is a valid descriptor.
  out->fd = -1;
  out->reloc_list_offset = 0;
  out->fill = nullptr;
}

// Makes the one report of an exchange (`report` on its New) and frees it,
// whatever happens.
template <typename Report>
int end_exchange(velmora_fill* fill, Report report) {
  try {
    if (!fill) return failed(vc::Error(std::make_error_code(std::errc::invalid_argument), "no exchange to report on"));
    auto reported = report(fill->exchange);
    int rc = reported ? 0 : failed(reported.error());
    delete fill;
    return rc;
  } catch (const std::bad_alloc&) {
    delete fill;
    return out_of_memory();
  }
}

}  // namespace

extern "C" {

int velmora_request(const char* socket_path, int library_fd, int timeout_ms, velmora_reply* out) {
  try {
    if (!out) return failed(vc::Error(std::make_error_code(std::errc::invalid_argument), "no reply to fill in"));
    // Done before any other check, so that later failures leave no stale descriptor or handle in
    // the reply.
    clear_reply(out);
    if (timeout_ms < 0)
      return failed(vc::Error(std::make_error_code(std::errc::invalid_argument),
                              "time-out must not be negative, got " + std::to_string(timeout_ms) + " ms"));
    vc::Options options;
    if (socket_path) options.socket_path = socket_path;
    // Zero selects the default time-out; 250 means 250 ms.
    options.timeout = std::chrono::milliseconds(timeout_ms == 0 ? VELMORA_DEFAULT_TIMEOUT_MS : timeout_ms);

    auto reply = vc::request(library_fd, options);
    if (!reply) return failed(reply.error());

    if (auto* found = std::get_if<vc::Found>(&*reply)) {
      out->kind = VELMORA_FOUND;
      out->reloc_list_offset = found->reloc_list_offset;
      // Without release(), the reply's destructor would close the descriptor the caller is about
      // to use.
      out->fd = found->file.release();
    } else if (auto* fresh = std::get_if<vc::New>(&*reply)) {
      // Allocate before taking the module file, so a failed allocation
      // leaves nothing to the caller: the reply closes both descriptors.
      auto* fill = new velmora_fill{std::move(*fresh)};
      out->kind = VELMORA_NEW;
      // From here the caller owns the descriptor separately: ending the exchange no longer closes
      // it.
      out->fd = fill->exchange.take_module_file().release();
      out->fill = fill;
    } else {
      out->kind = VELMORA_NO_FILE;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

int velmora_report_success(velmora_fill* fill, uint64_t reloc_list_offset) {
  return end_exchange(fill, [&](vc::New& exchange) { return exchange.report_success(reloc_list_offset); });
}

int velmora_report_failure(velmora_fill* fill) {
  return end_exchange(fill, [](vc::New& exchange) { return exchange.report_failure(); });
}

// For an exchange given up without a report; null is harmless, but a reported handle is already
// freed.
void velmora_release(velmora_fill* fill) { delete fill; }

// The pointer is valid only until this thread's message next changes.
const char* velmora_last_error(void) { return last_error.c_str(); }

// Expects the negative codes returned above: -2 gives ENOENT's text, while a positive 2 gives
// "unknown error".
const char* velmora_strerror(int code) {
  if (code == 0) return "success";
  const char* text = code < 0 ? strerrordesc_np(-code) : nullptr;
  return text ? text : "unknown error";
}

}  // extern "C"
