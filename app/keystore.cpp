#include "app/keystore.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <vector>

#include "app/settings.hpp"
#include "protocol/encoding.hpp"
#include "protocol/text.hpp"

namespace qm::app::keystore {

namespace {

// Names the key-store client in the item's "application" attribute and its label.
constexpr const char* kClient = "quenmarrow";

constexpr const char* kNoAccess = "Couldn't access platform secure storage: ";
constexpr const char* kFailure = "Platform secure storage failure: ";
constexpr const char* kNoProvider = "No DBus session or Secret Service provider found";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
struct TableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ObjectFree {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct CharsFree {
  void operator()(gchar* s) const { g_free(s); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using Strv = std::unique_ptr<gchar*, StrvFree>;
using Table = std::unique_ptr<GHashTable, TableFree>;
using Value = std::unique_ptr<SecretValue, ValueFree>;
using Variant = std::unique_ptr<GVariant, VariantFree>;
using Service = std::unique_ptr<SecretService, ObjectFree>;
using Chars = std::unique_ptr<gchar, CharsFree>;

using Failure = std::string;  // the key-store client's text, before the read or write prefix
template <class T>
using Result = error::Result<T, Failure>;

// The key-store client's text for a failed call.
Failure failure(GError* raw) {
  const ErrorPtr e(raw);
  const bool no_provider =
      (e->domain == G_DBUS_ERROR &&
       (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
        e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_FILE_NOT_FOUND ||
        e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || e->code == G_DBUS_ERROR_SPAWN_FAILED)) ||
      (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_NOT_FOUND);
  if (no_provider) return std::string(kFailure) + kNoProvider;
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
    return std::string(kNoAccess) + "Secret Service: object locked";
  g_dbus_error_strip_remote_error(e.get());
  return std::string(kFailure) + "DBus error: " + e->message;
}

// A main context of this thread's own for one conversation with the key store: the signals of
// the objects made in it (a prompt's answer, its provider leaving the bus) arrive here, and
// never wait on a loop that another thread may or may not run.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    // What the released objects left to run here (the end of their signal subscriptions).
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

 private:
  GMainContext* context_;
};

// A service object and transfer session of this call's own, on the process's shared session-bus
// connection: the shared service object would keep the session of a provider that has since left
// the bus, and learn of its leaving only on the default context's loop.
Result<Service> connect() {
  // A session bus that cannot be reached is a missing provider, not a D-Bus error.
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!bus) {
    g_error_free(raw);
    return std::string(kFailure) + kNoProvider;
  }
  g_object_unref(bus);
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  if (!service) return failure(raw);
  return Service(service);
}

// Ends the transfer session that connect() opened, which the provider would otherwise keep for
// as long as this process's bus connection lasts. Nothing waits for the answer.
void close_session(SecretService* service) {
  const gchar* session = secret_service_get_session_dbus_path(service);
  if (!session) return;
  g_dbus_connection_call(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)),
                         g_dbus_proxy_get_name(G_DBUS_PROXY(service)), session,
                         "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

// Runs `talk` with a service object of its own, inside a context of its own.
template <class T, class Talk>
Result<T> with_service(Talk&& talk) {
  const ThreadContext context;
  QM_TRY_ASSIGN(const Service service, connect());
  Result<T> result = talk(service.get());
  close_session(service.get());
  return result;
}

Table entry_attributes() {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(kAppId));
  g_hash_table_insert(t, const_cast<char*>("username"), const_cast<char*>(kUsername));
  g_hash_table_insert(t, const_cast<char*>("target"), const_cast<char*>(kTarget));
  return Table(t);
}

std::size_t count(gchar** paths) {
  return paths ? g_strv_length(paths) : 0;
}

struct Found {
  std::vector<std::string> unlocked, locked;
  std::size_t size() const { return unlocked.size() + locked.size(); }
};

Result<Found> search(SecretService* service) {
  const Table attributes = entry_attributes();
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  GError* raw = nullptr;
  if (!secret_service_search_for_dbus_paths_sync(service, nullptr, attributes.get(), nullptr,
                                                 &unlocked_raw, &locked_raw, &raw))
    return failure(raw);
  const Strv unlocked(unlocked_raw), locked(locked_raw);
  Found found;
  for (std::size_t i = 0; i < count(unlocked.get()); ++i)
    found.unlocked.emplace_back(unlocked.get()[i]);
  for (std::size_t i = 0; i < count(locked.get()); ++i) found.locked.emplace_back(locked.get()[i]);
  return found;
}

Failure ambiguous(const Found& found) {
  std::string list;
  for (const auto* paths : {&found.unlocked, &found.locked})
    for (const std::string& p : *paths) list += (list.empty() ? "" : ", ") + p;
  return "Entry is matched by " + std::to_string(found.size()) + " credentials: [" + list + "]";
}

// A prompt's answer: whether the user dismissed it, and its result.
struct Completed {
  bool dismissed = false;
  Variant result;
};

// The unique name that owns `name` now; none when nobody does.
std::optional<std::string> owner_of(GDBusConnection* bus, const gchar* name) {
  GError* raw = nullptr;
  const Variant reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &raw));
  if (!reply) {
    g_error_free(raw);
    return std::nullopt;
  }
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return std::string(owner);
}

