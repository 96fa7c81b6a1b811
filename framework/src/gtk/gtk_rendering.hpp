// How the webviews render: accelerated compositing where a GPU can take it, plain software
// painting where there is none.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::gtk {

// Whether this machine has a GPU that WebKit's compositor could use: a DRM render node that opens
// and is not a software-only device. Checked once per process.
bool gpu_render_node_available();

// Without a GPU, WebKit's accelerated compositing runs on Mesa's software rasterizer, which makes
// the first page wait for shader compilation (seconds with a cold shader cache) and costs memory
// for GL contexts in every web process; painting in software directly is faster there. A policy
// the user chose through WebKit's own environment variables is left alone. Main thread.
void apply_rendering_policy(WebKitSettings* settings);

}  // namespace fw::gtk
