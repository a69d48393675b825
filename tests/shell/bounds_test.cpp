// The bounds that both sides decide: the page's scripts keep their own constants, read here from
// the scripts as the program serves them and compared with the native side's.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/file.hpp"
#include "shell/assets.hpp"
#include "shell/drop.hpp"

namespace qm {
namespace {

// The value of "const {name} = {a} * {b} ...;" in `script`, a product of decimal integers;
// nothing when the script has no such line.
std::optional<std::uint64_t> constant(std::string_view script, std::string_view name) {
  const std::string start = "const " + std::string(name) + " = ";
  const std::size_t at = script.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t end = script.find(';', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view expression = script.substr(at + start.size(), end - at - start.size());
  std::uint64_t product = 1;
  for (;;) {
    std::uint64_t factor = 0;
    std::size_t digits = 0;
    while (digits < expression.size() && expression[digits] >= '0' && expression[digits] <= '9')
      factor = factor * 10 + static_cast<std::uint64_t>(expression[digits++] - '0');
    if (digits == 0) return std::nullopt;
    product *= factor;
    expression.remove_prefix(digits);
    if (expression.empty()) return product;
    if (expression.substr(0, 3) != " * ") return std::nullopt;
    expression.remove_prefix(3);
  }
}

std::string served(std::string_view key) {
  const std::optional<Bytes> bytes = assets::lookup(assets::embedded(), key);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(SharedBounds, ThePageAndTheShellsDropScriptAgreeWithTheNativeSide) {
  const std::string page = served("/app.js");
  ASSERT_FALSE(page.empty());
  // The largest file that can be attached: the page refuses larger ones before they are read.
  EXPECT_EQ(constant(page, "MAX_FILE"), file::kMaxSize);
  EXPECT_EQ(constant(assets::drop_script(), "MAX_FILE"), file::kMaxSize);
  // The most files of one drop: the shell reads no more of a drop than the page takes.
  EXPECT_EQ(constant(page, "MAX_DROP"), drop::kMaxFiles);
}

}  // namespace
}  // namespace qm
