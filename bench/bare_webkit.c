/* The floor of the engine: the smallest GTK + WebKitGTK program that opens a window of the shell's
 * size and loads one URL, with WebKit's defaults and nothing else (no start page, no bridge, no
 * tray, no second process of its own). bench.py launches it beside the shell and Chromium, so the
 * shell's cost above its engine and the engine's own cost show apart. The window's background is
 * the start page's, as in the shell: GTK's own light grey would count as painted to xwatch the
 * moment the window maps.
 *
 *   bare_webkit URL */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean on_delete(GtkWidget* window, GdkEvent* event, gpointer data) {
  (void)window, (void)event, (void)data;
  gtk_main_quit();
  return FALSE;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: bare_webkit URL\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0d1111; }", -1, NULL);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