// Shows the prompt at `path` and waits for its answer, or for its provider to leave the bus.
Result<Completed> run_prompt(SecretService* service, const char* path) {
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  const gchar* name = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
  // The provider that made the prompt, as this connection to it found it.
  const Chars provider(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service)));
  const std::string gone = std::string(kFailure) + kNoProvider;
  if (!provider) return gone;
  struct Wait {
    bool done = false, left = false;
    Completed completed;
  } wait;
  // Only that provider answers the prompt, and its leaving the bus (to nobody, or to a successor
  // that knows nothing of the prompt) ends the wait.
  const guint left = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", name, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer data) { static_cast<Wait*>(data)->left = true; },
      &wait, nullptr);
  const guint completed = g_dbus_connection_signal_subscribe(
      bus, provider.get(), "org.freedesktop.Secret.Prompt", "Completed", path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto& w = *static_cast<Wait*>(data);
        gboolean dismissed = FALSE;
        GVariant* result = nullptr;
        g_variant_get(parameters, "(bv)", &dismissed, &result);
        w.completed.dismissed = dismissed;
        w.completed.result.reset(result);
        w.done = true;
      },
      &wait, nullptr);
  // Asked once both watches are in place, so that a change before them is not missed either.
  const std::optional<std::string> owner = owner_of(bus, name);
  GError* raw = nullptr;
  Variant shown;
  if (owner == provider.get())
    shown.reset(g_dbus_connection_call_sync(
        bus, provider.get(), path, "org.freedesktop.Secret.Prompt", "Prompt",
        g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  // The user may take as long as they like; the signals arrive on this thread's context.
  GMainContext* context = g_main_context_get_thread_default();
  while (shown && !wait.done && !wait.left) g_main_context_iteration(context, TRUE);
  g_dbus_connection_signal_unsubscribe(bus, completed);
  g_dbus_connection_signal_unsubscribe(bus, left);
  if (owner != provider.get()) return gone;
  if (!shown) return failure(raw);
  if (!wait.done) return gone;
  return std::move(wait.completed);
}

// Asks the Secret Service to unlock `path`, through its prompt where it shows one.
Result<void> unlock(SecretService* service, const std::string& path) {
  const gchar* paths[] = {path.c_str(), nullptr};
  GError* raw = nullptr;
  const Variant reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "Unlock",
                                             g_variant_new("(^ao)", paths), G_DBUS_CALL_FLAGS_NONE,
                                             -1, nullptr, &raw));
  if (!reply) return failure(raw);
  GVariant* unlocked_raw = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(@ao&o)", &unlocked_raw, &prompt);
  Variant unlocked(unlocked_raw);
  if (std::strcmp(prompt, "/") != 0) {
    QM_TRY_ASSIGN(Completed completed, run_prompt(service, prompt));
    if (completed.dismissed)
      return std::string(kNoAccess) + "Secret Service: unlock prompt was dismissed";
    unlocked = std::move(completed.result);
  }
  bool found = false;
  if (unlocked && g_variant_is_of_type(unlocked.get(), G_VARIANT_TYPE("ao"))) {
    gsize n = 0;
    const gchar** done = g_variant_get_objv(unlocked.get(), &n);
    for (gsize i = 0; i < n; ++i) found = found || path == done[i];
    g_free(done);
  }
  if (!found) return std::string(kNoAccess) + "Secret Service: object locked";
  return {};
}

// The one matching item, unlocked; none when there is no item.
Result<std::optional<std::string>> the_item(SecretService* service) {
  QM_TRY_ASSIGN(const Found found, search(service));
  if (found.size() > 1) return ambiguous(found);
  if (found.size() == 0) return std::optional<std::string>();
  if (!found.unlocked.empty()) return std::optional<std::string>(found.unlocked[0]);
  QM_TRY(unlock(service, found.locked[0]));
  return std::optional<std::string>(found.locked[0]);
}

