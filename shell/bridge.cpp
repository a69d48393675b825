/*
 * Translates between HTTP-shaped bridge calls and the command types of the app, without state of
 * its own.
 */
#include "shell/bridge.hpp"

#include "shell/assets.hpp"

namespace qm::bridge {

std::string command_name(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return assets::percent_decode(path);
}

app::Args arguments(std::string_view content_type, Bytes body) {
  // Parameters after ";" are ignored, and a missing content type counts as JSON.
  bool raw = content_type.substr(0, content_type.find(';')) == "application/octet-stream";
  return {raw ? app::Args::Form::Raw : app::Args::Form::Json, std::move(body)};
}

Reply reply(app::Answer answer) {
  switch (answer.kind) {
    case app::Answer::Kind::Json:
      return {200, "application/json", Bytes(answer.text.begin(), answer.text.end())};
    case app::Answer::Kind::Raw:
      return {200, "application/octet-stream", std::move(answer.raw)};
    case app::Answer::Kind::Error:
      // Leaves the switch for the shared 400 answer below, which carries the error text as its
      // body.
      break;
  }
  return {400, "text/plain; charset=utf-8", Bytes(answer.text.begin(), answer.text.end())};
}

}  // namespace qm::bridge
