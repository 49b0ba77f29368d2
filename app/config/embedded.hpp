// Bytes compiled into the executable by the embed_files build step.
#pragma once

#include <cstddef>

#define APP_CONFIG_EMBEDDED(name)           \
  extern const unsigned char name##_data[]; \
  extern const std::size_t name##_size

namespace app_config::embedded {

APP_CONFIG_EMBEDDED(index_html_br);  // assets/index.html, brotli
APP_CONFIG_EMBEDDED(core_js);
APP_CONFIG_EMBEDDED(dialog_js);
APP_CONFIG_EMBEDDED(opener_js);
APP_CONFIG_EMBEDDED(process_js);
APP_CONFIG_EMBEDDED(updater_js);
APP_CONFIG_EMBEDDED(icon_16);  // the icon group, not on Windows: icons/<n>x<n>.png
APP_CONFIG_EMBEDDED(icon_24);
APP_CONFIG_EMBEDDED(icon_32);
APP_CONFIG_EMBEDDED(icon_48);
APP_CONFIG_EMBEDDED(icon_64);
APP_CONFIG_EMBEDDED(icon_256);

}  // namespace app_config::embedded

#undef APP_CONFIG_EMBEDDED
