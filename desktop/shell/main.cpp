#include "allocator_settings.h"
#include "app.h"

int main(int argc, char** argv) {
  folvane::app::apply_allocator_settings(argv);
  return folvane::shell::run_app(argc, argv);
}
