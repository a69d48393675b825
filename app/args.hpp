// The arguments of one call, decoded by the command table's list of keys and types: read from
// the JSON text in one pass without a document tree, checked one by one in the table's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/call.hpp"
#include "app/commands.hpp"
#include "protocol/bytes.hpp"
#include "protocol/error.hpp"

namespace qm::app::args {

// The JSON types of arguments, each with the C++ type a command function takes it as.
enum class Type {
  Text,      // std::string: a string
  OptText,   // std::optional<std::string>: a string or null
  Bytes,     // Bytes: an array of integers 0..255
  OptCount,  // std::optional<std::uint64_t>: a non-negative integer or null
  Flag,      // bool: true or false
  Call,      // call::CallView: a call step
};

struct Spec {
  std::string_view key;
  Type type;
};

// One decoded argument; monostate for an optional one that was absent or null.
using Value = std::variant<std::monostate, std::string, Bytes, std::uint64_t, bool, call::CallView>;

// The values in the order of `specs`, or the text of the first argument that fails:
// "invalid args `{key}` for command `{command}`: {reason}". Keys that no spec names are passed
// over; a key that a spec names may appear once.
error::Result<std::vector<Value>, std::string> decode(std::string_view command,
                                                      std::span<const Spec> specs,
                                                      const Args& args);

// A JSON array of integers 0..255 (the JSON form of a byte body), or the reader's description.
error::Result<Bytes, std::string> bytes_from_json(std::string_view json_text);

}  // namespace qm::app::args
