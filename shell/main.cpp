// The desktop program: no options, no configuration; the window's page calls the command layer.
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "shell/window.hpp"

int main() {
  using namespace qm;
  shell::Context context =
      app::startup::build_on_large_stack<shell::Context>("context", shell::build_context);
  shell::run(context, {.setup = []() -> error::Result<bridge::Submit, std::string> {
               auto settings = app::startup::settings();
               if (!settings) return settings.error();
               // One state for the life of the process; it is never destroyed.
               auto* app = new app::App(std::move(*settings));
               auto* workers = new app::Workers(*app);
               return bridge::Submit([workers](std::string name, app::Args args,
                                               std::function<void(app::Answer)> done) {
                 workers->submit(std::move(name), std::move(args), std::move(done));
               });
             }});
}
