/*
 * Starts an Xvfb child process and learns its display number through a pipe. The child passes the
 * pipe's write end to Xvfb through -displayfd, and the parent reads from the other end up to the
 * newline. An empty name_ marks any failure, and stop() kills and reaps the child at most once.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tallyfern::testing {

XvfbServer::XvfbServer(Randr randr) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    const std::string fd = std::to_string(fds[1]);
    const char* randr_switch = randr == Randr::On ? "+extension" : "-extension";
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", "-noreset", randr_switch, "RANDR", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // Xvfb writes the display number and a newline once it accepts connections.
  std::string number;
  // The parent has closed its write end, so if exec fails (exit 127) or Xvfb dies, the read hits
  // end of file with nothing read and name_ stays empty.
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  stop();
}

void XvfbServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Resetting pid_ lets the destructor run after an explicit stop() without signalling a reaped
    // pid.
    pid_ = -1;
  }
}

}  // namespace tallyfern::testing
