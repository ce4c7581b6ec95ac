#include "crash_client/client.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "crash_client/dsn.hpp"
#include "crash_client/envelope.hpp"
#include "crash_client/fatal.hpp"
#include "crash_client/integrations.hpp"
#include "crash_client/memory_transport.hpp"
#include "crash_client/outbox.hpp"
#include "crash_client/rate_limits.hpp"
#include "src/crash_report.hpp"

namespace harvelo::crash {
namespace {

TEST(Dsn, ParsesTheServiceForms) {
  auto d = parse_dsn("https://6b04a5927eda289309e9e98d8bfd0232@o4507412345678901.ingest.us.sentry.io/4507412345678912");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->scheme, "https");
  EXPECT_EQ(d->public_key, "6b04a5927eda289309e9e98d8bfd0232");
  EXPECT_EQ(d->secret_key, "");
  EXPECT_EQ(d->host, "o4507412345678901.ingest.us.sentry.io");
  EXPECT_FALSE(d->port);
  EXPECT_EQ(d->project_id, "4507412345678912");
  EXPECT_EQ(d->envelope_url(), "https://o4507412345678901.ingest.us.sentry.io/api/4507412345678912/envelope/");
  const std::string client = std::string(kClientName) + "/" + std::string(kClientVersion);
  EXPECT_EQ(d->auth_header(client),
            "Sentry sentry_version=7, sentry_client=" + client + ", sentry_key=6b04a5927eda289309e9e98d8bfd0232");

  auto full = parse_dsn("http://pub:sec@127.0.0.1:9000/some/prefix/42/");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->secret_key, "sec");
  EXPECT_EQ(*full->port, 9000);
  EXPECT_EQ(full->path, "/some/prefix");
  EXPECT_EQ(full->envelope_url(), "http://127.0.0.1:9000/some/prefix/api/42/envelope/");
  EXPECT_EQ(full->auth_header("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec");

  auto v6 = parse_dsn("https://k@[::1]:8443/7");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->envelope_url(), "https://[::1]:8443/api/7/envelope/");
}

TEST(Dsn, RefusesWhatIsNotAnAddress) {
  for (std::string text : {"",
                           "garbage",
                           "ftp://k@h/1",
                           "https://h/1",
                           "https://@h/1",
                           "https://k@h",
                           "https://k@h/",
                           "https://k@h/abc",
                           "https://k@h/1?x=1",
                           "https://k@h/1#f",
                           "https://k@h:0/1",
                           "https://k@h:65536/1",
                           "https://k@h:12x/1",
                           "https://k@a@h/1",
                           "https://k!@h/1",
                           "https://k@h h/1",
                           "https://k:@h/1",
                           "https://k@h//1",
                           "https://k@h/a b/1",
                           "https://k@[::1/1",
                           "https://k@h/1\n"}) {
    EXPECT_FALSE(parse_dsn(text)) << text;
  }
}

TEST(Dsn, LongTextIsRefusedQuickly) {
  // A huge variable is refused by its length, not by a scan of it.
  std::string huge = "https://" + std::string(100 * 1024, 'a') + "@h/1";
  EXPECT_FALSE(parse_dsn(huge));
  std::string at_limit = "https://k@" + std::string(kMaxDsnLength - 12, 'h') + "/1";
  ASSERT_EQ(at_limit.size(), kMaxDsnLength);
  EXPECT_TRUE(parse_dsn(at_limit));
  EXPECT_FALSE(parse_dsn(at_limit + "2"));
}

