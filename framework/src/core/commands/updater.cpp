// The updater plugin's commands. Both block on the network, so they run on the async runtime.
#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {

OrderedJson update_record(const Update& u) {
  return OrderedJson{{"version", u.version},
                     {"currentVersion", u.current_version},
                     {"notes", u.notes ? OrderedJson(*u.notes) : OrderedJson()},
                     {"pubDate", u.pub_date ? OrderedJson(*u.pub_date) : OrderedJson()}};
}

// Blocks on the network: listed to run on the async runtime.
void updater_run(Ctx& c, bool install) {
  auto builder = c.core.handle().updater_builder();
  if (!builder) return c.call.reject_text(builder.error());
  auto updater = builder->build();
  if (!updater) return c.call.reject_text(updater.error());
  auto offered = updater->check();
  if (!offered) return c.call.reject_text(offered.error());
  if (!*offered) return c.call.resolve("null");
  Update& update = **offered;
  if (install) {
    if (Status s = update.download_and_install(); !s) return c.call.reject_text(s.error());
  }
  OrderedJson record = update_record(update);
  if (install) record["installed"] = true;
  c.call.resolve(record.dump());
}

void updater_check(Ctx& c) { updater_run(c, false); }
void updater_download_and_install(Ctx& c) { updater_run(c, true); }

constexpr Command kCommands[] = {
    {"check", on_worker<updater_check>, Permit::ByDefault},
    {"download_and_install", on_worker<updater_download_and_install>, Permit::ByDefault},
};

}  // namespace

Module updater_module() { return {Module::Kind::Plugin, "updater", kCommands}; }

}  // namespace fw::detail::commands
