// The desktop program: no options, no configuration; the window's page calls the command layer.
#include <optional>

#include "app/commands.hpp"
#include "app/dirs.hpp"
#include "app/shell.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"

int main() {
  using namespace qm;
  std::optional<shell::Context> context;
  app::startup::on_large_stack("context", [&] { context = shell::build_context(); });
  shell::run(*context, {.setup = []() -> error::Result<bridge::Submit, std::string> {
    auto dir = app::dirs::data_dir();
    if (!dir) return dir.error();
    // One state for the life of the process; it is never destroyed.
    auto* app = new app::App({*dir / "account.quenmarrow", {}});
    auto* workers = new app::Workers(*app);
    return bridge::Submit(
        [workers](std::string name, app::Args args, std::function<void(app::Answer)> done) {
          workers->submit(std::move(name), std::move(args), std::move(done));
        });
  }});
}
