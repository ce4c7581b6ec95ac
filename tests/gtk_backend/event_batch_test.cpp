// The batched event delivery, run in a real JavaScript engine against the real transport
// script: what a page sees when the queued calls of one view are evaluated together.
#include "framework/backends/gtk/event_batch.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

#include "framework/backends/gtk/ipc.hpp"

namespace harvelo::fw::gtk {
namespace {

// A page with the transport installed; `seen` records each listener call as
// [name, event, id, payload] and `thrown` what a listener threw. The page's clock stands still
// unless a listener moves it (`clock.t`); tasks the transport posts wait in `tasks` until
// run_tasks().
class Page {
 public:
  Page() : context_(jsc_context_new()) {
    run(R"JS(
      var window = globalThis;
      var seen = [];
      var thrown = [];
      var setTimeout = function (fn) { try { fn(); } catch (e) { thrown.push(String(e)); } };
      var btoa = function () { return ""; };
      var clock = {t: 0};
      var performance = {now: function () { return clock.t; }};
      var tasks = [];
      var MessageChannel = function () {
        var port1 = {onmessage: null};
        this.port1 = port1;
        this.port2 = {postMessage: function () { tasks.push(function () { port1.onmessage({}); }); }};
      };
      var replies = [];
      window.webkit = {messageHandlers: {harvelo: {postMessage: function () {
        return Promise.resolve(replies.length ? replies.shift() : "{\"ok\":null}");
      }}}};
    )JS");
    run(transport_script("pip"));
  }
  ~Page() { g_object_unref(context_); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Registers a listener that records its calls under `name` and then runs `extra` (which may
  // use `e`, the event object it was given). Answers the page callback id.
  uint64_t listener(const std::string& name, const std::string& extra = "") {
    return static_cast<uint64_t>(
        std::stoull(run("window.__harvelo_ipc.transformCallback(function (e) { seen.push([" + script_json(Json(name)) +
                        ", e.event, e.id, JSON.parse(JSON.stringify(e.payload))]); " + extra + " })")));
  }

  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
    JSCException* exception = jsc_context_get_exception(context_);
    std::string out;
    if (exception) {
      ADD_FAILURE() << "script threw: " << jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
    } else {
      gchar* text = jsc_value_to_string(value);
      out = text ? text : "";
      g_free(text);
    }
    g_object_unref(value);
    return out;
  }

  Json seen() { return Json::parse(run("JSON.stringify(seen)")); }
  size_t pending_tasks() { return std::stoul(run("tasks.length")); }
  void run_tasks() { run("while (tasks.length) tasks.shift()();"); }
  // Runs the oldest task the transport posted; the page's promise reactions run after it.
  void run_one_task() { run("tasks.shift()();"); }
  // The page calls a command that the shell answers with `reply`; the answer is recorded in
  // `seen` as ["answer", value] when the page's promise settles.
  void call_answered_with(const std::string& reply) {
    run("replies.push(" + script_json(Json(reply)) +
        "); window.__harvelo_ipc.invoke('x').then(function (v) { seen.push(['answer', v]); },"
        " function (e) { seen.push(['answer', 'rejected: ' + e]); })");
  }
  Json thrown() { return Json::parse(run("JSON.stringify(thrown)")); }

 private:
  JSCContext* context_;
};

TEST(GtkEventBatch, CallsEveryListenerOncePerEventInEmissionOrder) {
  Page page;
  uint64_t alert_a = page.listener("alert-a");
  uint64_t alert_b = page.listener("alert-b");
  uint64_t state = page.listener("state");
  EventBatch batch;
  batch.add({{1, alert_a}, {2, alert_b}}, "new-alert", Json{{"id", "x1"}});
  batch.add({{3, state}}, "harvelo://connection-state", "connected");
  batch.add({{1, alert_a}, {2, alert_b}}, "new-alert", Json{{"id", "x2"}});
  EXPECT_EQ(batch.size(), 5u);

  page.run(batch.take());
  EXPECT_EQ(page.pending_tasks(), 0u);

  EXPECT_EQ(page.seen(), Json::parse(R"([
    ["alert-a", "new-alert", 1, {"id": "x1"}],
    ["alert-b", "new-alert", 2, {"id": "x1"}],
    ["state", "harvelo://connection-state", 3, "connected"],
    ["alert-a", "new-alert", 1, {"id": "x2"}],
    ["alert-b", "new-alert", 2, {"id": "x2"}]
  ])"));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.take(), "");
}

TEST(GtkEventBatch, EachListenerGetsAPayloadOfItsOwn) {
  Page page;
  uint64_t first = page.listener("first", "e.payload.seenBy = 'first'; e.payload.list.push(9);");
  uint64_t second = page.listener("second");
  EventBatch batch;
  batch.add({{1, first}, {2, second}}, "new-alert", Json{{"id", 1}, {"list", {1}}});
  page.run(batch.take());
  EXPECT_EQ(page.seen()[1], Json::parse(R"(["second", "new-alert", 2, {"id": 1, "list": [1]}])"));
}

TEST(GtkEventBatch, AnOrderedPayloadKeepsItsKeyOrderInThePage) {
  Page page;
  uint64_t keys = page.listener("keys", "seen.push(Object.keys(e.payload).join(','));");
  EventBatch batch;
  batch.add_ordered({{1, keys}}, "updater://progress", OrderedJson{{"downloaded", 1}, {"contentLength", nullptr}});
  batch.add({{1, keys}}, "updater://progress", Json{{"downloaded", 1}, {"contentLength", nullptr}});
  page.run(batch.take());
  EXPECT_EQ(page.seen()[1], "downloaded,contentLength");
  EXPECT_EQ(page.seen()[3], "contentLength,downloaded");  // a plain object's keys come sorted
}

TEST(GtkEventBatch, AThrowingListenerCostsOnlyItsOwnCall) {
  Page page;
  uint64_t bad = page.listener("bad", "throw new Error('boom');");
  uint64_t good = page.listener("good");
  EventBatch batch;
  for (int i = 0; i < 3; ++i) batch.add({{1, bad}, {2, good}}, "tick", i);
  page.run(batch.take());
  Json seen = page.seen();
  ASSERT_EQ(seen.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[2 * i + 1], (Json{"good", "tick", 2, i}));
  EXPECT_EQ(page.thrown().size(), 3u);
}

TEST(GtkEventBatch, PayloadTextCannotEscapeTheScript) {
  Page page;
  uint64_t listener = page.listener("l");
  const Json payload = {{"text", "a\u2028b\u2029c</script>\"});throw 1;//\n"}, {"bad", std::string("\xFF")}};
  EventBatch batch;
  batch.add({{4, listener}}, "ev\"il\u2028", payload);
  page.run(batch.take());
  Json seen = page.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][1], "ev\"il\u2028");
  EXPECT_EQ(seen[0][3]["text"], payload["text"]);
  EXPECT_TRUE(page.thrown().empty());
}

TEST(GtkEventBatch, UnregisteredCallbacksAndPagesWithoutTransportAreSkipped) {
  Page page;
  uint64_t gone = page.listener("gone");
  uint64_t kept = page.listener("kept");
  page.run("window.__harvelo_ipc.unregisterCallback(" + std::to_string(gone) + ")");
  EventBatch batch;
  batch.add({{1, gone}, {2, kept}}, "e", 1);
  std::string script = batch.take();
  page.run(script);
  EXPECT_EQ(page.seen(), Json::parse(R"([["kept", "e", 2, 1]])"));

  // A document without the transport (another origin, or not yet started) runs it harmlessly.
  JSCContext* bare = jsc_context_new();
  JSCValue* value = jsc_context_evaluate(bare, ("var window = globalThis;" + script).c_str(), -1);
  EXPECT_EQ(jsc_context_get_exception(bare), nullptr);
  g_object_unref(value);
  g_object_unref(bare);
}

TEST(GtkEventBatch, ClearDropsWhatWasQueuedAndNoListenersQueueNothing) {
  EventBatch batch;
  batch.add({}, "e", 1);
  EXPECT_TRUE(batch.empty());
  batch.add({{1, 1}}, "e", 1);
  EXPECT_FALSE(batch.empty());
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.take(), "");
}

