#include "platform/http.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/format.h"
#include "platform/http_coding.h"
#include "platform/http_messages.h"
#include "platform/http_watch.h"

namespace vandril::http {
namespace {

// What the client offers, and so removes, when the request names no coding.
constexpr char kDefaultOffer[] = "gzip";

// Idle easy handles keep their connections, DNS and TLS session caches across
// curl_easy_reset, so handing them from call to call is the process's pool.
// Each goes with the set of its sockets, which must outlive it.
struct Pooled {
  CURL* handle = nullptr;
  std::unique_ptr<SocketSet> sockets;
};

class HandlePool {
 public:
  Pooled Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        Pooled p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return Pooled{curl_easy_init(), std::make_unique<SocketSet>()};
  }
  void Give(Pooled p) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(p));
        return;
      }
    }
    curl_easy_cleanup(p.handle);  // closes its sockets through the set
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<Pooled> idle_;  // Guarded by mu_.
};

HandlePool& Pool() {
  static auto* pool = new HandlePool();  // never destroyed: threads may still use it at exit
  return *pool;
}

class PooledHandle {
 public:
  PooledHandle() : p_(Pool().Take()) {}
  ~PooledHandle() {
    if (p_.handle != nullptr) {
      Pool().Give(std::move(p_));
    }
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return p_.handle; }
  SocketSet* sockets() const { return p_.sockets.get(); }

 private:
  Pooled p_;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Clock = std::chrono::steady_clock;

// What one hop learns from the answer's head and body.
struct Transfer {
  const std::function<bool(int)>* read_body = nullptr;
  std::string_view offered;  // the request's Accept-Encoding
  Clock::time_point deadline;
  size_t max_body = kMaxBodyBytes;
  size_t* received = nullptr;  // body bytes as sent, of every hop of the request
  int status = 0;
  bool has_location = false;
  bool head_ended = false;       // the hop's final head has ended: what follows is body
  bool head_done = false;        // the head of an answer that is not followed has arrived
  bool stopped = false;          // read_body declined the body
  bool timed_out = false;        // the transfer was ended at the deadline by us
  std::string content_encoding;  // bounded, as the whole head, by libcurl (300 KiB)
  // Made once the head of an answer that is not followed has arrived; the body of
  // a redirect that is followed is dropped as it comes, though its bytes count.
  std::unique_ptr<BodyDecoder> decoder;
  Error body_error;  // why the decoder refused the body
};

// Counts `n` more body bytes as sent; false, with the body's error, past the bound.
bool CountSent(Transfer* t, size_t n) {
  if (n > t->max_body - *t->received) {
    t->body_error = Error::New(Sprintf(msg::kBodyTooLarge, t->max_body));
    return false;
  }
  *t->received += n;
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The trailer fields of a chunked body belong to the body: libcurl keeps every
  // one and its bound on a head does not hold for them, so they count as sent,
  // and none of them may change what the head said.
  if (t->head_ended) {
    return CountSent(t, n) ? n : 0;
  }
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head (after a 1xx one, say) replaces what an earlier head said.
    t->status = 0;
    t->has_location = false;
    t->content_encoding.clear();
    // "HTTP/1.1 200 OK" or "HTTP/2 200": three digits after the first blank.
    size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos &&
        std::from_chars(line.data() + sp + 1, line.data() + line.size(), status).ec ==
            std::errc()) {
      t->status = status;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status < 200) {
      return n;  // an interim head: the final one follows
    }
    t->head_ended = true;
    if (IsRedirect(t->status) && t->has_location) {
      return n;
    }
    t->head_done = true;
    if (*t->read_body && !(*t->read_body)(t->status)) {
      t->stopped = true;
      return 0;  // ends the transfer before the body
    }
    Result<std::unique_ptr<BodyDecoder>> decoder =
        BodyDecoder::ForAnswer(t->content_encoding, t->offered, t->max_body, t->deadline);
    if (!decoder.ok()) {
      t->body_error = decoder.error();
      return 0;
    }
    t->decoder = std::move(*decoder);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return n;
  }
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimSpace(line.substr(colon + 1));
  if (EqualFold(name, "Content-Encoding")) {
    if (!t->content_encoding.empty()) {
      t->content_encoding += ", ";
    }
    t->content_encoding.append(value);
  } else if (EqualFold(name, "Location")) {
    t->has_location = !value.empty();  // libcurl ignores an empty one
  }
  return n;
}

