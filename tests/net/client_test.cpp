#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/files.hpp"
#include "protocol/clock.hpp"
#include "protocol/rng.hpp"
#include "tests/net/conversation.hpp"
#include "tests/support/fakes.hpp"

namespace qm::client {
namespace {

using namespace e2e;
using test::mailbox::Route;

// ---- coming into being, the lock, saving -----------------------------------------------------

TEST_F(ClientTest, StoreKeyNeedsExactlyOneAndNothingIsTouched) {
  const fs::path path = file("a");
  const secret::Array<32> key = new_key();
  EXPECT_EQ(error_of(Client::create(path, std::nullopt, std::nullopt, "A", "x", agent())),
            "give exactly one of passphrase or key");
  EXPECT_EQ(error_of(Client::create(path, "pass", key, "A", "x", agent())),
            "give exactly one of passphrase or key");
  EXPECT_EQ(error_of(Client::open(path, std::nullopt, std::nullopt, agent())),
            "give exactly one of passphrase or key");
  EXPECT_EQ(error_of(Client::open(path, "pass", key, agent())),
            "give exactly one of passphrase or key");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ClientTest, CreateWritesAtOnceAndOpensAgain) {
  const fs::path path = file("a");
  const secret::Array<32> key = new_key();
  {
    Client client = take(create(path, key, "  Ann  "));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(sibling(path, "lock")));
    EXPECT_EQ(client.path(), path);
    EXPECT_EQ(client.account().name, "Ann");
    EXPECT_EQ(client.transport().base(), server.base_url());
  }
  EXPECT_EQ(fs::file_size(sibling(path, "lock")), 0u);
  EXPECT_EQ(fs::status(sibling(path, "lock")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Client again = take(Client::open(path, std::nullopt, key, agent()));
  EXPECT_EQ(again.account().name, "Ann");

  // Creating over anything fails before the lock is taken.
  const fs::path other = file("b");
  { std::ofstream(other) << "x"; }
  EXPECT_EQ(error_of(create(other, key, "B")), "an account already exists here");
  EXPECT_FALSE(fs::exists(sibling(other, "lock")));
}

TEST_F(ClientTest, PassphraseAccountOpensOnlyWithItsPassphrase) {
  const fs::path path = file("p");
  { ASSERT_TRUE(Client::create(path, "correct horse", std::nullopt, "P", "x", agent()).ok()); }
  EXPECT_EQ(error_of(Client::open(path, "wrong", std::nullopt, agent())),
            "storage error: wrong passphrase or corrupted store");
  // A key where the file asks for a passphrase is refused by the store's own check.
  EXPECT_EQ(
      error_of(Client::open(path, std::nullopt, new_key(), agent())).rfind("storage error: ", 0),
      0u);
  Client opened = take(Client::open(path, "correct horse", std::nullopt, agent()));
  EXPECT_EQ(opened.account().name, "P");
}

TEST_F(ClientTest, OpenFailuresAreTheSystemsAndReleaseTheLock) {
  const fs::path missing = file("missing");
  const auto absent = Client::open(missing, std::nullopt, new_key(), agent());
  EXPECT_EQ(error_of(absent), "No such file or directory (os error 2)");
  EXPECT_FALSE(absent.error().already_open());
  EXPECT_TRUE(fs::exists(sibling(missing, "lock")));
  // The failed open released its lock.
  EXPECT_TRUE(lock(missing).ok());

  EXPECT_EQ(
      error_of(Client::open(dir / "nowhere" / "a.quenmarrow", std::nullopt, new_key(), agent())),
      "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(ClientTest, SecondOpenIsAlreadyOpenUntilTheFirstIsReleased) {
  const fs::path path = file("a");
  const secret::Array<32> key = new_key();
  std::optional<Client> first;
  first.emplace(take(create(path, key, "A")));

  const auto second = Client::open(path, std::nullopt, key, agent());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().already_open());
  EXPECT_EQ(second.error().display(), "this account is already open in another Quenmarrow window");
  // Restoring onto an open account's path is refused the same way.
  const Bytes backup = read_bytes(path);
  EXPECT_TRUE(Client::restore(path, backup, key, agent()).error().already_open());

  // Another process is refused too.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto r = lock(path);
    ::_exit(!r.ok() && r.error().already_open() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first.reset();
  EXPECT_TRUE(Client::open(path, std::nullopt, key, agent()).ok());
}

TEST_F(ClientTest, RestoreWithTheWrongKeyTouchesNothing) {
  const fs::path path = file("a");
  const secret::Array<32> key = new_key();
  { ASSERT_TRUE(create(path, key, "A").ok()); }
  const Bytes backup = read_bytes(path);
  const fs::path target = file("restored");
  for (const Bytes& bytes : {backup, Bytes{}, Bytes(backup.begin(), backup.end() - 1)}) {
    EXPECT_EQ(error_of(Client::restore(target, bytes, new_key(), agent())),
              "that recovery key does not open this backup");
  }
  { ASSERT_TRUE(Client::create(file("p"), "pw", std::nullopt, "P", "x", agent()).ok()); }
  EXPECT_EQ(error_of(Client::restore(target, read_bytes(file("p")), key, agent())),
            "that recovery key does not open this backup");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(sibling(target, "lock")));

  Client restored = take(Client::restore(target, backup, key, agent()));
  EXPECT_EQ(restored.account().name, "A");
  EXPECT_NE(read_bytes(target), backup);  // sealed again with a new salt
}

TEST_F(ClientTest, FailedSaveLeavesThePreviousFile) {
  const fs::path path = file("a");
  const secret::Array<32> key = new_key();
  Client client = take(create(path, key, "A"));
  const Bytes before = read_bytes(path);

  // A directory where the temporary sibling goes makes every write fail.
  fs::create_directory(sibling(path, "tmp"));
  client.set_mailbox("https://example.invalid");
  const Status failed = client.save();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display().rfind("storage error: ", 0), 0u) << failed.error().display();
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(client.account().mailbox, "https://example.invalid");

  fs::remove(sibling(path, "tmp"));
  expect_ok(client.save());
  auto reopened = account::Account::open(read_bytes(path), store::SealKey::key(key));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->mailbox, "https://example.invalid");
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Links at the account path (here a chain of two, each relative to its own folder): a save
// replaces the file they lead to, in that file's folder, and the links stay. The lock, the
// temporary file and the attachment cache are that file's siblings, so the account is one and
// the same, and locked as one, whichever path opens it.
TEST_F(ClientTest, SavesWriteThroughALinkAtTheAccountPath) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path target = elsewhere / "mine.quenmarrow";
  const secret::Array<32> key = new_key();
  { ASSERT_TRUE(create(target, key, "A").ok()); }
  const Bytes backup = read_bytes(target);
  const fs::path link = file("a");
  fs::create_symlink("b.quenmarrow", link);
  fs::create_symlink(fs::path("elsewhere") / "mine.quenmarrow", file("b"));
  auto name_in_target = [&] {
    auto opened = account::Account::open(read_bytes(target), store::SealKey::key(key));
    return opened.ok() ? opened->name : opened.error().display();
  };
  auto links_stay = [&] {
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "b.quenmarrow");
    EXPECT_TRUE(fs::is_symlink(file("b")));
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"a.quenmarrow", "b.quenmarrow", "elsewhere"}));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  };

  {
    Client client = take(Client::open(link, std::nullopt, key, agent()));
    EXPECT_TRUE(Client::open(target, std::nullopt, key, agent()).error().already_open());
    EXPECT_EQ(client.files().directory(), elsewhere / "mine.files");
    client.set_name("B");
    expect_ok(client.save());
    EXPECT_EQ(name_in_target(), "B");
    links_stay();
    EXPECT_EQ(names_in(elsewhere), (std::vector<std::string>{"mine.lock", "mine.quenmarrow"}));
  }
  {
    Client client = take(Client::open(target, std::nullopt, key, agent()));
    EXPECT_TRUE(Client::open(link, std::nullopt, key, agent()).error().already_open());
  }
  // A restore through the links installs the backup in the file they lead to.
  { Client restored = take(Client::restore(link, backup, key, agent())); }
  EXPECT_EQ(name_in_target(), "A");
  links_stay();
}

