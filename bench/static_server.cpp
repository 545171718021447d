// The yardstick for the web view under load: the same bytes from the same
// library in the same one-threaded event loop, read from a file once and
// given as one shared response, with nothing computed.
// Usage: static_server FILE PORT CONTENT-TYPE   (ends at SIGTERM or SIGINT)
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

MHD_Result answer(void* cls, MHD_Connection* connection, const char*, const char*, const char*,
                  const char*, std::size_t*, void**) {
  return MHD_queue_response(connection, MHD_HTTP_OK, static_cast<MHD_Response*>(cls));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: static_server FILE PORT CONTENT-TYPE\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  const std::string body = bytes.str();
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(response, "Content-Type", argv[3]);
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* daemon =
      MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, answer, response, MHD_OPTION_SOCK_ADDR,
                       &loopback, MHD_OPTION_CONNECTION_LIMIT, 1000u, MHD_OPTION_END);
  if (daemon == nullptr) {
    std::cerr << "static_server: cannot listen on port " << argv[2] << '\n';
    return 1;
  }
  std::cout << "serving " << body.size() << " bytes\n" << std::flush;
  while (stopping == 0) (void)MHD_run_wait(daemon, 200);
  MHD_stop_daemon(daemon);
  MHD_destroy_response(response);
  return 0;
}