// Every body byte of the request counts as it was sent, redirect bodies and
// what follows the end of a coded stream included; codings are removed here, as
// the body arrives, under the decoder's own bounds and the deadline.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!CountSent(t, n)) {
    return 0;  // ends the transfer
  }
  if (t->decoder == nullptr) {
    return n;
  }
  if (Error err = t->decoder->Write(std::string_view(data, n))) {
    t->timed_out = t->decoder->timed_out();
    t->body_error = t->timed_out ? Error() : std::move(err);
    return 0;
  }
  return n;
}

// libcurl reads a proxy's answer to CONNECT until the socket runs dry and checks
// its own time-out only after that; this callback runs after every read. What
// runs inside one read (a TLS handshake fed without end) is ended by the
// DeadlineWatch instead.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (Clock::now() < t->deadline) {
    return 0;
  }
  t->timed_out = true;
  return 1;
}

struct Target {
  std::string scheme;
  std::string host;  // lower case; IPv6 in brackets
};

// The scheme and host of an absolute URL, or the parser's reason.
Result<Target> ParseTarget(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (u == nullptr) {
    return Error::New(msg::kOutOfMemory);
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error::New(curl_url_strerror(rc));
  }
  Target t;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &t.scheme}, std::pair{CURLUPART_HOST, &t.host}}) {
    char* text = nullptr;
    rc = curl_url_get(u.get(), part, &text, 0);
    if (rc != CURLUE_OK) {
      return Error::New(curl_url_strerror(rc));
    }
    *out = text;
    curl_free(text);
  }
  for (char& c : t.host) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}

bool IsIpLiteral(std::string_view host) {
  return host.empty() || host.front() == '[' ||
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The Cookie may go to the host that was redirected or a subdomain of it, and,
// like on the first request, only over TLS; an address literal matches itself alone.
bool CookieMayFollow(const Target& from, const Target& to) {
  if (!EqualFold(to.scheme, "https")) {
    return false;
  }
  if (to.host == from.host) {
    return true;
  }
  if (IsIpLiteral(from.host) || IsIpLiteral(to.host) || to.host.size() <= from.host.size()) {
    return false;
  }
  return to.host.ends_with(from.host) && to.host[to.host.size() - from.host.size() - 1] == '.';
}

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsValidValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return false;
    }
  }
  return true;
}

// Field values go to libcurl verbatim, so a line break in one would add fields
// of its own: such values are refused, as RFC 9110 section 5.5 requires.
Error CheckFields(const Request& req) {
  for (const Field& f : req.fields) {
    bool name_ok = !f.name.empty();
    for (unsigned char c : f.name) {
      name_ok = name_ok && IsTokenChar(c);
    }
    if (!name_ok) {
      return Error::New(Sprintf(msg::kInvalidFieldName, Quote(f.name)));
    }
    if (!IsValidValue(f.value)) {
      return Error::New(Sprintf(msg::kInvalidFieldValue, Quote(f.name)));
    }
  }
  if (!IsValidValue(req.cookie)) {
    return Error::New(Sprintf(msg::kInvalidFieldValue, Quote("Cookie")));
  }
  return {};
}

const Field* FindField(const Request& req, std::string_view name) {
  for (const Field& f : req.fields) {
    if (EqualFold(f.name, name)) {
      return &f;
    }
  }
  return nullptr;
}

// The field list of one hop. An empty value is written "Name;" (libcurl's form
// for an empty field); a bare "Accept:" removes libcurl's own Accept field.
Slist BuildFields(const Request& req, bool with_cookie) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const Field& f : req.fields) {
    add(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  if (FindField(req, "Accept") == nullptr) {
    add("Accept:");
  }
  if (FindField(req, "Accept-Encoding") == nullptr) {
    add(std::string("Accept-Encoding: ") + kDefaultOffer);
  }
  if (with_cookie) {
    add("Cookie: " + req.cookie);
  }
  return Slist(list);
}

// SSL_CERT_FILE and SSL_CERT_DIR, when either is set, replace the built-in roots.
void SetRoots(CURL* h) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  file = file != nullptr && *file != '\0' ? file : nullptr;
  dir = dir != nullptr && *dir != '\0' ? dir : nullptr;
  if (file != nullptr || dir != nullptr) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
}

