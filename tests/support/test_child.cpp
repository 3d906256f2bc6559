// A child process with a known behaviour, chosen by its first argument:
//   flood N       writes N bytes to stdout and to stderr, alternating small pieces
//   echo          copies stdin to stdout while writing as much to stderr
//   hang          prints the pid of a grandchild it started, then sleeps forever
//   leave [FILE]  prints the pid of a grandchild it started, which sleeps forever, and exits; with
//                 FILE, for a child whose streams are null, writes it there (whole, as below)
//   part [FILE]   the same, but the grandchild leaves the group, for a session of its own, once it
//                 gets SIGUSR1
//   linger PORT   listens on 127.0.0.1:PORT, prints "0" and sleeps forever; it does not end by
//                 itself when its parent does, as a server still ending for a moment after it
//   exit N        exits with status N
//   pwd           prints its working directory
//   descriptors [FILE]  lists the descriptors it was started with ("0 1 2"), on stdout or, for a
//                 child whose streams are null, into FILE (written whole under another name first)
#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

namespace {

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::exit(9);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int flood(long total) {
  const std::string chunk(4096, 'x');
  for (long done = 0; done < total; done += static_cast<long>(chunk.size())) {
    const auto n = static_cast<size_t>(std::min<long>(total - done, static_cast<long>(chunk.size())));
    write_all(STDOUT_FILENO, chunk.data(), n);
    write_all(STDERR_FILENO, chunk.data(), n);
  }
  return 0;
}

int echo() {
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) return 8;
    write_all(STDOUT_FILENO, buffer, static_cast<size_t>(n));
    write_all(STDERR_FILENO, buffer, static_cast<size_t>(n));
  }
}

// Writes `text` into `file` under another name first, so that a reader sees all of it or none.
int write_whole(const char* file, const std::string& text) {
  const std::string part = std::string(file) + ".part";
  FILE* out = std::fopen(part.c_str(), "w");
  if (out == nullptr) return 6;
  std::fputs(text.c_str(), out);
  std::fclose(out);
  return std::rename(part.c_str(), file) == 0 ? 0 : 6;
}

// The grandchild stays in the child's process group, unless it is to `part` from it when asked.
int start_grandchild(const char* file = nullptr, bool part = false) {
  sigset_t asked;
  sigemptyset(&asked);
  sigaddset(&asked, SIGUSR1);
  if (part) ::sigprocmask(SIG_BLOCK, &asked, nullptr);
  const pid_t grandchild = ::fork();
  if (grandchild == 0) {
    if (part) {
      int signal = 0;
      ::sigwait(&asked, &signal);
      if (::setsid() < 0) std::exit(10);
    }
    while (true) ::pause();
  }
  const std::string line = std::to_string(grandchild) + "\n";
  if (file != nullptr) return write_whole(file, line);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

int hang() {
  start_grandchild();
  while (true) ::pause();
}

int listen_and_linger(int port) {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, 0);
#endif
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    return 11;
  }
  std::fputs("0\n", stdout);
  std::fflush(stdout);
  while (true) ::pause();
}

// Its own open of the folder shows up in the list and is left out.
std::string open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "no /proc/self/fd";
  std::string list;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
    list += (list.empty() ? "" : " ") + std::string(entry->d_name);
  }
  ::closedir(dir);
  return list;
}

int descriptors(const char* file) {
  const std::string list = open_descriptors() + "\n";
  if (file == nullptr) {
    write_all(STDOUT_FILENO, list.data(), list.size());
    return 0;
  }
  return write_whole(file, list);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "flood" && argc == 3) return flood(std::atol(argv[2]));
  if (mode == "echo") return echo();
  if (mode == "hang") return hang();
  if (mode == "leave") return start_grandchild(argc == 3 ? argv[2] : nullptr);
  if (mode == "part") return start_grandchild(argc == 3 ? argv[2] : nullptr, true);
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "linger" && argc == 3) return listen_and_linger(std::atoi(argv[2]));
  if (mode == "descriptors") return descriptors(argc == 3 ? argv[2] : nullptr);
  if (mode == "pwd") {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return 7;
    std::printf("%s\n", buffer);
    return 0;
  }
  return 2;
}
