/*
 * Builds errors as shared, constant records linked by cause, so copies of an Error share one
 * record. An Error without a record means "no error", and the accessors accept it.
 */
#include "platform/error.h"

namespace vandril {

Error Error::New(std::string text) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), Error(), 0});
  return e;
}

Error Error::Errno(std::string text, int sys_errno) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), Error(), sys_errno});
  return e;
}

Error Error::Wrap(std::string text, Error cause) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), std::move(cause), 0});
  return e;
}

const std::string& Error::text() const noexcept {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

const Error* Error::cause() const noexcept {
  if (!rep_ || !rep_->cause) return nullptr;
  return &rep_->cause;
}

int Error::sys_errno() const noexcept {
  for (const Error* e = this; e != nullptr && *e; e = e->cause()) {
    // The outermost nonzero errno wins. Wrap stores 0, so a wrapped Errno error still yields its
    // number.
    if (e->rep_->sys_errno != 0) return e->rep_->sys_errno;
  }
  return 0;
}

}  // namespace vandril
