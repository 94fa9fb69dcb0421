// list_fds: prints the descriptors this process holds, one number a line in
// ascending order, leaving out the one that reads /proc/self/fd for the listing.
// Started as a tool, or by a shell that a tool runner started, it shows what it
// was handed; whether that shell forks for it or runs it in its own place makes
// no difference.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

int main() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    std::perror("list_fds: /proc/self/fd");
    return 1;
  }
  const int own = ::dirfd(dir);
  std::set<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
      fds.insert(std::atoi(entry->d_name));
    }
  }
  ::closedir(dir);
  std::string text;
  for (int fd : fds) {
    text += std::to_string(fd) + "\n";
  }
  return ::write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                                : 1;
}
