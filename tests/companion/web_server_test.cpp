#include "web_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "runner.hpp"
#include "settings.hpp"

namespace nodefarm {
namespace {

struct http_answer {
  int status = 0;  // 0: no answer, only a closed connection
  std::string body;
};

// One request on a connection of its own, its whole answer read; a
// server that never answers fails the test after 20 s instead of hanging.
http_answer get(int port, const std::string& path) {
  const unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request =
      "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return {};
  }
  std::string whole;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    whole.append(buffer, static_cast<std::size_t>(got));
  }
  if (got < 0) ADD_FAILURE() << path << ": no whole answer within 20 s";
  http_answer answer;
  if (whole.starts_with("HTTP/1.")) answer.status = std::stoi(whole.substr(9, 3));
  const std::size_t body = whole.find("\r\n\r\n");
  if (body != std::string::npos) answer.body = whole.substr(body + 4);
  return answer;
}

// The view on a port of loopback with pages of its own: "/slow" is built
// only once let go, "/broken" throws, any other is its path and how many
// times it was built. Pages are kept for an hour, so that a kept page is
// never built again ahead of its end while a test looks.
class served_view {
 public:
  served_view() {
    config_.web_page_reuse = std::chrono::hours(1);
    ctx_.config = config_;
    ctx_.out = &out_;
    ctx_.err = &err_;
    unique_fd listening(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listening.get(), 16);
    ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    answer_ = [this](const web_request& request, runtime&) {
      if (request.path == "/slow") {
        slow_began_.set_value();
        let_go_.get_future().wait();
        return web_answer{200, "text/plain", "slow"};
      }
      if (request.path == "/broken") throw std::runtime_error("it broke");
      const std::lock_guard held(lock_);
      return web_answer{200, "text/plain",
                        request.path + " " + std::to_string(++built_[request.path])};
    };
    serving_ = std::thread([this, fd = std::move(listening)]() mutable {
      status = serve_on(std::move(fd), ctx_, answer_);
    });
  }
  ~served_view() {
    stop();
    reset_stop_request();
  }
  served_view(const served_view&) = delete;
  served_view& operator=(const served_view&) = delete;

  void wait_for_slow_build() { slow_began_.get_future().wait(); }
  void let_slow_go() { let_go_.set_value(); }
  void stop() {
    if (!serving_.joinable()) return;
    request_stop();
    serving_.join();
  }

  int port = 0;
  int status = -1;

 private:
  settings config_ = builtin_settings;
  runtime ctx_;
  std::ostringstream out_, err_;
  std::mutex lock_;
  std::map<std::string, int> built_;
  std::promise<void> slow_began_, let_go_;
  web_answerer answer_;
  std::thread serving_;
};

TEST(WebServer, AKeptPageIsAnsweredWhileAnotherIsBuilt) {
  served_view view;
  EXPECT_EQ(get(view.port, "/fast").body, "/fast 1");
  auto slow = std::async(std::launch::async, [&] { return get(view.port, "/slow"); });
  view.wait_for_slow_build();
  // The builder is held: the kept page comes from the loop all the same.
  const http_answer kept = get(view.port, "/fast");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "/fast 1");
  view.let_slow_go();
  EXPECT_EQ(slow.get().body, "slow");
  // A page asked for while it is built is built once for all who wait.
  auto first = std::async(std::launch::async, [&] { return get(view.port, "/twice"); });
  const http_answer second = get(view.port, "/twice");
  EXPECT_EQ(first.get().body, "/twice 1");
  EXPECT_EQ(second.body, "/twice 1");
  view.stop();
  EXPECT_EQ(view.status, 0);
}

TEST(WebServer, APageThatCannotBeMadeIsA500AndTheViewGoesOn) {
  served_view view;
  const http_answer broken = get(view.port, "/broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("it broke"), std::string::npos) << broken.body;
  EXPECT_EQ(get(view.port, "/after").body, "/after 1");
}

TEST(WebServer, AStopWhileAPageIsBuiltEndsTheViewAndEveryWait) {
  served_view view;
  auto slow = std::async(std::launch::async, [&] { return get(view.port, "/slow"); });
  view.wait_for_slow_build();
  // Waits behind the page being built, never to be built itself.
  auto behind = std::async(std::launch::async, [&] { return get(view.port, "/behind"); });
  std::thread stopping([&] { view.stop(); });
  view.let_slow_go();
  stopping.join();
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(slow.get().body, "slow");
  // Told, or its connection closed: it does not wait for ever.
  const http_answer told = behind.get();
  EXPECT_TRUE(told.status == 0 || told.status == 503 || told.body == "/behind 1") << told.status;
}

}  // namespace
}  // namespace nodefarm