TEST(GtkEventBatch, ABurstIsAFewScriptsThatKeepTheOrder) {
  Page page;
  uint64_t listener = page.listener("l");
  EventBatch batch;
  constexpr int kBurst = 10000;
  for (int i = 0; i < kBurst; ++i) batch.add({{1, listener}}, "new-alert", Json{{"id", i}});
  int scripts = 0;
  while (!batch.empty()) {
    page.run(batch.take());
    ++scripts;
  }
  EXPECT_EQ(scripts, kBurst / static_cast<int>(EventBatch::kMaxCallsPerScript));
  EXPECT_EQ(page.pending_tasks(), 0u);  // the clock stood still: no slice ran out of time
  Json seen = page.seen();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(seen[i][3]["id"], i) << i;
}

TEST(GtkEventBatch, ALongRunYieldsToThePageAndLaterEventsWaitTheirTurn) {
  Page page;
  // Each call takes 3 ms of the page's time: a slice holds three calls (8 ms budget).
  uint64_t slow = page.listener("slow", "clock.t += 3;");
  EventBatch batch;
  for (int i = 0; i < 5; ++i) batch.add({{1, slow}}, "e", i);
  page.run(batch.take());
  EXPECT_EQ(page.seen().size(), 3u);
  EXPECT_EQ(page.pending_tasks(), 1u);

  // Events that arrive meanwhile go after the ones still waiting.
  batch.add({{1, slow}}, "e", 5);
  page.run(batch.take());
  EXPECT_EQ(page.seen().size(), 3u);

  page.run_tasks();
  Json seen = page.seen();
  ASSERT_EQ(seen.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[i][3], i);
  EXPECT_EQ(page.pending_tasks(), 0u);

  // Once drained, a new event runs at once again.
  batch.add({{1, slow}}, "e", 6);
  page.run(batch.take());
  EXPECT_EQ(page.seen().size(), 7u);
}

