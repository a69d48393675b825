// The program behind test::Peer: one App over the account, download directory and CA it is
// given, answering the calls that arrive on the socket until it closes. It runs under
// tests/app/with_bus, so its key store and its user directories are its own.
#include "tests/app/peer.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "app/commands.hpp"
#include "app/state.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!config || !std::getenv("QM_TEST_BUS")) {
    std::fputs("runs under tests/app/with_bus only\n", stderr);
    return 2;
  }
  fs::create_directories(config);
  std::ofstream(fs::path(config) / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << options["--downloads"] << "\"\n";
  std::ifstream ca_file(options["--ca"]);
  const std::string ca((std::istreambuf_iterator<char>(ca_file)), {});

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, options["--socket"].c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }

  qm::app::App app(qm::app::Settings{options["--account"], {ca, std::chrono::seconds(30)}});
  std::string name;
  qm::app::Args args;
  while (qm::app::test::frames::get_call(fd, name, args))
    if (!qm::app::test::frames::put_answer(fd, qm::app::dispatch(app, name, args))) return 1;
  return 0;
}
