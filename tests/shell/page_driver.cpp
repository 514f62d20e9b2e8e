/*
 * Starts WebKitWebDriver as a child on a free loopback port, pointed at a running program's
 * inspector server, then acts as its WebDriver client over HTTP. attach has to succeed before
 * run_async, because run_async puts the stored session id into its request path. Every request
 * goes through post, which turns a failed status or an answer without a value field into an error.
 */
#include "page_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tallyfern::testing {

std::uint16_t free_loopback_port() {
  // Binding to port 0 makes the kernel pick a port, which is read back before the socket closes.
  // The result is 0 when none was obtained, and the port may be taken again before the driver
  // binds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

PageDriver::PageDriver(std::uint16_t inspector_port) {
  const std::uint16_t port = free_loopback_port();
  base_url_ = "http://127.0.0.1:" + std::to_string(port);
  pid_ = ::fork();
  // In the child, output goes to /dev/null; if exec fails, _exit(127) ends it without running the
  // parent's cleanup.
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    const std::string port_arg = "--port=" + std::to_string(port);
    const std::string target_arg = "--target=127.0.0.1:" + std::to_string(inspector_port);
    ::execlp("WebKitWebDriver", "WebKitWebDriver", port_arg.c_str(), target_arg.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

PageDriver::~PageDriver() {
  // Sending SIGTERM and then waiting reaps the driver, so it does not outlive the test.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Result<nlohmann::json> PageDriver::post(const std::string& path, const nlohmann::json& body) {
  auto response = http_.send(json_request("POST", base_url_ + path, body));
  if (!response) return fail(response.error());
  auto reply = decode_json_body(*response);
  if (!reply) return fail(reply.error());
  // WebDriver wraps each result in a value field: a 200 answer of {"value":{"sessionId":"s"}}
  // yields {"sessionId":"s"}.
  if (!is_success(response->status) || !reply->is_object() || !reply->contains("value")) {
    return fail(fmt::format("WebDriver answered {}: {}", response->status, reply->dump()));
  }
  return (*reply)["value"];
}

Result<void> PageDriver::attach(std::chrono::seconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  std::string last = "no answer";
  // Tries again every 200 ms until the guard runs out, keeping the last answer or error for the
  // failure message.
  while (std::chrono::steady_clock::now() < end) {
    auto session = post("/session", {{"capabilities", nlohmann::json::object()}});
    if (session && session->contains("sessionId")) {
      session_ = (*session)["sessionId"].get<std::string>();
      return {};
    }
    last = session ? session->dump() : session.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return fail("no WebDriver session on the program: " + last);
}

Result<nlohmann::json> PageDriver::run_async(const std::string& body) {
  // The driver passes a completion callback as the last argument; naming it done lets body end the
  // script with a value.
  const std::string script = "const done = arguments[arguments.length - 1];\n" + body;
  return post("/session/" + session_ + "/execute/async",
              {{"script", script}, {"args", nlohmann::json::array()}});
}

}  // namespace tallyfern::testing