// Where a page's answer lands among the listener calls delivered to it, by the number of calls
// the shell queued before the answer.
TEST(GtkEventBatch, AnAnswerFollowsTheEventsQueuedBeforeItAlsoWhenTheyRunInSlices) {
  struct Case {
    const char* name;
    int events;
    int ms_per_event;  // of the page's time; a slice lasts 8 ms
    bool answered_after_all;
    size_t position;  // of the answer among what the page saw
  };
  for (const Case& c : {Case{"50 events of 20 ms, answered after all of them", 50, 20, true, 50},
                        Case{"quick events, answered after the first two", 5, 0, false, 2},
                        Case{"answered before any event", 3, 0, false, 0}}) {
    SCOPED_TRACE(c.name);
    Page page;
    uint64_t slow = page.listener("slow", "clock.t += " + std::to_string(c.ms_per_event) + ";");
    EventBatch batch;
    // The answer counts the calls queued for the document before it.
    uint64_t after = c.answered_after_all ? static_cast<uint64_t>(c.events) : c.position;
    for (uint64_t i = 0; i < after; ++i) batch.add({{1, slow}}, "e", i);
    EXPECT_EQ(batch.queued_in_document(), after);
    std::string reply = reply_text(InvokeAnswer::success("done"), batch.queued_in_document());
    for (uint64_t i = after; i < static_cast<uint64_t>(c.events); ++i) batch.add({{1, slow}}, "e", i);
    page.call_answered_with(reply);
    page.run(batch.take());
    for (int guard = 0; page.pending_tasks() > 0 && guard < 1000; ++guard) page.run_one_task();
    Json seen = page.seen();
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.events) + 1);
    EXPECT_EQ(seen[c.position], (Json{"answer", "done"}));
    for (size_t i = 0, event = 0; i < seen.size(); ++i) {
      if (i == c.position) continue;
      EXPECT_EQ(seen[i][3], event++) << i;
    }
  }
}

TEST(GtkEventBatch, CountingStartsAgainWithEachDocument) {
  EventBatch batch;
  batch.add({{1, 1}, {2, 2}}, "e", 1);
  (void)batch.take();
  batch.add({{1, 1}}, "e", 2);
  EXPECT_EQ(batch.queued_in_document(), 3u);  // taken or not
  batch.clear();
  EXPECT_EQ(batch.queued_in_document(), 0u);
  EXPECT_EQ(Json::parse(reply_text(InvokeAnswer::success(1), 0)), (Json{{"ok", 1}}));
  EXPECT_EQ(Json::parse(reply_text(InvokeAnswer::failure("no"), 7)), (Json{{"err", "no"}, {"after", 7}}));
}

TEST(GtkEventBatch, TakeHandsOverAtMostTheAskedNumberOfCalls) {
  Page page;
  uint64_t listener = page.listener("l");
  EventBatch batch;
  for (int i = 0; i < 5; ++i) batch.add({{1, listener}, {2, listener}}, "e", i);
  EXPECT_EQ(batch.size(), 10u);
  page.run(batch.take(4));
  EXPECT_EQ(batch.size(), 6u);
  EXPECT_EQ(page.seen().size(), 4u);
  page.run(batch.take(100));
  EXPECT_TRUE(batch.empty());
  Json seen = page.seen();
  ASSERT_EQ(seen.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[i][3], i / 2) << i;
}

