/*
 * Reads JSON vector files below QM_VECTORS_DIR and decodes hex text from them.
 */
#include "tests/support/vectors.hpp"

#include <fstream>

#include "protocol/text.hpp"

namespace qm::test {

bool load_vectors(const std::string& name, nlohmann::json& out) {
  std::ifstream in(std::string(QM_VECTORS_DIR) + "/" + name);
  if (!in) return false;
  // A file that opens but is not valid JSON throws here.
  out = nlohmann::json::parse(in);
  return true;
}

Bytes hex(std::string_view s) {
  auto b = text::unhex(s);
  EXPECT_TRUE(b.has_value()) << "bad hex in vector: " << s;
  return b.value_or(Bytes{});
}

}  // namespace qm::test
