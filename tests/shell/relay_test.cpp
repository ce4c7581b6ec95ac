/*
 * Tests the relay of alerts and state from the main page to the compact page. broadcast_alert
 * drops alerts while no "pip" window exists. It buffers them while the window exists but its page
 * has not called pip_ready, and emits them to "pip" at once after that. pip_ready flushes the
 * buffer in order and resends connection state and visibility, and pip_closing returns the relay
 * to buffering. Connection-state and visibility events are sent only on a change. Later tests
 * cover failed sends, poisoned locks, and how ending a page's web content affects the ready flag.
 */
#include <gtest/gtest.h>

#include "src/commands/pip.hpp"
#include "tests/shell/fixture.hpp"

namespace harvelo {
namespace {

using Relay = testing::ShellFixture;
using log::Level;

// Keeps the payloads in emission order.
std::vector<fw::Json> payloads(const std::vector<fw::test::EmittedEvent>& events) {
  std::vector<fw::Json> out;
  for (const auto& e : events) out.push_back(e.payload);
  return out;
}

TEST_F(Relay, AlertsBeforeAnyWindowAreDropped) {
  // With no window the alert is dropped, not buffered, and the call still succeeds.
  EXPECT_TRUE(call("broadcast_alert", {{"alert", {{"id", 1}}}}).ok);
  EXPECT_TRUE(state().alert_buffer.lock()->empty());
  open_pip();
  backend_->clear_events();
  EXPECT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  EXPECT_TRUE(pip_events("new-alert").empty());
  // An empty buffer is flushed without the info line.
  EXPECT_FALSE(logs_.contains(Level::Info, "[pip_ready] flushing 0 buffered alerts"));
}

TEST_F(Relay, BufferKeepsNewest200AndFlushesInOrder) {
  open_pip();
  // 201 alerts go into a buffer capped at 200. Id 1 is dropped with one warning, so the flush
  // sends ids 2 to 201, that is, sent[i] equals i + 2.
  for (int i = 1; i <= 201; ++i) ASSERT_TRUE(call("broadcast_alert", {{"alert", {{"id", i}}}}).ok);
  EXPECT_EQ(logs_.count(Level::Warn, "[broadcast_alert] PiP buffer exceeded 200, dropped 1 oldest entries"), 1u);
  EXPECT_TRUE(pip_events("new-alert").empty());
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  EXPECT_TRUE(logs_.contains(Level::Info, "[pip_ready] flushing 200 buffered alerts"));
  auto sent = payloads(pip_events("new-alert"));
  ASSERT_EQ(sent.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(sent[static_cast<size_t>(i)]["id"], i + 2);
  // Later alerts go out at once, after the flushed ones.
  ASSERT_TRUE(call("broadcast_alert", {{"alert", {{"id", 202}}}}).ok);
  EXPECT_EQ(payloads(pip_events("new-alert")).back()["id"], 202);
  EXPECT_TRUE(state().alert_buffer.lock()->empty());
  // Every relay event is addressed to "pip" alone.
  for (const auto& e : backend_->all_events()) EXPECT_EQ(e.target, std::optional<std::string>("pip"));
}

TEST_F(Relay, ReadySendsStateAndVisibilityEveryTime) {
  open_pip();
  backend_->clear_events();
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  // Each pip_ready resends the current state, "connecting", and visibility, false, even when
  // nothing changed.
  EXPECT_EQ(payloads(pip_events("harvelo://connection-state")), (std::vector<fw::Json>{"connecting", "connecting"}));
  EXPECT_EQ(payloads(pip_events("pip://visibility")), (std::vector<fw::Json>{false, false}));
  EXPECT_TRUE(pip_events("new-alert").empty());
}

TEST_F(Relay, ConnectionStateIsSentOnlyOnByteChange) {
  // Values are compared byte for byte. "connecting" equals the starting value and the repeated
  // "connected" equals the stored one, so neither is sent, while "Connected" differs in case and
  // is sent.
  for (const char* s : {"connecting", "connected", "connected", "Connected", "error"})
    ASSERT_TRUE(call("set_connection_state", {{"state", s}}).ok);
  EXPECT_EQ(payloads(pip_events("harvelo://connection-state")),
            (std::vector<fw::Json>{"connected", "Connected", "error"}));
  EXPECT_EQ(*state().connection_state.lock(), "error");
}

TEST_F(Relay, ClosingThenBroadcastBuffersAgain) {
  open_pip();
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  ASSERT_TRUE(call("pip_closing", fw::Json::object(), "pip").ok);
  backend_->clear_events();
  // An alert can be any JSON value, not only an object.
  ASSERT_TRUE(call("broadcast_alert", {{"alert", "text alert"}}).ok);
  ASSERT_TRUE(call("broadcast_alert", {{"alert", 42}}).ok);
  EXPECT_TRUE(pip_events("new-alert").empty());
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  EXPECT_EQ(payloads(pip_events("new-alert")), (std::vector<fw::Json>{"text alert", 42}));
}

TEST_F(Relay, FailedSends) {
  open_pip();
  // Ready page: the send's error goes to the caller, nothing is buffered or logged.
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  // Once the page is ready the send's error becomes the answer, and the alert is not buffered.
  backend_->fail_next("pip", "emit", "view gone");
  auto answer = call("broadcast_alert", {{"alert", 1}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "view gone");
  EXPECT_TRUE(state().alert_buffer.lock()->empty());

  // Flush: a failed alert is logged and the rest go on.
  ASSERT_TRUE(call("pip_closing", fw::Json::object(), "pip").ok);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(call("broadcast_alert", {{"alert", i}}).ok);
  backend_->clear_events();
  // The first emit of the flush fails and is logged, while alerts 2 and 3 are still sent.
  backend_->fail_next("pip", "emit", "first failed");
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  EXPECT_TRUE(logs_.contains(Level::Warn, "[pip_ready] emit_to failed: first failed"));
  EXPECT_EQ(payloads(pip_events("new-alert")), (std::vector<fw::Json>{2, 3}));

  // Connection state and visibility sends.
  backend_->fail_next("pip", "emit", "state failed");
  backend_->fail_next("pip", "emit", "visibility failed");
  // The two queued failures are used up in order, first by the connection-state send and then by
  // the visibility send.
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  EXPECT_TRUE(logs_.contains(Level::Warn, "[pip_ready] emit_to (connection-state) failed: state failed"));
  EXPECT_TRUE(logs_.contains(Level::Warn, "[pip_ready] emit_to (visibility) failed: visibility failed"));

  backend_->fail_next("pip", "emit", "nope");
  // A failed emit is only logged; the call succeeds and the new state is stored.
  EXPECT_TRUE(call("set_connection_state", {{"state", "connected"}}).ok);
  EXPECT_TRUE(logs_.contains(Level::Warn, "[set_connection_state] emit_to failed: nope"));
  EXPECT_EQ(*state().connection_state.lock(), "connected");

  backend_->fail_next("pip", "emit", "hidden");
  // The flag is stored even though its event failed.
  set_pip_visible(app(), true);
  EXPECT_TRUE(logs_.contains(Level::Warn, "[set_pip_visible] emit_to failed: hidden"));
  EXPECT_TRUE(state().pip_is_visible.load());
}

TEST_F(Relay, BrokenLocks) {
  open_pip();
  // Throwing while holding the buffer's lock leaves it poisoned, with the pushed 1 still inside.
  try {
    auto buffer = state().alert_buffer.lock();
    buffer->push_back(1);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto answer = call("broadcast_alert", {{"alert", 2}});
  // A poisoned lock is answered with kPoisonedLock.
  EXPECT_EQ(answer.value, kPoisonedLock);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(call("pip_ready", fw::Json::object(), "pip").value, kPoisonedLock);
  // pip_ready sets the ready flag before it fails on the buffer. The connection-state event it
  // otherwise sends does not go out.
  EXPECT_TRUE(state().pip_is_ready.load());
  EXPECT_TRUE(pip_events("harvelo://connection-state").empty());
  // pip_closing succeeds without touching the poisoned buffer.
  EXPECT_TRUE(call("pip_closing", fw::Json::object(), "pip").ok);
  EXPECT_EQ(state().alert_buffer.lock()->size(), 1u);  // left as it was
  // The connection state has its own lock.
  EXPECT_TRUE(call("set_connection_state", {{"state", "connected"}}).ok);

  try {
    auto stored = state().connection_state.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  // Once its own lock is poisoned, set_connection_state is refused in the same way.
  EXPECT_EQ(call("set_connection_state", {{"state", "error"}}).value, kPoisonedLock);
}

TEST_F(Relay, VisibilityEventOnlyOnChange) {
  // The flag starts false, so only the change to true and the later change back to false emit.
  set_pip_visible(app(), false);
  set_pip_visible(app(), true);
  set_pip_visible(app(), true);
  set_pip_visible(app(), false);
  EXPECT_EQ(payloads(pip_events("pip://visibility")), (std::vector<fw::Json>{true, false}));
}

TEST_F(Relay, IsPipVisibleAsksTheWindow) {
  // The answer comes from the window, not the flag. It is false with no window, false for a hidden
  // window, and false when the query fails.
  state().pip_is_visible = true;
  EXPECT_EQ(call("is_pip_visible").value, false);  // no window
  open_pip();
  EXPECT_EQ(call("is_pip_visible").value, false);  // created hidden
  backend_->window("pip")->visible = true;
  EXPECT_EQ(call("is_pip_visible").value, true);
  backend_->fail_next("pip", "is_visible", "query failed");
  EXPECT_EQ(call("is_pip_visible").value, false);
}

}  // namespace
}  // namespace harvelo

namespace harvelo {
namespace {

// The compact page's web process ends (a crash, the memory limit): its listeners are gone, so
// alerts wait in the buffer until its reloaded page announces itself again; "main" losing its
// page changes nothing for the relay.
using WebContentEnded = testing::ShellFixture;

// Alerts buffered before the page was ready and after its web content ended are all flushed, in
// order, by the next pip_ready.
TEST_F(WebContentEnded, AlertsHeldBeforeTheFirstReadyOutliveTheCrash) {
  open_pip();
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(call("broadcast_alert", {{"alert", {{"id", i}}}}).ok);
  backend_->end_web_content("pip");
  ASSERT_TRUE(call("broadcast_alert", {{"alert", {{"id", 3}}}}).ok);
  EXPECT_TRUE(pip_events("new-alert").empty());
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  EXPECT_TRUE(logs_.contains(Level::Info, "[pip_ready] flushing 3 buffered alerts"));
  std::vector<fw::Json> ids;
  for (const auto& e : pip_events("new-alert")) ids.push_back(e.payload["id"]);
  EXPECT_EQ(ids, (std::vector<fw::Json>{1, 2, 3}));
}

TEST_F(WebContentEnded, AlertsWaitForTheReloadedCompactPage) {
  open_pip();
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  backend_->clear_events();
  // Ending the content of "main" leaves the ready flag set, while ending that of "pip" clears it.
  backend_->end_web_content("main");
  EXPECT_TRUE(state().pip_is_ready.load());
  backend_->end_web_content("pip");
  EXPECT_FALSE(state().pip_is_ready.load());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(call("broadcast_alert", {{"alert", {{"id", i}}}}).ok);
  EXPECT_TRUE(pip_events("new-alert").empty());
  EXPECT_EQ(state().alert_buffer.lock()->size(), 3u);
  ASSERT_TRUE(call("pip_ready", fw::Json::object(), "pip").ok);
  std::vector<fw::Json> ids;
  for (const auto& e : pip_events("new-alert")) ids.push_back(e.payload["id"]);
  EXPECT_EQ(ids, (std::vector<fw::Json>{1, 2, 3}));
}

}  // namespace
}  // namespace harvelo