// Scripts handed to the page a few at a time: each one the page has run makes room for one more,
// and the page sees every call once, in order.
TEST(GtkEventBatch, AtMostAFewScriptsAreInFlightAndEachRunMakesRoomForOneMore) {
  Page page;
  uint64_t listener = page.listener("l");
  EventBatch batch;
  constexpr size_t kScripts = EventBatch::kMaxScriptsInFlight + 2;
  for (size_t i = 0; i < kScripts * EventBatch::kMaxCallsPerScript; ++i) batch.add({{1, listener}}, "e", i);

  std::vector<EventBatch::Script> handed;
  while (auto script = batch.next_script()) handed.push_back(std::move(*script));
  ASSERT_EQ(handed.size(), EventBatch::kMaxScriptsInFlight);
  EXPECT_EQ(batch.in_flight(), EventBatch::kMaxScriptsInFlight);
  EXPECT_EQ(batch.size(), 2 * EventBatch::kMaxCallsPerScript);  // waiting for room

  for (size_t next = 0; next < handed.size(); ++next) {
    page.run(handed[next].text);
    EXPECT_TRUE(batch.script_ran(handed[next].document));
    if (auto script = batch.next_script()) handed.push_back(std::move(*script));
  }
  EXPECT_EQ(handed.size(), kScripts);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.in_flight(), 0u);
  EXPECT_FALSE(batch.next_script());
  Json seen = page.seen();
  ASSERT_EQ(seen.size(), kScripts * EventBatch::kMaxCallsPerScript);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i][3], i) << i;
}

// A new document drops what was queued and what was in flight; the scripts of the old one that
// complete later make no room, and answers count the new document's calls only.
TEST(GtkEventBatch, ScriptsOfADocumentThatIsGoneMakeNoRoom) {
  EventBatch batch;
  for (size_t i = 0; i < EventBatch::kMaxScriptsInFlight * EventBatch::kMaxCallsPerScript + 1; ++i)
    batch.add({{1, 1}}, "e", i);
  std::vector<EventBatch::Script> old;
  while (auto script = batch.next_script()) old.push_back(std::move(*script));
  ASSERT_EQ(old.size(), EventBatch::kMaxScriptsInFlight);

  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.in_flight(), 0u);
  batch.add({{1, 1}, {2, 2}}, "e", 1);
  EXPECT_EQ(batch.queued_in_document(), 2u);
  auto fresh = batch.next_script();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->document, old.front().document);

  for (const auto& script : old) EXPECT_FALSE(batch.script_ran(script.document));
  EXPECT_EQ(batch.in_flight(), 1u);
  EXPECT_TRUE(batch.script_ran(fresh->document));
  EXPECT_EQ(batch.in_flight(), 0u);
  EXPECT_FALSE(batch.script_ran(fresh->document));  // run once only
}

// An answer made while scripts are in flight names the calls they carry too: the page settles it
// after them and before the calls queued after it.
TEST(GtkEventBatch, AnAnswerMadeWhileScriptsAreInFlightFollowsThem) {
  Page page;
  uint64_t listener = page.listener("l");
  EventBatch batch;
  const size_t before = EventBatch::kMaxCallsPerScript + 30;
  for (size_t i = 0; i < before; ++i) batch.add({{1, listener}}, "e", i);
  std::vector<std::string> scripts;
  while (auto script = batch.next_script()) scripts.push_back(std::move(script->text));
  ASSERT_EQ(scripts.size(), 2u);
  std::string reply = reply_text(InvokeAnswer::success("done"), batch.queued_in_document());
  for (size_t i = before; i < before + 5; ++i) batch.add({{1, listener}}, "e", i);

  page.call_answered_with(reply);
  for (const auto& script : scripts) page.run(script);
  while (auto script = batch.next_script()) page.run(script->text);
  page.run_tasks();
  Json seen = page.seen();
  ASSERT_EQ(seen.size(), before + 5 + 1);
  EXPECT_EQ(seen[before], (Json{"answer", "done"}));
  for (size_t i = 0, event = 0; i < seen.size(); ++i) {
    if (i == before) continue;
    EXPECT_EQ(seen[i][3], event++) << i;
  }
}

}  // namespace
}  // namespace harvelo::fw::gtk
