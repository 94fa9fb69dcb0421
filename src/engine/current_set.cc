#include "engine/current_set.h"

#include "engine/engine_messages.h"
#include "platform/format.h"

namespace vandril::engine {

std::string SetName(int64_t number) { return Sprintf(msg::kSetNameFormat, number); }

void CurrentSet::MoveTo(int64_t number) {
  std::string name = SetName(number);
  std::lock_guard<std::mutex> lock(mu_);
  number_ = number;
  name_ = std::move(name);
}

std::string CurrentSet::IPSET_NAME() const {
  std::lock_guard<std::mutex> lock(mu_);
  return name_;
}

int64_t CurrentSet::IPSET_NUMBER() const {
  std::lock_guard<std::mutex> lock(mu_);
  return number_;
}

CurrentSet& Current() {
  // Leaked on purpose: the tasks that read it run until the process ends.
  static CurrentSet* const current = new CurrentSet;
  return *current;
}

}  // namespace vandril::engine
