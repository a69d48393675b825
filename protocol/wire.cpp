#include "protocol/wire.hpp"

#include "protocol/encoding.hpp"
#include "protocol/pad.hpp"

namespace qm::wire {

Bytes Envelope::encode() const {
  Bytes framed;
  encoding::Writer<Bytes> w(framed);
  encoding::write(w, kSuite);
  encoding::write(w, message);
  return pad::pad(framed, kMinimumSize);
}

error::Result<Envelope> Envelope::decode(ByteView bytes) {
  QM_TRY_ASSIGN(const ByteView framed, pad::unpad(bytes, "envelope padding"));
  // The pair (suite, envelope), read exactly; the suite is judged only once all of it decoded.
  encoding::Reader r(framed);
  std::uint16_t suite = 0;
  Envelope envelope;
  if (!encoding::read(r, suite) || !encoding::read(r, envelope.message))
    return error::Error::malformed("encoding");
  if (r.remaining() != 0) return error::Error::malformed("trailing bytes");
  if (suite != kSuite) return error::Error::unsupported_suite(suite);
  return envelope;
}

}  // namespace qm::wire
