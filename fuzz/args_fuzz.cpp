// Command arguments from raw bytes, read as the page's JSON by every argument type at once:
// whatever the text, the decoder answers values or a text, and never builds a tree or recurses.
#include <string_view>

#include "app/args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::app::args::Spec;
  using qm::app::args::Type;
  static const Spec specs[] = {{"a", Type::Text},     {"b", Type::OptText}, {"c", Type::Bytes},
                               {"d", Type::OptCount}, {"e", Type::Flag},    {"f", Type::Call}};
  qm::app::Args args;
  args.body.assign(data, data + size);
  auto values = qm::app::args::decode("fuzz", specs, args);
  if (values.ok() && values.value().size() != std::size(specs)) __builtin_trap();
  if (!values.ok() && values.error().rfind("invalid args `", 0) != 0) __builtin_trap();
  (void)qm::app::args::bytes_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
