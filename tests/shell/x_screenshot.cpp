// Test tool: saves the whole X screen ($DISPLAY) as a PNG and prints the
// extent of what is drawn on the black root window ("extent W H"), which is
// the window's size when it is the only one and sits at the origin.
// Usage: folvane_x_screenshot OUT.png
#include <gdk/gdk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: folvane_x_screenshot OUT.png\n");
    return 2;
  }
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root);
  const int h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (shot == nullptr) {
    std::fprintf(stderr, "capture failed\n");
    return 1;
  }
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  int max_x = -1, max_y = -1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * channels;
      if (p[0] | p[1] | p[2]) {
        if (x > max_x) max_x = x;
        if (y > max_y) max_y = y;
      }
    }
  }
  std::printf("extent %d %d\n", max_x + 1, max_y + 1);
  GError* error = nullptr;
  const gboolean ok = gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr);
  if (!ok) std::fprintf(stderr, "%s\n", error->message);
  g_clear_error(&error);
  g_object_unref(shot);
  return ok ? 0 : 1;
}
