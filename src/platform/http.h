#pragma once
// The system's HTTPS client: one GET over HTTP/1.1 with its header fields under
// one hard time-out for the whole exchange, the whole body with its content
// codings removed as it arrives (within the request's byte bound, as sent and
// decoded, and http_coding.h's kMaxCodings), and redirects followed here so that
// a Cookie never leaves its host.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http_coding.h"

namespace vandril::http {

/// Initialises libcurl once for the process; main calls it before any thread starts.
/// Get calls it as well, so a forgotten call is harmless.
void GlobalInit();

struct Field {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  /// Sent on every hop, as given. Without a "User-Agent" the client sends its own;
  /// without an "Accept-Encoding" it offers "gzip". The codings offered here that
  /// the client knows (gzip, deflate, br, zstd) are removed from the answer.
  std::vector<Field> fields;
  /// The Cookie field's value; none is sent when empty. It goes over https only, and
  /// follows a redirect only to the same host or a subdomain of it.
  std::string cookie;
  /// One time-out for everything: resolving, connecting, a proxy's answer, TLS,
  /// redirects, the body and the removal of its codings. When it passes, the
  /// exchange's sockets are shut down, so nothing the peer sends can stretch it.
  std::chrono::milliseconds timeout{10000};
  /// The most body bytes of all hops together, as sent (redirect bodies included)
  /// and once decoded; past it the read fails.
  size_t max_body = kMaxBodyBytes;
  /// Asked with the final status once the head has arrived; false leaves the body unread.
  std::function<bool(int status)> read_body;
};

enum class Failure {
  kNone,
  kBuild,  // the URL does not parse; nothing was sent
  kSend,   // no answer: resolving, connecting, TLS, time-out before the head, redirects
  kBody,   // the head arrived, then reading the body or removing a coding failed,
           // or the body passed its bounds (a redirect's body too)
};

struct Response {
  Failure failure = Failure::kNone;
  /// kBuild: "parse \"URL\": CAUSE"; kSend: "Get \"URL\": CAUSE"; kBody: the cause alone.
  /// Texts carry the URL and the cause only, never a header field.
  Error err;
  int status = 0;
  /// The whole body, decoded, at most the request's max_body; empty when it was not read.
  std::string body;
};

inline constexpr int kMaxRedirects = 10;

/// Sends one GET and waits for the whole answer, at most `timeout`. Never logs.
/// Safe from several threads: connections are kept in one pool for the process.
Response Get(const Request& request);

}  // namespace vandril::http
