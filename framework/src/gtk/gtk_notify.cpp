// Desktop notifications over the session bus through GDBus. Every call to the notification server
// is asynchronous and answered on the main loop: a server that hangs, or a flood of notifications,
// never holds the thread that asked (often the main thread, answering a page). Only the bus daemon
// is asked synchronously, whether a notification service is there at all.
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/notification_ledger.hpp"
#include "gtk/gtk_backend.hpp"

namespace fw::gtk {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
// The bus daemon answers at once, whatever the notification server does.
constexpr int kBusTimeoutMs = 1000;
// D-Bus's usual method-call time-out; a server that takes longer has hung.
constexpr int kServerTimeoutMs = 25000;
// Service files rarely change; the daemon's list is asked again after this long.
constexpr auto kActivatableFor = std::chrono::seconds(30);

using detail::NotificationLedger;
using detail::NotificationServerCaps;
using detail::OutgoingNotification;

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// D-Bus strings must be valid UTF-8 (GVariant refuses anything else).
std::string valid_utf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string markup_escaped(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// The session bus from the environment or the standard per-user socket; never an autolaunched
// bus, which would start a daemon that outlives the shell.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    std::string path = std::string(run) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

struct ConnectionRef {
  GDBusConnection* connection = nullptr;
  explicit ConnectionRef(GDBusConnection* c) : connection(c) {}
  ConnectionRef(const ConnectionRef&) = delete;
  ConnectionRef& operator=(const ConnectionRef&) = delete;
  ~ConnectionRef() {
    if (connection) g_object_unref(connection);
  }
};

}  // namespace

struct NotificationService::Shared : std::enable_shared_from_this<Shared> {
  GtkBackend* backend = nullptr;
  std::string app_name, identifier;

  std::mutex connect_mutex;  // one connection attempt at a time
  std::mutex mutex;          // guards what follows; never held over a D-Bus round trip
  GDBusConnection* connection = nullptr;
  std::vector<guint> subscriptions;
  bool activatable = false;  // whether the bus can start the notification service
  std::optional<std::chrono::steady_clock::time_point> activatable_at;
  NotificationLedger ledger;

  ~Shared() {
    if (!connection) return;
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
    g_object_unref(connection);
  }

  Result<std::unique_ptr<ConnectionRef>> connect();
  Result<std::string> service_owner(GDBusConnection* connection);
  Result<bool> service_activatable(GDBusConnection* connection);
  void send_notification(GDBusConnection* connection, const OutgoingNotification& n, NotificationServerCaps caps);
  void ask_caps(GDBusConnection* connection);
  void on_signal(const gchar* sender, const gchar* name, GVariant* parameters);
};

namespace {

struct Call {
  std::weak_ptr<NotificationService::Shared> shared;
  bool clickable = false;
};

// The reply of a call sent with g_dbus_connection_send_message_with_reply: the message, or null
// with the error's text (an error reply counts as an error).
GDBusMessage* finish_reply(GObject* source, GAsyncResult* result, std::string* error_text) {
  GError* error = nullptr;
  GDBusMessage* reply =
      g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    *error_text = take_error(error, "no answer");
    return nullptr;
  }
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    (void)g_dbus_message_to_gerror(reply, &error);
    *error_text = take_error(error, "an error answer");
    g_object_unref(reply);
    return nullptr;
  }
  return reply;
}

void send_with_reply(GDBusConnection* connection, GDBusMessage* message, GAsyncReadyCallback callback, Call* call) {
  // The answer is handed to the thread-default main context of the caller; no thread of the
  // program pushes one, so that is the main loop's.
  g_dbus_connection_send_message_with_reply(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kServerTimeoutMs,
                                            nullptr, nullptr, callback, call);
  g_object_unref(message);
}