Response Fail(Failure failure, std::string text) {
  Response r;
  r.failure = failure;
  r.err = Error::New(std::move(text));
  return r;
}

Response SendFailure(const std::string& url, const std::string& cause) {
  return Fail(Failure::kSend, Sprintf(msg::kRequestError, Quote(url), cause));
}

// Sets the options of one hop; `t`, `errbuf` and `fields` outlive the transfer.
void SetHopOptions(CURL* h, SocketSet* sockets, const std::string& url,
                   std::chrono::milliseconds left, bool own_agent, Transfer* t, char* errbuf,
                   curl_slist* fields) {
  curl_easy_reset(h);
  sockets->Attach(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // HTTP/2 is not offered: the HTTP/1.1 framing is the one whose end of body
  // this client checks.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, own_agent ? nullptr : msg::kDefaultUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, t);
  SetRoots(h);
}

// The answer of a hop that is not followed, its codings removed.
Response Finish(Transfer* t) {
  Response r;
  r.status = t->status;
  if (t->decoder != nullptr) {
    if (Error err = t->decoder->Finish()) {
      return Fail(Failure::kBody, err.text());
    }
    r.body = std::move(t->decoder->body());
  }
  return r;
}

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Why a hop's transfer failed: the body's bound or coding, our deadline, or libcurl.
std::string FailureCause(const Transfer& t, CURLcode rc, const char* errbuf,
                         Clock::time_point start) {
  if (t.body_error) {
    return t.body_error.text();
  }
  if (t.timed_out) {
    return Sprintf(msg::kTimedOut, MillisecondsSince(start));
  }
  return errbuf[0] != '\0' ? std::string(TrimSpace(errbuf)) : curl_easy_strerror(rc);
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Response Get(const Request& req) {
  GlobalInit();
  std::string url = req.url;
  Result<Target> target = ParseTarget(url);
  if (!target.ok()) {
    return Fail(Failure::kBuild, Sprintf(msg::kParseError, Quote(url), target.error().text()));
  }
  if (Error err = CheckFields(req)) {
    return SendFailure(url, err.text());
  }
  PooledHandle handle;
  CURL* h = handle.get();
  if (h == nullptr) {
    return SendFailure(url, msg::kNoTransfer);
  }
  const auto start = Clock::now();
  const auto deadline = start + req.timeout;
  const DeadlineWatch watch(handle.sockets(), deadline);
  size_t received = 0;
  const Field* ae = FindField(req, "Accept-Encoding");
  const std::string offered = ae != nullptr ? ae->value : kDefaultOffer;
  bool with_cookie = !req.cookie.empty() && EqualFold(target->scheme, "https");
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return SendFailure(url, Sprintf(msg::kTimedOut, static_cast<long long>(req.timeout.count())));
    }
    Transfer t;
    t.read_body = &req.read_body;
    t.offered = offered;
    t.deadline = deadline;
    t.max_body = req.max_body;
    t.received = &received;
    char errbuf[CURL_ERROR_SIZE] = {};
    Slist fields = BuildFields(req, with_cookie);
    SetHopOptions(h, handle.sockets(), url, left, FindField(req, "User-Agent") != nullptr, &t,
                  errbuf, fields.get());
    CURLcode rc = curl_easy_perform(h);
    // The handle goes back to the pool: nothing of this hop may point into it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    if (rc != CURLE_OK) {
      if (t.stopped) {
        Response r;
        r.status = t.status;
        return r;
      }
      // Past the deadline every failure is the time-out's, whoever noticed it.
      t.timed_out = t.timed_out || (!t.body_error && Clock::now() >= deadline);
      std::string cause = FailureCause(t, rc, errbuf, start);
      return t.head_done || t.body_error ? Fail(Failure::kBody, cause) : SendFailure(url, cause);
    }
    char* location = nullptr;
    if (!IsRedirect(t.status) || !t.has_location ||
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      return Finish(&t);
    }
    std::string next = location;
    if (hop == kMaxRedirects) {
      return SendFailure(next, Sprintf(msg::kTooManyRedirects, kMaxRedirects));
    }
    Result<Target> next_target = ParseTarget(next);
    if (!next_target.ok()) {
      return SendFailure(next, next_target.error().text());
    }
    with_cookie = with_cookie && CookieMayFollow(*target, *next_target);
    url = std::move(next);
    target = std::move(next_target);
  }
}

}  // namespace vandril::http
