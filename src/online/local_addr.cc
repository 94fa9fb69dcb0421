#include "online/local_addr.h"

#include "online/curl.h"
#include "online/messages.h"
#include "online/settings.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/log.h"

namespace vandril::online {

std::string GetLocalIpv4Addr(std::chrono::milliseconds timeout) {
  const Settings settings = LoadSettings();
  if (settings.PublicAddrUrl.empty()) {
    log::Outf(msg::kProbeRequestFailed, Sprintf(msg::kNotSet, msg::kPublicAddrUrlVar));
    return msg::kNoAddress;
  }
  // No fields of its own: the client's User-Agent and its gzip offer go out. The
  // decision loop holds the queue lock meanwhile, so the time-out is the lookup's.
  http::Request req;
  req.url = settings.PublicAddrUrl;
  req.timeout = timeout;
  req.max_body = kMaxEchoBytes;
  http::Response resp = http::Get(req);
  if (resp.failure == http::Failure::kBuild || resp.failure == http::Failure::kSend) {
    log::Outf(msg::kProbeRequestFailed, resp.err.text());
    return msg::kNoAddress;
  }
  if (resp.failure == http::Failure::kBody) {
    log::Outf(msg::kProbeReadFailed, resp.err.text());
    return msg::kNoAddress;
  }
  std::string text = std::move(resp.body);
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  log::Outf(msg::kProbeAddress, text, static_cast<int>(text.size()));
  return text;
}

}  // namespace vandril::online
