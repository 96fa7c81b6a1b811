// The bookkeeping behind asynchronous notification delivery: bounds, waiting for a server's
// capabilities, and which clicks count.
#include <gtest/gtest.h>

#include "core/notification_ledger.hpp"

namespace {

using fw::detail::NotificationLedger;
using fw::detail::NotificationServerCaps;
using fw::detail::OutgoingNotification;
using Admission = NotificationLedger::Admission;

const OutgoingNotification kNote{"Title", "Body"};

// A ledger that already knows the capabilities of `owner`.
void learn_caps(NotificationLedger& ledger, const std::string& owner, NotificationServerCaps caps) {
  ASSERT_EQ(ledger.admit(owner, kNote).admission, Admission::WaitAndAskCaps);
  NotificationServerCaps use;
  ASSERT_EQ(ledger.caps_answered(owner, caps, &use).size(), 1u);
  // Gives back the place the notification took, so nothing is outstanding when the helper returns.
  // The test of the bound relies on that when it fills the ledger to exactly kMaxOutstanding.
  ledger.finished();
}

TEST(NotificationLedger, CapabilitiesAreReadFromTheServersList) {
  // Entries must match exactly: "body" alone does not imply markup, and neither the capital in
  // "Actions" nor the trailing blank in "body-markup " is forgiven.
  struct Case {
    std::vector<std::string> list;
    bool markup, actions;
  } cases[] = {
      {{}, false, false},
      {{"body", "body-markup"}, true, false},
      {{"actions", "body"}, false, true},
      {{"body-markup", "actions", "persistence"}, true, true},
      {{"Actions", "body-markup "}, false, false},
  };
  for (const auto& c : cases) {
    auto caps = NotificationServerCaps::from_list(c.list);
    EXPECT_EQ(caps.body_markup, c.markup) << ::testing::PrintToString(c.list);
    EXPECT_EQ(caps.actions, c.actions) << ::testing::PrintToString(c.list);
  }
}

TEST(NotificationLedger, NotificationsWaitForTheOwnersCapabilitiesWhichAreAskedOnce) {
  NotificationLedger ledger;
  // The first notification for an unknown owner also tells the caller to ask for the capabilities.
  // The two after it just join the queue, so one question is on its way and not three.
  EXPECT_EQ(ledger.admit(":1.7", {"a", "1"}).admission, Admission::WaitAndAskCaps);
  EXPECT_EQ(ledger.admit(":1.7", {"b", "2"}).admission, Admission::Wait);
  EXPECT_EQ(ledger.admit(":1.7", {"c", "3"}).admission, Admission::Wait);
  EXPECT_EQ(ledger.outstanding(), 3u);

  NotificationServerCaps use;
  auto ready = ledger.caps_answered(":1.7", NotificationServerCaps{false, true}, &use);
  ASSERT_EQ(ready.size(), 3u);
  EXPECT_EQ(ready[0].title + ready[1].title + ready[2].title, "abc") << "sent in the order they came";
  EXPECT_TRUE(use.actions);
  EXPECT_EQ(ledger.waiting(), 0u);
  EXPECT_EQ(ledger.outstanding(), 3u) << "sent, not yet answered";

  // The answer is remembered for this owner: the next notification skips the queue and carries the
  // same capabilities, actions but no markup.
  auto admitted = ledger.admit(":1.7", kNote);
  EXPECT_EQ(admitted.admission, Admission::SendNow);
  EXPECT_TRUE(admitted.caps.actions);
  EXPECT_FALSE(admitted.caps.body_markup);
}

TEST(NotificationLedger, ANewOwnerOrAnOnlyActivatableServiceIsAskedAgain) {
  // The empty name stands for a service that can be activated but has no owner yet, so
  // capabilities learned from ":1.7" say nothing about it.
  for (const std::string next_owner : {":1.9", ""}) {
    NotificationLedger ledger;
    learn_caps(ledger, ":1.7", {true, true});
    EXPECT_EQ(ledger.admit(next_owner, kNote).admission, Admission::WaitAndAskCaps) << next_owner;
  }
  NotificationLedger ledger;
  learn_caps(ledger, ":1.7", {true, true});
  // Unique names are given out by one bus. On another bus ":1.7" may be a different program, so
  // the remembered answer must go although the name is equal.
  ledger.bus_changed();
  EXPECT_EQ(ledger.admit(":1.7", kNote).admission, Admission::WaitAndAskCaps) << "names of an old bus";
}

TEST(NotificationLedger, UnansweredCapabilitiesSendTheWaitingEscapedWithoutActionsAndAreAskedAgain) {
  NotificationLedger ledger;
  ASSERT_EQ(ledger.admit(":1.7", kNote).admission, Admission::WaitAndAskCaps);
  // Both fields start as the opposite of what is expected, so the checks below pass only if the
  // call really overwrites them.
  NotificationServerCaps use{false, true};
  EXPECT_EQ(ledger.caps_answered("", std::nullopt, &use).size(), 1u);
  EXPECT_TRUE(use.body_markup);
  EXPECT_FALSE(use.actions);
  // The fallback is used for the waiting notifications alone and is not stored, so the next one
  // asks again.
  EXPECT_EQ(ledger.admit(":1.7", kNote).admission, Admission::WaitAndAskCaps);
}

TEST(NotificationLedger, OutstandingNotificationsAreBoundedAndAnAnswerMakesRoom) {
  NotificationLedger ledger;
  learn_caps(ledger, ":1.7", {});
  for (size_t i = 0; i < NotificationLedger::kMaxOutstanding; ++i)
    ASSERT_EQ(ledger.admit(":1.7", kNote).admission, Admission::SendNow) << i;
  EXPECT_EQ(ledger.admit(":1.7", kNote).admission, Admission::Refused);
  // An unknown owner would normally lead to waiting, but the bound is checked across owners and
  // refuses it as well.
  EXPECT_EQ(ledger.admit(":1.8", kNote).admission, Admission::Refused) << "waiting counts too";
  // One answer frees exactly one place: the next notification fits and the one after it is refused
  // again.
  ledger.finished();
  EXPECT_EQ(ledger.admit(":1.7", kNote).admission, Admission::SendNow);
  EXPECT_EQ(ledger.admit(":1.7", kNote).admission, Admission::Refused);
}

TEST(NotificationLedger, TextWaitingForAnAnswerIsBoundedInBytes) {
  NotificationLedger ledger;
  // Title and body both count towards the limit. Two halves, one in a title and one in a body,
  // fill it, and a single further byte is refused.
  const std::string half(NotificationLedger::kMaxWaitingBytes / 2, 'x');
  EXPECT_EQ(ledger.admit(":1.7", {half, ""}).admission, Admission::WaitAndAskCaps);
  EXPECT_EQ(ledger.admit(":1.7", {"", half}).admission, Admission::Wait);
  EXPECT_EQ(ledger.admit(":1.7", {"", "y"}).admission, Admission::Refused);
  // A refused notification takes no place, so the count stays at 2.
  EXPECT_EQ(ledger.outstanding(), 2u);
  NotificationServerCaps use;
  EXPECT_EQ(ledger.caps_answered(":1.7", NotificationServerCaps{}, &use).size(), 2u);
  // Both earlier notifications are still outstanding, yet a full limit of text fits again because
  // their bytes were released when they were handed over for sending.
  EXPECT_EQ(ledger.admit(":1.8", {half, half}).admission, Admission::WaitAndAskCaps)
      << "sent text no longer counts";
}

TEST(NotificationLedger, AClickCountsOnceAndOnlyFromTheServerThatShowedTheNotification) {
  NotificationLedger ledger;
  ledger.remember_clickable(":1.7", 5);
  ledger.remember_clickable(":1.7", 6);
  EXPECT_FALSE(ledger.take_click(":1.66", 5)) << "another bus client";
  EXPECT_FALSE(ledger.take_click(":1.7", 7)) << "not ours";
  // The two failed attempts before this must not have used up the entry. A click counts only if
  // server and id both match, and the match removes it.
  EXPECT_TRUE(ledger.take_click(":1.7", 5));
  EXPECT_FALSE(ledger.take_click(":1.7", 5)) << "once";

  ledger.forget(":1.7", 6);  // closed
  EXPECT_FALSE(ledger.take_click(":1.7", 6));

  // Nothing is remembered at this point, as 5 was clicked and 6 was closed. Adding one id more
  // than kMaxClickable therefore pushes out exactly the first, 100, and keeps 101.
  for (uint32_t id = 100; id < 100 + NotificationLedger::kMaxClickable + 1; ++id) ledger.remember_clickable(":1.7", id);
  EXPECT_FALSE(ledger.take_click(":1.7", 100)) << "the oldest is forgotten";
  EXPECT_TRUE(ledger.take_click(":1.7", 101));
  // 102 was still remembered until now, so its refusal below is due to the change of bus alone.
  ledger.bus_changed();
  EXPECT_FALSE(ledger.take_click(":1.7", 102));
}

}  // namespace
