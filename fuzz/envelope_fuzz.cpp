// Envelopes from raw bytes (unpadding and decoding), and answering a decoded first message.
#include "protocol/handshake.hpp"
#include "protocol/wire.hpp"

namespace {

struct Responder {
  qm::identity::IdentityKeyPair id = qm::identity::IdentityKeyPair::generate();
  qm::prekey::PrekeySecrets prekeys = qm::prekey::PrekeySecrets::generate(1);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for the life of the process, so later inputs generate no
  // keys.
  static Responder* responder = new Responder;
  auto envelope = qm::wire::Envelope::decode(qm::ByteView(data, size));
  if (!envelope.ok()) return 0;
  if (auto* initial = std::get_if<qm::handshake::InitialMessage>(&envelope->message)) {
    // A fresh copy for each input, so nothing done to it carries over to the next one.
    qm::prekey::PrekeySecrets prekeys = responder->prekeys;
    (void)qm::handshake::respond(responder->id, prekeys, *initial);
  }
  // The contents are not compared, only decoded again.
  if (qm::wire::Envelope::decode(envelope->encode()).ok() == false) __builtin_trap();
  return 0;
}