// A create through links that lead to nothing yet (a chain of two, each relative to its own
// folder) writes the file the last one names, in that file's folder, and the links stay; it
// then opens through them. A chain that never ends fails as the system fails, and nothing is
// written for it.
TEST_F(ClientTest, CreateThroughADanglingLinkWritesWhereItLeads) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path target = elsewhere / "mine.quenmarrow";
  const fs::path link = file("a");
  fs::create_symlink("b.quenmarrow", link);
  fs::create_symlink(fs::path("elsewhere") / "mine.quenmarrow", file("b"));
  const secret::Array<32> key = new_key();
  {
    Client created = take(create(link, key, "A"));
    EXPECT_EQ(created.file(), target);
    EXPECT_TRUE(Client::open(target, std::nullopt, key, agent()).error().already_open());
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(file("b")));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.quenmarrow", "b.quenmarrow", "elsewhere"}));
  EXPECT_EQ(names_in(elsewhere), (std::vector<std::string>{"mine.lock", "mine.quenmarrow"}));
  EXPECT_EQ(take(Client::open(link, std::nullopt, key, agent())).account().name, "A");
  // Now that the links lead to an account, create refuses through them.
  EXPECT_EQ(error_of(create(link, key, "B")), "an account already exists here");

  const fs::path loop = file("loop");
  fs::create_symlink("loop.quenmarrow", loop);
  EXPECT_EQ(error_of(create(loop, key, "C")), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(loop));
  EXPECT_FALSE(fs::exists(sibling(loop, "lock")));
}

