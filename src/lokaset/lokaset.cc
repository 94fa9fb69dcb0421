#include "lokaset/lokaset.h"

#include <utility>

#include "lokaset/messages.h"
#include "platform/log.h"
#include "qzv/searcher.h"
#include "qzv/util.h"

namespace vandril::lokaset {

Answer lokaset(const std::string& ip) {
  // The file searcher is never searched; it keeps the file open until the call
  // returns, and its file closes on every path when it goes out of scope.
  const Result<qzv::Searcher> file_searcher = qzv::NewWithFileOnly(msg::kDbPath);
  if (!file_searcher.ok()) {
    log::Outf(msg::kCreateSearcherFailed, file_searcher.error().text());
  }

  qzv::Buffer content;
  if (Result<qzv::Buffer> c = qzv::LoadContentFromFile(msg::kDbPath); c.ok()) {
    content = std::move(*c);
  } else {
    log::Outf(msg::kLoadContentFailed, msg::kDbPath, c.error().text());
  }

  Result<qzv::Searcher> searcher = qzv::NewWithBuffer(std::move(content));
  if (!searcher.ok()) {
    log::Outf(msg::kCreateSearcherWithContentFailed, searcher.error().text());
    return {std::string(), searcher.error()};
  }
  Result<std::string> region = searcher->SearchByStr(ip);
  if (!region.ok()) {
    log::Outf(msg::kSearchFailed, ip, region.error().text());
    return {std::string(), region.error()};
  }
  return {std::move(*region), Error()};
}

}  // namespace vandril::lokaset