TEST(Envelope, ParsesBothPayloadForms) {
  std::string text =
      std::string("{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\"}\n") +
      "{\"type\":\"attachment\",\"length\":10,\"filename\":\"a.txt\",\"content_type\":\"text/plain\"}\n" +
      std::string("hel\nlo\n\0!!", 10) + "\n" +
      "{\"type\":\"event\"}\n"
      "{\"message\":\"hi\"}\n"
      "{\"type\":\"session\"}\n"
      "{\"sid\":\"x\"}";
  auto e = Envelope::parse(std::string_view(text.data(), text.size()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->headers["event_id"], "9ec79c33ec9942ab8353589fcb2e04dc");
  ASSERT_EQ(e->items.size(), 3u);
  EXPECT_EQ(e->items[0].type(), "attachment");
  EXPECT_EQ(e->items[0].payload.size(), 10u);
  EXPECT_EQ(e->attachments().at(0).filename, "a.txt");
  EXPECT_EQ(e->attachments().at(0).content_type, "text/plain");
  EXPECT_EQ((*e->event())["message"], "hi");
  EXPECT_EQ(e->items[2].json().value()["sid"], "x");

  // Written back and read again: the same items.
  auto again = Envelope::parse(e->serialize());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->items.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again->items[i].payload, e->items[i].payload);
    EXPECT_EQ(again->items[i].headers, e->items[i].headers);
  }
}

TEST(Envelope, BinaryPayloadsKeepTheirBytes) {
  Attachment a{"bin", "application/octet-stream", "event.attachment", std::string("\0\n\xff\n", 4)};
  Envelope e;
  e.items.push_back(EnvelopeItem::from_attachment(a));
  auto back = Envelope::parse(e.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->attachments().at(0).bytes, a.bytes);
}