void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  std::string error;
  GDBusMessage* reply = finish_reply(source, result, &error);
  if (auto shared = call->shared.lock()) {
    std::lock_guard lock(shared->mutex);
    shared->ledger.finished();
    GVariant* body = reply ? g_dbus_message_get_body(reply) : nullptr;
    if (call->clickable && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      guint32 id = 0;
      g_variant_get(body, "(u)", &id);
      if (const gchar* sender = g_dbus_message_get_sender(reply)) shared->ledger.remember_clickable(sender, id);
    }
  }
  // A refused or lost notification has no one left to tell: its caller was answered long ago.
  if (reply) g_object_unref(reply);
}

void on_caps_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  std::string error;
  GDBusMessage* reply = finish_reply(source, result, &error);
  std::optional<NotificationServerCaps> caps;
  std::string sender;
  GVariant* body = reply ? g_dbus_message_get_body(reply) : nullptr;
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
    std::vector<std::string> names;
    GVariant* list = g_variant_get_child_value(body, 0);
    gsize count = 0;
    const gchar** items = g_variant_get_strv(list, &count);
    for (gsize i = 0; i < count; ++i) names.emplace_back(items[i]);
    g_free(items);
    g_variant_unref(list);
    caps = NotificationServerCaps::from_list(names);
    if (const gchar* s = g_dbus_message_get_sender(reply)) sender = s;
  }
  if (reply) g_object_unref(reply);
  auto shared = call->shared.lock();
  if (!shared) return;
  NotificationServerCaps use;
  std::vector<OutgoingNotification> ready;
  {
    std::lock_guard lock(shared->mutex);
    ready = shared->ledger.caps_answered(sender, caps, &use);
  }
  for (const auto& n : ready) shared->send_notification(G_DBUS_CONNECTION(source), n, use);
}

void signal_arrived(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
               GVariant* parameters, gpointer data) {
  if (auto shared = static_cast<std::weak_ptr<NotificationService::Shared>*>(data)->lock())
    shared->on_signal(sender, name, parameters);
}

void free_weak(gpointer data) { delete static_cast<std::weak_ptr<NotificationService::Shared>*>(data); }

}  // namespace

Result<std::unique_ptr<ConnectionRef>> NotificationService::Shared::connect() {
  std::lock_guard connecting(connect_mutex);
  {
    std::lock_guard lock(mutex);
    if (connection && !g_dbus_connection_is_closed(connection))
      return std::make_unique<ConnectionRef>(G_DBUS_CONNECTION(g_object_ref(connection)));
  }
  auto address = session_bus_address();
  if (!address) return make_error("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  // A connection of its own: the notification traffic shares no queue with the rest of the
  // process, and a bus that goes away does not end the process (the shared one would).
  GError* error = nullptr;
  GDBusConnection* fresh = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!fresh) return make_error("cannot reach the session bus: " + take_error(error, "connection failed"));
  g_dbus_connection_set_exit_on_close(fresh, FALSE);

  // Signals go to the main loop (see send_with_reply); the daemon forwards only those whose
  // sender owns the service name, and a click is then checked against the server that showed it.
  std::vector<guint> subscribed;
  for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
    subscribed.push_back(g_dbus_connection_signal_subscribe(
        fresh, kService, kInterface, signal, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, signal_arrived,
        new std::weak_ptr<Shared>(weak_from_this()), free_weak));
  }

  GDBusConnection* old = nullptr;
  std::vector<guint> old_subscriptions;
  {
    std::lock_guard lock(mutex);
    old = connection;
    old_subscriptions.swap(subscriptions);
    connection = fresh;
    subscriptions = std::move(subscribed);
    activatable_at.reset();
    ledger.bus_changed();
  }
  if (old) {
    for (guint id : old_subscriptions) g_dbus_connection_signal_unsubscribe(old, id);
    g_object_unref(old);
  }
  return std::make_unique<ConnectionRef>(G_DBUS_CONNECTION(g_object_ref(fresh)));
}

