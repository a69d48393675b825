// The body of a file upload from raw bytes: whatever it holds, the reader answers the three
// header strings and a view of the file that lies inside the body, or a text; and a body that
// it reads is read the same way again once rebuilt from its parts.
#include <cstdint>
#include <string>

#include "app/views.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ByteView body(data, size);
  auto upload = qm::app::views::read_upload(body);
  if (!upload.ok()) return 0;
  const qm::app::views::Upload& u = upload.value();
  if (u.file.data() < body.data() || u.file.data() + u.file.size() != body.data() + body.size())
    __builtin_trap();
  const std::string header = qm::app::views::dump(std::vector<std::string>{u.id, u.name, u.mime});
  qm::Bytes again(4 + header.size());
  for (int i = 0; i < 4; ++i) again[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
  std::copy(header.begin(), header.end(), again.begin() + 4);
  again.insert(again.end(), u.file.begin(), u.file.end());
  auto reread = qm::app::views::read_upload(again);
  if (!reread.ok() || reread->id != u.id || reread->name != u.name || reread->mime != u.mime)
    __builtin_trap();
  return 0;
}
