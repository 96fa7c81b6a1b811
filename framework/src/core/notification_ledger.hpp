// Internal: the bookkeeping of notifications handed to an asynchronous notification service,
// kept apart from the transport (D-Bus in the GTK backend) so its rules can be tested without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fw::detail {

// What a notification server says it can do (its list of capabilities).
struct NotificationServerCaps {
  bool body_markup = false;  // it interprets markup in the body, so plain text must go escaped
  bool actions = false;      // it offers actions: a notification can carry a "default" one (a click)
  static NotificationServerCaps from_list(const std::vector<std::string>& caps);
  // What to assume of a server that did not tell: escape the body (text never turns into markup
  // or links) and offer no action.
  static NotificationServerCaps unknown() { return {true, false}; }
};

struct OutgoingNotification {
  std::string title, body;
};

// Not thread-safe: the owner locks around every call. Rules:
// - At most kMaxOutstanding notifications are accepted and not yet answered by the server
//   (waiting for its capabilities, or sent), holding at most kMaxWaitingBytes of text while they
//   wait; beyond either bound a new one is refused at once. A flood or a hung server so costs
//   bounded memory, and the caller learns that this notification will not be shown.
// - A notification is sent once the capabilities of the service's current owner are known; until
//   then it waits, and the first one to wait asks for them.
// - The most recent kMaxClickable notifications that carry a default action are kept with the
//   unique bus name of the server that showed them: a click counts only from that server, once.
class NotificationLedger {
 public:
  static constexpr size_t kMaxOutstanding = 512;
  static constexpr size_t kMaxWaitingBytes = size_t{32} << 20;
  static constexpr size_t kMaxClickable = 64;

  enum class Admission { Refused, SendNow, Wait, WaitAndAskCaps };
  struct Admitted {
    Admission admission = Admission::Refused;
    NotificationServerCaps caps{};  // for SendNow
  };

  // `owner`: the unique bus name that owns the service now ("" when the service is only
  // activatable, so no owner can be known yet). Wait* keeps a copy of the notification.
  Admitted admit(const std::string& owner, const OutgoingNotification& notification);
  // The capabilities were answered by `sender`, or could not be had (nullopt: they are asked
  // again for the next notification). Gives back the waiting notifications, to be sent now with
  // `*use` (the answered capabilities, or unknown()). They stay outstanding until finished().
  std::vector<OutgoingNotification> caps_answered(const std::string& sender,
                                                  std::optional<NotificationServerCaps> caps,
                                                  NotificationServerCaps* use);
  // A sent notification was answered by the server, refused, or timed out.
  void finished();
  // The connection to the bus was replaced: owners and ids of the old one mean nothing now.
  void bus_changed();
  size_t outstanding() const { return outstanding_; }
  size_t waiting() const { return waiting_.size(); }

  void remember_clickable(const std::string& sender, uint32_t id);
  // True once for a notification remembered from this sender.
  bool take_click(const std::string& sender, uint32_t id);
  void forget(const std::string& sender, uint32_t id);

 private:
  size_t outstanding_ = 0;
  size_t waiting_bytes_ = 0;
  std::deque<OutgoingNotification> waiting_;
  bool caps_asked_ = false;
  std::optional<std::pair<std::string, NotificationServerCaps>> caps_;  // owner and its caps
  std::deque<std::pair<std::string, uint32_t>> clickable_;
};

}  // namespace fw::detail
