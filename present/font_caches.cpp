#include "present/font_caches.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

namespace kelvora {

void release_font_caches() {
  // cairo first: its font map holds fontconfig patterns that FcFini would otherwise free
  // under it.
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace kelvora
