/*
 * Builds content records for sending and interprets received ones. The factories share make, which
 * adds the id and the time to a body of raw text bytes or an encoded structure. On the way in,
 * read_prefix separates a record from what follows it, and the as_ readers then turn its body into
 * a typed value, or nothing when it does not fit.
 */
#include "account/content.hpp"

#include "protocol/clock.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"

namespace qm::content {

namespace {

Content make(std::uint16_t kind, ByteView body) {
  Content c;
  c.id = rng::random_array<16>().bytes;
  c.sent = clock::now_millis();
  c.kind = kind;
  c.body.assign(body.begin(), body.end());
  return c;
}

template <class T>
std::optional<T> decode_body(ByteView body) {
  auto r = error::decode_exact<T>(body);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

Content Content::text(std::string_view message) {
  return make(kText, as_bytes(message));
}

Content Content::profile(std::string_view display_name) {
  return make(kProfile, as_bytes(display_name));
}

Content Content::file(const qm::file::FilePointer& pointer) {
  return make(kFile, encoding::encode(pointer));
}

Content Content::call(const qm::call::Call& step) {
  return make(kCall, encoding::encode(step));
}

Bytes Content::to_bytes() const {
  return encoding::encode(*this);
}

error::Result<std::pair<Content, ByteView>> Content::read_prefix(ByteView in) {
  Content c;
  std::size_t used = 0;
  if (!encoding::decode_prefix(in, c, used)) return error::Error::malformed("encoding");
  // The second part is a view into `in`, so the caller's buffer must outlive it.
  return std::pair<Content, ByteView>(std::move(c), in.subspan(used));
}

std::optional<qm::file::FilePointer> Content::as_file() const {
  if (kind != kFile) return std::nullopt;
  auto pointer = decode_body<qm::file::FilePointer>(body);
  if (!pointer) return std::nullopt;
  // Decoding proves only the shape. A size of 0 or above the limit gives nothing here, while an
  // odd name or media type is cleaned and kept.
  auto checked = qm::file::FilePointer::checked(std::move(*pointer));
  if (!checked.ok()) return std::nullopt;
  return std::move(checked).value();
}

std::optional<qm::call::Call> Content::as_call() const {
  if (kind != kCall) return std::nullopt;
  auto step = decode_body<qm::call::Call>(body);
  // A decoded step has not been through Call::try_from, so the description's bounds are applied
  // here.
  if (!step || !qm::call::description_in_bounds(*step)) return std::nullopt;
  return step;
}

// Unlike as_file and as_call this does not look at the kind, so the caller must have done so.
std::optional<std::string> Content::as_profile() const {
  if (!encoding::valid_utf8(body)) return std::nullopt;
  const std::u32string all =
      qm::text::code_points({reinterpret_cast<const char*>(body.data()), body.size()});
  std::u32string kept;
  for (char32_t c : qm::text::trim_white_space(all)) {
    // Counts kept characters only, so hidden controls do not use up the limit.
    if (kept.size() == kMaxProfileName) break;
    if (!qm::text::is_hidden_control(c)) kept += c;
  }
  return qm::text::utf8(kept);
}

}  // namespace qm::content
