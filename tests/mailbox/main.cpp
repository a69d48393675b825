// The test mailbox server as a program, for page tests and benchmarks:
//   mailbox_server CA_FILE
// Listens on 127.0.0.1 on a free port with a certificate made now (offering the classical
// groups beside X25519MLKEM768, for browsers' wake sockets), writes the CA that signed it to
// CA_FILE, prints {"url":"https://127.0.0.1:PORT","ca":CA_FILE}, and ends when standard input
// closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/mailbox/server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CA_FILE\n", argv[0]);
    return 2;
  }
  qm::test::mailbox::Server server({.classical_groups = true});
  server.start();
  std::ofstream ca(argv[1], std::ios::binary | std::ios::trunc);
  ca << server.ca_pem();
  if (!ca.flush()) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::cout << nlohmann::json{{"url", server.base_url()}, {"ca", argv[1]}}.dump() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  server.stop();
}
