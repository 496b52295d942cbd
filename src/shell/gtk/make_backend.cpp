/*
 * Supplies the platform backend as a GtkBackend the caller owns.
 */
#include "shell/gtk/gtk_backend.h"

namespace quellix::shell {

std::unique_ptr<Backend> make_platform_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace quellix::shell