// The unique name that owns the service, "" when nobody does.
Result<std::string> NotificationService::Shared::service_owner(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kService),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
                                                &error);
  if (!reply) {
    gchar* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
    const bool no_owner = remote && std::strcmp(remote, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0;
    g_free(remote);
    if (no_owner) {
      g_error_free(error);
      return std::string();
    }
    return make_error("the session bus did not answer: " + take_error(error, "no answer"));
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner ? owner : "";
  g_variant_unref(reply);
  return out;
}

Result<bool> NotificationService::Shared::service_activatable(GDBusConnection* bus) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    if (activatable_at && now - *activatable_at < kActivatableFor) return activatable;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
                                                nullptr, &error);
  if (!reply) return make_error("the session bus did not answer: " + take_error(error, "no answer"));
  bool found = false;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) found = found || std::string_view(name) == kService;
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  std::lock_guard lock(mutex);
  activatable = found;
  activatable_at = now;
  return found;
}

void NotificationService::Shared::send_notification(GDBusConnection* bus, const OutgoingNotification& n,
                                                    NotificationServerCaps caps) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (caps.actions) {
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "Open");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Servers group notifications by the desktop entry and show the application's name and icon.
  if (!identifier.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(identifier.c_str()));
  // The page's text is shown as it was sent: a server that interprets markup in the body gets
  // it escaped. The summary is plain text by the protocol.
  const std::string body = caps.body_markup ? markup_escaped(n.body) : n.body;
  GDBusMessage* message = g_dbus_message_new_method_call(kService, kPath, kInterface, "Notify");
  g_dbus_message_set_body(message, g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, identifier.c_str(),
                                                 n.title.c_str(), body.c_str(), &actions, &hints, -1));
  send_with_reply(bus, message, on_notify_reply, new Call{weak_from_this(), caps.actions});
}

void NotificationService::Shared::ask_caps(GDBusConnection* bus) {
  GDBusMessage* message = g_dbus_message_new_method_call(kService, kPath, kInterface, "GetCapabilities");
  send_with_reply(bus, message, on_caps_reply, new Call{weak_from_this(), false});
}

void NotificationService::Shared::on_signal(const gchar* sender, const gchar* name, GVariant* parameters) {
  if (!sender || !name || !parameters) return;
  if (std::strcmp(name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (!action || std::strcmp(action, kDefaultAction) != 0) return;
    bool ours = false;
    {
      std::lock_guard lock(mutex);
      ours = ledger.take_click(sender, id);
    }
    if (!ours || !backend) return;
    GtkBackend* owner = backend;
    (void)owner->post([owner] {
      if (BackendHost* host = owner->host()) host->notification_activated();
    });
  } else if (std::strcmp(name, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    std::lock_guard lock(mutex);
    ledger.forget(sender, id);
  }
}

NotificationService::NotificationService(GtkBackend* backend, std::string app_name, std::string identifier)
    : shared_(std::make_shared<Shared>()) {
  shared_->backend = backend;
  shared_->app_name = valid_utf8(app_name);
  shared_->identifier = valid_utf8(identifier);
}

NotificationService::~NotificationService() = default;

Status NotificationService::notify(const std::string& title, const std::string& body) {
  auto bus = FW_TRY(shared_->connect());
  GDBusConnection* connection = bus->connection;
  const std::string owner = FW_TRY(shared_->service_owner(connection));
  if (owner.empty() && !FW_TRY(shared_->service_activatable(connection)))
    return unavailable("no notification service is running on the session bus");
  const OutgoingNotification n{valid_utf8(title), valid_utf8(body)};
  NotificationLedger::Admitted admitted;
  {
    std::lock_guard lock(shared_->mutex);
    admitted = shared_->ledger.admit(owner, n);
  }
  switch (admitted.admission) {
    case NotificationLedger::Admission::Refused:
      return make_error("too many notifications are still waiting for the notification server");
    case NotificationLedger::Admission::SendNow:
      shared_->send_notification(connection, n, admitted.caps);
      return {};
    case NotificationLedger::Admission::WaitAndAskCaps:
      shared_->ask_caps(connection);
      return {};
    case NotificationLedger::Admission::Wait:
      return {};
  }
  return {};
}

}  // namespace fw::gtk
