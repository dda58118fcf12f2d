/* The tray indicator library's stand-in for the desktop tests: the six functions the tray uses,
   over a plain GObject, recording the title, the icon and the menu set last. */
#include <glib-object.h>

static char* g_title = NULL;
static char* g_icon = NULL;
static void* g_menu = NULL;
static int g_status = 0;

void* app_indicator_new(const char* id, const char* icon_name, int category) {
  (void)id;
  (void)category;
  g_free(g_icon);
  g_icon = g_strdup(icon_name);
  return g_object_new(G_TYPE_OBJECT, NULL);
}
void app_indicator_set_status(void* indicator, int status) {
  (void)indicator;
  g_status = status;
}
void app_indicator_set_menu(void* indicator, void* menu) {
  (void)indicator;
  g_menu = menu;
}
void app_indicator_set_title(void* indicator, const char* title) {
  (void)indicator;
  g_free(g_title);
  g_title = g_strdup(title);
}
void app_indicator_set_icon_theme_path(void* indicator, const char* path) {
  (void)indicator;
  (void)path;
}
void app_indicator_set_icon_full(void* indicator, const char* name, const char* description) {
  (void)indicator;
  (void)description;
  g_free(g_icon);
  g_icon = g_strdup(name);
}

const char* fake_indicator_title(void) { return g_title ? g_title : ""; }
int fake_indicator_status(void) { return g_status; }
void* fake_indicator_menu(void) { return g_menu; }