TEST(Envelope, RefusesMalformedInput) {
  std::string deep = "{\"type\":\"event\"}\n" + std::string(100, '[') + std::string(100, ']');
  for (std::string text :
       {std::string(""), std::string("not json"), std::string("[]\n"), std::string("{}\nnot json\n"),
        std::string("{}\n{\"length\":2}\nab"), std::string("{}\n{\"type\":\"event\"}\nnot an object"),
        std::string("{}\n{\"type\":\"event\"}\n[1]"), std::string("{}\n{\"type\":\"a\",\"length\":99}\nab"),
        std::string("{}\n{\"type\":\"a\",\"length\":-1}\nab"), std::string("{}\n{\"type\":\"a\",\"length\":2}\nabc"),
        std::string("{}\n{\"type\":5}\n{}"), "{}\n" + deep, std::string("{\"a\":\"\xff\"}\n")}) {
    EXPECT_FALSE(Envelope::parse(text)) << text;
  }
  // Too many items.
  std::string many = "{}\n";
  for (std::size_t i = 0; i <= kMaxEnvelopeItems; ++i) many += "{\"type\":\"x\"}\n.\n";
  EXPECT_FALSE(Envelope::parse(many));
  // Header only is an envelope without items.
  auto empty = Envelope::parse("{}\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->event());
}

TEST(RateLimits, RetryAfterAndTheServiceHeader) {
  using namespace std::chrono_literals;
  auto t0 = RateLimits::Clock::now();
  RateLimits limits;
  limits.update(429, "", "2", t0);
  EXPECT_TRUE(limits.is_limited("error", t0 + 1900ms));
  EXPECT_TRUE(limits.is_limited("session", t0 + 1900ms));
  EXPECT_FALSE(limits.is_limited("error", t0 + 2100ms));

  RateLimits header;
  header.update(200, "60:error;attachment:organization:quota, 5::organization", "", t0);
  EXPECT_TRUE(header.is_limited("error", t0 + 30s));
  EXPECT_TRUE(header.is_limited("attachment", t0 + 30s));
  EXPECT_TRUE(header.is_limited("session", t0 + 4s));  // the group without categories
  EXPECT_FALSE(header.is_limited("session", t0 + 6s));
  EXPECT_FALSE(header.is_limited("error", t0 + 61s));

  RateLimits garbage;
  garbage.update(200, "x:error, :session, -5:error", "", t0);
  EXPECT_FALSE(garbage.is_limited("error", t0));
  garbage.update(429, "", "not a number or date", t0);  // the default hold of 60 s
  EXPECT_TRUE(garbage.is_limited("error", t0 + 59s));

  RateLimits date;
  date.update(429, "", "Wed, 21 Oct 2015 07:28:00 GMT", t0);  // in the past: no hold
  EXPECT_FALSE(date.is_limited("error", t0 + 1ms));

  EXPECT_EQ(RateLimits::category_of("event"), "error");
  EXPECT_EQ(RateLimits::category_of("session"), "session");
  EXPECT_EQ(RateLimits::category_of("attachment"), "attachment");
}

TEST(Integrations, ModulesCarryBuildIdsAndDebugIds) {
  EXPECT_EQ(debug_id_from_build_id("0102030405060708090a0b0c0d0e0f1011121314"), "04030201-0605-0807-090a-0b0c0d0e0f10");
  EXPECT_EQ(debug_id_from_build_id("aabb"), "0000bbaa-0000-0000-0000-000000000000");
  auto modules = loaded_modules();
  ASSERT_FALSE(modules.empty());
  // The program itself comes first, with the build id the linker gave it.
  EXPECT_NE(modules[0].path.find("harvelo_crash_report_tests"), std::string::npos) << modules[0].path;
  // The build id read from the loaded notes is the one the linker wrote into the file.
  std::string readelf = "readelf -n '" + modules[0].path + "' 2>/dev/null";
  std::string notes;
  if (FILE* p = ::popen(readelf.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) notes.append(buf, n);
    ::pclose(p);
  }
  ASSERT_EQ(modules[0].build_id.size(), 40u);
  EXPECT_NE(notes.find("Build ID: " + modules[0].build_id), std::string::npos) << notes;
  auto image = debug_image(modules[0]);
  EXPECT_EQ(image["type"], "elf");
  EXPECT_EQ(image["code_id"], modules[0].build_id);
  auto here = reinterpret_cast<std::uintptr_t>(&loaded_modules);
  bool found = false;
  for (const auto& m : modules) found |= here >= m.start && here < m.start + m.size;
  EXPECT_TRUE(found);
}

// A crash file as the signal handler writes it, with the given lines after the header fields.
std::string crash_file(const std::string& fields) {
  return "harvelo-crash 1\nrelease " + release_name() + "\n" + fields;
}

std::optional<Json> session_of(const Envelope& envelope) {
  for (const auto& item : envelope.items)
    if (item.type() == "session") return item.json();
  return std::nullopt;
}

TEST(CrashFile, BecomesAFatalEventWithTheCrashedSession) {
  Options options;
  options.release = release_name();
  Client client(options);
  auto modules = loaded_modules();
  std::string text = crash_file(
      "environment staging\nsid 11111111-2222-4333-8444-555555555555\n"
      "started 2025-03-04T09:05:07.000Z\nerrors 2\ntime 1741079107\nsignal 11\ncode 1\naddress 0x0\n"
      "thread 77\nframe " +
      hex_address(modules[0].start + 16) + "\nframe 0x1\nmodule " + hex_address(modules[0].start) + " " +
      hex_address(modules[0].size) + " " + modules[0].build_id + " " + modules[0].path + "\n");
  auto envelope = envelope_from_crash_file(text, client);
  ASSERT_TRUE(envelope);
  auto event = envelope->event();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["level"], "fatal");
  EXPECT_EQ((*event)["release"], release_name());
  EXPECT_EQ((*event)["environment"], "staging");
  const auto& ex = (*event)["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "SIGSEGV");
  EXPECT_EQ(ex["value"], "Segmentation fault at 0x0");
  EXPECT_EQ(ex["mechanism"]["type"], "signalhandler");
  EXPECT_EQ(ex["mechanism"]["handled"], false);
  EXPECT_EQ(ex["mechanism"]["meta"]["signal"]["number"], 11);
  // Oldest first: the crashing frame is the last one, inside the program's image.
  const auto& frames = ex["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["package"], modules[0].path);
  EXPECT_FALSE(frames[0].contains("package"));
  ASSERT_EQ((*event)["debug_meta"]["images"].size(), 1u);
  EXPECT_EQ((*event)["debug_meta"]["images"][0]["code_id"], modules[0].build_id);
  auto session = session_of(*envelope);
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["sid"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ((*session)["status"], "crashed");
  EXPECT_EQ((*session)["errors"], 3);
  EXPECT_EQ((*session)["timestamp"], "2025-03-04T09:05:07.000Z");

  EXPECT_FALSE(envelope_from_crash_file("something else\nsignal 11\n", client));
  EXPECT_FALSE(envelope_from_crash_file("harvelo-crash 1\nrelease x\n", client));
}

// What a signal sent by another process leaves: a negative code and no address (the bytes
// where a fault's address would be hold the sender's pid).
TEST(CrashFile, SignalFromAnotherProcessHasNoAddress) {
  Options options;
  options.release = release_name();
  Client client(options);
  auto envelope = envelope_from_crash_file(crash_file("signal 11\ncode -6\nthread 5\n"), client);
  ASSERT_TRUE(envelope);
  const auto ex = (*envelope->event())["exception"]["values"][0];
  EXPECT_EQ(ex["value"], "Segmentation fault");
  EXPECT_EQ(ex["mechanism"]["meta"]["signal"]["code"], -6);
}

// Damaged numbers: none of them may overflow, and what cannot be believed is left out.
TEST(CrashFile, OutOfRangeNumbersAreNotBelieved) {
  Options options;
  options.release = release_name();
  Client client(options);
  const std::string session = "sid 11111111-2222-4333-8444-555555555555\nstarted 2025-03-04T09:05:07.000Z\n";
  for (const std::string time : {"9223372037", "9223372036854775807", "-9223372036854775808", "99999999999", "0"}) {
    SCOPED_TRACE(time);
    auto envelope = envelope_from_crash_file(
        crash_file(session + "errors 4294967295\ntime " + time +
                   "\nsignal 11\ncode 99999999999999999999\n"
                   "thread 18446744073709551616\naddress 0x1ffffffffffffffff\nframe 0xffffffffffffffff\n"),
        client);
    ASSERT_TRUE(envelope);
    auto parsed = Envelope::parse(envelope->serialize());
    ASSERT_TRUE(parsed);
    auto event = parsed->event();
    ASSERT_TRUE(event);
    // The time of this start instead of one that wrapped around to the year 1677.
    EXPECT_TRUE((*event)["timestamp"].is_string()) << (*event)["timestamp"];
    EXPECT_EQ((*event)["timestamp"].get<std::string>().substr(0, 2), "20");
    auto s = session_of(*parsed);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["timestamp"].get<std::string>().substr(0, 2), "20") << *s;
    EXPECT_EQ((*s)["errors"], 4294967295u);
    EXPECT_FALSE((*event)["exception"]["values"][0].contains("thread_id"));
  }
}

// The text fields are written escaped, so that no value can end its line early, and read back
// whole.
TEST(CrashFile, EnvironmentWithLineBreaksIsKept) {
  Options options;
  options.release = release_name();
  options.environment = "two\nlines 100% \r\x01";
  options.dsn = parse_dsn("https://0123456789abcdef0123456789abcdef@127.0.0.1:9/1");
  char tmpl[] = "/tmp/harvelo-crashfile-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  options.database_path = std::filesystem::path(tmpl) / "crash-reports";
  fatal_state::configure(options);
  // A crash file as the handler writes it, from a child that gets the signal.
  pid_t child = ::fork();
  if (child == 0) {
    install_fatal_handlers();
    ::raise(SIGSEGV);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(options.database_path)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Options reader;
  reader.release = release_name();
  auto envelope = envelope_from_crash_file(text, Client(reader));
  ASSERT_TRUE(envelope) << text;
  EXPECT_EQ((*envelope->event())["environment"], options.environment);
  // raise() is a signal the process sent itself: a negative code, no address.
  EXPECT_NE(text.find("\ncode -6\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\naddress "), std::string::npos) << text;
  // Only loaded objects, each with its build id; this program among them.
  EXPECT_NE(text.find(" " + loaded_modules()[0].build_id + " " + loaded_modules()[0].path + "\n"), std::string::npos);
  // Private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(options.database_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fatal_state::configure(Options{});
  std::filesystem::remove_all(tmpl);
}

// Fatal events waiting for a later send are as private as the crash file, even in a folder an
// earlier version made readable by all.
TEST(CrashFile, PendingEnvelopesArePrivate) {
  char tmpl[] = "/tmp/harvelo-pending-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto dir = std::filesystem::path(tmpl) / "crash-reports";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  ::umask(022);
  Envelope envelope;
  envelope.items.push_back(EnvelopeItem::from_json("event", Json{{"level", "fatal"}}));
  auto path = outbox::keep(dir, envelope);
  ASSERT_FALSE(path.empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(tmpl);
}

// An envelope waiting in the folder goes out at every start until the service has it, and only
// then is its file removed.
TEST(Outbox, AKeptEnvelopeWaitsUntilItIsDelivered) {
  char tmpl[] = "/tmp/harvelo-outbox-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  Envelope envelope;
  envelope.items.push_back(EnvelopeItem::from_json("event", Json{{"level", "fatal"}, {"message", "kept"}}));
  auto path = outbox::keep(tmpl, envelope);
  ASSERT_FALSE(path.empty());
  Options options;
  options.database_path = tmpl;
  auto transport = std::make_shared<MemoryTransport>();
  Client client(options, transport);

  transport->set_delivering(false);
  outbox::send_pending(client);
  ASSERT_EQ(transport->sent().size(), 1u);
  EXPECT_EQ(transport->sent()[0].event(), envelope.event());
  EXPECT_TRUE(std::filesystem::exists(path));

  transport->set_delivering(true);
  outbox::send_pending(client);
  ASSERT_EQ(transport->sent().size(), 2u);
  EXPECT_EQ(transport->sent()[1].event(), envelope.event());
  EXPECT_FALSE(std::filesystem::exists(path));

  outbox::send_pending(client);
  EXPECT_EQ(transport->sent().size(), 2u);
  std::filesystem::remove_all(tmpl);
}

// A note whose declared size is near 4 GiB must not wrap to a small size and pass the bounds.
TEST(Integrations, BuildIdNoteSizesDoNotWrap) {
  for (std::uint32_t huge : {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    for (bool in_name : {true, false}) {
      // A heap buffer that ends right after the note, so that a read past it is seen.
      std::vector<unsigned char> notes(sizeof(ElfW(Nhdr)) + 4 + 20);
      ElfW(Nhdr) header{in_name ? huge : 4u, in_name ? 20u : huge, NT_GNU_BUILD_ID};
      std::memcpy(notes.data(), &header, sizeof header);
      std::memcpy(notes.data() + sizeof header, "GNU", 4);
      EXPECT_EQ(build_id_in_notes(notes.data(), notes.size()), "") << huge << in_name;
    }
  }
  std::vector<unsigned char> good(sizeof(ElfW(Nhdr)) + 4 + 4);
  ElfW(Nhdr) header{4, 4, NT_GNU_BUILD_ID};
  std::memcpy(good.data(), &header, sizeof header);
  std::memcpy(good.data() + sizeof header, "GNU\0\x01\x02\xab\xff", 8);
  EXPECT_EQ(build_id_in_notes(good.data(), good.size()), "0102abff");
}

// SENTRY_ENVIRONMENT is the environment whenever it is set, the empty text included.
TEST(Options, EnvironmentWheneverSet) {
  for (const char* value : {"", "staging"}) {
    ::setenv("SENTRY_ENVIRONMENT", value, 1);
    Options options;
    apply_environment(options);
    EXPECT_EQ(options.environment, value);
    auto event = Client(options).prepare_event(Json::object(), {}, Json());
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["environment"], value);
  }
  ::unsetenv("SENTRY_ENVIRONMENT");
  Options options;
  apply_environment(options);
  EXPECT_EQ(options.environment, "production");
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("https://k@h/1"));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"));
  for (std::string bad : {"\xff", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace harvelo::crash