// An account whose address is http keeps it as stored; every request fails with a clear error
// before anything is sent, and nothing is lost.
TEST_F(ClientTest, HttpAddressIsKeptButNeverUsed) {
  const fs::path path = file("a");
  const secret::Array<32> key = new_key();
  const std::string clear = "http://127.0.0.1:" + std::to_string(server.port());
  { ASSERT_TRUE(Client::create(path, std::nullopt, key, "A", clear, agent()).ok()); }
  Client client = take(Client::open(path, std::nullopt, key, agent()));
  EXPECT_EQ(client.account().mailbox, clear);
  const std::string https = "the mailbox address must start with https://";
  EXPECT_EQ(error_of(client.sync_plan().fetch()), https);
  EXPECT_EQ(error_of(client.invite()), https);
  EXPECT_EQ(error_of(client.files().upload("a.txt", "text/plain", as_bytes("x"))), https);
  EXPECT_EQ(server.requests(Route::Fetch) + server.requests(Route::Publish) +
                server.requests(Route::PutChunk),
            0u);
  // Set to https, the same account works.
  client.set_mailbox(server.base_url());
  EXPECT_EQ(error_of(client.invite()), "<ok>");
}

// ---- the attachment cache ---------------------------------------------------------------

class FilesTest : public ClientTest {
 protected:
  Files cache(const char* name) const {
    return Files(dir / name, mailbox::Mailbox(server.base_url(), agent()));
  }
  static Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    return b;
  }
  static Bytes plain(const Result<secret::Bytes>& r) {
    if (!r.ok()) {
      ADD_FAILURE() << r.error().display();
      return {};
    }
    return Bytes(r->begin(), r->end());
  }
};

