#include "tests/harness/test_commands.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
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

// The array that test_hold keeps for test_slice.
struct Held {
  std::mutex mutex;
  nlohmann::json value = nlohmann::json::array();
};

nlohmann::json parsed(const app::Args& args) {
  return nlohmann::json::parse(args.body.begin(), args.body.end(), nullptr, false);
}

app::Answer hold(Held& held, const app::Args& args) {
  nlohmann::json a = parsed(args);
  if (!a.is_object() || !a["value"].is_array())
    return {app::Answer::Kind::Error, "test_hold wants {\"value\": [...]}", {}};
  const std::lock_guard lock(held.mutex);
  held.value = std::move(a["value"]);
  return json(nullptr);
}

app::Answer slice(Held& held, const app::Args& args) {
  nlohmann::json a = parsed(args);
  if (!a.is_object() || !a["from"].is_number_unsigned() || !a["to"].is_number_unsigned())
    return {app::Answer::Kind::Error, "test_slice wants {\"from\": n, \"to\": n}", {}};
  const std::lock_guard lock(held.mutex);
  const std::size_t to = std::min(a["to"].get<std::size_t>(), held.value.size());
  const std::size_t from = std::min(a["from"].get<std::size_t>(), to);
  return json(nlohmann::json(held.value.begin() + from, held.value.begin() + to));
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
  auto* held = new Held();
  return [workers, held](std::string name, app::Args args, std::function<void(app::Answer)> done) {
    const std::string_view command = name;
    if (command == "test_echo") return done(echo(std::move(args)));
    if (command == "test_length") return done(json({{"length", args.body.size()}}));
    if (command == "test_hold") return done(hold(*held, args));
    if (command == "test_slice") return done(slice(*held, args));
    if (command == "test_delay") {
      std::thread([args = std::move(args), done = std::move(done)] {
        nlohmann::json a = parsed(args);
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
