/*
 * Forwards calls on a window handle to its WindowImpl on the main thread. Every operation but eval
 * goes through on_main, which holds the caller until the operation has run there and hands back
 * its result. eval queues its script and returns without waiting. The handle holds the application
 * core weakly, so calls made after the core is gone return an error.
 */
#include "framework/window.hpp"

#include "core/app_core.hpp"

namespace fw {

Window::Window(std::weak_ptr<AppCore> core, std::string label, std::shared_ptr<WindowImpl> impl)
    : core_(std::move(core)), label_(std::move(label)), impl_(std::move(impl)) {}

template <class R>
R Window::on_main(std::function<R(WindowImpl&)> op) {
  auto core = core_.lock();
  if (!core) return make_error("the application has ended");
  std::optional<R> result;
  // The closure refers to locals of this frame, so run_on_main must not return while it could
  // still run. FW_TRY passes on a failure to run it at all; a failure of op itself travels inside
  // result.
  FW_TRY(detail::run_on_main(core.get(), [&] { result.emplace(op(*impl_)); }));
  return std::move(*result);
}

Status Window::show() { return on_main<Status>([](WindowImpl& w) { return w.show(); }); }
Status Window::hide() { return on_main<Status>([](WindowImpl& w) { return w.hide(); }); }
Status Window::unminimize() { return on_main<Status>([](WindowImpl& w) { return w.unminimize(); }); }
Status Window::set_focus() { return on_main<Status>([](WindowImpl& w) { return w.set_focus(); }); }
Result<bool> Window::is_visible() { return on_main<Result<bool>>([](WindowImpl& w) { return w.is_visible(); }); }
Result<bool> Window::is_focused() { return on_main<Result<bool>>([](WindowImpl& w) { return w.is_focused(); }); }
Result<bool> Window::is_minimized() {
  return on_main<Result<bool>>([](WindowImpl& w) { return w.is_minimized(); });
}
Result<bool> Window::is_maximized() {
  return on_main<Result<bool>>([](WindowImpl& w) { return w.is_maximized(); });
}
Status Window::set_maximized(bool m) {
  return on_main<Status>([m](WindowImpl& w) { return w.set_maximized(m); });
}
Status Window::close() { return on_main<Status>([](WindowImpl& w) { return w.close(); }); }
Status Window::destroy() { return on_main<Status>([](WindowImpl& w) { return w.destroy(); }); }
Status Window::navigate(const std::string& url) {
  return on_main<Status>([&url](WindowImpl& w) { return w.navigate(url); });
}
Result<std::string> Window::url() { return on_main<Result<std::string>>([](WindowImpl& w) { return w.url(); }); }
Result<std::string> Window::title() {
  return on_main<Result<std::string>>([](WindowImpl& w) { return w.title(); });
}
Status Window::toggle_devtools() { return on_main<Status>([](WindowImpl& w) { return w.toggle_devtools(); }); }
Result<Geometry> Window::geometry() {
  return on_main<Result<Geometry>>([](WindowImpl& w) { return w.geometry(); });
}
Status Window::set_geometry(const Geometry& g) {
  return on_main<Status>([&g](WindowImpl& w) { return w.set_geometry(g); });
}

Status Window::eval(std::string script) {
  auto core = core_.lock();
  if (!core || !core->backend) return make_error("the application has ended");
  // The closure owns a share of the WindowImpl, so the script can run after this Window object is
  // destroyed.
  auto impl = impl_;
  // A window closed before the script's turn came has no page left to run it in.
  if (!core->backend->post([impl, script = std::move(script)] { (void)impl->eval(script); }))
    return make_error("the event loop is not running");
  // Success means the script was queued; an error from running it is dropped.
  return {};
}

}  // namespace fw