TEST_F(FilesTest, UploadPutsSealedChunksAndKeepsTheFile) {
  const Files sender = cache("a.files");
  const Bytes data = pattern(262'145);
  const file::FilePointer pointer =
      take(sender.upload("data.bin", "application/octet-stream", data));
  const file::FileId id = pointer.id();
  EXPECT_EQ(server.requests(Route::PutChunk), 2u);
  ASSERT_TRUE(server.chunk(id, 0) && server.chunk(id, 1));
  EXPECT_EQ(server.chunk(id, 0)->size(), 262'160u);
  EXPECT_EQ(server.chunk(id, 1)->size(), 16'400u);
  EXPECT_FALSE(server.chunk(id, 2));
  EXPECT_EQ(sender.entry(pointer), dir / "a.files" / text::hex(id));
  EXPECT_EQ(fs::file_size(sender.entry(pointer)), pointer.sealed_len());

  // The sender's copy opens without the network, also once the server has forgotten it.
  ASSERT_TRUE(mailbox::Mailbox(server.base_url(), agent()).delete_file(id).ok());
  EXPECT_EQ(plain(sender.open(pointer, false)), data);
  EXPECT_EQ(server.requests(Route::GetChunk), 0u);
}

TEST_F(FilesTest, ReceivedFileDownloadsOnceAndLeavesTheServer) {
  const Bytes data = pattern(600'000);
  const file::FilePointer pointer = take(cache("a.files").upload("d.bin", "x/y", data));
  const Files receiver = cache("b.files");
  EXPECT_EQ(plain(receiver.open(pointer, true)), data);
  EXPECT_EQ(server.requests(Route::GetChunk), 3u);
  EXPECT_EQ(server.requests(Route::DeleteFile), 1u);
  EXPECT_FALSE(server.chunk(pointer.id(), 0));
  EXPECT_EQ(plain(receiver.open(pointer, true)), data);
  EXPECT_EQ(server.requests(Route::GetChunk), 3u);

  // Someone else without an entry is too late.
  EXPECT_EQ(error_of(cache("c.files").open(pointer, true)),
            "this file is no longer available: the mailbox keeps files for 14 days");
}

TEST_F(FilesTest, DamagedEntryIsDownloadedAgain) {
  const Bytes data = pattern(300'000);
  const file::FilePointer pointer = take(cache("a.files").upload("d.bin", "x/y", data));
  const Files receiver = cache("b.files");
  fs::create_directories(receiver.directory());
  { std::ofstream(receiver.entry(pointer), std::ios::binary) << "truncated"; }
  EXPECT_EQ(plain(receiver.open(pointer, true)), data);
  EXPECT_EQ(server.requests(Route::GetChunk), 2u);
  EXPECT_EQ(server.requests(Route::DeleteFile), 1u);
  EXPECT_EQ(fs::file_size(receiver.entry(pointer)), pointer.sealed_len());
}

TEST_F(FilesTest, AlteredChunkIsRefusedAndNothingIsKeptOrDeleted) {
  const file::FilePointer pointer = take(cache("a.files").upload("d.bin", "x/y", pattern(300'000)));
  for (const auto fault :
       {test::mailbox::ChunkFault::Corrupt, test::mailbox::ChunkFault::OneByteMore}) {
    server.set_chunk_fault(pointer.id(), 1, fault);
    const Files receiver = cache("b.files");
    EXPECT_EQ(error_of(receiver.open(pointer, true)),
              "this file arrived damaged and can't be opened");
    EXPECT_FALSE(fs::exists(receiver.entry(pointer)));
    EXPECT_EQ(server.requests(Route::DeleteFile), 0u);
    server.clear_faults();
  }
  server.set_chunk_fault(pointer.id(), 1, test::mailbox::ChunkFault::Missing);
  EXPECT_EQ(error_of(cache("b.files").open(pointer, true)),
            "this file is no longer available: the mailbox keeps files for 14 days");
}

TEST_F(FilesTest, FailedUploadKeepsNothing) {
  const Files sender = cache("a.files");
  EXPECT_EQ(error_of(sender.upload("e", "x/y", {})), "that file is empty");
  EXPECT_EQ(server.requests(Route::PutChunk), 0u);

  server.set_fault(Route::PutChunk, {0ms, 507, "full", 1});
  const auto failed = sender.upload("d.bin", "x/y", pattern(300'000));
  EXPECT_EQ(error_of(failed).rfind("mailbox: 507", 0), 0u) << error_of(failed);
  EXPECT_FALSE(fs::exists(sender.directory()));

  // A request that cannot be answered is the transport's failure too.
  const file::FilePointer pointer = take(sender.upload("d.bin", "x/y", pattern(1000)));
  server.set_fault(Route::GetChunk, {0ms, 500, "", 1});
  EXPECT_EQ(error_of(cache("b.files").open(pointer, true)).rfind("mailbox: 500", 0), 0u);
}

// ---- conversations through the mailbox server -----------------------------------------

TEST_F(ConversationTest, TextsFilesProfilesCallsVerificationAndRestore) {
  introduce();
  EXPECT_EQ(alice->account().contacts.at(bob_id).name, "Bob");  // from Bob's profile
  EXPECT_EQ(last_message(*alice, bob_id).text, "hello Alice");
  EXPECT_EQ(last_message(*bob, alice_id).text, "hello Alice");
  EXPECT_TRUE(bob->account().unsent.empty());

  const account::Message reply = send(*alice, bob_id, "hi Bob");
  auto events = sync(*bob);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_TRUE(is_message(events[0], alice_id, reply));
  EXPECT_EQ(bob->account().contacts.at(alice_id).name, "Alice");
  EXPECT_EQ(last_message(*bob, alice_id).text, "hi Bob");

  // A file: the chunks go up first, then the message that points to them.
  Bytes data(3 * 1024 * 1024);
  rng::fill(data.data(), data.size());
  const file::FilePointer pointer =
      take(alice->files().upload("notes.bin", "application/octet-stream", data));
  Outgoing file_out = take(alice->send_file_prepare(bob_id, pointer));
  ASSERT_FALSE(file_out.deliver());
  const account::Message file_message = take(alice->send_finish(std::move(file_out)));
  events = sync(*bob);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(is_message(events[0], alice_id, file_message));
  const auto found = bob->account().file_of(alice_id, file_message.id);
  ASSERT_TRUE(found.ok()) << found.error().display();
  const account::FileAccess& access = *found;
  EXPECT_TRUE(access.delete_after);
  const secret::Bytes opened = take(bob->files().open(access.pointer, access.delete_after));
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), data.begin(), data.end()));
  EXPECT_FALSE(server.chunk(pointer.id(), 0));  // deleted after the first opening
  EXPECT_TRUE(alice->files().open(pointer, false).ok());

  // Call steps: an offer is recorded, an end is not.
  call::Call offer;
  offer.id.fill(7);
  offer.step = call::Offer{false, {}, "v=0"};
  Outgoing offer_out = take(alice->call_prepare(bob_id, offer));
  ASSERT_TRUE(offer_out.message);
  ASSERT_FALSE(offer_out.deliver());
  expect_ok(alice->call_finish(std::move(offer_out)));
  EXPECT_EQ(last_message(*alice, bob_id).text, "Voice call");
  events = sync(*bob);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<account::CallEvent>(events[0])) << describe(events);

  call::Call end;
  end.id = offer.id;
  end.step = call::End{call::EndReason::Declined};
  EXPECT_EQ(error_of(bob->send_finish(take(bob->call_prepare(alice_id, end)))), "nothing to add");
  Outgoing end_out = take(bob->call_prepare(alice_id, end));
  ASSERT_FALSE(end_out.deliver());
  expect_ok(bob->call_finish(std::move(end_out)));
  events = sync(*alice);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  const auto* ended = std::get_if<account::CallEvent>(&events[0]);
  ASSERT_TRUE(ended) << describe(events);
  EXPECT_EQ(ended->call.reason, call::EndReason::Declined);

  // Verification by a scanned code.
  EXPECT_FALSE(bob->account().contacts.at(alice_id).verified);
  EXPECT_EQ(take(bob->scan_verify(take(alice->verify_code()))), alice_id);
  EXPECT_TRUE(bob->account().contacts.at(alice_id).verified);
  EXPECT_EQ(take(bob->safety_number(alice_id)), take(alice->safety_number(bob_id)));

  // Bob keeps a backup, talks on, then restores it elsewhere; the conversation goes on.
  const Bytes backup = read_bytes(file("bob"));
  send(*bob, alice_id, "after the backup");
  events = sync(*alice);
  ASSERT_EQ(events.size(), 1u);
  bob.reset();
  bob.emplace(take(Client::restore(file("bob2"), backup, bob_key, agent())));
  const account::Message restored = send(*bob, alice_id, "from the restored copy");
  events = sync(*alice);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_TRUE(is_message(events[0], bob_id, restored));
  EXPECT_EQ(last_message(*alice, bob_id).text, "from the restored copy");
  const account::Message welcome = send(*alice, bob_id, "welcome back");
  events = sync(*bob);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_TRUE(is_message(events[0], alice_id, welcome));
}

// ---- faults ----------------------------------------------------------------------------------

std::optional<account::Account> on_disk(const fs::path& path, const secret::Array<32>& key) {
  auto opened = account::Account::open(read_bytes(path), store::SealKey::key(key));
  if (!opened.ok()) return std::nullopt;
  return std::move(opened).value();
}

TEST_F(ConversationTest, FailedSendsLeaveTheInitialQueued) {
  // A prepare whose save fails sends nothing.
  fs::create_directory(sibling(file("bob"), "tmp"));
  EXPECT_EQ(error_of(bob->send_prepare(alice_id, "unsaved")).rfind("storage error: ", 0), 0u);
  fs::remove(sibling(file("bob"), "tmp"));
  EXPECT_EQ(server.requests(Route::Put), 0u);

  // The first PUT fails: the advanced state is already on disk, nothing is recorded.
  server.set_fault(Route::Put, {0ms, 500, "down", 1});
  Outgoing lost = take(bob->send_prepare(alice_id, "lost"));
  EXPECT_EQ(on_disk(file("bob"), bob_key)->unsent.count(alice_id), 1u);
  const auto failed = lost.deliver();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->display().rfind("mailbox: 500", 0), 0u) << failed->display();
  EXPECT_TRUE(bob->account().contacts.at(alice_id).messages.empty());
  EXPECT_EQ(bob->account().unsent.count(alice_id), 1u);

  // The next send carries the queued initial message again, and Alice hears from Bob.
  const account::Message second = send(*bob, alice_id, "second try");
  EXPECT_TRUE(bob->account().unsent.empty());
  const auto events = sync(*alice);
  ASSERT_EQ(events.size(), 2u) << describe(events);
  EXPECT_TRUE(std::holds_alternative<account::RequestEvent>(events[0]));
  EXPECT_TRUE(is_message(events[1], bob_id, second));
  ASSERT_EQ(alice->account().contacts.at(bob_id).messages.size(), 1u);
  EXPECT_EQ(last_message(*alice, bob_id).text, "second try");
}

TEST_F(ConversationTest, FailedFetchAppliesNothing) {
  introduce();
  const account::Message m = send(*bob, alice_id, "are you there?");
  const Bytes before = read_bytes(file("alice"));
  struct Case {
    const char* what;
    test::mailbox::Fault fault;
    std::chrono::milliseconds limit;
  };
  for (const Case& c :
       {Case{"5xx", {0ms, 503, "busy", 1}, 10s}, Case{"timeout", {1500ms, 0, "", 1}, 300ms}}) {
    server.set_fault(Route::Fetch, c.fault);
    SyncPlan plan = alice->sync_plan();
    plan.mailbox = mailbox::Mailbox(server.base_url(), {server.ca_pem(), c.limit});
    EXPECT_FALSE(plan.fetch().ok()) << c.what;
    server.clear_faults();
    EXPECT_EQ(alice->account().contacts.at(bob_id).messages.size(), 1u) << c.what;
    EXPECT_EQ(read_bytes(file("alice")), before) << c.what;
  }
  const auto events = sync(*alice);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(is_message(events[0], bob_id, m));
}

TEST_F(ConversationTest, AnEarlyItemWaitsOnTheServerUntilItsSessionArrives) {
  // Bob's text arrives before the initial message that opens its session: nothing here
  // recognises it, so it stays on the server, and the pass records what it gave.
  Outgoing out = take(bob->send_prepare(alice_id, "early"));
  ASSERT_EQ(out.deliveries.size(), 2u);
  ASSERT_TRUE(out.mailbox.put(out.deliveries[1].inbox, out.deliveries[1].envelope).ok());
  const SyncPlan plan = alice->sync_plan();
  const Applied kept = take(alice->sync_apply(plan, take(plan.fetch())));
  EXPECT_TRUE(kept.events.empty());
  for (const Ack& ack : kept.acks) EXPECT_TRUE(ack.ids.empty());
  EXPECT_TRUE(plan.ack(kept.acks).empty());
  EXPECT_EQ(alice->account().recorded.size(), 1u);
  std::size_t left = 0;
  for (const Listed& l : take(alice->sync_plan().fetch())) left += l.items.size();
  EXPECT_EQ(left, 1u);

  ASSERT_TRUE(out.mailbox.put(out.deliveries[0].inbox, out.deliveries[0].envelope).ok());
  const account::Message early = take(bob->send_finish(std::move(out)));
  const std::vector<account::Event> events = sync(*alice);
  ASSERT_EQ(events.size(), 2u) << describe(events);
  EXPECT_TRUE(std::holds_alternative<account::RequestEvent>(events[0]));
  EXPECT_TRUE(is_message(events[1], bob_id, early));
  EXPECT_TRUE(alice->account().recorded.empty());
  EXPECT_TRUE(on_disk(file("alice"), alice_key)->recorded.empty());
  for (const Listed& l : take(alice->sync_plan().fetch())) EXPECT_TRUE(l.items.empty());
}

TEST_F(ConversationTest, LostAcknowledgementsAndFailedSavesLoseNothing) {
  introduce();
  const account::Message one = send(*alice, bob_id, "one");

  // The acknowledgement fails: the item comes again and is recognised.
  SyncPlan plan = bob->sync_plan();
  Applied applied = take(bob->sync_apply(plan, take(plan.fetch())));
  ASSERT_EQ(applied.events.size(), 1u);
  server.set_fault(Route::Ack, {0ms, 500, "", -1});
  Acks failed = plan.ack(applied.acks);
  ASSERT_EQ(failed.size(), 1u);
  bob->unacknowledged(plan, std::move(failed));
  server.clear_faults();
  EXPECT_TRUE(sync(*bob).empty());
  ASSERT_EQ(bob->account().contacts.at(alice_id).messages.size(), 2u);
  EXPECT_EQ(last_message(*bob, alice_id).text, "one");

  // The save after applying fails, twice: nothing is acknowledged, and the next sync that saves
  // saves it all and answers the event that the failed ones could not.
  const account::Message two = send(*alice, bob_id, "two");
  fs::create_directory(sibling(file("bob"), "tmp"));
  for (int i = 0; i < 2; ++i) {
    plan = bob->sync_plan();
    EXPECT_EQ(error_of(bob->sync_apply(plan, take(plan.fetch()))).rfind("storage error: ", 0), 0u);
  }
  fs::remove(sibling(file("bob"), "tmp"));
  EXPECT_EQ(on_disk(file("bob"), bob_key)->contacts.at(alice_id).messages.size(), 2u);
  const std::vector<account::Event> late = sync(*bob);
  ASSERT_EQ(late.size(), 1u) << describe(late);
  EXPECT_TRUE(is_message(late[0], alice_id, two));
  EXPECT_TRUE(sync(*bob).empty());
  const auto saved = on_disk(file("bob"), bob_key);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->contacts.at(alice_id).messages.back().id, two.id);
  for (const Listed& l : take(bob->sync_plan().fetch())) EXPECT_TRUE(l.items.empty());
}

// A pass saves when it changed the account, never only because it fetched: bytes that are no
// envelope and a message seen before are acknowledged and leave the file as it was. A pass after
// one whose save failed saves what that one changed, even with nothing new.
TEST_F(ConversationTest, APassSavesOnlyWhatChangedTheAccount) {
  introduce();
  Outgoing out = take(alice->send_prepare(bob_id, "once"));
  const std::vector<account::Delivery> deliveries = out.deliveries;
  ASSERT_FALSE(out.deliver());
  const account::Message once = take(alice->send_finish(std::move(out)));
  ASSERT_EQ(sync(*bob).size(), 1u);
  const Bytes before = read_bytes(file("bob"));
  Bytes junk(64, 0x5a);
  junk.back() = 0x01;  // unpadding finds no marker in it
  server.deposit(deliveries.back().inbox, junk);
  for (const account::Delivery& d : deliveries) server.deposit(d.inbox, d.envelope);
  const std::size_t shown = bob->account().contacts.at(alice_id).messages.size();
  EXPECT_TRUE(sync(*bob).empty());
  EXPECT_EQ(read_bytes(file("bob")), before);
  EXPECT_EQ(bob->account().contacts.at(alice_id).messages.size(), shown);
  EXPECT_EQ(last_message(*bob, alice_id).id, once.id);
  for (const Listed& l : take(bob->sync_plan().fetch())) EXPECT_TRUE(l.items.empty());

  // The day's first pass fails to save it; the next, with nothing new, saves the day.
  fs::create_directory(sibling(file("bob"), "tmp"));
  SyncPlan plan = bob->sync_plan();
  plan.now += clock::kSecondsPerDay;
  EXPECT_FALSE(bob->sync_apply(plan, Fetched(plan.keys.size())).ok());
  fs::remove(sibling(file("bob"), "tmp"));
  plan = bob->sync_plan();
  plan.now += clock::kSecondsPerDay;
  EXPECT_TRUE(take(bob->sync_apply(plan, Fetched(plan.keys.size()))).events.empty());
  EXPECT_EQ(on_disk(file("bob"), bob_key)->synced_day, plan.now / clock::kSecondsPerDay);
}

// What the account records of items left on a server is by that server's ids: on another
// server, an item under a recorded id and of the recorded size is worked out anew.
TEST_F(ConversationTest, AnotherMailboxsItemsAreWorkedOutAnewUnderTheIdsOfTheFirst) {
  introduce();
  Outgoing out = take(bob->send_prepare(alice_id, "on the new server"));
  const account::Delivery text = out.deliveries.back();
  server.deposit(text.inbox, with_random_header(text.envelope));
  EXPECT_TRUE(sync(*alice).empty());
  ASSERT_EQ(alice->account().recorded.size(), 1u);
  const account::Recorded left = alice->account().recorded[0];
  ASSERT_EQ(left.size, text.envelope.size());

  // Alice moves to a second server, whose next item id is the one her saved record names.
  test::mailbox::Server second;
  second.start();
  expect_ok(alice->save());
  alice.reset();
  alice.emplace(take(Client::open(file("alice"), std::nullopt, alice_key,
                                  {server.ca_pem() + second.ca_pem(), 10s})));
  alice->set_mailbox(second.base_url());
  for (std::uint64_t id = 1; id < left.id; ++id) second.deposit({}, as_bytes("filler"));
  second.deposit(text.inbox, text.envelope);
  const std::vector<account::Event> events = sync(*alice);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(last_message(*alice, bob_id).text, "on the new server");
  second.stop();
}

// A server whose store was reset gives ids from 1 again: an honest text under the id and size that
// the record names of an item gone with the reset is opened, for its bytes are not that item's.
TEST_F(ConversationTest, AnHonestTextUnderARecordedIdOpensAfterTheServersIdsStartAgain) {
  introduce();
  Outgoing out = take(bob->send_prepare(alice_id, "after the reset"));
  const account::Delivery text = out.deliveries.back();
  server.reset_inboxes();
  server.deposit(text.inbox, with_random_header(text.envelope));
  EXPECT_TRUE(sync(*alice).empty());
  ASSERT_EQ(alice->account().recorded.size(), 1u);
  ASSERT_EQ(alice->account().recorded[0].id, 1u);
  ASSERT_EQ(alice->account().recorded[0].size, text.envelope.size());

  server.reset_inboxes();
  server.deposit(text.inbox, text.envelope);
  const std::vector<account::Event> events = sync(*alice);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(last_message(*alice, bob_id).text, "after the reset");
  EXPECT_TRUE(alice->account().recorded.empty());
}

// The user moves to another server while a pass runs: what the pass fetched from the first is
// neither applied, recorded nor acknowledged, and the next pass on the new server starts clean.
TEST_F(ConversationTest, APassWhoseMailboxChangedWhileItRanAppliesNothing) {
  introduce();
  Outgoing out = take(bob->send_prepare(alice_id, "on the old server"));
  const account::Delivery text = out.deliveries.back();
  server.deposit(text.inbox, with_random_header(text.envelope));
  ASSERT_FALSE(out.deliver());
  const SyncPlan plan = alice->sync_plan();
  const Fetched fetched = take(plan.fetch());

  test::mailbox::Server second;
  second.start();
  alice->set_mailbox(second.base_url());
  const Applied applied = take(alice->sync_apply(plan, fetched));
  EXPECT_TRUE(applied.events.empty());
  for (const Ack& ack : applied.acks) EXPECT_TRUE(ack.ids.empty());
  EXPECT_TRUE(applied.again.empty());
  EXPECT_TRUE(alice->account().recorded.empty());
  EXPECT_EQ(alice->account().contacts.at(bob_id).messages.size(), 1u);
  second.stop();
}

// Published bundles name prekeys that only the file keeps: a publication whose save failed is
// saved by the next pass, though nothing else changed.
TEST_F(ConversationTest, APublicationWhoseSaveFailedIsSavedByTheNextPass) {
  EXPECT_TRUE(sync(*alice).empty());
  fs::create_directory(sibling(file("alice"), "tmp"));
  EXPECT_EQ(error_of(alice->new_invite()).rfind("storage error: ", 0), 0u);
  fs::remove(sibling(file("alice"), "tmp"));
  const auto secret_on_disk = [&] { return on_disk(file("alice"), alice_key)->invite->secret; };
  const auto published = alice->account().invite->secret;
  EXPECT_NE(secret_on_disk(), published);
  EXPECT_TRUE(sync(*alice).empty());
  EXPECT_EQ(secret_on_disk(), published);
}

TEST_F(ConversationTest, SyncSavesOnANewDayAndTheInviteGateWaits) {
  // A new day is recorded even when nothing arrived.
  SyncPlan plan = alice->sync_plan();
  plan.now += clock::kSecondsPerDay;
  const Bytes before = read_bytes(file("alice"));
  const Applied applied = take(alice->sync_apply(plan, Fetched(plan.keys.size())));
  EXPECT_EQ(applied.acks.size(), plan.keys.size());
  EXPECT_NE(read_bytes(file("alice")), before);
  EXPECT_EQ(on_disk(file("alice"), alice_key)->synced_day, plan.now / clock::kSecondsPerDay);

  // Nothing is due right after publishing; three weeks on it is, once per 600 s.
  EXPECT_FALSE(alice->invite_due());
  // The clock stands still, so that slow runs (under sanitizers) do not move it on by themselves.
  const auto weeks_on = static_cast<std::int64_t>(clock::now_millis()) + 21LL * 86400 * 1000;
  test::ScopedClock clock(weeks_on);
  EXPECT_TRUE(alice->invite_due());
  EXPECT_FALSE(alice->invite_due());
  clock.set(weeks_on + 599'000);
  EXPECT_FALSE(alice->invite_due());
  clock.set(weeks_on + 601'000);
  EXPECT_TRUE(alice->invite_due());
}

// ---- invites and contacts --------------------------------------------------------------------

TEST_F(ClientTest, InviteCodesWithAnAddressAndNewInvites) {
  // Alice lives on another server; her code names it, and only the bundle comes from there.
  test::mailbox::Server other;
  other.start();
  Client alice = take(Client::create(file("alice"), std::nullopt, new_key(), "Alice",
                                     other.base_url(), {other.ca_pem(), 10s}));
  Client bob = take(Client::create(file("bob"), std::nullopt, new_key(), "Bob", server.base_url(),
                                   {server.ca_pem() + other.ca_pem(), 10s}));
  invite::InviteCode code = take(alice.invite());
  code.mailbox = other.base_url();
  const std::string alice_id = take(bob.add_contact(code.to_string(), "Al"));
  EXPECT_EQ(bob.account().contacts.at(alice_id).name, "Al");
  EXPECT_EQ(other.requests(Route::GetBundle), 1u);
  EXPECT_EQ(server.requests(Route::GetBundle), 0u);
  Outgoing out = take(bob.send_prepare(alice_id, "hi"));
  EXPECT_FALSE(out.deliver());
  EXPECT_EQ(server.requests(Route::Put), 2u);
  EXPECT_EQ(other.requests(Route::Put), 0u);

  // The unknown directory and a failed request, both on Bob's own server.
  code.mailbox.reset();
  EXPECT_EQ(error_of(bob.add_contact(code.to_string(), std::nullopt)),
            "that invite has expired or been replaced; ask for a new one");
  EXPECT_EQ(error_of(bob.add_contact("qm2-nonsense", std::nullopt)).rfind("malformed input: ", 0),
            0u);

  // A new invite is made even when the old one's revocation is refused.
  other.set_fault(Route::Publish, {0ms, 500, "", 1});
  const invite::InviteCode renewed = take(alice.new_invite());
  EXPECT_NE(renewed.secret, code.secret);
  EXPECT_EQ(other.requests(Route::Publish), 3u);  // first invite, refused revocation, new one

  // Local operations name contacts by id and save only what they changed.
  const Bytes before = read_bytes(file("bob"));
  EXPECT_EQ(error_of(bob.rename("nobody", "x")), "unknown contact");
  EXPECT_EQ(read_bytes(file("bob")), before);
  expect_ok(bob.rename(alice_id, "Alice B."));
  EXPECT_NE(read_bytes(file("bob")), before);

  const std::vector<std::string> urls = bob.wake_urls();
  ASSERT_EQ(urls.size(), 2u);
  for (const auto& url : urls) EXPECT_EQ(url.rfind("wss://127.0.0.1:", 0), 0u) << url;
}

}  // namespace
}  // namespace qm::client
