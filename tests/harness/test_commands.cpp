#include "tests/harness/test_commands.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "app/commands.hpp"
#include "app/state.hpp"

namespace qm::test {

namespace {

app::Answer json(const nlohmann::json& value) {
  return {app::Answer::Kind::Json, value.dump(), {}};
}

app::Answer echo(app::Args args) {
  if (args.form == app::Args::Form::Raw) return {app::Answer::Kind::Raw, {}, std::move(args.body)};
  return {app::Answer::Kind::Json, std::string(args.body.begin(), args.body.end()), {}};
}

}  // namespace

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bridge::Submit test_user(const std::filesystem::path& data_dir, std::string ca_pem) {
  app::Settings settings{data_dir / "account.quenmarrow", {}};
  settings.agent.trusted_roots_pem = std::move(ca_pem);
  // Like the program's, the state lives as long as the process.
  auto* app = new app::App(std::move(settings));
  auto* workers = new app::Workers(*app);
  return [workers](std::string name, app::Args args, std::function<void(app::Answer)> done) {
    if (name == "test_echo") return done(echo(std::move(args)));
    if (name == "test_length") return done(json({{"length", args.body.size()}}));
    if (name == "test_delay") {
      std::thread([args = std::move(args), done = std::move(done)] {
        nlohmann::json a =
            nlohmann::json::parse(args.body.begin(), args.body.end(), nullptr, false);
        if (!a.is_object() || !a["ms"].is_number_unsigned())
          return done({app::Answer::Kind::Error, "test_delay wants {\"ms\": n, \"value\": v}", {}});
        std::this_thread::sleep_for(std::chrono::milliseconds(a["ms"].get<unsigned>()));
        done(json(a["value"]));
      }).detach();
      return;
    }
    workers->submit(std::move(name), std::move(args), std::move(done));
  };
}

}  // namespace qm::test
