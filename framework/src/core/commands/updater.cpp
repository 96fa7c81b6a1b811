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

// Runs the network part on the async runtime; the call travels with the task.
void updater_task(Ctx& c, bool install) {
  auto owned = std::make_shared<CommandCall>(std::move(c.call));
  AppHandle handle = c.core.handle();
  handle.spawn([owned, handle, install] {
    auto builder = handle.updater_builder();
    if (!builder) return owned->reject_text(builder.error());
    auto updater = builder->build();
    if (!updater) return owned->reject_text(updater.error());
    auto offered = updater->check();
    if (!offered) return owned->reject_text(offered.error());
    if (!*offered) return owned->resolve("null");
    Update& update = **offered;
    if (install) {
      if (Status s = update.download_and_install(); !s) return owned->reject_text(s.error());
    }
    OrderedJson record = update_record(update);
    if (install) record["installed"] = true;
    owned->resolve(record.dump());
  });
}

void updater_check(Ctx& c) { updater_task(c, false); }
void updater_download_and_install(Ctx& c) { updater_task(c, true); }

constexpr Command kCommands[] = {
    {"check", updater_check, Permit::ByDefault},
    {"download_and_install", updater_download_and_install, Permit::ByDefault},
};

}  // namespace

Module updater_module() { return {Module::Kind::Plugin, "updater", kCommands}; }

}  // namespace fw::detail::commands