constexpr std::string_view kHexDigits = "0123456789abcdef";

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character as a character literal shows it: the byte read as a code point (as a decoder of
// bytes sees it), escaped where it is not printable.
std::string literal(unsigned char c) {
  std::string out = "'";
  switch (c) {
    // clang-format off
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\0': out += "\\0"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    // clang-format on
    default:
      if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {
        out += "\\u{";
        if (c >= 0x10) out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
        out += "}";
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += text::utf8(std::u32string(1, static_cast<char32_t>(c)));
      }
  }
  return out + "'";
}

// The stored text as a key. The decoded bytes live only in wiping buffers.
error::Result<secret::Array<32>, std::string> decode(ByteView text) {
  if (text.size() % 2 != 0) return std::string("Odd number of digits");
  secret::Bytes bytes(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) return "Invalid character " + literal(text[i]) + " at position " + std::to_string(i);
    bytes[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : bytes[i / 2] | v);
  }
  if (bytes.size() != 32) return std::string("bad stored key");
  secret::Array<32> key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Reads the item's secret: the stored text, still in the key store client's wiping memory.
Result<Value> read_secret(SecretService* service, const std::string& path) {
  GError* raw = nullptr;
  Value value(secret_service_get_secret_for_dbus_path_sync(service, path.c_str(), nullptr, &raw));
  if (!value) {
    if (raw) return failure(raw);
    return std::string(kNoAccess) + "Secret Service: object locked";
  }
  if (std::strcmp(secret_value_get_content_type(value.get()), "text/plain") != 0)
    return std::string(kFailure) + "Secrets must have MIME type text/plain";
  return value;
}

ByteView bytes_of(SecretValue* value) {
  gsize size = 0;
  const gchar* data = secret_value_get(value, &size);
  return {reinterpret_cast<const std::uint8_t*>(data), size};
}

// The key as 64 lowercase hex digits, in a value that wipes itself.
Value hex_value_of(const secret::Array<32>& key) {
  secret::Bytes digits;
  for (std::uint8_t b : key) {
    digits.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
    digits.push_back(static_cast<std::uint8_t>(kHexDigits[b & 15]));
  }
  // libsecret copies the text into its own wiping memory.
  return Value(secret_value_new(reinterpret_cast<const gchar*>(digits.data()),
                                static_cast<gssize>(digits.size()), "text/plain"));
}

Result<void> write(SecretService* service, const secret::Array<32>& key) {
  QM_TRY_ASSIGN(const std::optional<std::string> item, the_item(service));
  const Value value = hex_value_of(key);
  GError* raw = nullptr;
  if (item) {
    const std::unique_ptr<SecretItem, ObjectFree> proxy(secret_item_new_for_dbus_path_sync(
        service, item->c_str(), SECRET_ITEM_NONE, nullptr, &raw));
    if (!proxy) return failure(raw);
    if (!secret_item_set_secret_sync(proxy.get(), value.get(), nullptr, &raw)) return failure(raw);
    return {};
  }
  const Chars collection(
      secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &raw));
  if (!collection) {
    if (raw) return failure(raw);
    return std::string(kNoAccess) + "Secret Service: no result found";
  }
  // A locked collection takes no new item: it is unlocked first, through its prompt.
  QM_TRY(unlock(service, collection.get()));
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "application", kClient);
  g_variant_builder_add(&attributes, "{ss}", "service", kAppId);
  g_variant_builder_add(&attributes, "{ss}", "username", kUsername);
  g_variant_builder_add(&attributes, "{ss}", "target", kTarget);
  const std::string label =
      std::string(kUsername) + "@" + kAppId + ":" + kTarget + " (" + kClient + ")";
  const Table properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, [](gpointer v) {
    g_variant_unref(static_cast<GVariant*>(v));
  }));
  g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(label.c_str())));
  g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(g_variant_builder_end(&attributes)));
  const Chars created(secret_service_create_item_dbus_path_sync(
      service, collection.get(), properties.get(), value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr,
      &raw));
  if (!created) return failure(raw);
  return {};
}

}  // namespace

error::Result<std::optional<secret::Array<32>>, std::string> stored_key() {
  auto text = with_service<std::optional<Value>>(
      [](SecretService* service) -> Result<std::optional<Value>> {
        QM_TRY_ASSIGN(const std::optional<std::string> item, the_item(service));
        if (!item) return std::optional<Value>();
        QM_TRY_ASSIGN(Value value, read_secret(service, *item));
        if (!encoding::valid_utf8(bytes_of(value.get())))
          return std::string("Data is not UTF-8 encoded");
        return std::optional<Value>(std::move(value));
      });
  if (!text.ok()) return "could not read the system key store: " + text.error();
  if (!text.value()) return std::optional<secret::Array<32>>();
  auto key = decode(bytes_of(text.value()->get()));
  if (!key.ok()) return key.error();
  return std::optional<secret::Array<32>>(key.value());
}

error::Result<void, std::string> store_key(const secret::Array<32>& key) {
  auto written = with_service<void>([&](SecretService* service) { return write(service, key); });
  if (!written.ok()) return "could not save to the system key store: " + written.error();
  return {};
}

}  // namespace qm::app::keystore
