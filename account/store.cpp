#include "account/store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "protocol/rng.hpp"
#include "protocol/text.hpp"

namespace qm::store {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'M', 'S', 'T'};
constexpr std::uint8_t kModePassphrase = 1;
constexpr std::uint8_t kModeKey = 2;
constexpr std::string_view kSealLabel = "Quenmarrow-Store-v1";
constexpr std::string_view kKeyInfo = "Quenmarrow-Store-v2";

constexpr unsigned long long kArgonPasses = 2;
constexpr std::size_t kArgonMemory = 19456 * 1024;

const char* const kNotAStore = "not a Quenmarrow store";
const char* const kWrongKey = "wrong passphrase or corrupted store";
const char* const kBadRecoveryKey = "that recovery key is not valid; check for typos";

std::uint8_t mode_of(const SealKey& key) {
  return std::holds_alternative<SealKey::Passphrase>(key.kind) ? kModePassphrase : kModeKey;
}

error::Result<kdf::Key> file_key(const SealKey& key, const Salt& salt) {
  if (const auto* p = std::get_if<SealKey::Passphrase>(&key.kind)) return derive(p->bytes, salt);
  return kdf::hkdf(salt, std::get<SealKey::Key>(key.kind).bytes, as_bytes(kKeyInfo));
}

// The operating system's description of `err`, with its number.
error::Error os_error(int err) {
  return error::Error::storage(error::os_text(err));
}
error::Error last_os_error() {
  return os_error(errno);
}

// Closes the descriptor on every path out; close() reports the error of an explicit close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The sibling that a write goes through: the extension replaced by "tmp". A target that
// already ends in ".tmp" gets a further ".tmp", so that its old content stays until the rename.
std::filesystem::path temporary_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  if (tmp.extension() == ".tmp") return tmp += ".tmp";
  return tmp.replace_extension("tmp");
}

std::size_t file_size(std::size_t plaintext) {
  return kHeaderSize + plaintext + kdf::kTagSize;
}

// A kept buffer that must grow takes room for what an account adds over many saves.
std::size_t with_room(std::size_t size) {
  return size + size / 8 + 65536;
}

// A buffer that must grow lets its old pages go first, wiped, so that a large account is never
// held in both. One far larger than the file has become (an old file trimmed on opening) lets
// them go too; one a little larger keeps them, so that a file that shrinks and grows by a little
// at each save is not given new pages each time.
void make_room(secret::Bytes& buffer, std::size_t size) {
  const std::size_t room = with_room(size);
  if (buffer.capacity() >= size && buffer.capacity() <= 2 * room) return;
  secret::Bytes().swap(buffer);
  buffer.reserve(room);
}

// Writes the header with a fresh salt and the sealed plaintext into `file`, of file_size bytes;
// the plaintext may stand where its sealed text goes, just after the header.
error::Status seal_into(const SealKey& key, ByteView plaintext, MutByteView file) {
  Salt salt;
  rng::fill(salt.data(), salt.size());
  QM_TRY_ASSIGN(const kdf::Key fkey, file_key(key, salt));
  std::copy(std::begin(kMagic), std::end(kMagic), file.begin());
  file[4] = mode_of(key);
  std::copy(salt.begin(), salt.end(), file.begin() + 5);
  kdf::seal_to(fkey, as_bytes(kSealLabel), plaintext, file.first(kHeaderSize),
               file.subspan(kHeaderSize));
  return {};
}

error::Status sync_directory(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return last_os_error();
  return {};
}

}  // namespace

error::Result<kdf::Key> derive(ByteView passphrase, const Salt& salt) {
  static_assert(kSaltSize == crypto_pwhash_SALTBYTES);
  kdf::Key out;
  const char* password = passphrase.empty() ? "" : reinterpret_cast<const char*>(passphrase.data());
  if (crypto_pwhash(out.data(), out.size(), password, passphrase.size(), salt.data(), kArgonPasses,
                    kArgonMemory, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return error::Error::storage("Argon2id: " + std::system_category().message(errno));
  return out;
}

error::Result<Bytes> seal_bytes(const SealKey& key, ByteView plaintext) {
  // Sealed straight into the file's buffer: a large account is not held twice.
  Bytes file(file_size(plaintext.size()));
  QM_TRY(seal_into(key, plaintext, file));
  return file;
}

SaveBuffer::Sealing::~Sealing() {
  if (done) return;
  secret::wipe(file.data(), file.size());
  file.clear();
}

void SaveBuffer::start(std::size_t size) {
  make_room(file_, file_size(size));
  file_.resize(kHeaderSize);
}

error::Result<ByteView> SaveBuffer::seal_in_place(const SealKey& key) {
  const std::size_t plaintext = file_.size() - kHeaderSize;
  file_.resize(file_size(plaintext));
  const MutByteView file(file_);
  QM_TRY(seal_into(key, file.subspan(kHeaderSize, plaintext), file));
  return ByteView(file_);
}

error::Result<secret::Bytes> open_plain(ByteView file, const SealKey& key) {
  if (file.size() < kHeaderSize ||
      !std::equal(std::begin(kMagic), std::end(kMagic), file.begin()) || file[4] != mode_of(key))
    return error::Error::storage(kNotAStore);
  Salt salt;
  std::copy_n(file.begin() + 5, kSaltSize, salt.begin());
  QM_TRY_ASSIGN(const kdf::Key fkey, file_key(key, salt));
  auto plain =
      kdf::open(fkey, as_bytes(kSealLabel), file.subspan(kHeaderSize), file.first(kHeaderSize));
  if (!plain.ok()) return error::Error::storage(kWrongKey);
  return std::move(plain).value();
}

error::Status write_atomic(const std::filesystem::path& path, ByteView bytes) {
  const std::filesystem::path tmp = temporary_path(path);
  // A stale sibling (or whatever was planted there) is removed, never followed: unlink acts on
  // a symbolic link itself, and the exclusive creation refuses anything that reappears.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return last_os_error();
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_os_error();
  if (::fchmod(fd.get(), 0600) != 0) return last_os_error();  // the umask may have taken bits
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return last_os_error();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return last_os_error();
  return sync_directory(path);
}

std::string recovery_key(const secret::Array<32>& key) {
  const std::string b32 = text::base32(key);
  std::string out;
  for (std::size_t i = 0; i < b32.size(); i += 4) {
    if (i > 0) out += '-';
    out.append(b32, i, 4);
  }
  return out;
}

error::Result<secret::Array<32>> parse_recovery_key(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c >= 'a' && c <= 'z')
      kept += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      kept += c;
  }
  const auto decoded = text::unbase32(kept);
  if (!decoded || decoded->size() != 32) return error::Error::storage(kBadRecoveryKey);
  secret::Array<32> key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

}  // namespace qm::store
