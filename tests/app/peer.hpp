// Another user on this machine: a program of its own (tests/app/peer.cpp) with its own App, data
// and download directories, and key store on its own private bus (tests/app/with_bus keyring),
// answering calls of the dispatcher over a Unix socket. Tests drive it as the page would. A peer
// started again over the same folder is that computer switched on again: its key store, kept in
// the folder, opens the account as at any start.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "protocol/bytes.hpp"

#ifdef QM_APP_PEER
#include <gtest/gtest.h>
#endif

extern char** environ;

namespace qm::app::test {

namespace frames {

// Every read and write whole, or false. A write to a socket whose other end has gone fails; it
// never ends the writer with SIGPIPE.
inline bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
inline bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A part: its length as 8 bytes in the machine's order, then its bytes.
inline bool put(int fd, std::string_view part) {
  const std::uint64_t n = part.size();
  return write_all(fd, &n, sizeof n) && write_all(fd, part.data(), part.size());
}
template <class Buffer>
bool get(int fd, Buffer& part) {
  std::uint64_t n = 0;
  if (!read_all(fd, &n, sizeof n)) return false;
  part.resize(n);
  return read_all(fd, part.data(), n);
}
inline std::string_view view(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A call: the name, the form ("j" or "r") and the body. An answer: the kind ("j", "r", "e"),
// the text and the raw bytes.
inline bool put_call(int fd, std::string_view name, const Args& args) {
  return put(fd, name) && put(fd, args.form == Args::Form::Raw ? "r" : "j") &&
         put(fd, view(args.body));
}
inline bool get_call(int fd, std::string& name, Args& args) {
  std::string form;
  if (!get(fd, name) || !get(fd, form) || !get(fd, args.body)) return false;
  args.form = form == "r" ? Args::Form::Raw : Args::Form::Json;
  return true;
}
inline bool put_answer(int fd, const Answer& a) {
  const char* kind = a.kind == Answer::Kind::Json ? "j" : a.kind == Answer::Kind::Raw ? "r" : "e";
  return put(fd, kind) && put(fd, a.text) && put(fd, view(a.raw));
}
inline bool get_answer(int fd, Answer& a) {
  std::string kind;
  if (!get(fd, kind) || !get(fd, a.text) || !get(fd, a.raw)) return false;
  a.kind = kind == "j" ? Answer::Kind::Json : kind == "r" ? Answer::Kind::Raw : Answer::Kind::Error;
  return true;
}

}  // namespace frames

#ifdef QM_APP_PEER
class Peer {
 public:
  // `dir` is the peer's own folder (made here): data/account.quenmarrow, downloads/, ca.pem, and
  // home/ with the key store.
  Peer(std::filesystem::path dir, const std::string& ca_pem) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "downloads");
    { std::ofstream(dir_ / "ca.pem") << ca_pem; }
    static std::atomic<int> made{0};
    socket_path_ = "/tmp/qm-peer-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    ::unlink(socket_path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(listener_, 1))
      throw std::runtime_error("peer socket");

    const std::string account = (dir_ / "data" / "account.quenmarrow").string();
    const std::string ca = (dir_ / "ca.pem").string(), downloads = (dir_ / "downloads").string();
    const std::string home = (dir_ / "home").string();
    std::vector<std::string> argv = {
        "/bin/sh",    QM_WITH_BUS, "--home", home,   "keyring", QM_APP_PEER,   "--socket",
        socket_path_, "--account", account,  "--ca", ca,        "--downloads", downloads};
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, raw.data(), environ) != 0)
      throw std::runtime_error("peer spawn");
    // The bus and the key store take a moment to start; a peer that dies early is reported.
    pollfd waiting{listener_, POLLIN, 0};
    for (int waited = 0; waited < 120 && (waiting.revents & POLLIN) == 0; ++waited) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the peer ended before it connected");
      }
      ::poll(&waiting, 1, 500);
    }
    if ((waiting.revents & POLLIN) == 0) throw std::runtime_error("the peer did not connect");
    fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("peer accept");
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // The peer ends at the end of its input, by itself and with status 0; a crash, or a report of
  // the sanitizers at its exit, fails the test.
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
    if (listener_ >= 0) ::close(listener_);
    ::unlink(socket_path_.c_str());
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ &&
        !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      if (WIFSIGNALED(status))
        ADD_FAILURE() << "the peer ended by signal " << WTERMSIG(status);
      else
        ADD_FAILURE() << "the peer ended with status " << WEXITSTATUS(status);
    }
  }

  Answer call(std::string_view name, const Args& args) {
    Answer a;
    if (!frames::put_call(fd_, name, args) || !frames::get_answer(fd_, a))
      return Answer::error("the peer is gone");
    return a;
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path account() const { return dir_ / "data" / "account.quenmarrow"; }
  std::filesystem::path downloads() const { return dir_ / "downloads"; }

 private:
  std::filesystem::path dir_;
  std::string socket_path_;
  int listener_ = -1;
  int fd_ = -1;
  pid_t pid_ = -1;
};
#endif

}  // namespace qm::app::test
