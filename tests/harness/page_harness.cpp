// The page for a real browser, for tests and benchmarks only:
//   quenmarrow_page_harness DATA_DIR [CA_FILE]
// Serves the embedded page on http://127.0.0.1:{free port}/ exactly as the window serves it
// (same table, same policy header) and answers the bridge on POST /ipc/{command} with the
// same dispatcher, for a test user in DATA_DIR whose HTTP agent trusts CA_FILE. The browser's
// calls to http://ipc.localhost/{command} are routed here by the test. Prints
// {"url":"http://127.0.0.1:PORT"} on standard output, and ends when standard input closes.
//
// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>
// clang-format off
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "tests/harness/test_commands.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::vector_body<std::uint8_t>>;
using Response = http::response<http::vector_body<std::uint8_t>>;

constexpr std::string_view kBridgePrefix = "/ipc/";

Response answer(const Request& request, const qm::bridge::Submit& submit) {
  Response response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  std::string target(request.target());
  if (target.rfind(kBridgePrefix, 0) == 0) {
    response.set("Access-Control-Allow-Origin", "*");
    if (request.method() == http::verb::options) {
      response.result(http::status::no_content);
      response.set("Access-Control-Allow-Methods", "POST");
      response.set("Access-Control-Allow-Headers", "Content-Type");
      return response;
    }
    if (request.method() != http::verb::post) {
      response.result(http::status::method_not_allowed);
      return response;
    }
    std::string name = qm::bridge::command_name(target.substr(kBridgePrefix.size() - 1));
    auto type = request[http::field::content_type];
    std::promise<qm::app::Answer> done;
    submit(std::move(name), qm::bridge::arguments({type.data(), type.size()}, request.body()),
           [&done](qm::app::Answer a) { done.set_value(std::move(a)); });
    qm::bridge::Reply reply = qm::bridge::reply(done.get_future().get());
    response.result(static_cast<unsigned>(reply.status));
    response.set(http::field::content_type, std::string(reply.content_type));
    response.body() = std::move(reply.body);
    return response;
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    return response;
  }
  std::optional<qm::assets::Served> served = qm::assets::serve(qm::assets::embedded(), target);
  if (!served) {
    response.result(http::status::not_found);
    return response;
  }
  response.result(http::status::ok);
  response.set(http::field::content_type, std::string(served->media_type));
  if (!served->policy.empty()) response.set("Content-Security-Policy", served->policy);
  response.body() = std::move(served->body);
  return response;
}

void serve_connection(tcp::socket socket, const qm::bridge::Submit& submit) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::vector_body<std::uint8_t>> parser;
    parser.body_limit(64 << 20);  // a 20 MiB file as a JSON array of byte values fits
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    Request request = parser.release();
    Response response = answer(request, submit);
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR [CA_FILE]\n", argv[0]);
    return 2;
  }
  qm::bridge::Submit submit =
      qm::test::test_user(argv[1], argc == 3 ? qm::test::read_text(argv[2]) : "");
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << "{\"url\":\"http://127.0.0.1:" << acceptor.local_endpoint().port() << "\"}"
            << std::endl;
  std::thread([] {
    // The test holds standard input open for as long as it needs the harness.
    for (std::string line; std::getline(std::cin, line);) {
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  for (;;) {
    tcp::socket socket = acceptor.accept();
    std::thread(serve_connection, std::move(socket), std::cref(submit)).detach();
  }
}
