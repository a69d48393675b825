// The commands that a test gives one of its programs: one JSON object a line on standard input.
#pragma once

#include <glib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace qm::test {

// Calls `handle` from the main loop with each JSON object read from standard input (other lines
// are passed over); the program ends when its input closes, since the test has gone.
inline void on_commands(void (*handle)(nlohmann::json& command)) {
  static void (*handler)(nlohmann::json&) = nullptr;
  handler = handle;
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, GIOCondition(G_IO_IN | G_IO_HUP),
      [](GIOChannel* channel, GIOCondition, gpointer) -> gboolean {
        gchar* line = nullptr;
        gsize length = 0;
        GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_EOF) std::_Exit(0);
        if (status != G_IO_STATUS_NORMAL) return TRUE;
        nlohmann::json command = nlohmann::json::parse(line, line + length, nullptr, false);
        g_free(line);
        if (command.is_object()) handler(command);
        return TRUE;
      },
      nullptr);
}

}  // namespace qm::test
