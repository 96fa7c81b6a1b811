/*
 * Decides whether a notification is sent, queued or refused, and tracks which ones can still be
 * clicked. admit() sends at once only if the stored capabilities belong to the current owner;
 * otherwise it queues a copy. caps_answered() then empties the queue for sending. Both paths raise
 * the outstanding count, which finished() lowers once per notification.
 */
#include "core/notification_ledger.hpp"

#include <algorithm>

namespace fw::detail {

NotificationServerCaps NotificationServerCaps::from_list(const std::vector<std::string>& caps) {
  NotificationServerCaps out;
  for (const auto& c : caps) {
    if (c == "body-markup") out.body_markup = true;
    if (c == "actions") out.actions = true;
  }
  return out;
}

NotificationLedger::Admitted NotificationLedger::admit(const std::string& owner,
                                                       const OutgoingNotification& notification) {
  if (outstanding_ >= kMaxOutstanding) return {};
  if (caps_ && !owner.empty() && caps_->first == owner) {
    ++outstanding_;
    return {Admission::SendNow, caps_->second};
  }
  const size_t bytes = notification.title.size() + notification.body.size();
  // Subtracting cannot wrap, since waiting_bytes_ never exceeds the limit. With 100 bytes of room
  // left, a text of 100 is queued and one of 101 refused.
  if (bytes > kMaxWaitingBytes - waiting_bytes_) return {};
  waiting_.push_back(notification);
  waiting_bytes_ += bytes;
  ++outstanding_;
  if (caps_asked_) return {Admission::Wait, {}};
  caps_asked_ = true;
  return {Admission::WaitAndAskCaps, {}};
}

std::vector<OutgoingNotification> NotificationLedger::caps_answered(const std::string& sender,
                                                                    std::optional<NotificationServerCaps> caps,
                                                                    NotificationServerCaps* use) {
  caps_asked_ = false;
  // Without a sender name the answer cannot be tied to an owner, so it serves this batch through
  // *use but is not stored.
  if (caps && !sender.empty()) caps_.emplace(sender, *caps);
  else caps_.reset();
  if (use) *use = caps.value_or(NotificationServerCaps::unknown());
  std::vector<OutgoingNotification> out(std::make_move_iterator(waiting_.begin()),
                                        std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  waiting_bytes_ = 0;
  return out;
}

void NotificationLedger::finished() {
  if (outstanding_ > 0) --outstanding_;
}

void NotificationLedger::bus_changed() {
  caps_.reset();
  clickable_.clear();
}

void NotificationLedger::remember_clickable(const std::string& sender, uint32_t id) {
  // A repeated id moves to the newest end instead of appearing twice, so it yields one click and
  // is evicted last.
  forget(sender, id);
  clickable_.emplace_back(sender, id);
  while (clickable_.size() > kMaxClickable) clickable_.pop_front();
}

bool NotificationLedger::take_click(const std::string& sender, uint32_t id) {
  auto it = std::find(clickable_.begin(), clickable_.end(), std::make_pair(sender, id));
  if (it == clickable_.end()) return false;
  clickable_.erase(it);
  return true;
}

void NotificationLedger::forget(const std::string& sender, uint32_t id) { (void)take_click(sender, id); }

}  // namespace fw::detail
