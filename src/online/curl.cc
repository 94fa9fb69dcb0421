#include "online/curl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "online/messages.h"
#include "online/settings.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/log.h"

namespace vandril::online {
namespace {

// The browser's request fields the service expects; "Cookie" is added apart,
// since it may follow a redirect only to the service's own host.
const std::vector<http::Field>& RequestFields() {
  // Built once on first use and never freed, so the returned reference stays valid even while
  // static objects are being destroyed at exit.
  static const auto* fields = new std::vector<http::Field>{
      {"User-Agent",
       "Mozilla/5.0 (Linux; Android 6.0; Nexus 5 Build/MRA58N) AppleWebKit/537.36 (KHTML, like "
       "Gecko) Chrome/130.0.0.0 Mobile Safari/537.36"},
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
       "*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
      {"Cache-Control", "max-age=0"},
      {"Connection", "keep-alive"},
      {"Sec-Ch-Ua",
       "\"Chromium\";v=\"130\", \"Google Chrome\";v=\"130\", \"Not?A_Brand\";v=\"99\""},
      {"Sec-Ch-Ua-Mobile", "?1"},
      {"Sec-Ch-Ua-Platform", "\"Android\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
  return *fields;
}

// Logs `text` and returns it as the lookup's error.
Answer Failed(std::string text) {
  // Must come before the next line, which moves the text away.
  log::Print(text);
  return Answer{"", Error::New(std::move(text))};
}

// The caller passes errno as a value because formatting the message may change errno itself.
Error FileError(const char* op, const std::string& filename, int err) {
  return Error::Errno(Sprintf(msg::kFileOpError, op, filename, ErrnoText(err)), err);
}

}  // namespace

bool isValidIP(std::string_view ip) {
  // inet_pton takes exactly these forms: four decimal fields without leading
  // zeros, and RFC 4291 text with "::" for one or more groups and an optional
  // dotted tail; it refuses brackets and zones.
  if (ip.empty() || ip.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string text(ip);
  // Sixteen bytes hold an IPv6 address, the larger of the two results; only the return value is
  // used.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Error SaveBytesToFile(std::string_view data, const std::string& filename, bool syncToDisk) {
  if (filename.empty()) {
    return Error::New(msg::kEmptyFilename);
  }
  const std::string quoted = Quote(filename);
  if (filename.find('\0') != std::string::npos) {
    return Error::Wrap(Sprintf(msg::kOpenFailed, quoted, ErrnoText(EINVAL)),
                       FileError("open", filename, EINVAL));
  }
  // Appending keeps earlier answers, and mode 0600 applies only when this call creates the file.
  const int fd = open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error cause = FileError("open", filename, errno);
    return Error::Wrap(Sprintf(msg::kOpenFailed, quoted, cause.text()), cause);
  }
  ssize_t n;
  // A write interrupted with EINTR has written nothing, so repeating it duplicates no data. A
  // partial write is not continued but reported below as a short write.
  do {
    n = write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  Error err;
  if (n < 0 || static_cast<size_t>(n) != data.size()) {
    Error cause = n < 0 ? FileError("write", filename, errno) : Error::New(msg::kShortWrite);
    err = Error::Wrap(Sprintf(msg::kWriteFailed, quoted, cause.text()), cause);
  } else if (syncToDisk && fsync(fd) != 0) {
    Error cause = FileError("sync", filename, errno);
    err = Error::Wrap(Sprintf(msg::kSyncFailed, quoted, cause.text()), cause);
  }
  // Closed only after err is built, since close may change errno.
  close(fd);
  return err;
}

Answer curl_(const std::string& IP_ADDR, std::chrono::milliseconds timeout) {
  if (!isValidIP(IP_ADDR)) {
    return Failed(Sprintf(msg::kInvalidIp, IP_ADDR));
  }
  const Settings settings = LoadSettings();
  if (settings.GeoApiUrl.empty()) {
    return Failed(Sprintf(msg::kBuildRequestFailed, Sprintf(msg::kNotSet, msg::kGeoApiUrlVar)));
  }
  http::Request req;
  // A valid address holds only digits, hexadecimal letters, dots and colons,
  // none of which needs escaping in a query.
  req.url = settings.GeoApiUrl + "?ip=" + IP_ADDR;
  req.fields = RequestFields();
  req.cookie = settings.GeoApiCookie;
  req.timeout = timeout;
  req.read_body = [](int status) { return status == 200; };
  http::Response resp = http::Get(req);
  switch (resp.failure) {
    case http::Failure::kBuild:
      return Failed(Sprintf(msg::kBuildRequestFailed, resp.err.text()));
    case http::Failure::kSend:
      return Failed(Sprintf(msg::kSendRequestFailed, resp.err.text()));
    case http::Failure::kBody:
      return Failed(Sprintf(msg::kReadBodyFailed, resp.err.text()));
    case http::Failure::kNone:
      break;
  }
  if (resp.status != 200) {
    return Failed(Sprintf(msg::kBadStatus, resp.status));
  }
  if (Error err = SaveBytesToFile(resp.body + "\n", msg::kAnswerLog, true)) {
    log::Printf(msg::kSaveResponseFailed, err.text());
  }
  JSON reply;
  if (Error err = DecodeAnswer(resp.body, &reply)) {
    log::Outf(msg::kParseJsonLine, err.text());
    return Answer{"", Error::New(Sprintf(msg::kParseJsonFailed, err.text()))};
  }
  if (reply.Code != msg::kSuccessCode) {
    return Failed(Sprintf(msg::kUnexpectedCode, reply.Code));
  }
  return Answer{reply.Data_.Continent + reply.Data_.Country, Error()};
}

}  // namespace vandril::online
