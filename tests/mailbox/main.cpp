// The test mailbox server as a program, for page tests and benchmarks:
//   mailbox_server CA_FILE [CERT_FILE]
// Listens on 127.0.0.1 on a free port with a certificate made now (offering the classical
// groups beside X25519MLKEM768, for browsers' wake sockets), writes the CA that signed it to
// CA_FILE and the certificate itself to CERT_FILE (for a web engine that can only be told to
// accept one certificate), prints {"url":"https://127.0.0.1:PORT","ca":CA_FILE}, and ends when
// standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/mailbox/server.hpp"

namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (out.flush()) return true;
  std::fprintf(stderr, "cannot write %s\n", path);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s CA_FILE [CERT_FILE]\n", argv[0]);
    return 2;
  }
  qm::test::mailbox::Server server({.classical_groups = true});
  server.start();
  if (!write_file(argv[1], server.ca_pem())) return 1;
  if (argc == 3 && !write_file(argv[2], server.cert_pem())) return 1;
  std::cout << nlohmann::json{{"url", server.base_url()}, {"ca", argv[1]}}.dump() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  server.stop();
}
